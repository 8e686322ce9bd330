# The verdict cache library: look-ups against a bare statx, loading a large store file
# against openssl's keyed hash of the same file.
halvo_bench(vazavozer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vazavozer_bench.cpp
            ${CMAKE_SOURCE_DIR}/vazavozer/cache/module.cpp
            LIBS vz_cache halvo_core host_fs host_knownfolders host_loader host_registry host_sync host_paths
                 host_path host_text host_win host_wintrust host_trust halvo_testing)
