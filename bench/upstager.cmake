# upstager_bench: the bring-up round trip (scope entry, launch, three property
# reads, tear-down, scope exit) against the fixed waits it must contain. See
# docs/bench-upstager.md.
add_executable(upstager_bench ${CMAKE_CURRENT_SOURCE_DIR}/upstager_bench.cpp)
target_link_libraries(upstager_bench PRIVATE glimmet_lib)
