halvo_bench(bgscan_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bgscan_bench.cpp LIBS halvo_bgscan host_registry halvo_testing)
