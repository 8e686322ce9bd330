halvo_bench(bus_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bus_bench.cpp LIBS host_bus halvo_testing)
add_dependencies(bus_bench MessageBus halvo-busd)
