# The engine's hashing of a 1 GiB file against sha256sum and md5sum, and the attribute
# collection and rule run of signed files (the engine host over the signed test rules
# library) against `osslsigncode verify` on the same files.
find_program(HALVO_DEMO_BENCH_MD5SUM md5sum REQUIRED)
find_program(HALVO_DEMO_BENCH_SHA256SUM sha256sum REQUIRED)
find_program(HALVO_DEMO_BENCH_OSSLSIGNCODE osslsigncode REQUIRED)
halvo_bench(engine_demo_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_demo_bench.cpp
            LIBS rvn_engine_host rvn_provider halvo_testing)
halvo_export_reputation_host(engine_demo_bench)
target_link_libraries(engine_demo_bench PRIVATE host_trust host_wintrust host_fs host_path host_paths host_knownfolders
                      host_os host_log host_crypto host_win host_process_names host_profile host_resources)
halvo_embedded_signatures(engine_demo_bench)
add_dependencies(engine_demo_bench RulesContentFixture vyrdwta rvn_trust_fixtures)
target_compile_definitions(engine_demo_bench PRIVATE
  RVN_ENGINE_RULES_FIXTURES="${rvn_engine_rules_fixtures}"
  TRUST_FIXTURES="${CMAKE_BINARY_DIR}/reputation/utils/authenticode/trust_fixtures"
  HALVO_SIGNING="${HALVO_SIGNING_DIR}" OSSLSIGNCODE="${HALVO_DEMO_BENCH_OSSLSIGNCODE}"
  MD5SUM="${HALVO_DEMO_BENCH_MD5SUM}" SHA256SUM="${HALVO_DEMO_BENCH_SHA256SUM}")
