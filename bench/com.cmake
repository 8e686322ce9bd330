halvo_bench(com_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/com_bench.cpp LIBS host_com)
