# Fuzz targets.
#
# halvo_fuzz_target(<name> SOURCES <files>... [LIBS <libs>...] CORPUS <dir>
#                   [SEEDS <files>...] [DEPENDS <targets>...] [MAX_LEN <bytes>])
#   SOURCES define LLVMFuzzerTestOneInput. The corpus is <dir> (committed inputs) plus the
#   SEEDS files (made by the DEPENDS targets), copied into <build>/<name>.corpus at build time.
#   MAX_LEN is the largest input the fuzzer makes (default 64 KiB): targets whose faults
#   need big inputs (images, signatures) set more.
#   - clang build with -DHALVO_FUZZ=ON (CC=clang CXX=clang++): <name> is a libFuzzer binary,
#     run by scripts/fuzz (the target halvo_fuzz_all builds them all; fuzz/targets.tsv lists
#     name, MAX_LEN, committed corpus folder and
#     the SEEDS, ":"-separated). The whole build is then compiled with
#     -fsanitize=fuzzer-no-link,address,undefined so libraries are covered.
#   - ordinary build: <name>_replay feeds every file of the corpus to the target once; it is
#     the ctest test <name>_replay (label unit), so CI replays the corpus under its sanitizers.
include_guard(GLOBAL)

option(HALVO_FUZZ "build libFuzzer binaries (needs clang)" OFF)
set(HALVO_FUZZ_OUTPUT_DIR ${CMAKE_BINARY_DIR}/fuzz)

if(HALVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HALVO_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # vptr left out: no RTTI across our library boundaries (as in HALVO_SANITIZE);
  # pointer-overflow too, as there: the system's JSON library adds 0 to a null pointer in
  # its stack at every first parse, which would end every JSON target at its first input
  # (AddressSanitizer still catches a bad pointer when it is used).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-sanitize=vptr,pointer-overflow -fno-omit-frame-pointer)
  # Every program of that build links the instrumentation's runtime too.
  add_link_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_custom_target(halvo_fuzz_all)
  file(WRITE ${HALVO_FUZZ_OUTPUT_DIR}/targets.tsv "")
endif()

function(halvo_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS;MAX_LEN" "SOURCES;LIBS;SEEDS;DEPENDS" ${ARGN})
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 65536)
  endif()
  if(NOT A_SOURCES OR NOT A_CORPUS)
    message(FATAL_ERROR "halvo_fuzz_target(${name}): SOURCES and CORPUS are needed")
  endif()
  get_filename_component(corpus_src ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(corpus ${HALVO_FUZZ_OUTPUT_DIR}/${name}.corpus)
  file(GLOB committed CONFIGURE_DEPENDS ${corpus_src}/*)
  set(copy_seeds)
  if(A_SEEDS)
    set(copy_seeds COMMAND ${CMAKE_COMMAND} -E copy ${A_SEEDS} ${corpus})
  endif()
  add_custom_command(OUTPUT ${corpus}.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${corpus_src} ${corpus}
    ${copy_seeds}
    COMMAND ${CMAKE_COMMAND} -E touch ${corpus}.stamp
    DEPENDS ${committed} ${A_SEEDS}
    COMMENT "Gathering the corpus of ${name}"
    VERBATIM)
  add_custom_target(${name}_corpus DEPENDS ${corpus}.stamp)
  if(A_DEPENDS)
    add_dependencies(${name}_corpus ${A_DEPENDS})
  endif()

  if(HALVO_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name} PROPERTIES HALVO_TEST_CODE ON)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HALVO_FUZZ_OUTPUT_DIR})
    add_dependencies(${name} ${name}_corpus)
    add_dependencies(halvo_fuzz_all ${name})
    string(REPLACE ";" ":" seed_list "${A_SEEDS}")
    file(APPEND ${HALVO_FUZZ_OUTPUT_DIR}/targets.tsv "${name}\t${A_MAX_LEN}\t${corpus_src}\t${seed_list}\n")
    return()
  endif()

  if(NOT TARGET halvo_fuzz_replay_main)
    add_library(halvo_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/halvo_fuzz_replay.cpp)
    set_target_properties(halvo_fuzz_replay_main PROPERTIES HALVO_TEST_CODE ON)
    target_compile_options(halvo_fuzz_replay_main PRIVATE ${HALVO_TEST_CXX_FLAGS})
  endif()
  add_executable(${name}_replay ${A_SOURCES})
  target_link_libraries(${name}_replay PRIVATE ${A_LIBS} halvo_fuzz_replay_main)
  halvo_harness(${name}_replay)
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HALVO_FUZZ_OUTPUT_DIR} HALVO_TEST_CODE ON)
  add_dependencies(${name}_replay ${name}_corpus)
  if(HALVO_ONLY_TESTS AND NOT ${name}_replay IN_LIST HALVO_ONLY_TESTS)
    set_target_properties(${name}_replay PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
  set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT ${HALVO_TEST_TIMEOUT})
endfunction()
