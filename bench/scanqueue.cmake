halvo_bench(scanqueue_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scanqueue_bench.cpp LIBS halvo_onaccess)
