# `cmake --build build --target bench_bringup` times a bring-up run of the demo
# against the fixed waits it contains, with hyperfine. See docs/bench-bringup.md.
if(TARGET glimmet_program AND TARGET glimmet_examples_cleaners AND TARGET glimmet_examples_orchestrators)
  add_custom_target(bench_bringup
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/bringup_run.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/bench-bringup.md
    DEPENDS glimmet_program glimmet_examples_cleaners glimmet_examples_orchestrators
    USES_TERMINAL)
endif()
