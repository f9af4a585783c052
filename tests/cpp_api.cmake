# The C++ header on top of the library: compiled as the project's own code,
# with exceptions and RTTI as an ordinary C++ user has them.
kesp_test_suite(kesp_cpp_api_tests LABELS cpp SOURCES test_cpp_api.cpp)

# And as a user without exceptions or RTTI has it: a program of its own.
kesp_test_suite(kesp_cpp_noexcept_tests LABELS cpp SOURCES test_cpp_noexcept.cpp
    OPTIONS -fno-exceptions -fno-rtti LIBRARIES kesp kesp_test_model RUN cpp_api_without_exceptions)

# A memory_resource must not bind to a temporary client. The compiler is run
# on a snippet as a test: the lvalue control must compile, so that a broken
# command line cannot pass for a refusal, and both temporaries must fail on
# the deleted constructor (g++ and clang both say "deleted").
set(_kesp_snippet_cmd ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
    -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/cpp_api_temporary.cpp)
add_test(NAME cpp_api_resource_binds_lvalue COMMAND ${_kesp_snippet_cmd} -DKESP_BIND=0)
set_tests_properties(cpp_api_resource_binds_lvalue PROPERTIES LABELS cpp)
foreach(variant 1 2)
    add_test(NAME cpp_api_resource_refuses_temporary_${variant} COMMAND ${_kesp_snippet_cmd} -DKESP_BIND=${variant})
    set_tests_properties(cpp_api_resource_refuses_temporary_${variant} PROPERTIES
        PASS_REGULAR_EXPRESSION "deleted" LABELS cpp)
endforeach()

# Misuses of the header that must get a message saying what to do, not
# pages of candidates: a throwing constructor under -fno-exceptions, and an
# older standard. The control (the factory without exceptions) must compile.
set(_kesp_misuse_cmd ${CMAKE_CXX_COMPILER} -fsyntax-only -Wall -Wextra -Wpedantic -Werror
    -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/cpp_api_misuse.cpp)
add_test(NAME cpp_api_factory_without_exceptions COMMAND ${_kesp_misuse_cmd} -std=c++20 -fno-exceptions -DKESP_MISUSE=0)
add_test(NAME cpp_api_constructor_without_exceptions_names_the_factory
    COMMAND ${_kesp_misuse_cmd} -std=c++20 -fno-exceptions -DKESP_MISUSE=1)
set_tests_properties(cpp_api_constructor_without_exceptions_names_the_factory PROPERTIES
    PASS_REGULAR_EXPRESSION "use kesp::context::create" FAIL_REGULAR_EXPRESSION "no matching")
add_test(NAME cpp_api_cxx17_says_cxx20 COMMAND ${_kesp_misuse_cmd} -std=c++17 -DKESP_MISUSE=2)
set_tests_properties(cpp_api_cxx17_says_cxx20 PROPERTIES
    PASS_REGULAR_EXPRESSION "kesp.hpp needs C[+][+]20" FAIL_REGULAR_EXPRESSION "concept")
set_tests_properties(cpp_api_factory_without_exceptions cpp_api_constructor_without_exceptions_names_the_factory
    cpp_api_cxx17_says_cxx20 PROPERTIES LABELS cpp)
