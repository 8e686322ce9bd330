# The trust rules of the shipped rules content, run by the rules host for one event.
halvo_bench(rules_trust_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_trust_bench.cpp
            LIBS rvn_engine_rules rvn_provider halvo_testing host_trust host_wintrust host_fs host_path host_paths
                 host_knownfolders host_os host_log host_crypto host_win host_process_names host_profile host_resources)
halvo_export_reputation_host(rules_trust_bench)
add_dependencies(rules_trust_bench RvnContent)
target_compile_definitions(rules_trust_bench PRIVATE RVN_ENGINE_RULES_FIXTURES="${rvn_engine_rules_fixtures}"
                           RULES_CONTENT="$<TARGET_FILE:RvnContent>")
