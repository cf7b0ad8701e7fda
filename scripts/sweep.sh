#!/usr/bin/env bash
# Runs test suites over a range of seeds, in parallel, each run in a scratch
# directory of its own, and prints every failing (policy, seed, suite, test)
# with the line that replays it.
#
#   scripts/sweep.sh [--build DIR] [--from N] [--count K] [--jobs J]
#                    [--filter GTEST_FILTER] [--policy LIST] [--known FILE]
#                    [SUITE...]
#
# SUITE is a test binary's label (driver, scenario, platform, usbsim); the
# default is driver and scenario. LIST is a comma-separated list of
# scheduling policies as SIM_POLICY spells them (random, roundrobin, lazy:P,
# pct:D, pct:D:K); every seed runs under each. Without --policy the runs
# inherit SIM_POLICY, else the default. Other environment (SIM_RACE,
# SIM_RACE_SUPPRESS) passes through to every run. FILE lists known failures,
# "TEST POLICY" a line (POLICY * for any; # comments): they are printed apart
# and do not fail the sweep. The exit status is 0 when every run passed or
# failed only as known, 1 otherwise.
set -uo pipefail

build=build
from=1
count=100
jobs=$(nproc)
filter='*'
policies=()
known=/dev/null
suites=()

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --policy) IFS=, read -r -a policies <<<"$2"; shift 2 ;;
    --known) known=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "sweep.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    *) suites+=("$1"); shift ;;
  esac
done
[ ${#suites[@]} -eq 0 ] && suites=(driver scenario)
[ ${#policies[@]} -eq 0 ] && policies=("${SIM_POLICY:-}")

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
  local build=$1 filter=$2 results=$3 policy=$4 suite=$5 seed=$6 known=$7
  local scratch env=(SIM_SEED="$seed")
  [ -n "$policy" ] && env+=(SIM_POLICY="$policy")
  [ -n "${SIM_RACE:-}" ] && env+=(SIM_RACE="$SIM_RACE")
  [ -n "${SIM_RACE_SUPPRESS:-}" ] && env+=(SIM_RACE_SUPPRESS="$SIM_RACE_SUPPRESS")
  scratch=$(mktemp -d "$results/run.XXXXXX")
  if ! (cd "$scratch" && env TMPDIR="$scratch" "${env[@]}" \
        "$build/tests/${suite}_tests" --gtest_filter="$filter" --gtest_brief=1 \
        >"$scratch/out" 2>&1); then
    local failed
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_./]*\).*/\1/p' "$scratch/out" | sort -u)
    [ -z "$failed" ] && failed="(the binary ended: $(tail -1 "$scratch/out"))"
    local tag=${policy//:/_}
    while IFS= read -r t; do
      local line="seed=$seed policy=${policy:-random} suite=$suite test=$t  replay: ${env[*]} $build/tests/${suite}_tests --gtest_filter='$t'"
      if grep -v '^#' "$known" | awk -v t="$t" -v p="${policy:-random}" \
           '$1 == t && ($2 == "*" || $2 == p) { found = 1 } END { exit !found }'; then
        echo "$line" >>"$results/known.$suite.$tag.$seed"
      else
        echo "$line" >>"$results/fail.$suite.$tag.$seed"
      fi
    done <<<"$failed"
    # Race reports name both sides; keep them with the failure.
    grep -h -A12 '^verifier finding race\.' "$scratch/out" >"$results/race.$suite.${policy//:/_}.$seed" || true
    [ -s "$results/race.$suite.${policy//:/_}.$seed" ] || rm -f "$results/race.$suite.${policy//:/_}.$seed"
  fi
  rm -rf "$scratch"
}
export -f run_one

for p in "${policies[@]}"; do
  for s in "${suites[@]}"; do
    for ((seed = from; seed < from + count; seed++)); do
      echo "${p:--} $s $seed"
    done
  done
done | xargs -P "$jobs" -n 3 bash -c 'p=$5; [ "$p" = - ] && p=; run_one "$1" "$2" "$3" "$p" "$6" "$7" "$4"' \
         _ "$build" "$filter" "$results" "$known"

runs=$((count * ${#suites[@]} * ${#policies[@]}))
if compgen -G "$results/known.*" >/dev/null; then
  echo "known failures (listed in $known):"
  cat "$results"/known.* | sort -t= -k2 -n
fi
if compgen -G "$results/fail.*" >/dev/null; then
  cat "$results"/fail.* | sort -t= -k2 -n
  if compgen -G "$results/race.*" >/dev/null; then
    echo "race reports:"
    cat "$results"/race.*
  fi
  echo "sweep: $(ls "$results"/fail.* | wc -l) of $runs runs failed (seeds $from to $((from + count - 1)))"
  exit 1
fi
nknown=$(cat "$results"/known.* 2>/dev/null | wc -l)
echo "sweep: all $runs runs passed or failed only as known ($nknown known) (seeds $from to $((from + count - 1)); suites ${suites[*]}; policies ${policies[*]:-default})"
