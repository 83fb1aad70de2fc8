# End-to-end runs of the built glimmet program fed hostile input (deep records,
# alias bombs, special files in the log directory) and upload tokens of awkward
# shapes, against an SMTP sink and an HTTP peer that echoes what it was sent.
if(TARGET glimmet_program AND TARGET glimmet_examples_cleaners)
  glimmet_plugin(glimmet_tests.hostile
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers/hostile_cleaner.cpp
    DEPS bases)
  glimmet_test(input_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_e2e_test.cpp DEPS host)
  if(TARGET input_e2e_test)
    add_dependencies(input_e2e_test glimmet_program glimmet_examples_cleaners glimmet_tests_hostile)
    set_tests_properties(input_e2e_test PROPERTIES
      ENVIRONMENT "GLIMMET_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR};GLIMMET_BUILD_DIR=${CMAKE_BINARY_DIR};GLIMMET_EXAMPLES_DIR=${CMAKE_SOURCE_DIR}/examples")
  endif()
endif()
