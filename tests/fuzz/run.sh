#!/usr/bin/env bash
# Runs fuzz targets of a build for a given time, one after another, and prints each one's
# executions and rate (libFuzzer's final stats, summed over its processes). New inputs go to
# <scratch>/<target>; the seeds in tests/fuzz/corpus are only read.
# Usage: run.sh <build dir> <seconds per target> <scratch dir> [target ...]
# FUZZ_JOBS=N runs N processes per target, sharing its scratch corpus.
set -uo pipefail

build=$1 seconds=$2 scratch=$3
shift 3
jobs=${FUZZ_JOBS:-1}
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$scratch/artifacts"

shopt -s nullglob
targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("$build/fuzz_$t"); done
else
  targets=("$build"/fuzz_*)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build (configure it with -DVALTORRA_FUZZ=ON)" >&2
  exit 1
fi

failed=0
printf '%-16s %14s %10s %8s  %s\n' target executions exec/s seconds result
for bin in "${targets[@]}"; do
  t=${bin##*/fuzz_}
  [ -x "$bin" ] || { echo "no fuzz target $bin" >&2; failed=1; continue; }
  mkdir -p "$scratch/$t"
  logs=$scratch/$t.logs
  rm -rf "$logs" && mkdir -p "$logs"
  start=$(date +%s)
  pids=()
  for ((j = 0; j < jobs; j++)); do
    # -seed differs per process, so they do not repeat each other's mutations.
    "$bin" -max_total_time="$seconds" -print_final_stats=1 -seed=$((start + j)) \
      -artifact_prefix="$scratch/artifacts/$t-" "$scratch/$t" "$seeds/$t" >"$logs/$j.log" 2>&1 &
    pids+=($!)
  done
  result=ok
  for j in "${!pids[@]}"; do
    wait "${pids[$j]}" || { result="FAILED (see $logs/$j.log)"; failed=1; }
  done
  execs=$(awk '/stat::number_of_executed_units:/ {n += $2} END {print n + 0}' "$logs"/*.log)
  elapsed=$(($(date +%s) - start))
  rate=$((execs / (elapsed > 0 ? elapsed : 1)))
  printf '%-16s %14s %10s %8s  %s\n' "$t" "$execs" "$rate" "$elapsed" "$result"
done
[ $failed -eq 0 ] || { echo "a fuzz target failed; its input is in $scratch/artifacts" >&2; exit 1; }
