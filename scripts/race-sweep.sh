#!/usr/bin/env bash
# The long sweep of the race build, by hand: builds it in build-race (the
# driver and scenario suites), then sweeps both over 100 seeds under random,
# lazy:0.9 and pct:3, with the known races silenced and the known failures
# listed apart (tests/race/known_races.txt, known_failures.txt). Each
# failure is printed with the line that replays it.
#
#   scripts/race-sweep.sh [sweep.sh options: --from N --count K --jobs J
#                          --filter F --policy LIST]
#
# BUILD names another build folder; JOBS (default: OMP_NUM_THREADS, else
# the number of processors) bounds the build and the sweep. The exit status
# is sweep.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-race}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${JOBS:-${OMP_NUM_THREADS:-$(nproc)}}
cmake -S . -B "$build" -G Ninja -DCOMSIM_RACE=ON -DCOMSIM_WINDOWS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target race_tests driver_tests scenario_tests
SIM_RACE_SUPPRESS=$root/tests/race/known_races.txt \
  exec bash scripts/sweep.sh --build "$build" --count 100 --jobs "$jobs" \
    --policy random,lazy:0.9,pct:3 --known "$root/tests/race/known_failures.txt" \
    "$@" driver scenario
