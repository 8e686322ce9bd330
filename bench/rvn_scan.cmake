# Its own main (the provider starts before the benchmarks and is shut down after them).
# The provider reads the client's version: the program carries the service's version
# resource, as the binding's tests do.
add_executable(rvn_scan_bench ${CMAKE_CURRENT_SOURCE_DIR}/rvn_scan_bench.cpp)
target_link_libraries(rvn_scan_bench PRIVATE benchmark::benchmark halvo_reputation host_registry host_trust halvo_testing)
set_target_properties(rvn_scan_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
halvo_export_provider_host(rvn_scan_bench)
halvo_service_resources(rvn_scan_bench)
add_dependencies(rvn_scan_bench RvnProvider RvnRts RvnContent vyravfa vyrhida vyrdwta CommunicatorDouble)
halvo_embedded_signatures(rvn_scan_bench)
target_compile_definitions(rvn_scan_bench PRIVATE
  RVN_COMMUNICATOR_DOUBLE="${HALVO_TEST_OUTPUT_DIR}/fixtures/engine_communicator/libCommunicatorDouble.so")
