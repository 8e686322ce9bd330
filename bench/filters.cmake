halvo_bench(filters_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filters_bench.cpp LIBS rvn_filters ${HALVO_REPUTATION_HOST_LIBS})
