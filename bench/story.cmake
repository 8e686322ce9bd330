halvo_bench(story_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/story_bench.cpp
            LIBS rvn_model_story rvn_story_graph_double)
halvo_export_reputation_host(story_bench)  # the images' typed values come from RvnRts
