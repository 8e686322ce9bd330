# The ransomware guard's first write: a watched process's first byte waits for the backup
# (the real sensor, binding and model library on a private tmpfs), beside `cp` of the file.
halvo_bench(xrg_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xrg_bench.cpp LIBS halvo_behaviour halvo_testing)
halvo_export_hexward_host(xrg_bench)
add_dependencies(xrg_bench hexward vyravfa vyrpyxa vyrdwta QvOrqCfg)
