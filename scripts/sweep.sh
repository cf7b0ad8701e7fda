#!/usr/bin/env bash
# Runs test suites over a range of seeds, in parallel, each run in a scratch
# directory of its own, and prints every failing (seed, suite, test) with the
# line that replays it.
#
#   scripts/sweep.sh [--build DIR] [--from N] [--count K] [--jobs J]
#                    [--filter GTEST_FILTER] [SUITE...]
#
# SUITE is a test binary's label (driver, scenario, platform, usbsim); the
# default is driver and scenario. Extra environment (a scheduling policy, for
# instance) passes through to every run. The exit status is 0 when every run
# passed, 1 otherwise.
set -uo pipefail

build=build
from=1
count=100
jobs=$(nproc)
filter='*'
suites=()

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "sweep.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    *) suites+=("$1"); shift ;;
  esac
done
[ ${#suites[@]} -eq 0 ] && suites=(driver scenario)

for s in "${suites[@]}"; do
  if [ ! -x "$build/tests/${s}_tests" ]; then
    echo "sweep.sh: $build/tests/${s}_tests is not built" >&2
    exit 2
  fi
done

build=$(cd "$build" && pwd)
results=$(mktemp -d "${TMPDIR:-/tmp}/sweep.XXXXXX")
trap 'rm -rf "$results"' EXIT

run_one() {
  local build=$1 filter=$2 results=$3 suite=$4 seed=$5
  local scratch
  scratch=$(mktemp -d "$results/run.XXXXXX")
  if ! (cd "$scratch" && TMPDIR="$scratch" SIM_SEED="$seed" \
        "$build/tests/${suite}_tests" --gtest_filter="$filter" --gtest_brief=1 \
        >"$scratch/out" 2>&1); then
    local failed
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_./]*\).*/\1/p' "$scratch/out" | sort -u)
    [ -z "$failed" ] && failed="(the binary ended: $(tail -1 "$scratch/out"))"
    while IFS= read -r t; do
      echo "seed=$seed suite=$suite test=$t  replay: SIM_SEED=$seed $build/tests/${suite}_tests --gtest_filter='$t'"
    done <<<"$failed" >"$results/fail.$suite.$seed"
  fi
  rm -rf "$scratch"
}
export -f run_one

for s in "${suites[@]}"; do
  for ((seed = from; seed < from + count; seed++)); do
    echo "$s $seed"
  done
done | xargs -P "$jobs" -n 2 bash -c 'run_one "$0" "$1" "$2" "$3" "$4"' "$build" "$filter" "$results"

runs=$((count * ${#suites[@]}))
if compgen -G "$results/fail.*" >/dev/null; then
  cat "$results"/fail.* | sort -t= -k2 -n
  echo "sweep: $(ls "$results"/fail.* | wc -l) of $runs runs failed (seeds $from to $((from + count - 1)))"
  exit 1
fi
echo "sweep: all $runs runs passed (seeds $from to $((from + count - 1)); suites ${suites[*]})"
