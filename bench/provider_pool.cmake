halvo_bench(provider_pool_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/provider_pool_bench.cpp
            LIBS rvn_provider_base host_process host_sync host_win host_text)
