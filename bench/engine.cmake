# engine_bench: cleans sets of 10, 100 and 500 devices with a cleaner that does
# nothing and with one that sleeps a second; reports the time over the ideal
# and the memory of each child. See docs/bench-engine.md.
add_executable(engine_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE engine bases host)
