#!/usr/bin/env bash
# Builds the project in its host configurations (plain; with AddressSanitizer
# and UndefinedBehaviorSanitizer), cross-builds the Windows driver package,
# and runs every test. Without arguments it also builds the race build (its
# ctest runs the race label: the race detector's tests and the driver suite
# swept over a few seeds under each scheduling policy) and the fuzz
# configuration (Clang, libFuzzer; its harnesses run for a bounded time,
# label fuzz), and sweeps the driver and scenario suites over a few seeds
# under each scheduling policy (scripts/sweep.sh). Extra arguments go to
# ctest, for example: scripts/test.sh -L driver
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
  build_args=()
  # The fuzz configuration is built for CI's short runs: unoptimised with
  # line tables, which halves the build's cost; a long run by hand uses
  # RelWithDebInfo (docs/reliability.md), several times more executions a
  # second. ctest replays each corpus and fuzzes each harness briefly.
  ctest_args=(-L fuzz)
  run_config build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCOMSIM_FUZZ=ON -DCOMSIM_WINDOWS=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" \
    -DCOMSIM_FUZZ_SECONDS=2
  # One seed under each scheduling policy. Left out: the real-time tests of
  # comsim serve, which wait on the wall clock that a sweep in parallel does
  # not keep; the two allocation sweeps of the scenario suite, four fifths of
  # its cost, which ctest runs above and the fault campaign covers.
  echo "== seed sweep"
  sweep_skip='ComsimServe.*'
  sweep_skip+=':DeviceLife.WholeLifeWithEachDriverAllocationFailingInTurn'
  sweep_skip+=':DeviceLife.WholeLifeWithEachDriverIrpFailingInTurn'
  sweep_skip+=':DeviceCreationFaults.EveryAllocationFailingInTurnLeavesNothingBehind'
  bash scripts/sweep.sh --build build --count 1 --jobs "$jobs" --policy random,lazy:0.9,pct:3 \
    --filter "-$sweep_skip" driver scenario || status=1
fi
exit $status
