# The ransomware model: scoring one closed file (the statistics of its backup and of the
# changed file, then the model) beside the plain reads of the same ranges; and both
# models' conviction rates on fresh samples.
find_package(OpenSSL REQUIRED)
halvo_bench(hexward_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hexward_bench.cpp
            LIBS hexward_model halvo_core host_fs host_path host_text host_win halvo_testing OpenSSL::Crypto)
