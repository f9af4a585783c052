#!/usr/bin/env bash
# Builds the benchmarks in Release (preset bench), runs every workload for
# every allocator with interleaved repetitions, prints one table and writes it,
# with the machine, the revision and the parameters it ran with, to
# bench/RESULTS.md: the figures there are always those of the last whole run.
#
#   bash bench/run.sh [--callgrind] [--landed REV] [--rounds N] [--repetitions N] [--min-time SECONDS]
#                     [--results PATH]
#
# --callgrind  also counts instructions per operation under valgrind's callgrind
# --landed     also builds revision REV's library (from `git archive`, the
#              working tree untouched) and runs f's single lock against it
# --rounds     passes over both binaries, alternating (default 3)
# --repetitions  repetitions of each benchmark per pass, in random order (default 5)
# --min-time   seconds each repetition runs at least (default 0.1)
# --results    where the report goes (default bench/RESULTS.md, or
#              $KESP_BENCH_RESULTS when set); "-" writes none
# Results (JSON, callgrind counts, the run record) are left in build/bench/results.
set -euo pipefail
cd "$(dirname "$0")/.."

callgrind=0
rounds=3
repetitions=5
min_time=0.1
landed=
results=${KESP_BENCH_RESULTS:-bench/RESULTS.md}
while [ $# -gt 0 ]; do
    case "$1" in
        --callgrind) callgrind=1 ;;
        --landed) landed="$2"; shift ;;
        --rounds) rounds="$2"; shift ;;
        --repetitions) repetitions="$2"; shift ;;
        --min-time) min_time="$2"; shift ;;
        --results) results="$2"; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
command -v python3 >/dev/null || missing+=(python3)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/mimalloc.h ] || missing+=(libmimalloc-dev)
if [ "$callgrind" = 1 ]; then command -v valgrind >/dev/null || missing+=(valgrind); fi
if [ "${#missing[@]}" -ne 0 ]; then
    echo "installing: ${missing[*]}" >&2
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
fi

# The landed revision's library, built as the bench preset builds this one.
landed_dir=
if [ -n "$landed" ]; then
    landed_dir="$PWD/build/bench/landed"
    echo "building the library of $landed" >&2
    rm -rf "$landed_dir"
    mkdir -p "$landed_dir/src"
    git archive "$landed" | tar -x -C "$landed_dir/src"
    cmake -S "$landed_dir/src" -B "$landed_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKESP_BUILD_TESTS=OFF -DKESP_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$landed_dir/build" --target kesp kesp_host >/dev/null
fi

cmake --preset bench -DKESP_BENCH_LANDED="$landed_dir" >/dev/null
cmake --build --preset bench >/dev/null

bin=build/bench/bench
out=build/bench/results
rm -rf "$out"
mkdir -p "$out"
binaries=(kesp_bench kesp_bench_mimalloc)
if [ -n "$landed" ]; then binaries+=(kesp_bench_single kesp_bench_single_landed); fi

"$bin/kesp_bench" --params >"$out/params.txt"

# The run record: what the figures depend on besides the source.
value() { sed -n "s/^$1:[A-Z]*=//p" build/bench/CMakeCache.txt | head -1; }
if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
    revision="$(git rev-parse --short HEAD) ($(git log -1 --format=%cs HEAD))"
    dirty=$(git status --porcelain --untracked-files=no -- . ':!bench/RESULTS.md' | awk '{print $2}' | paste -sd ' ')
    dirty=${dirty:-no}
else
    revision="none (not a git checkout)" dirty=unknown
fi
{
    echo "started: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "revision: $revision"
    echo "dirty: $dirty"
    echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
    echo "nproc: $(nproc)"
    echo "kernel: $(uname -sr)"
    echo "compiler: $("$(value CMAKE_CXX_COMPILER)" --version | head -1)"
    echo "build: $(value CMAKE_BUILD_TYPE), KESP_HARDENED=$(value KESP_HARDENED)"
    echo "options: --rounds $rounds --repetitions $repetitions --min-time $min_time${landed:+ --landed $landed}$([ "$callgrind" = 1 ] && echo " --callgrind")"
    [ "$callgrind" = 1 ] && echo "valgrind: $(valgrind --version)"
    echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/run.txt"
for ((r = 1; r <= rounds; ++r)); do
    for b in "${binaries[@]}"; do
        echo "round $r/$rounds: $b" >&2
        "$bin/$b" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
            --benchmark_min_time="$min_time" --benchmark_out="$out/$b.$r.json" \
            --benchmark_out_format=json >"$out/$b.$r.log" 2>&1
    done
done
for b in kesp_bench kesp_bench_mimalloc; do
    echo "memory efficiency: $b" >&2
    "$bin/$b" --efficiency >>"$out/efficiency.jsonl"
done

if [ "$callgrind" = 1 ]; then
    for b in kesp_bench kesp_bench_mimalloc; do
        for name in $("$bin/$b" --list-instr); do
            case "$name" in
                c_*) ops=20000 ;;
                *) ops=200000 ;;
            esac
            echo "callgrind: $name" >&2
            file="$out/callgrind.${name//\//.}.out"
            valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$file" \
                "$bin/$b" --instr "$name" "$ops" >/dev/null 2>"$file.log"
            echo "$name $ops $(awk '/^(summary|totals):/ {print $2; exit}' "$file")" >>"$out/instructions.txt"
        done
    done
fi

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/run.txt"
echo "finished: $(date -u '+%Y-%m-%d %H:%M UTC')" >>"$out/run.txt"
if [ "$results" = - ]; then
    python3 bench/table.py "$out"
else
    python3 bench/table.py "$out" --markdown "$results"
    echo "written: $results" >&2
fi
