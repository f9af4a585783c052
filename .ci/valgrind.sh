#!/usr/bin/env bash
# Valgrind memcheck, twice:
#  1. the whole test suite of a plain build (build/r5) under valgrind, with
#     zero errors allowed;
#  2. a KESP_MEMCHECK build (build/r5-vg), whose small program makes one
#     mistake per run with memory from kesp: valgrind must report each one,
#     and nothing in a run without mistakes.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v valgrind >/dev/null || missing+=(valgrind)
[ -f /usr/include/valgrind/memcheck.h ] || missing+=(valgrind)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
if [ "${#missing[@]}" -ne 0 ]; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

echo "--- the test suite under valgrind"
cmake -S . -B build/r5 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/r5
# seccomp, which one host test installs to prove that no system call is made,
# is a system call valgrind cannot run.
skip='-HostSemaphore.UncontendedWaitAndSignalMakeNoSystemCall'
fail=0
for exe in build/r5/tests/kesp_*_tests; do
    log=$(mktemp)
    if valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        "$exe" --gtest_filter="$skip" --gtest_brief=1 >"$log" 2>&1; then
        echo "$(basename "$exe"): clean"
    else
        cat "$log"
        echo "$(basename "$exe"): valgrind found errors or a test failed"
        fail=1
    fi
    rm -f "$log"
done

echo "--- KESP_MEMCHECK: valgrind reports each mistake"
cmake -S . -B build/r5-vg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_MEMCHECK=ON >/dev/null
cmake --build build/r5-vg --target kesp_memcheck_program
ctest --test-dir build/r5-vg -R '^memcheck_valgrind_' --output-on-failure || fail=1
exit "$fail"
