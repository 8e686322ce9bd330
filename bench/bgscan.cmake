# Its own main (the private root and the file dd reads are removed after the benchmarks).
add_executable(bgscan_bench ${CMAKE_CURRENT_SOURCE_DIR}/bgscan_bench.cpp)
target_link_libraries(bgscan_bench PRIVATE benchmark::benchmark halvo_bgscan host_registry halvo_testing)
set_target_properties(bgscan_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
