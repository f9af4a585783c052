# Installation and packaging: the headers, libkesp (shared, versioned with its
# SONAME; static too with KESP_BUILD_STATIC), the host platform layer, the
# heap picture library, the drop-in malloc, a CMake package
# (find_package(kesp CONFIG) gives kesp::kesp, kesp::host, kesp::svg,
# kesp::malloc and, when built, kesp::kesp_static) and pkg-config files
# (kesp, kesp-host, kesp-svg, kesp-malloc). Every installed file finds
# the others relative to itself, so `cmake --install --prefix` may put the
# tree anywhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(KESP_BUILD_STATIC "Also build and install libkesp.a" OFF)

# The static library compiles what the shared one compiles, as it compiles
# it: its sources, options, definitions and include directories are read from
# the shared target when the build is generated, so whatever a subsystem adds
# to `kesp` reaches both. Position independent, so that it can be linked into
# a shared object of the user's.
if(KESP_BUILD_STATIC)
    add_library(kesp_static STATIC $<TARGET_PROPERTY:kesp,SOURCES>)
    target_compile_options(kesp_static PRIVATE $<TARGET_PROPERTY:kesp,COMPILE_OPTIONS>)
    target_compile_definitions(kesp_static PRIVATE $<TARGET_PROPERTY:kesp,COMPILE_DEFINITIONS>)
    target_include_directories(kesp_static PRIVATE $<TARGET_PROPERTY:kesp,INCLUDE_DIRECTORIES>)
    target_include_directories(kesp_static INTERFACE
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    set_target_properties(kesp_static PROPERTIES
        OUTPUT_NAME kesp
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endif()

target_include_directories(kesp INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(kesp_host PROPERTIES EXPORT_NAME host)

set(kesp_installed_targets kesp kesp_host)
if(TARGET kesp_malloc)
    list(APPEND kesp_installed_targets kesp_malloc)
endif()
if(TARGET kesp_svg)
    list(APPEND kesp_installed_targets kesp_svg)
endif()
if(KESP_BUILD_STATIC)
    list(APPEND kesp_installed_targets kesp_static)
endif()

# kesp_host carries its INTERFACE link option (--no-as-needed) into the
# exported target, so a consumer's link keeps the library it never names.
install(TARGETS ${kesp_installed_targets} EXPORT kespTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kesp.h ${PROJECT_SOURCE_DIR}/include/kesp.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET kesp_malloc)
    install(FILES ${PROJECT_SOURCE_DIR}/malloc/kesp_malloc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(TARGET kesp_svg)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/kesp_svg.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

set(kesp_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kesp)
install(EXPORT kespTargets NAMESPACE kesp:: DESTINATION ${kesp_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kespConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kespConfig.cmake INSTALL_DESTINATION ${kesp_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kespConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kespConfig.cmake ${PROJECT_BINARY_DIR}/kespConfigVersion.cmake
    DESTINATION ${kesp_cmake_dir})

# pkg-config files name their prefix relative to their own directory
# (${pcfiledir}), which pkg-config and pkgconf both expand.
set(kesp_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH kesp_pc_to_prefix /${kesp_pc_dir} /)
string(REGEX REPLACE "/$" "" kesp_pc_to_prefix "${kesp_pc_to_prefix}")
foreach(pc kesp kesp-host kesp-svg kesp-malloc)
    if((pc STREQUAL "kesp-svg" AND NOT TARGET kesp_svg) OR (pc STREQUAL "kesp-malloc" AND NOT TARGET kesp_malloc))
        continue()
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${kesp_pc_dir})
endforeach()
