# The demo bring-up run by the built glimmet program while every log file it
# writes sits on a device that takes no byte (a link to /dev/full).
glimmet_e2e_test(full_disk_e2e_test SOURCE ${CMAKE_CURRENT_LIST_DIR}/full_disk_e2e_test.cpp
  PLUGINS glimmet_examples_cleaners glimmet_examples_orchestrators)
