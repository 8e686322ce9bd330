# ScanEx of the reputation scanner at 1, 4 and 32 threads (real profiler, test rules).
find_package(OpenSSL REQUIRED)
halvo_bench(scanner_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scanner_bench.cpp
            LIBS rvn_ztk_scanner rvn_provider rvn_engine_provider_host rvn_story_graph_double host_trust halvo_core
                 halvo_testing OpenSSL::Crypto host_wintrust host_fs host_path host_paths host_knownfolders host_os
                 host_log host_crypto host_win host_process_names host_profile host_resources host_registry)
halvo_export_reputation_host(scanner_bench)
target_link_options(scanner_bench PRIVATE "LINKER:--export-dynamic")
add_dependencies(scanner_bench RvnProfiler ZtkRulesFixture RvnRts vyravfa rvn_content_samples)
target_compile_definitions(scanner_bench PRIVATE ZTK_FIXTURES="${HALVO_TEST_OUTPUT_DIR}/fixtures/ztk"
                           ZTK_SAMPLES="${HALVO_TEST_OUTPUT_DIR}/fixtures/rules/samples")
