#!/usr/bin/env bash
# Runs every fuzz target of a build for a given time, one after another, and
# prints each one's executions and rate (libFuzzer's final stats). New inputs
# go to <scratch>/<target>; the seeds in tests/fuzz/corpus are only read.
# Usage: run.sh <build dir> <seconds per target> <scratch dir>
set -uo pipefail

build=$1 seconds=$2 scratch=$3
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$scratch/artifacts"

shopt -s nullglob
targets=("$build"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build (configure it with -DVALTORRA_FUZZ=ON)" >&2
  exit 1
fi

failed=0
printf '%-16s %14s %10s %8s  %s\n' target executions exec/s seconds result
for bin in "${targets[@]}"; do
  t=${bin##*/fuzz_}
  mkdir -p "$scratch/$t"
  log=$scratch/$t.log
  start=$(date +%s)
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/artifacts/$t-" \
      "$scratch/$t" "$seeds/$t" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    failed=1
  fi
  execs=$(awk '/stat::number_of_executed_units:/ {print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec:/ {print $2}' "$log")
  printf '%-16s %14s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$(($(date +%s) - start))" "$result"
done
[ $failed -eq 0 ] || { echo "a fuzz target failed; its input is in $scratch/artifacts" >&2; exit 1; }
