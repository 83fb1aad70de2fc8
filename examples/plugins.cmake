# The sample plug-ins, built as loadable modules named by their dotted module
# path, so that clean files and -orchestrator can name their classes.
glimmet_plugin(glimmet_examples.cleaners
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_cleaner.cpp
  DEPS bases)
glimmet_plugin(glimmet_examples.orchestrators
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_orchestrator.cpp
  DEPS bases)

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
