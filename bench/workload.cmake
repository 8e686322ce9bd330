# A user's work (copy in, read twice, start new programs) on the installed service's watched
# tmpfs, the peer's and an unwatched one, beside a direct libclamav scan (a benchmark, never
# shipped).
pkg_check_modules(CLAMAV REQUIRED IMPORTED_TARGET libclamav)
halvo_bench(workload_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/workload_bench.cpp
            LIBS halvo_testing halvo_core host_engine host_registry host_trust host_bus host_services host_text
                 PkgConfig::CLAMAV)
add_dependencies(workload_bench VyrAVSvc vyrcore vyrpyxa halvo-busd vyrzhsa QvOrqCfg MessageBus RoZidiziClient vyravfa
                 vyrdwta vyrhida orqres QvRtMui)
