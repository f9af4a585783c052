# Memory-checker support (KESP_MEMCHECK): the faults a user makes with memory
# from kesp are reported by AddressSanitizer in an ASan build, and by Valgrind
# in a plain one.
if(NOT KESP_MEMCHECK)
    return()
endif()

if("address" IN_LIST KESP_SANITIZERS)
    # The regular suite inspects areas byte by byte by design: it runs with
    # manual poisoning off (see the file), the death tests below with it on.
    add_library(kesp_memcheck_suite_options OBJECT test_memcheck_suite_options.cpp)
    target_compile_options(kesp_memcheck_suite_options PRIVATE ${KESP_WARNINGS})
    target_link_libraries(kesp_test_support INTERFACE $<TARGET_OBJECTS:kesp_memcheck_suite_options>)

    kesp_test_suite(kesp_memcheck_tests LABELS memcheck SOURCES test_memcheck_asan.cpp
        LIBRARIES kesp GTest::gtest_main)
else()
    find_program(KESP_VALGRIND valgrind REQUIRED)
    add_executable(kesp_memcheck_program test_memcheck_program.cpp)
    target_compile_options(kesp_memcheck_program PRIVATE ${KESP_WARNINGS})
    target_link_libraries(kesp_memcheck_program PRIVATE kesp)
    # Each case: the program's argument, Valgrind's exit status, and the
    # report that must appear (for `clean`, the summary of no errors).
    set(kesp_valgrind_cases
        "clean|0|ERROR SUMMARY: 0 errors"
        "overflow|99|Invalid write of size 1"
        "after-shrink|99|Invalid read of size 1"
        "after-release|99|Invalid read of size 1"
        "free-block|99|Invalid write of size 1"
        "client-overflow|99|Invalid write of size 1")
    foreach(case IN LISTS kesp_valgrind_cases)
        string(REPLACE "|" ";" fields "${case}")
        list(GET fields 0 mode)
        list(GET fields 1 status)
        list(GET fields 2 report)
        add_test(NAME memcheck_valgrind_${mode}
            COMMAND sh -c "out=$(\"$0\" --error-exitcode=99 \"$1\" \"$2\" 2>&1); rc=$?; printf '%s\\n' \"$out\"; \
[ \"$rc\" -eq \"$3\" ] && printf '%s' \"$out\" | grep -q \"$4\""
                ${KESP_VALGRIND} $<TARGET_FILE:kesp_memcheck_program> ${mode} ${status} ${report})
        set_tests_properties(memcheck_valgrind_${mode} PROPERTIES LABELS memcheck)
    endforeach()
endif()
