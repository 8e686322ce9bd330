halvo_bench(amsi_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/amsi_bench.cpp ${CMAKE_SOURCE_DIR}/amsi/amsi_link.cpp
            LIBS halvo_installer halvo_utils host_com host_trust host_bus halvo_testing)
add_dependencies(amsi_bench VyrAVSvc vyrcore halvo-busd MessageBus RoZidiziClient QvOrqCfg)
# The provider library, loaded into the benchmark, calls its host layer.
halvo_export_amsi_host(amsi_bench)
add_dependencies(amsi_bench AmsiLink)
