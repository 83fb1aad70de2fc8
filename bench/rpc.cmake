# rpc_bench: one remote attribute read through the XML-RPC channel against the
# same function called in process. See docs/bench-rpc.md.
add_executable(rpc_bench ${CMAKE_CURRENT_SOURCE_DIR}/rpc_bench.cpp)
target_link_libraries(rpc_bench PRIVATE glimmet_lib)
