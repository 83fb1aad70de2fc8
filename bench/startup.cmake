# `cmake --build build --target bench_startup` times the glimmet command's
# start-up (help, and a clean-only run of the example) with hyperfine.
if(TARGET glimmet_program AND TARGET glimmet_examples_cleaners)
  add_custom_target(bench_startup
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/startup.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/bench-startup.md
    DEPENDS glimmet_program glimmet_examples_cleaners
    USES_TERMINAL)
endif()
