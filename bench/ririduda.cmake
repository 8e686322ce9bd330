find_package(ZLIB REQUIRED)
halvo_bench(ririduda_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ririduda_bench.cpp LIBS halvo_engine halvo_testing ZLIB::ZLIB)
add_dependencies(ririduda_bench RoZidiziClient vyrcore)
