# End-to-end runs of the built glimmet program against an SMTP sink and an HTTP
# receiver started by the test.
if(TARGET glimmet_program AND TARGET glimmet_examples_cleaners)
  glimmet_test(glimmet_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/glimmet_e2e_test.cpp DEPS host)
  if(TARGET glimmet_e2e_test)
    add_dependencies(glimmet_e2e_test glimmet_program glimmet_examples_cleaners)
    set_tests_properties(glimmet_e2e_test PROPERTIES
      ENVIRONMENT "GLIMMET_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR};GLIMMET_BUILD_DIR=${CMAKE_BINARY_DIR};GLIMMET_EXAMPLES_DIR=${CMAKE_SOURCE_DIR}/examples")
  endif()
endif()
