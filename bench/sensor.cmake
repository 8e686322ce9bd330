halvo_bench(sensor_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sensor_bench.cpp
            LIBS host_sensor host_text host_win host_trust halvo_onaccess halvo_testing)
# The cached modes load the verdict cache library as the service does.
halvo_export_vazavozer_host(sensor_bench)
add_dependencies(sensor_bench vazavozer)
