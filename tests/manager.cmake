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

add_executable(kesp_manager_tests
    test_kesp_context.cpp
    test_kesp_client.cpp
    test_kesp_options.cpp
    test_kesp_resize.cpp
    test_kesp_random.cpp
    test_kesp_noplatform.cpp
    test_reasons.cpp
    test_kesp_check.cpp
)
target_compile_options(kesp_manager_tests PRIVATE ${KESP_WARNINGS})
target_include_directories(kesp_manager_tests PRIVATE ${kesp_manager_include})
target_link_libraries(kesp_manager_tests PRIVATE kesp_test_support GTest::gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(kesp_manager_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

add_executable(kesp_fake_platform_tests
    test_sem_fake.cpp
    test_sem_wrappers.cpp
    test_kesp_locking.cpp
    test_kesp_modes.cpp
    test_kesp_check_locked.cpp
)
target_compile_options(kesp_fake_platform_tests PRIVATE ${KESP_WARNINGS})
target_include_directories(kesp_fake_platform_tests PRIVATE ${kesp_manager_include})
target_link_libraries(kesp_fake_platform_tests PRIVATE kesp_test_support GTest::gtest_main)
gtest_discover_tests(kesp_fake_platform_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

find_package(Threads REQUIRED)
add_executable(kesp_host_tests
    test_sem_host.cpp
    test_kesp_threaded.cpp
    test_kesp_modes_threaded.cpp
)
target_compile_options(kesp_host_tests PRIVATE ${KESP_WARNINGS})
target_include_directories(kesp_host_tests PRIVATE ${kesp_manager_include})
target_link_libraries(kesp_host_tests PRIVATE kesp_host kesp_test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(kesp_host_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The host layer's shape, as library_shape checks libkesp's; a sanitized build
# links the sanitizer runtimes, so there is nothing to learn from it.
if(NOT KESP_SANITIZED)
    add_test(NAME host_library_shape
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_sem_host_shape.sh $<TARGET_FILE:kesp_host>)
endif()

# The checked build's own test: what its checks catch.
if(KESP_CHECKED)
    add_executable(kesp_checked_tests test_checked_build.cpp)
    target_compile_options(kesp_checked_tests PRIVATE ${KESP_WARNINGS})
    target_include_directories(kesp_checked_tests PRIVATE ${kesp_manager_include})
    target_link_libraries(kesp_checked_tests PRIVATE kesp_test_support GTest::gtest_main)
    gtest_discover_tests(kesp_checked_tests DISCOVERY_TIMEOUT 60)
endif()
