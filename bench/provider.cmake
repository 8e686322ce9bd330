halvo_bench(provider_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/provider_bench.cpp
            ${CMAKE_SOURCE_DIR}/reputation/provider/tests/doubles.cpp
            LIBS rvn_provider rvn_story_graph_double host_trust halvo_core)
