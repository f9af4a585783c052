# The malloc layer's process heap, driven directly, in every build and under
# ThreadSanitizer too: once per locking mode.
set(kesp_malloc_modes owned client-locks single)
kesp_test_suite(kesp_malloc_core_tests LABELS malloc TIMEOUT 600
    SOURCES malloc/test_malloc_core.cpp $<TARGET_OBJECTS:kesp_malloc_core>
    INCLUDES ${PROJECT_SOURCE_DIR}/malloc ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}
    LIBRARIES kesp_test_model GTest::gtest_main Threads::Threads
    RUN MallocCoreThreaded MALLOC_MODES ${kesp_malloc_modes} ARGS --gtest_brief=1)

# The drop-in malloc linked into a whole test program, once per locking mode,
# with a library for dlopen and a program for the report at exit. Not in
# sanitized builds: a sanitizer brings its own malloc, which would replace
# the layer.
if(NOT KESP_SANITIZE)
    add_library(kesp_malloc_test_plugin MODULE malloc/plugin.c)
    target_compile_options(kesp_malloc_test_plugin PRIVATE ${KESP_WARNINGS})
    add_executable(kesp_malloc_report_program malloc/report_program.c)
    target_compile_options(kesp_malloc_report_program PRIVATE ${KESP_WARNINGS})
    target_link_libraries(kesp_malloc_report_program PRIVATE kesp_malloc Threads::Threads)
    add_executable(kesp_malloc_mapping_program malloc/mapping_program.c)
    target_compile_options(kesp_malloc_mapping_program PRIVATE ${KESP_WARNINGS} -fno-builtin)
    target_link_libraries(kesp_malloc_mapping_program PRIVATE kesp_malloc)
    add_executable(kesp_malloc_sizes_program malloc/sizes_program.c)
    target_compile_options(kesp_malloc_sizes_program PRIVATE ${KESP_WARNINGS} -fno-builtin)
    target_link_libraries(kesp_malloc_sizes_program PRIVATE kesp_malloc)
    add_executable(kesp_malloc_invalid_program malloc/invalid_program.c)
    target_compile_options(kesp_malloc_invalid_program PRIVATE ${KESP_WARNINGS} -fno-builtin)
    target_link_libraries(kesp_malloc_invalid_program PRIVATE kesp_malloc Threads::Threads)

    # Sized delete is a declaration clang 14 gives only on request. The layer
    # links first, so that it is the program's malloc whatever else links.
    kesp_test_suite(kesp_malloc_tests LABELS malloc TIMEOUT 300
        SOURCES malloc/test_malloc_family.cpp
        OPTIONS -fno-builtin $<$<CXX_COMPILER_ID:Clang>:-fsized-deallocation>
        DEFINITIONS KESP_MALLOC_TEST_PLUGIN="$<TARGET_FILE:kesp_malloc_test_plugin>"
                    KESP_MALLOC_TEST_PROGRAM="$<TARGET_FILE:kesp_malloc_report_program>"
                    KESP_MALLOC_TEST_INVALID="$<TARGET_FILE:kesp_malloc_invalid_program>"
                    KESP_MALLOC_TEST_MAPPING="$<TARGET_FILE:kesp_malloc_mapping_program>"
                    KESP_MALLOC_TEST_SIZES="$<TARGET_FILE:kesp_malloc_sizes_program>"
        LIBRARIES kesp_malloc GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS}
        RUN malloc_family MALLOC_MODES ${kesp_malloc_modes} ARGS --gtest_brief=1)
    add_test(NAME malloc_load_shape COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/malloc/load_shape.sh $<TARGET_FILE:kesp_malloc>)
    set_tests_properties(malloc_load_shape PROPERTIES LABELS "malloc;shape")
    add_dependencies(kesp_malloc_tests kesp_malloc_test_plugin kesp_malloc_report_program kesp_malloc_invalid_program
                     kesp_malloc_mapping_program kesp_malloc_sizes_program)
endif()
