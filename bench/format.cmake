halvo_bench(format_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/format_bench.cpp LIBS host_text)
