# The layer check (cmake/layers.py over cmake/layers.txt): every build fails when a folder
# includes a header of a higher layer, or one of its targets links a higher layer's target
# or compiles a higher layer's source. ctest runs it too, with its own test.
include_guard(GLOBAL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(HALVO_LAYER_TABLE ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
set(HALVO_LAYER_GRAPH ${CMAKE_BINARY_DIR}/layer_graph.txt)

# Writes every target's folder, sources and linked targets, once the whole tree is read.
function(_halvo_layer_graph)
  _halvo_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(text "")
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    string(APPEND text "target\t${target}\t${dir}\n")
    get_target_property(test ${target} HALVO_TEST_CODE)
    if(test)
      string(APPEND text "test\t${target}\t1\n")
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(source AND NOT source MATCHES "\\$<")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
        # Generated sources (the build tree may sit inside the source tree) are not checked.
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${source}" generated)
        if(NOT generated)
          string(APPEND text "source\t${target}\t${source}\n")
        endif()
      endif()
    endforeach()
    get_target_property(libs ${target} LINK_LIBRARIES)
    foreach(lib ${libs})
      # Plain names, and $<TARGET_FILE:name> for a library linked by its file.
      string(REGEX MATCHALL "TARGET_FILE:[^>]+" files "${lib}")
      if(files)
        string(REPLACE "TARGET_FILE:" "" names "${files}")
      else()
        set(names "${lib}")
      endif()
      foreach(name ${names})
        if(TARGET "${name}")
          string(APPEND text "link\t${target}\t${name}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  # Written only when it changed, so an unchanged configure reruns nothing.
  file(CONFIGURE OUTPUT ${HALVO_LAYER_GRAPH} CONTENT "${text}" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halvo_layer_graph)

set(_halvo_layer_command ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/layers.py
    --table ${HALVO_LAYER_TABLE} --root ${CMAKE_SOURCE_DIR} --graph ${HALVO_LAYER_GRAPH})
# Runs on every build: an include needs no configure to appear.
add_custom_target(halvo_layers ALL COMMAND ${_halvo_layer_command} VERBATIM)
# A build of chosen test binaries (HALVO_ONLY_TESTS) leaves them to the full one.
if(NOT HALVO_ONLY_TESTS)
  add_test(NAME halvo_layers COMMAND ${_halvo_layer_command})
  add_test(NAME halvo_layers_check_tests
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/tests/layers_test.py ${CMAKE_SOURCE_DIR}/cmake/layers.py)
  set_tests_properties(halvo_layers halvo_layers_check_tests PROPERTIES LABELS unit TIMEOUT 120)
endif()
