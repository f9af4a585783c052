# Heap walks: buddy_walk on both allocator kinds and kesp_walk_context, and
# the context walk's locking over the fake platform (a separate executable,
# since the platform a process supplies is fixed at load time).
kesp_test_suite(kesp_walk_tests LABELS walk SOURCES test_walk.cpp test_walk_context.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/kesp)
kesp_test_suite(kesp_walk_locked_tests LABELS walk SOURCES test_walk_locked.cpp support/fake_platform.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/kesp)

# Heap maps: written by the kesp_svg library, checked for well-formed XML and
# for drawing every walk entry by a small python3 script; with the host
# semaphores, for the figures of the client modes.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
    kesp_test_suite(kesp_svg_tests LABELS walk SOURCES test_svg.cpp
        DEFINITIONS KESP_PYTHON3="${Python3_EXECUTABLE}" KESP_SVG_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/svg_check.py"
        INCLUDES ${PROJECT_SOURCE_DIR}/kesp
        LIBRARIES kesp_svg kesp_host kesp_test_support GTest::gtest_main)
endif()

# kesp_walk_context entry for entry against the walk it replaced, in every
# locking mode: with the host semaphores, which the locking contexts need.
kesp_test_suite(kesp_walk_same_tests LABELS walk SOURCES test_walk_same.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/kesp
    LIBRARIES kesp_host kesp_test_support GTest::gtest_main)
