#!/bin/bash
# Runs one libFuzzer program for ctest (velmo_add_fuzz_target):
#   run_fuzz_target.sh FUZZER SEEDS WORK
# Starts from the seed folder SEEDS; new inputs go to WORK/corpus, a crash,
# leak or time-out input to WORK/findings/. Runs VELMO_FUZZ_RUNS inputs
# (default 20000), or VELMO_FUZZ_SECONDS seconds when that is set.
set -euo pipefail
fuzzer=$1
seeds=$2
work=$3
mkdir -p "$work/corpus" "$work/findings"
if [[ -n "${VELMO_FUZZ_SECONDS:-}" ]]; then
  limit=(-max_total_time="$VELMO_FUZZ_SECONDS")
else
  limit=(-runs="${VELMO_FUZZ_RUNS:-20000}")
fi
exec "$fuzzer" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "$work/corpus" "$seeds"
