# The built glimmet program bringing a topology up through an orchestrator that
# crashes, blocks or ignores signals, with real signals to every process.
glimmet_test_plugin(glimmet_e2e.orchestrators
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers/misbehaving_orchestrator.cpp)
glimmet_e2e_test(bringup_lost_e2e_test SOURCE ${CMAKE_CURRENT_LIST_DIR}/bringup_lost_e2e_test.cpp
  PLUGINS glimmet_e2e_orchestrators glimmet_examples_cleaners)
