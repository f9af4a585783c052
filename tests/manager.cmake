# Tests of the memory manager and the semaphore service. Three executables,
# because what a process supplies for the platform's semaphore service is
# fixed at load time:
#  - kesp_manager_tests links libkesp alone: contexts and clients, unlocked,
#    and what a process without the platform gets;
#  - kesp_fake_platform_tests defines the four platform functions itself, as
#    recorders that can be told to fail: the wrappers' arguments and results,
#    and every locked operation on success and on a failed wait;
#  - kesp_host_tests links libkesp_host: the host semaphores, and the threaded
#    stress of one locking context.
set(kesp_manager_include ${PROJECT_SOURCE_DIR}/kesp)

kesp_test_suite(kesp_manager_tests LABELS manager TIMEOUT 300 INCLUDES ${kesp_manager_include}
    LIBRARIES kesp_test_support GTest::gtest_main ${CMAKE_DL_LIBS}
    SOURCES
        test_kesp_context.cpp
        test_kesp_client.cpp
        test_kesp_options.cpp
        test_kesp_resize.cpp
        test_kesp_random.cpp
        test_kesp_noplatform.cpp
        test_reasons.cpp
        test_kesp_check.cpp)

kesp_test_suite(kesp_fake_platform_tests LABELS manager TIMEOUT 300 INCLUDES ${kesp_manager_include}
    SOURCES
        support/fake_platform.cpp
        test_sem_wrappers.cpp
        test_kesp_locking.cpp
        test_kesp_modes.cpp
        test_kesp_check_locked.cpp)

kesp_test_suite(kesp_host_tests LABELS manager TIMEOUT 300 INCLUDES ${kesp_manager_include}
    LIBRARIES kesp_host kesp_test_support GTest::gtest_main Threads::Threads
    SOURCES
        test_sem_host.cpp
        test_kesp_threaded.cpp
        test_kesp_modes_threaded.cpp)

# The plain link line, libkesp and the layer's own file with --as-needed:
# kesp_host.h keeps the layer, and without it the refusal names the fix.
foreach(variant IN ITEMS with without)
    add_executable(host_header_${variant} host_header.c)
    target_compile_options(host_header_${variant} PRIVATE ${KESP_WARNINGS})
    target_link_options(host_header_${variant} PRIVATE -Wl,--as-needed)
    target_link_libraries(host_header_${variant} PRIVATE kesp kesp_host_library)
    add_test(NAME host_header_${variant} COMMAND host_header_${variant})
    set_tests_properties(host_header_${variant} PROPERTIES LABELS manager)
endforeach()
target_compile_definitions(host_header_without PRIVATE HOST_HEADER_LEFT_OUT)

# The host layer's shape, as library_shape checks libkesp's; a sanitized build
# links the sanitizer runtimes, so there is nothing to learn from it.
if(NOT KESP_SANITIZE)
    add_test(NAME host_library_shape
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_sem_host_shape.sh $<TARGET_FILE:kesp_host_library>)
    set_tests_properties(host_library_shape PROPERTIES LABELS shape)
endif()

# The checked build's own test: what its checks catch.
if(KESP_CHECKED)
    kesp_test_suite(kesp_checked_tests LABELS manager SOURCES test_checked_build.cpp
        INCLUDES ${kesp_manager_include})
endif()

# The demo, where the examples are built: it runs to the end and names the
# flags it shows.
if(TARGET kesp_demo)
    add_test(NAME demo_runs COMMAND kesp_demo WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/examples)
    set_tests_properties(demo_runs PROPERTIES LABELS manager PASS_REGULAR_EXPRESSION
        "flags BUDDY_EXPAND_RELEASE [|] BUDDY_EXPAND_POW2 [|] BUDDY_EXPAND_LARGE [|] BUDDY_EXPAND_MONOTONIC.*flags KESP_FLAG_LOCKING [|] KESP_FLAG_CLIENT_LOCKS")
endif()
