# Extendable buddy tests: every test_ebuddy*.cpp of this directory.
file(GLOB KESP_EBUDDY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_ebuddy*.cpp)
add_executable(kesp_ebuddy_tests ${KESP_EBUDDY_TEST_SOURCES})
target_compile_options(kesp_ebuddy_tests PRIVATE ${KESP_WARNINGS})
target_link_libraries(kesp_ebuddy_tests PRIVATE kesp_test_support GTest::gtest_main)
gtest_discover_tests(kesp_ebuddy_tests DISCOVERY_TIMEOUT 60)
