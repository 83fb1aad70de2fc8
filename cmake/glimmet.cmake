# glimmet_library(name SOURCES ... DEPS ...): one shared library per folder.
function(glimmet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# glimmet_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with ctest.
# Tests fork, so each binary runs on its own and ctest gets one entry per binary.
function(glimmet_test name)
  if(NOT GLIMMET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find helper scripts by the source tree's path; __FILE__ will not do,
  # since compiler caches may rewrite it to a relative path.
  target_compile_definitions(${name} PRIVATE GLIMMET_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "GLIMMET_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR};GLIMMET_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT 300)
endfunction()

# glimmet_plugin(name SOURCES ... DEPS ...): a loadable module named by its dotted
# module path, e.g. glimmet_plugin(glimmet_examples.cleaners ...) -> plugins/glimmet_examples.cleaners.so
function(glimmet_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "." "_" target ${name})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${name} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${GLIMMET_PLUGIN_DIR})
endfunction()

# glimmet_folder(name DEPS ... TEST_DEPS ...): a folder whose every *.cpp but
# *_test.cpp builds the shared library `name`, and whose every *_test.cpp is a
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
