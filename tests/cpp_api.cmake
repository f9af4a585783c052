# The C++ header on top of the library: compiled as the project's own code,
# with exceptions and RTTI as an ordinary C++ user has them.
add_executable(kesp_cpp_api_tests test_cpp_api.cpp)
target_compile_options(kesp_cpp_api_tests PRIVATE ${KESP_WARNINGS})
target_link_libraries(kesp_cpp_api_tests PRIVATE kesp_test_support GTest::gtest_main)
gtest_discover_tests(kesp_cpp_api_tests DISCOVERY_TIMEOUT 60)
