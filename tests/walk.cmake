# Heap walks: buddy_walk on both allocator kinds and kesp_walk_context, and
# the context walk's locking over the fake platform (a separate executable,
# since the platform a process supplies is fixed at load time).
add_executable(kesp_walk_tests test_walk.cpp test_walk_context.cpp)
target_compile_options(kesp_walk_tests PRIVATE ${KESP_WARNINGS})
target_include_directories(kesp_walk_tests PRIVATE ${PROJECT_SOURCE_DIR}/kesp)
target_link_libraries(kesp_walk_tests PRIVATE kesp_test_support GTest::gtest_main)
gtest_discover_tests(kesp_walk_tests DISCOVERY_TIMEOUT 60)

add_executable(kesp_walk_locked_tests test_walk_locked.cpp test_sem_fake.cpp)
target_compile_options(kesp_walk_locked_tests PRIVATE ${KESP_WARNINGS})
target_include_directories(kesp_walk_locked_tests PRIVATE ${PROJECT_SOURCE_DIR}/kesp)
target_link_libraries(kesp_walk_locked_tests PRIVATE kesp_test_support GTest::gtest_main)
gtest_discover_tests(kesp_walk_locked_tests DISCOVERY_TIMEOUT 60)

# Heap maps: written by the kesp_svg library, checked for well-formed XML and
# for drawing every walk entry by a small python3 script.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
    add_executable(kesp_svg_tests test_svg.cpp)
    target_compile_options(kesp_svg_tests PRIVATE ${KESP_WARNINGS})
    target_compile_definitions(kesp_svg_tests PRIVATE KESP_PYTHON3="${Python3_EXECUTABLE}"
                               KESP_SVG_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/svg_check.py")
    target_include_directories(kesp_svg_tests PRIVATE ${PROJECT_SOURCE_DIR}/kesp)
    target_link_libraries(kesp_svg_tests PRIVATE kesp_svg kesp_test_support GTest::gtest_main)
    gtest_discover_tests(kesp_svg_tests DISCOVERY_TIMEOUT 60)
endif()

# kesp_walk_context entry for entry against the walk it replaced, in every
# locking mode: with the host semaphores, which the locking contexts need.
add_executable(kesp_walk_same_tests test_walk_same.cpp)
target_compile_options(kesp_walk_same_tests PRIVATE ${KESP_WARNINGS})
target_include_directories(kesp_walk_same_tests PRIVATE ${PROJECT_SOURCE_DIR}/kesp)
target_link_libraries(kesp_walk_same_tests PRIVATE kesp_host kesp_test_support GTest::gtest_main)
gtest_discover_tests(kesp_walk_same_tests DISCOVERY_TIMEOUT 60)
