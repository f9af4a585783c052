#!/usr/bin/env bash
# Builds the benchmarks (preset bench) and runs each binary once, very
# briefly, to show that they build and that every workload runs without an
# allocation failure. It measures nothing: figures come from bench/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/mimalloc.h ] || missing+=(libmimalloc-dev)
if [ "${#missing[@]}" -ne 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

cmake --preset bench
cmake --build --preset bench

for b in kesp_bench kesp_bench_mimalloc; do
    log="build/bench/smoke.$b.json"
    "build/bench/bench/$b" --benchmark_min_time=0.001 --benchmark_out="$log" --benchmark_out_format=json
    # A benchmark that failed (SkipWithError) still exits 0: look for it.
    if grep -q '"error_occurred": true' "$log"; then
        echo "a benchmark of $b reported an error" >&2
        exit 1
    fi
done
echo "benchmark smoke: every workload ran"
