# The installed service with on-access on, as the service's integration tests run it.
halvo_bench(service_sensor_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_sensor_bench.cpp
            LIBS halvo_testing halvo_core host_registry host_trust host_bus host_services host_text)
add_dependencies(service_sensor_bench VyrAVSvc vyrcore vyrpyxa halvo-busd vyrzhsa QvOrqCfg MessageBus RoZidiziClient vyravfa)
