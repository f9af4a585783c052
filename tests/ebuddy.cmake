# Extendable buddy tests: every test_ebuddy*.cpp of this directory.
file(GLOB KESP_EBUDDY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_ebuddy*.cpp)
kesp_test_suite(kesp_ebuddy_tests LABELS buddy SOURCES ${KESP_EBUDDY_TEST_SOURCES})
