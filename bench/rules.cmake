# 40-rule ExecuteRules over the signed test rules library; the command-threat table's
# lookups on long command lines; the shipped content's suspicious-file rules per event;
# process creations through the envelope rules; the trust rules of a library load.
halvo_bench(rules_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rules_tables_bench.cpp
                    ${CMAKE_CURRENT_SOURCE_DIR}/rules_suspicious_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/rules_envelope_bench.cpp
            LIBS rvn_content_helpers rvn_content_framework SimpleLogger rvn_engine_config rvn_engine_rules rvn_provider halvo_testing host_trust host_wintrust host_fs host_path host_paths
                 host_knownfolders host_os host_log host_crypto host_win host_process_names host_profile host_resources)
halvo_export_reputation_host(rules_bench)
add_dependencies(rules_bench RulesContentFixture)
target_compile_definitions(rules_bench PRIVATE RVN_ENGINE_RULES_FIXTURES="${rvn_engine_rules_fixtures}")
# The shipped content and the envelope probe loaded by the bench: the host calls they make
# are exported (the content's list covers the probe's, a part of it).
get_property(envelope_probe GLOBAL PROPERTY RVN_ENVELOPE_PROBE)
target_link_libraries(rules_bench PRIVATE rvn_engine_provider_host ${HALVO_PROVIDER_HOST_LIBS})
target_link_options(rules_bench PRIVATE "@${CMAKE_BINARY_DIR}/rules/content_host_exports.rsp")
set_property(TARGET rules_bench APPEND PROPERTY LINK_DEPENDS ${CMAKE_BINARY_DIR}/rules/content_host_exports.rsp)
add_dependencies(rules_bench rules_content_host_exports RvnContent RvnContentEnvelopeProbe)
target_compile_definitions(rules_bench PRIVATE RULES_CONTENT="$<TARGET_FILE:RvnContent>"
                           RVN_ENVELOPE_PROBE="${envelope_probe}")
