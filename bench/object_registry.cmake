halvo_bench(object_registry_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/object_registry_bench.cpp
            LIBS Threads::Threads)
