#!/usr/bin/env bash
# The soak, outside ctest: 1 GiB (or --mib N) through the loopback modem in
# each flow-control mode, byte for byte, one process per mode in parallel.
# Each prints its progress with the resident memory every 64 MiB, then its
# wall time and peak memory; the exit status is 0 when every mode came back
# byte-exact with no verifier finding.
#
#   scripts/soak.sh [--build DIR] [--mib N] [--seed N] [--modes LIST]
#
# LIST is comma-separated: none, rts-cts, dtr-dsr, xon-xoff (default all four).
set -uo pipefail
cd "$(dirname "$0")/.."

build=build
mib=1024
seed=1
modes=none,rts-cts,dtr-dsr,xon-xoff
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
done

cmake --build "$build" --target soak >/dev/null || exit 2
logs=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
trap 'rm -rf "$logs"' EXIT
pids=()
IFS=, read -r -a list <<<"$modes"
for m in "${list[@]}"; do
  "$build/tests/soak" --mode "$m" --mib "$mib" --seed "$seed" >"$logs/$m" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$logs/${list[$i]}"
done
exit $status
