#!/bin/bash
# run.sh FUZZER SEEDS SECONDS: runs one libFuzzer target for a bounded time over the seed corpus
# kept in the tree (new inputs go to a throwaway folder, the tree is not changed) and prints how
# many inputs it executed.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
files=$(mktemp -d -p /dev/shm)  # the files the targets edit: a tmpfs, so fsync costs nothing
trap 'rm -rf "$work" "$files"' EXIT
export ZORVAN_FUZZ_DIR=$files
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "$work" "$seeds" \
  >"$work.log" 2>&1 || { cat "$work.log"; rm -f "$work.log"; exit 1; }
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work.log")
rm -f "$work.log"
echo "$(basename "$fuzzer"): $runs executions in $seconds s, no fault"
