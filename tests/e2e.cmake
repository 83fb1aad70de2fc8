# End-to-end runs of the built glimmet program against an SMTP sink and an HTTP
# receiver started by the test.
glimmet_e2e_test(glimmet_e2e_test SOURCE ${CMAKE_CURRENT_LIST_DIR}/glimmet_e2e_test.cpp
  PLUGINS glimmet_examples_cleaners)
