# The built glimmet program on a pseudo-terminal: Control-C typed at each stage
# of a bring-up, a tear-down slower than the termination grace, and a manager
# killed while its worker server tears down. The runs wait out the program's
# own fixed pauses (settling waits, a 12 s tear-down), hence the longer limit.
glimmet_e2e_test(interrupt_pty_e2e_test SOURCE ${CMAKE_CURRENT_LIST_DIR}/interrupt_pty_e2e_test.cpp
  PLUGINS glimmet_examples_cleaners glimmet_examples_orchestrators glimmet_e2e_orchestrators)
if(TARGET interrupt_pty_e2e_test)
  set_tests_properties(interrupt_pty_e2e_test PROPERTIES TIMEOUT 1500)
endif()
