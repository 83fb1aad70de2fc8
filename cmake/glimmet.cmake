include(${CMAKE_CURRENT_LIST_DIR}/glimmet_plugin.cmake)

# All of the project's code is one shared library, libglimmet (target
# glimmet_lib, glimmet::glimmet for plug-ins): a forked clean worker then maps
# one project object instead of a dozen (docs/bench-engine.md), and the
# installed name cannot clash with other software's.
#
# glimmet_library(name SOURCES ... DEPS ...): one part of it, an object library
# of that name, whose objects go into libglimmet in the order the parts are
# declared, so a part's static initialisers (class registrations, loggers) run
# after those of the parts it uses. Tests and plug-ins link libglimmet, never a
# part: a part linked directly would bring a second copy of its code.
function(glimmet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>)
  # Asio comes from a folder found at configure time, not with a package of
  # its own; every part may include the headers that include it.
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} glimmet_asio)
  target_link_libraries(glimmet_lib PRIVATE ${name})
  target_link_libraries(glimmet_lib INTERFACE $<BUILD_INTERFACE:${name}>)
  set_property(GLOBAL APPEND PROPERTY GLIMMET_HEADER_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# The libraries a test or benchmark names in DEPS, with the project's parts
# replaced by libglimmet.
function(glimmet_link_deps target)
  set(deps glimmet_lib)
  foreach(d ${ARGN})
    if(TARGET ${d})
      get_target_property(type ${d} TYPE)
      if(type STREQUAL "OBJECT_LIBRARY")
        continue()
      endif()
    endif()
    list(APPEND deps ${d})
  endforeach()
  target_link_libraries(${target} PRIVATE ${deps})
endfunction()

# glimmet_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with ctest.
# Tests fork, so each binary runs on its own and ctest gets one entry per binary.
function(glimmet_test name)
  if(NOT GLIMMET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  glimmet_link_deps(${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find helper scripts by the source tree's path; __FILE__ will not do,
  # since compiler caches may rewrite it to a relative path.
  target_compile_definitions(${name} PRIVATE GLIMMET_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "GLIMMET_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR};GLIMMET_BUILD_DIR=${CMAKE_BINARY_DIR};${GLIMMET_TEST_PLUGIN_ENV}"
    TIMEOUT 300)
  glimmet_sanitized_test(${name})
endfunction()

# glimmet_test_plugin(dotted.module SOURCES ... [DEPS ...]): a plug-in module only
# tests load. Built only with the tests, never installed, and kept out of the
# program's own plug-in folder: ctest hands the tests GLIMMET_PLUGIN_PATH
# naming the build's test-plugins/ folder.
function(glimmet_test_plugin name)
  if(NOT GLIMMET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  glimmet_add_plugin(${name} SOURCES ${ARG_SOURCES} OUTPUT_DIRECTORY ${GLIMMET_TEST_PLUGIN_DIR})
  string(REPLACE "." "_" target ${name})
  glimmet_link_deps(${target} ${ARG_DEPS})
endfunction()
# The earlier name of glimmet_test_plugin.
macro(glimmet_plugin)
  glimmet_test_plugin(${ARGN})
endmacro()

# glimmet_folder(name DEPS ... TEST_DEPS ...): a folder whose every *.cpp but
# *_test.cpp builds the part `name` of libglimmet, and whose every *_test.cpp is a
# test binary of its own. Extra rules of a folder go in its *.cmake files,
# included at the end.
function(glimmet_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  glimmet_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  foreach(t ${test_sources})
    get_filename_component(tname ${t} NAME_WE)
    glimmet_test(${name}_${tname} SOURCES ${t} DEPS ${name} ${ARG_TEST_DEPS})
  endforeach()
endfunction()

macro(glimmet_folder_extras)
  file(GLOB extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(e ${extras})
    include(${e})
  endforeach()
endmacro()
