#!/usr/bin/env bash
# Builds the benchmarks (preset bench) and runs each binary once, very
# briefly, to show that they build and that every workload runs without an
# allocation failure. It measures nothing: figures come from bench/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/packages.sh
need_build_tools
need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
need libmimalloc-dev test -f /usr/include/mimalloc.h
install_needed

cmake --preset bench
cmake --build --preset bench

for b in kesp_bench kesp_bench_mimalloc kesp_bench_single; do
    log="build/bench/smoke.$b.json"
    "build/bench/bench/$b" --benchmark_min_time=0.001 --benchmark_out="$log" --benchmark_out_format=json
    # A benchmark that failed (SkipWithError) still exits 0: look for it.
    if grep -q '"error_occurred": true' "$log"; then
        echo "a benchmark of $b reported an error" >&2
        exit 1
    fi
done
echo "benchmark smoke: every workload ran"
