# engine_bench: cleans sets of N no-op (and sleeping) devices and runs, in
# turn in the same run, fork_floor: a plain program that forks N children
# which each send one record. Prints the ratio. See docs/bench-engine.md.
add_executable(fork_floor ${CMAKE_CURRENT_SOURCE_DIR}/fork_floor.cpp)
add_executable(engine_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE glimmet_lib)
target_compile_definitions(engine_bench PRIVATE FORK_FLOOR_PATH="$<TARGET_FILE:fork_floor>")
add_dependencies(engine_bench fork_floor)
