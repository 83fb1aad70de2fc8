# translate's tests load the registry's sample plug-in modules through dlopen.
if(TARGET schema_schema_test AND TARGET glimmet_testplugins_sample AND TARGET glimmet_testplugin_top)
  add_dependencies(schema_schema_test glimmet_testplugins_sample glimmet_testplugin_top)
endif()
