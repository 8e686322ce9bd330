halvo_bench(sensor_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sensor_bench.cpp
            LIBS host_sensor host_text host_win halvo_testing)
