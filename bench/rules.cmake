# 40-rule ExecuteRules over the signed test rules library; the command-threat table's
# lookups on long command lines.
halvo_bench(rules_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rules_tables_bench.cpp
            LIBS rvn_content_helpers rvn_content_framework SimpleLogger rvn_engine_config rvn_engine_rules rvn_provider halvo_testing host_trust host_wintrust host_fs host_path host_paths
                 host_knownfolders host_os host_log host_crypto host_win host_process_names host_profile host_resources)
halvo_export_reputation_host(rules_bench)
add_dependencies(rules_bench RulesContentFixture)
target_compile_definitions(rules_bench PRIVATE RVN_ENGINE_RULES_FIXTURES="${rvn_engine_rules_fixtures}")
