#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, ASan + UBSan) and runs each on
# its committed seed corpus for a bounded time, one after the other. New
# inputs go to a scratch corpus, never into fuzz/corpus. A finding fails the
# script and leaves its input in build/fuzz/findings/.
#
# Five targets at 45 s each keep the step at about five minutes with the
# build. fuzz_attack overflows a live block on purpose and checks that the
# allocators contain the damage. A target can be run with its findings
# reported but not failing the script (FUZZ_ALLOW_FINDINGS), to look at a
# new target's findings before they are fixed.
#
#   FUZZ_SECONDS=600 bash .ci/fuzz.sh            # ten minutes per target
#   FUZZ_TARGETS="fuzz_kesp" bash .ci/fuzz.sh    # one target only
#   FUZZ_ALLOW_FINDINGS="fuzz_attack" bash .ci/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-45}
targets=${FUZZ_TARGETS:-"fuzz_sbuddy fuzz_ebuddy fuzz_kesp fuzz_wide fuzz_attack"}
allowed=" ${FUZZ_ALLOW_FINDINGS:-} "

# libFuzzer's runtime comes with clang's runtime libraries.
source .ci/packages.sh
need_build_tools
need clang command -v clang++
need libclang-rt-14-dev compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
install_needed

cmake --preset fuzz
cmake --build --preset fuzz

findings=build/fuzz/findings
mkdir -p "$findings"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in $targets; do
    name=${target#fuzz_}
    scratch=$(mktemp -d)
    log=$scratch.log
    echo "--- $target: $seconds s on fuzz/corpus/$name"
    status=0
    build/fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=1024 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" "$scratch" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$log" || true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log"
        echo "$target found a fault (exit $status); the input is in $findings/"
        if [[ "$allowed" != *" $target "* ]]; then
            exit 1
        fi
        echo "(findings of $target are allowed in this run: going on)"
    fi
    rm -rf "$scratch" "$log"
done
