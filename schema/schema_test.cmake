# translate's tests load the registry's sample plug-in module through dlopen.
if(TARGET schema_schema_test AND TARGET glimmet_testplugins_sample)
  add_dependencies(schema_schema_test glimmet_testplugins_sample)
endif()
