#!/usr/bin/env bash
# Runs the port benchmarks (bench/, Google Benchmark) and prints each figure
# beside its yardstick and its goal: the loopback against a pty pair joined
# by socat, bulk OUT against the bus limit, peak memory after many requests
# against few, 94 ports against one, an idle port's virtual hour against one
# second of wall time.
#
#   scripts/bench.sh                      # everything, once
#   scripts/bench.sh -n 5 Loopback        # five repetitions (medians), one group
#   scripts/bench.sh --instructions       # the driver's instructions per byte (callgrind)
#
# The argument is a Google Benchmark filter (a regular expression on the
# names). Wall-clock figures move with the machine's load, which is printed
# first: on a busy machine take the median of several repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=1
instructions=0
if [ "${1:-}" = "--instructions" ]; then
  instructions=1
  shift
fi
if [ "${1:-}" = "-n" ]; then
  repetitions=$2
  shift 2
fi
filter=${1:-.}

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target port_bench >/dev/null

# Instructions per byte: the loopback run for two sizes under callgrind;
# the difference is what the bytes alone cost, the machine's start and end
# cancelled out. Instruction counts repeat exactly from run to run.
if [ $instructions = 1 ]; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null build/bench/port_bench \
      --benchmark_filter="BM_DriverLoopbackOnce/request:$1/bytes:$2/" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  for request in 4096 1; do
    if [ $request = 1 ]; then small=4096; else small=1048576; fi
    a=$(count $request $small)
    b=$(count $request $((small * 2)))
    echo "loopback, $request-byte requests: $(( (b - a) / small )) instructions per byte"
  done
  exit 0
fi

out=$(mktemp /tmp/port_bench.XXXXXX.json)
trap 'rm -f "$out"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
build/bench/port_bench --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
  --benchmark_out="$out" --benchmark_out_format=json >&2

python3 - "$out" <<'EOF'
import json, re, sys

# name pattern -> (figure, yardstick, ratio counter, goal test, goal text)
GOALS = [
    (r"LoopbackVsPtyPair/request:4096/", "driver_ms_per_MiB", "pty_ms_per_MiB", "ratio",
     lambda r: r <= 1.0, "<= 1.0 x pty pair"),
    (r"LoopbackVsPtyPair/request:1/", "driver_ms_per_MiB", "pty_ms_per_MiB", "ratio",
     lambda r: r <= 3.0, "<= 3 x pty pair"),
    (r"BulkOutVsBusLimit/high_speed:1/", "MB_per_s", "bus_limit_MB_per_s", "share_of_limit",
     lambda r: r >= 0.95, ">= 95 % of the bus"),
    (r"BulkOutVsBusLimit/high_speed:0/", "MB_per_s", "bus_limit_MB_per_s", "share_of_limit",
     lambda r: r >= 0.95, ">= 95 % of the bus"),
    (r"PeakMemoryVsRequests/small:10000/large:1000000", "peak_MiB_large", "peak_MiB_small", "ratio",
     lambda r: r <= 1.10, "<= 1.10 x 10,000 requests"),
    (r"PeakMemoryVsRequests/small:100000/large:1000000", "peak_MiB_large", "peak_MiB_small", "ratio",
     lambda r: r <= 1.10, "<= 1.10 x 100,000 requests"),
    (r"ManyPortsVsOnePort/", "per_port_ms", "one_port_ms", "ratio",
     lambda r: r <= 1.2, "<= 1.2 x one port"),
    (r"IdlePortVirtualHour", "wall_s_per_virtual_hour", None, "ratio",
     lambda r: r < 1.0, "< 1 s a virtual hour"),
]

runs = json.load(open(sys.argv[1]))["benchmarks"]
repeated = any(b.get("run_type") == "aggregate" for b in runs)
rows = []
for b in runs:
    if repeated and b.get("aggregate_name") != "median":
        continue
    if b.get("error_occurred"):
        rows.append((b["name"], "error: " + b.get("error_message", ""), "", "", "", ""))
        continue
    for pattern, figure, yardstick, ratio, test, goal in GOALS:
        if re.search(pattern, b["name"]):
            r = b[ratio]
            rows.append((re.sub(r"_median$", "", b["name"]), "%.4g" % b[figure],
                         "%.4g" % b[yardstick] if yardstick else "1",
                         "%.3f" % r, goal, "met" if test(r) else "NOT met"))
            break

head = ("benchmark", "figure", "yardstick", "ratio", "goal", "")
widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]
for row in [head] + rows:
    print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
EOF
