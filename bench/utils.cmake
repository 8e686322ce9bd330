halvo_bench(utils_pool_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_pool_bench.cpp LIBS halvo_utils)
halvo_bench(utils_exclusions_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_exclusions_bench.cpp LIBS halvo_utils)
