# End-to-end runs of the built glimmet program fed hostile input (deep records,
# alias bombs, special files in the log directory) and upload tokens of awkward
# shapes, against an SMTP sink and an HTTP peer that echoes what it was sent.
glimmet_test_plugin(glimmet_tests.hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers/hostile_cleaner.cpp)
glimmet_e2e_test(input_e2e_test SOURCE ${CMAKE_CURRENT_LIST_DIR}/input_e2e_test.cpp
  PLUGINS glimmet_examples_cleaners glimmet_tests_hostile)
