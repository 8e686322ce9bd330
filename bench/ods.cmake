find_package(ZLIB REQUIRED)
halvo_bench(ods_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ods_bench.cpp
            LIBS halvo_installer halvo_messaging host_trust host_bus halvo_testing ZLIB::ZLIB)
add_dependencies(ods_bench VyrAVSvc vyrcore halvo-busd halvo-bus MessageBus RoZidiziClient QvOrqCfg)
