# Installation and packaging: the headers, libkesp (shared, versioned with its
# SONAME; static too with KESP_BUILD_STATIC), the host platform layer, the
# heap picture library, the drop-in malloc, a CMake package
# (find_package(kesp CONFIG) gives kesp::kesp, kesp::host, kesp::svg,
# kesp::malloc and, when built, kesp::kesp_static) and pkg-config files
# (kesp, kesp-host, kesp-svg, kesp-malloc and, when built, kesp-static).
# Every installed file finds the others relative to itself, so
# `cmake --install --prefix` may put the tree anywhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# kesp::host is the host layer's file (kesp::host_library) between the
# scoped --no-as-needed flags, and kesp::kesp: linking it alone is enough.
set(kesp_installed_targets kesp kesp_host kesp_host_library)
if(TARGET kesp_malloc)
    list(APPEND kesp_installed_targets kesp_malloc)
endif()
if(TARGET kesp_svg)
    list(APPEND kesp_installed_targets kesp_svg)
endif()
if(TARGET kesp_static)
    list(APPEND kesp_installed_targets kesp_static)
endif()

# Each target names its installed include directory itself: no INCLUDES
# DESTINATION here, which would add the same directory a second time.
install(TARGETS ${kesp_installed_targets} EXPORT kespTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kesp.h ${PROJECT_SOURCE_DIR}/include/kesp_host.h
    ${PROJECT_SOURCE_DIR}/include/kesp.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET kesp_malloc)
    install(FILES ${PROJECT_SOURCE_DIR}/malloc/kesp_malloc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(TARGET kesp_svg)
    install(FILES ${PROJECT_SOURCE_DIR}/svg/kesp_svg.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
set(kesp_pc_files kesp kesp-host)
if(TARGET kesp_svg)
    list(APPEND kesp_pc_files kesp-svg)
endif()
if(TARGET kesp_malloc)
    list(APPEND kesp_pc_files kesp-malloc)
endif()
if(TARGET kesp_static)
    list(APPEND kesp_pc_files kesp-static)
endif()
foreach(pc IN LISTS kesp_pc_files)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${kesp_pc_dir})
endforeach()
