#!/bin/sh
# Fuzzes one harness for a bounded time, from the repository's corpus into a
# scratch corpus of its own (the repository's is never written), and prints
# the executions it made. A crash leaves its input in SCRATCH and the line
# that replays it.
#   run_fuzzer.sh HARNESS CORPUS SECONDS SCRATCH
harness=$1 corpus=$2 seconds=$3 scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch/corpus"
"$harness" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch/corpus" "$corpus" >"$scratch/log" 2>&1
status=$?
grep -E '^stat::number_of_executed_units|^#[0-9]+ +DONE' "$scratch/log"
if [ $status -ne 0 ]; then
  tail -60 "$scratch/log"
  for crash in "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/oom-* "$scratch"/leak-*; do
    [ -e "$crash" ] && echo "replay: $harness $crash"
  done
fi
exit $status
