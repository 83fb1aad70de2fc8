# glimmet_add_plugin(dotted.module SOURCES ... [LINK ...] [OUTPUT_DIRECTORY dir])
#
# A plug-in module named by its dotted module path: glimmet_add_plugin(mylab.cleaners
# SOURCES cleaners.cpp) builds mylab.cleaners.so (target mylab_cleaners), which the
# registry loads for the class path "mylab.cleaners.SomeCleaner". The module links
# glimmet::glimmet, which brings the headers, C++20 and the library. LINK adds
# libraries of the plug-in's own.
#
# The project's own examples and the installed package use this same file.
function(glimmet_add_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LINK" ${ARGN})
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)*$")
    message(FATAL_ERROR "glimmet_add_plugin: '${name}' is not a dotted module name such as mylab.cleaners")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "glimmet_add_plugin(${name}): no SOURCES given")
  endif()
  string(REPLACE "." "_" target ${name})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE glimmet::glimmet ${ARG_LINK})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".so")
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
endfunction()
