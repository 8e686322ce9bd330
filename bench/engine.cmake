find_package(ZLIB REQUIRED)
halvo_bench(engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp
            LIBS RoZidiziClient host_text halvo_testing ZLIB::ZLIB)
add_dependencies(engine_bench vyrcore)
