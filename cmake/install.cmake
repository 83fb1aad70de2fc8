# `cmake --install build --prefix P`: the program, libglimmet, the public
# headers under P/include/glimmet/, the CMake package and the pkg-config file.
# The example plug-ins install themselves (examples/plugins.cmake); test-only
# modules never do.
include(CMakePackageConfigHelpers)

set_target_properties(glimmet_program PROPERTIES INSTALL_RPATH "$ORIGIN/${GLIMMET_BIN_TO_LIB}")
install(TARGETS glimmet_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS glimmet_lib EXPORT glimmetTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Every header of a part, in its folder, so "bases/bases.h" reads the same
# inside and outside the tree. Test helpers stay behind, and so does the
# table of libcurl's entry points, which only the library's own sources use and
# which would make plug-in authors install curl's headers.
get_property(header_dirs GLOBAL PROPERTY GLIMMET_HEADER_DIRS)
list(REMOVE_DUPLICATES header_dirs)
foreach(dir ${header_dirs})
  file(GLOB headers ${dir}/*.h)
  list(FILTER headers EXCLUDE REGEX "test[^/]*\\.h$|/curl_api\\.h$")
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/glimmet/${rel})
endforeach()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/glimmet)
install(EXPORT glimmetTargets NAMESPACE glimmet:: DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/glimmetConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/glimmetConfig.cmake
  INSTALL_DESTINATION ${config_dir}
  PATH_VARS GLIMMET_INSTALL_PLUGINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/glimmetConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/glimmetConfig.cmake
              ${CMAKE_BINARY_DIR}/package/glimmetConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/glimmet_plugin.cmake
        DESTINATION ${config_dir})

# pkg-config finds the prefix from the file's own place, so it names no folder.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH GLIMMET_PC_TO_PREFIX /${pc_dir} /)
string(REGEX REPLACE "/$" "" GLIMMET_PC_TO_PREFIX "${GLIMMET_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/glimmet.pc.in ${CMAKE_BINARY_DIR}/package/glimmet.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/glimmet.pc DESTINATION ${pc_dir})
