# Installs the build into a temporary prefix and builds and runs, against it,
# the out-of-tree plug-in project in install/ (needs the program and the
# example plug-ins built, as `cmake --install` does).
if(TARGET glimmet_program AND TARGET glimmet_examples_cleaners AND TARGET glimmet_examples_orchestrators)
  add_test(NAME install_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
            ${CMAKE_CXX_COMPILER} "${CMAKE_CXX_COMPILER_LAUNCHER}")
  set_tests_properties(install_test PROPERTIES TIMEOUT 900)
  glimmet_sanitized_test(install_test)
endif()
