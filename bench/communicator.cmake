# Its own main (the network namespace is made before the benchmark threads start).
find_package(CURL REQUIRED)
add_executable(communicator_bench ${CMAKE_CURRENT_SOURCE_DIR}/communicator_bench.cpp)
target_link_libraries(communicator_bench PRIVATE benchmark::benchmark halvo_testing_https rvn_engine_config
                      rvn_engine_values CURL::libcurl)
set_target_properties(communicator_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
halvo_export_provider_host(communicator_bench)
add_dependencies(communicator_bench RvnCommunicator RvnRts)
target_compile_definitions(communicator_bench PRIVATE
  HALVO_COMMUNICATOR_STAGE="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}" HALVO_CLOUD_CA_PEM="${HALVO_CLOUD_CA_DIR}/cloud-ca.pem"
  HALVO_CLOUD_LEAF_PEM="${HALVO_CLOUD_CA_DIR}/cloud-leaf.pem" HALVO_CLOUD_LEAF_KEY="${HALVO_CLOUD_CA_DIR}/cloud-leaf.key")
