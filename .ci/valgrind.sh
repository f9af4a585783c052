#!/usr/bin/env bash
# Valgrind memcheck, twice:
#  1. the whole test suite of the plain build (build/default) under valgrind, with
#     zero errors allowed;
#  2. a KESP_MEMCHECK build (build/valgrind-memcheck), whose small program makes one
#     mistake per run with memory from kesp: valgrind must report each one,
#     and nothing in a run without mistakes.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/packages.sh
need_build_tools
need valgrind command -v valgrind
need valgrind test -f /usr/include/valgrind/memcheck.h
need libgtest-dev test -f /usr/include/gtest/gtest.h
install_needed

echo "--- the test suite under valgrind"
# The plain build of the README's test command, when .ci/run made it already.
cmake --preset default >/dev/null
cmake --build --preset default
# seccomp, which one host test installs to prove that no system call is made,
# is a system call valgrind cannot run. A fork of the malloc core's tests
# takes about 80 s under valgrind (nearly all of it in the kernel, for
# valgrind's own memory), in each of the three modes: that test runs
# natively and under AddressSanitizer.
skip='-HostSemaphore.UncontendedWaitAndSignalMakeNoSystemCall:MallocCoreThreaded.AForkedChildLeavesAnotherThreadsRunsAlone'
fail=0
for exe in build/default/tests/kesp_*_tests; do
    # The drop-in malloc's tests replace the C heap, which valgrind replaces
    # in turn: under it they would test valgrind's malloc. (By hand:
    # valgrind --soname-synonyms=somalloc=nouserintercepts runs the layer's.)
    case "$(basename "$exe")" in
    kesp_malloc_tests | kesp_malloc_start_tests) continue ;;
    esac
    # The malloc core's tests drive the process heap in the locking mode
    # that KESP_MALLOC_MODE names: each of the three once. Valgrind places
    # the heap's reservation at a multiple of the page only, which native
    # runs seldom see.
    modes=default
    if [ "$(basename "$exe")" = kesp_malloc_core_tests ]; then
        modes='owned client-locks single'
    fi
    for mode in $modes; do
        name=$(basename "$exe")
        setting=()
        if [ "$mode" != default ]; then
            name="$name ($mode)"
            setting=(KESP_MALLOC_MODE="$mode")
        fi
        log=$(mktemp)
        if env "${setting[@]}" valgrind -q --error-exitcode=99 --leak-check=full \
            --errors-for-leak-kinds=definite "$exe" --gtest_filter="$skip" --gtest_brief=1 >"$log" 2>&1; then
            echo "$name: clean"
        else
            cat "$log"
            echo "$name: valgrind found errors or a test failed"
            fail=1
        fi
        rm -f "$log"
    done
done

echo "--- KESP_MEMCHECK: valgrind reports each mistake"
cmake -S . -B build/valgrind-memcheck -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_MEMCHECK=ON >/dev/null
cmake --build build/valgrind-memcheck --target kesp_memcheck_program
ctest --test-dir build/valgrind-memcheck -R '^memcheck_valgrind_' --output-on-failure || fail=1
exit "$fail"
