#!/usr/bin/env bash
# Builds the project in its host configurations (plain; with AddressSanitizer
# and UndefinedBehaviorSanitizer; the race build, whose ctest runs the race
# label: the race detector's tests and the driver suite swept over a few
# seeds under each scheduling policy), cross-builds the Windows driver
# package, and runs every test. Extra arguments go to ctest, for example:
# scripts/test.sh -L driver (the race build then runs nothing of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
status=0

run_config() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${build_args[@]}"
  echo "== ctest in $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "${ctest_args[@]}" || status=1
}

build_args=()
ctest_args=("$@")
run_config build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOMSIM_WINDOWS=ON
run_config build-asan -DCMAKE_BUILD_TYPE=Debug -DCOMSIM_SANITIZE=ON -DCOMSIM_WINDOWS=OFF
if [ $# -eq 0 ]; then
  # Only what the race label runs is built there (scripts/race-sweep.sh
  # builds and sweeps the scenario suite too).
  build_args=(--target race_tests driver_tests)
  ctest_args=(-L race)
  run_config build-race -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOMSIM_RACE=ON -DCOMSIM_WINDOWS=OFF
fi
exit $status
