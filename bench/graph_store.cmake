pkg_check_modules(GRAPH_BENCH_LMDB REQUIRED IMPORTED_TARGET lmdb)
halvo_bench(graph_store_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_store_bench.cpp
                              ${CMAKE_SOURCE_DIR}/reputation/provider/tests/trace_double.cpp
            LIBS rvn_storage_graph halvo_testing PkgConfig::GRAPH_BENCH_LMDB)
halvo_export_reputation_host(graph_store_bench)
