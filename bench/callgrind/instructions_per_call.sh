#!/bin/sh
# Instructions per in-process call, counted by callgrind: the difference
# between 11 and 1 batches of 28 calls, divided by the 280 calls between
# them, so the runtime's start does not count. Usage, from the top folder
# after a normal build: bench/callgrind/instructions_per_call.sh [build]
set -eu
build=${1:-build}
out=$(mktemp -d)
for batches in 1batch 11batches; do
  LD_PRELOAD="$build/bench/libhwy_timer_preload.so" valgrind --tool=callgrind \
    --callgrind-out-file="$out/$batches.out" "$build/bench/bench_call_bench" \
    --benchmark_filter="BM_CallsCounted/$batches/" > "$out/$batches.log" 2>&1 &
done
wait
refs() { grep "refs:" "$out/$1.log" | awk '{gsub(",", "", $NF); print $NF}'; }
echo "instructions per call: $(( ($(refs 11batches) - $(refs 1batch)) / 280 ))"
echo "callgrind files: $out"
