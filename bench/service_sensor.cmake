# The installed service with on-access on, as the service's integration tests run it; the
# direct libclamav scans beside it are its anchor (a benchmark, never shipped).
pkg_check_modules(CLAMAV REQUIRED IMPORTED_TARGET libclamav)
halvo_bench(service_sensor_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_sensor_bench.cpp
            LIBS halvo_testing halvo_core host_engine host_registry host_trust host_bus host_services host_text
                 PkgConfig::CLAMAV)
add_dependencies(service_sensor_bench VyrAVSvc vyrcore vyrpyxa halvo-busd vyrzhsa QvOrqCfg MessageBus RoZidiziClient vyravfa
                 vyrdwta vyrhida orqres QvRtMui)
