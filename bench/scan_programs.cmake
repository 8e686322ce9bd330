halvo_bench(scan_programs_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scan_programs_bench.cpp
            LIBS rvn_model_programs rvn_provider host_text host_fs host_path host_paths host_knownfolders host_trust
                 host_wintrust host_os host_log host_crypto host_win host_process_names host_profile host_resources)
halvo_export_reputation_host(scan_programs_bench)
