halvo_bench(suite_status_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/suite_status_bench.cpp
            LIBS halvo_suite_com_server halvo_components host_com halvo_testing)
add_dependencies(suite_status_bench QvOrqCfg)
