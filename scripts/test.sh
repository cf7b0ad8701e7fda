#!/usr/bin/env bash
# Builds the project in both host configurations (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer), cross-builds the Windows
# driver package, and runs every test. Extra arguments go to ctest, for
# example: scripts/test.sh -L driver
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
status=0

run_config() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== ctest in $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "${ctest_args[@]}" || status=1
}

ctest_args=("$@")
run_config build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOMSIM_WINDOWS=ON
run_config build-asan -DCMAKE_BUILD_TYPE=Debug -DCOMSIM_SANITIZE=ON -DCOMSIM_WINDOWS=OFF
exit $status
