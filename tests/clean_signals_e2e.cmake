# How a clean-only run of the built glimmet program ends under signals, a
# closed console, a deadline and a low limit on open files, with cleaners
# that block, ignore SIGTERM and leave helpers running.
glimmet_test_plugin(glimmet_e2e.signal_cleaners SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers/signal_cleaners.cpp)
glimmet_e2e_test(clean_signals_e2e_test SOURCE ${CMAKE_CURRENT_LIST_DIR}/clean_signals_e2e_test.cpp
  PLUGINS glimmet_e2e_signal_cleaners)
