# How a clean-only run of the built glimmet program ends under signals, a
# closed console, a deadline and a low limit on open files, with cleaners
# that block, ignore SIGTERM and leave helpers running.
if(TARGET glimmet_program)
  glimmet_plugin(glimmet_e2e.signal_cleaners
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers/signal_cleaners.cpp
    DEPS bases)
  glimmet_test(clean_signals_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/clean_signals_e2e_test.cpp DEPS host)
  if(TARGET clean_signals_e2e_test)
    add_dependencies(clean_signals_e2e_test glimmet_program glimmet_e2e_signal_cleaners)
    set_tests_properties(clean_signals_e2e_test PROPERTIES
      ENVIRONMENT "GLIMMET_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endif()
