# The malloc layer's process heap, driven directly, in every build and under
# ThreadSanitizer too: once per locking mode.
find_package(Threads REQUIRED)
add_executable(kesp_malloc_core_tests malloc/test_malloc_core.cpp $<TARGET_OBJECTS:kesp_malloc_core>)
target_compile_options(kesp_malloc_core_tests PRIVATE ${KESP_WARNINGS})
target_include_directories(kesp_malloc_core_tests PRIVATE ${PROJECT_SOURCE_DIR}/malloc ${PROJECT_SOURCE_DIR}/include
    ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kesp_malloc_core_tests PRIVATE GTest::gtest_main Threads::Threads)
foreach(mode owned client-locks single)
    add_test(NAME MallocCoreThreaded_${mode} COMMAND kesp_malloc_core_tests --gtest_brief=1)
    set_tests_properties(MallocCoreThreaded_${mode} PROPERTIES ENVIRONMENT "KESP_MALLOC_MODE=${mode}" TIMEOUT 600)
endforeach()

# The drop-in malloc linked into a whole test program, once per locking mode,
# with a library for dlopen and a program for the report at exit. Not in
# sanitized builds: a sanitizer brings its own malloc, which would replace
# the layer's.
if(NOT KESP_SANITIZED)
    add_library(kesp_malloc_test_plugin MODULE malloc/plugin.c)
    target_compile_options(kesp_malloc_test_plugin PRIVATE ${KESP_WARNINGS})
    add_executable(kesp_malloc_report_program malloc/report_program.c)
    target_compile_options(kesp_malloc_report_program PRIVATE ${KESP_WARNINGS})
    target_link_libraries(kesp_malloc_report_program PRIVATE kesp_malloc Threads::Threads)

    add_executable(kesp_malloc_tests malloc/test_malloc_family.cpp)
    # Sized delete is a declaration clang 14 gives only on request.
    target_compile_options(kesp_malloc_tests PRIVATE ${KESP_WARNINGS} -fno-builtin
        $<$<CXX_COMPILER_ID:Clang>:-fsized-deallocation>)
    target_compile_definitions(kesp_malloc_tests PRIVATE
        KESP_MALLOC_TEST_PLUGIN="$<TARGET_FILE:kesp_malloc_test_plugin>"
        KESP_MALLOC_TEST_PROGRAM="$<TARGET_FILE:kesp_malloc_report_program>")
    # The layer first, so that it is the program's malloc whatever else links.
    target_link_libraries(kesp_malloc_tests PRIVATE kesp_malloc GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
    add_dependencies(kesp_malloc_tests kesp_malloc_test_plugin kesp_malloc_report_program)
    foreach(mode owned client-locks single)
        add_test(NAME malloc_family_${mode} COMMAND kesp_malloc_tests --gtest_brief=1)
        set_tests_properties(malloc_family_${mode} PROPERTIES ENVIRONMENT "KESP_MALLOC_MODE=${mode}" TIMEOUT 300)
    endforeach()
endif()
