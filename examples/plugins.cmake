# The sample plug-ins, built as loadable modules named by their dotted module
# path, so that clean files and -orchestrator can name their classes. Built
# with the same function a plug-in author uses, into the folder the library
# searches beside itself, and installed into the installed one.
glimmet_add_plugin(glimmet_examples.cleaners
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_cleaner.cpp
  OUTPUT_DIRECTORY ${GLIMMET_PLUGIN_DIR})
glimmet_add_plugin(glimmet_examples.orchestrators
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_orchestrator.cpp
  OUTPUT_DIRECTORY ${GLIMMET_PLUGIN_DIR})
set_target_properties(glimmet_examples_cleaners glimmet_examples_orchestrators PROPERTIES
  INSTALL_RPATH "$ORIGIN/${GLIMMET_PLUGINS_TO_LIB}")
install(TARGETS glimmet_examples_cleaners glimmet_examples_orchestrators
  LIBRARY DESTINATION ${GLIMMET_INSTALL_PLUGINDIR})
# What the README's first command builds: the program and these plug-ins.
add_custom_target(demo DEPENDS glimmet_program glimmet_examples_cleaners glimmet_examples_orchestrators)

# Loads both modules by dotted name, as a run would.
glimmet_test(examples_plugins_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugins_test.cpp DEPS bases)
if(TARGET examples_plugins_test)
  add_dependencies(examples_plugins_test glimmet_examples_cleaners glimmet_examples_orchestrators)
endif()

# The demo bring-up: the sample orchestrator on the example logical testbed.
glimmet_test(examples_demo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_test.cpp DEPS bases loader)
if(TARGET examples_demo_test)
  add_dependencies(examples_demo_test glimmet_examples_cleaners glimmet_examples_orchestrators)
endif()
