halvo_bench(story_export_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/story_export_bench.cpp
                               ${CMAKE_SOURCE_DIR}/reputation/provider/tests/trace_double.cpp
            LIBS rvn_story rvn_storage_graph halvo_testing)
halvo_export_reputation_host(story_export_bench)
