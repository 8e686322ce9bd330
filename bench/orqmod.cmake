# Its own main (the rig's processes are stopped after the benchmarks).
add_executable(orqmod_bench ${CMAKE_CURRENT_SOURCE_DIR}/orqmod_bench.cpp)
target_link_libraries(orqmod_bench PRIVATE benchmark::benchmark halvo_suite_interfaces halvo_installer halvo_messaging halvo_components
                      host_com host_trust host_bus halvo_testing)
set_target_properties(orqmod_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(orqmod_bench OrqMod halvo-modhost halvo-platformd halvo-busd MessageBus VyrAVSvc vyrcore QvOrqCfg)
