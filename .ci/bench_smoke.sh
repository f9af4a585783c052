#!/usr/bin/env bash
# Builds the benchmarks (preset bench) and runs bench/run.sh in its shortest
# form, one round of one very brief repetition, to show that they build, that
# every workload runs without an allocation failure and that the report is
# written. It measures nothing: the report goes to a temporary file, never
# over bench/RESULTS.md, whose figures come from a whole run.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/packages.sh
need_build_tools
need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
need libmimalloc-dev test -f /usr/include/mimalloc.h
install_needed

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash bench/run.sh --rounds 1 --repetitions 1 --min-time 0.001 --results "$work/RESULTS.md" >"$work/tables.txt"
# run.sh runs the single lock only against a landed revision: on its own here.
build/bench/bench/kesp_bench_single --benchmark_min_time=0.001 \
    --benchmark_out=build/bench/results/kesp_bench_single.json --benchmark_out_format=json >/dev/null

# A benchmark that failed (SkipWithError) still exits 0: look for it.
for log in build/bench/results/*.json; do
    if grep -q '"error_occurred": true' "$log"; then
        echo "a benchmark of $(basename "$log") reported an error" >&2
        exit 1
    fi
done
for part in '^## The run' '^| revision ' '^### a to d' '^### f\. threads' '^### Targets'; do
    if ! grep -q "$part" "$work/RESULTS.md"; then
        echo "the report lacks $part" >&2
        exit 1
    fi
done
if git rev-parse --verify -q HEAD >/dev/null 2>&1 && ! git diff --quiet -- bench/RESULTS.md; then
    echo "the smoke run changed bench/RESULTS.md" >&2
    exit 1
fi
echo "benchmark smoke: every workload ran and the report was written"
