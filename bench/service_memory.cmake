# Its own main (the service and the private root go when the benchmarks end).
add_executable(service_memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/service_memory_bench.cpp)
target_link_libraries(service_memory_bench PRIVATE benchmark::benchmark halvo_testing halvo_messaging halvo_core host_registry host_trust
                      host_bus host_services host_text)
set_target_properties(service_memory_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(service_memory_bench VyrAVSvc vyrcore vyrpyxa halvo-busd halvo-bus vyrzhsa QvOrqCfg MessageBus
                 RoZidiziClient vyravfa vyrdwta vyrhida orqres QvRtMui)
