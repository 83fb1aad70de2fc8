# End-to-end runs of the built glimmet program bringing up the demo topology
# with the sample orchestrator and cleaner, against an SMTP sink and an HTTP
# receiver, with real signals.
if(TARGET glimmet_program AND TARGET glimmet_examples_cleaners AND TARGET glimmet_examples_orchestrators)
  glimmet_test(bringup_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bringup_e2e_test.cpp DEPS host)
  if(TARGET bringup_e2e_test)
    add_dependencies(bringup_e2e_test glimmet_program glimmet_examples_cleaners glimmet_examples_orchestrators)
    set_tests_properties(bringup_e2e_test PROPERTIES
      ENVIRONMENT "GLIMMET_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR};GLIMMET_BUILD_DIR=${CMAKE_BINARY_DIR};GLIMMET_EXAMPLES_DIR=${CMAKE_SOURCE_DIR}/examples")
  endif()
endif()
