# The registry test loads these modules by dotted name through dlopen.
glimmet_test_plugin(glimmet_testplugins.sample SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testplugins/sample_plugin.cpp)
glimmet_test_plugin(glimmet_testplugin_top SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testplugins/top_plugin.cpp)
if(TARGET host_registry_test)
  add_dependencies(host_registry_test glimmet_testplugins_sample glimmet_testplugin_top)
endif()
