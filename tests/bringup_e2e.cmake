# End-to-end runs of the built glimmet program bringing up the demo topology
# with the sample orchestrator and cleaner, against an SMTP sink and an HTTP
# receiver, with real signals.
glimmet_e2e_test(bringup_e2e_test SOURCE ${CMAKE_CURRENT_LIST_DIR}/bringup_e2e_test.cpp
  PLUGINS glimmet_examples_cleaners glimmet_examples_orchestrators)
