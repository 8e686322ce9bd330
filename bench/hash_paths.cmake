pkg_check_modules(HASH_PATHS_BENCH_LMDB REQUIRED IMPORTED_TARGET lmdb)
halvo_bench(hash_paths_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hash_paths_bench.cpp
            LIBS rvn_hash_paths host_fs host_path host_paths host_win PkgConfig::HASH_PATHS_BENCH_LMDB)
halvo_export_reputation_host(hash_paths_bench)
