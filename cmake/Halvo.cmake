# Build conventions shared by every folder.
include_guard(GLOBAL)

option(HALVO_BUILD_BENCH "build the benchmarks" ON)
set(HALVO_SANITIZE "" CACHE STRING "sanitizers, e.g. address,undefined or thread")
set(HALVO_TEST_TIMEOUT 120 CACHE STRING "default per-test time-out in seconds")
set(HALVO_UNIT_BINARY_TIMEOUT 600 CACHE STRING "time-out of one binary's unit tests, run together")
# A build that runs only some test binaries (the ThreadSanitizer pass of CI) names them here.
set(HALVO_ONLY_TESTS "" CACHE STRING "if set, only these test binaries are registered with ctest")
# Flags for the test binaries' own sources only, after the build type's (CI builds the
# system at -O2 and the test sources at -O0: their huge instrumented test bodies cost the
# most to optimise, and the code under test is the system's).
set(HALVO_TEST_CXX_FLAGS "" CACHE STRING "extra compile flags for test, benchmark and fuzz-replay sources, e.g. -O0")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The build's checks run Python (cmake/host_symbols.py, cmake/layers.py): the interpreter
# itself, not a version manager's shim in the PATH, which costs seconds per call.
if(NOT Python3_EXECUTABLE)
  find_program(HALVO_PYTHON3 NAMES python3 REQUIRED)
  execute_process(COMMAND ${HALVO_PYTHON3} -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE _halvo_python OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_halvo_python)
    set(Python3_EXECUTABLE ${_halvo_python} CACHE FILEPATH "the Python interpreter")
  endif()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(GTest REQUIRED)

find_program(HALVO_CCACHE ccache)
if(HALVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${HALVO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${HALVO_CCACHE})
endif()

find_program(HALVO_LLD ld.lld)
if(HALVO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Windows text is 16-bit; nobody may change what wchar_t means.
add_compile_options(-fno-short-wchar)

if(HALVO_SANITIZE)
  add_compile_options(-fsanitize=${HALVO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${HALVO_SANITIZE})
  if(HALVO_SANITIZE MATCHES "undefined")
    # Left out: vptr (no RTTI across our library boundaries), and the three checks that cost
    # the most to compile (about 40 % of an -O2 compile) for what AddressSanitizer already
    # catches when the pointer is used: null, pointer-overflow, alignment (x86 reads
    # unaligned data). The arithmetic checks (overflow, shift, bounds, enums) stay.
    add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=vptr,null,pointer-overflow,alignment)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # Its function-type check, which GCC has not, stays off: the sanitized build checks
      # what it checked under GCC.
      add_compile_options(-fno-sanitize=function)
    endif()
  endif()
endif()

include_directories(${CMAKE_SOURCE_DIR})

include(HalvoSigning)

# halvo_add_child_folders(): every folder beside the calling CMakeLists.txt that has one of
# its own, in name order.
macro(halvo_add_child_folders)
  file(GLOB _children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# halvo_library(<name> [SHARED] [SOURCES ...] [LIBS ...] [PRIVATE_LIBS ...])
# Without SOURCES, every *.cpp directly in the calling folder is compiled.
function(halvo_library name)
  cmake_parse_arguments(A "SHARED" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden)
    halvo_sign(${name})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# One precompiled header for every test binary. It belongs to a (never run)
# program so that it is compiled with the same position-independence flags as
# the test programs that reuse it.
if(NOT TARGET halvo_test_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/halvo_test_pch.cpp "int main() { return 0; }\n")
  add_executable(halvo_test_pch ${CMAKE_BINARY_DIR}/halvo_test_pch.cpp)
  set_target_properties(halvo_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  target_link_libraries(halvo_test_pch PUBLIC GTest::gtest GTest::gmock)
  target_compile_options(halvo_test_pch PRIVATE ${HALVO_TEST_CXX_FLAGS})  # the same flags as its users
  target_precompile_headers(halvo_test_pch PUBLIC
    <gtest/gtest.h> <gmock/gmock.h> <string> <string_view> <vector> <map>
    <memory> <functional> <thread> <chrono> <atomic> <mutex> <filesystem>)
endif()

# The system's own sources share precompiled standard headers: parsing them was a third
# of a source's compile under the sanitizers, and most libraries compile file by file.
# A precompiled header holds only when the position independence and the default
# visibility match, so there are three: static libraries' (and objects'), shared
# libraries' (hidden by default) and programs'. Only the standard library goes in: no
# header of our own, whose macros (interface stubs) a source may set before including it.
# Under clang it cut the sanitized tree's compile by a quarter; GCC's precompiled headers
# saved no CPU time (reading them cost what parsing did), so GCC builds parse as before.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_halvo_pch_default ON)
else()
  set(_halvo_pch_default OFF)
endif()
option(HALVO_SYSTEM_PCH "compile the system's sources with precompiled standard headers" ${_halvo_pch_default})
set(HALVO_SYSTEM_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <vector>)
if(HALVO_SYSTEM_PCH AND NOT TARGET halvo_pch_static)
  file(WRITE ${CMAKE_BINARY_DIR}/halvo_pch.cpp "int main() { return 0; }\n")
  add_library(halvo_pch_static OBJECT ${CMAKE_BINARY_DIR}/halvo_pch.cpp)
  add_library(halvo_pch_shared OBJECT ${CMAKE_BINARY_DIR}/halvo_pch.cpp)
  set_target_properties(halvo_pch_shared PROPERTIES CXX_VISIBILITY_PRESET hidden)
  add_executable(halvo_pch_program ${CMAKE_BINARY_DIR}/halvo_pch.cpp)
  set_target_properties(halvo_pch_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  # A fourth for the benchmarks' and fuzz replays' harnesses, which compile with the
  # tests' flags (gtest's header would clash with their own `testing` namespaces).
  add_executable(halvo_pch_harness ${CMAKE_BINARY_DIR}/halvo_pch.cpp)
  set_target_properties(halvo_pch_harness PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  target_compile_options(halvo_pch_harness PRIVATE ${HALVO_TEST_CXX_FLAGS})
  foreach(t halvo_pch_static halvo_pch_shared halvo_pch_program halvo_pch_harness)
    target_precompile_headers(${t} PRIVATE ${HALVO_SYSTEM_PCH_HEADERS})
  endforeach()
endif()
# halvo_harness(<target>): a benchmark or fuzz replay program compiles as the tests do
# (HALVO_TEST_CXX_FLAGS: CI only builds benchmarks; a build to run them leaves it empty);
# the libraries it drives keep the build's flags.
function(halvo_harness t)
  target_compile_options(${t} PRIVATE ${HALVO_TEST_CXX_FLAGS})
  if(TARGET halvo_pch_harness)
    target_precompile_headers(${t} REUSE_FROM halvo_pch_harness)
  endif()
endfunction()
# _halvo_system_pch(<target>): the target's sources use the matching precompiled header,
# unless it has one, flags of its own (which the header would have to match), or sources
# in another language.
function(_halvo_system_pch t)
  get_target_property(type ${t} TYPE)
  get_target_property(imported ${t} IMPORTED)
  if(imported OR t MATCHES "^halvo_(test_)?pch")
    return()
  endif()
  foreach(p PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM HALVO_TEST_CODE VISIBILITY_INLINES_HIDDEN)
    get_target_property(v ${t} ${p})
    if(v)
      return()
    endif()
  endforeach()
  # Every target starts with the build's options; one that adds its own compiles alone.
  get_target_property(options ${t} COMPILE_OPTIONS)
  get_target_property(pch_options halvo_pch_static COMPILE_OPTIONS)
  if(NOT "${options}" STREQUAL "${pch_options}")
    return()
  endif()
  get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
  get_target_property(visibility ${t} CXX_VISIBILITY_PRESET)
  if(type STREQUAL "EXECUTABLE")
    set(pch halvo_pch_program)
  elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$" AND NOT pic STREQUAL "OFF")
    if(visibility STREQUAL "hidden")
      set(pch halvo_pch_shared)
    elseif(NOT visibility)
      set(pch halvo_pch_static)
    else()
      return()
    endif()
  else()
    return()
  endif()
  get_target_property(sources ${t} SOURCES)
  set(cxx 0)
  foreach(s ${sources})
    if(s MATCHES "\\.(cpp|cc|cxx)$")
      set(cxx 1)
    elseif(s MATCHES "\\.(c|S|s|asm)$")
      return()
    endif()
  endforeach()
  if(cxx)
    target_precompile_headers(${t} REUSE_FROM ${pch})
  endif()
endfunction()
function(_halvo_system_pch_all dir)
  if(NOT HALVO_SYSTEM_PCH)
    return()
  endif()
  _halvo_targets_below(${dir} targets)
  foreach(t ${targets})
    _halvo_system_pch(${t})
  endforeach()
endfunction()

# halvo_tests(<name> [SOURCES ...] [LIBS ...])
# One test binary per folder, from tests/*.cpp. A test's labels come from its
# suite name: "Root" → root (needs root, takes the machine lock), "Integration"
# → integration (starts processes), "Slow" → slow; all others are unit tests.
function(halvo_tests name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT ${HALVO_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} halvo_testing GTest::gtest_main GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM halvo_test_pch)
  target_compile_options(${name} PRIVATE ${HALVO_TEST_CXX_FLAGS})
  # HALVO_TEST_CODE: above every layer (cmake/layers.txt).
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${HALVO_TEST_OUTPUT_DIR}
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8 HALVO_TEST_CODE ON)
  if(HALVO_ONLY_TESTS AND NOT name IN_LIST HALVO_ONLY_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(skip "\\[  SKIPPED \\]")
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # The unit tests of a binary run in one process: a process per test cost more than the
  # tests themselves (thousands of sanitizer start-ups). The output names any failing test.
  add_test(NAME ${name}.unit COMMAND ${name} "--gtest_filter=-*Root*.*:*Integration*.*:*Slow*.*")
  set_tests_properties(${name}.unit PROPERTIES LABELS unit TIMEOUT ${HALVO_UNIT_BINARY_TIMEOUT})
  # One listing of the binary at the suite's start finds its integration, slow and root
  # tests (a listing per kind cost a sanitizer start-up each: 54 s of the suite's start,
  # on one core); a script run after it gives each kind its properties.
  gtest_discover_tests(${name} ${common}
    TEST_FILTER "*Integration*.*:*Slow*.*:*Root*.*" TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${A_TIMEOUT} SKIP_REGULAR_EXPRESSION ${skip})
  # One label only (ctest adds a label set twice): a list value ("root;integration") would shift every later property.
  # Root tests start whole systems: at least 300 s. They run one at a time (the machine
  # lock), the suite's longest chain: a high cost makes ctest start the next one whenever
  # the lock frees, the other tests filling the cores around them (without cost data, as
  # in a fresh clone, it starts tests in the order they are defined).
  set(root_timeout ${A_TIMEOUT})
  if(root_timeout LESS 300)
    set(root_timeout 300)
  endif()
  set(kinds ${CMAKE_CURRENT_BINARY_DIR}/${name}_kinds.cmake)
  file(WRITE ${kinds} "foreach(t IN LISTS ${name}_TESTS)
  if(t MATCHES \"Root.*\\\\.\")
    set_tests_properties(\"\${t}\" PROPERTIES LABELS root TIMEOUT ${root_timeout} COST 1000 RESOURCE_LOCK halvo_machine)
  elseif(t MATCHES \"Slow.*\\\\.\")
    set_tests_properties(\"\${t}\" PROPERTIES LABELS slow)
  else()
    set_tests_properties(\"\${t}\" PROPERTIES LABELS integration)
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${kinds})
endfunction()

# halvo_count_lmdb_transactions(<test target>): the program's mdb_txn_begin
# (testing/lmdb_transactions.h) counts the transactions of every library it loads.
function(halvo_count_lmdb_transactions name)
  if(TARGET ${name})
    target_link_options(${name} PRIVATE "LINKER:--export-dynamic-symbol=mdb_txn_begin")
  endif()
endfunction()

# halvo_test_fixture(<target> <folder>): a program or library that only tests use lands in
# tests/fixtures/<folder> of the build, never in the staging tree scripts/setup installs.
function(halvo_test_fixture target folder)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${HALVO_TEST_OUTPUT_DIR}/fixtures/${folder}
    LIBRARY_OUTPUT_DIRECTORY ${HALVO_TEST_OUTPUT_DIR}/fixtures/${folder})
endfunction()

# halvo_build_tool(<program>): a program the build runs (generators) stays in the build
# tree's tools/ folder, out of the staging tree.
function(halvo_build_tool target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/build-tools)
endfunction()

# The folder a program or shared library lands in (empty for other targets).
function(_halvo_output_dir t var)
  get_target_property(type ${t} TYPE)
  set(out "")
  if(type STREQUAL "EXECUTABLE")
    get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The staging tree holds what is installed: a program or library built from a tests/ or
# fuzz/ folder's sources that lands there fails the configure. Checked once every target
# is defined.
function(_halvo_check_stage dir)
  _halvo_targets_below(${dir} targets)
  foreach(t ${targets})
    _halvo_output_dir(${t} out)
    if(NOT out)
      continue()
    endif()
    cmake_path(IS_PREFIX HALVO_STAGE_DIR "${out}" NORMALIZE staged)
    if(NOT staged)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    foreach(s ${sources})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE)
      if(s MATCHES "/(tests|fuzz)/")
        message(SEND_ERROR "${t} is built from test code (${s}) but lands in the staging tree: "
                            "give it halvo_test_fixture(${t} <folder>).")
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halvo_check_stage ${CMAKE_SOURCE_DIR})

# A build of chosen test binaries (HALVO_ONLY_TESTS; "none" for the run script's build)
# builds the test programs, fixtures and the tests' precompiled header only as those
# binaries need them: "all" is the staging tree and what makes it.
function(_halvo_leave_tests_out dir)
  if(NOT HALVO_ONLY_TESTS)
    return()
  endif()
  _halvo_targets_below(${dir} targets)
  foreach(t ${targets})
    _halvo_output_dir(${t} out)
    if(NOT out)
      continue()
    endif()
    cmake_path(IS_PREFIX HALVO_TEST_OUTPUT_DIR "${out}" NORMALIZE for_tests)
    if(for_tests OR t STREQUAL "halvo_test_pch")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halvo_leave_tests_out ${CMAKE_SOURCE_DIR})

# halvo_program(<name> [SOURCES ...] [LIBS ...]): a program of the staging tree.
function(halvo_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

include(HalvoResources)

# halvo_export_services(<program>): the program exports the service calls and the last
# error, so the service host library (vyrzhsa) it loads works on the program's own
# registry, handles and last error instead of copies of its own.
set(HALVO_SERVICE_EXPORTS OpenSCManagerW CreateServiceW OpenServiceW CloseServiceHandle StartServiceW
    ControlService QueryServiceStatus QueryServiceStatusEx QueryServiceConfigW ChangeServiceConfigW
    ChangeServiceConfig2W DeleteService StartServiceCtrlDispatcherW RegisterServiceCtrlHandlerExW
    SetServiceStatus HalvoSetServiceStartupProfile HalvoGetServiceStartupProfile
    _Z12GetLastErrorv _Z12SetLastErrorj)
function(halvo_export_services target)
  foreach(sym ${HALVO_SERVICE_EXPORTS})
    target_link_options(${target} PRIVATE "LINKER:--undefined=${sym}" "LINKER:--export-dynamic-symbol=${sym}")
  endforeach()
endfunction()

# The host layer a reputation library (RvnRts and the libraries linked to it) calls: the
# loading program's own, never a copy in the library (one registry, one handle table, one
# trace state, one per-thread identity, one last error per thread).
set(HALVO_REPUTATION_HOST_LIBS host_registry host_sync host_loader host_trace host_process)
set(HALVO_REPUTATION_HOST_EXPORTS
    _Z11OpenProcessjij _Z11CloseHandlePv _Z19GetCurrentProcessIdv _Z18GetCurrentThreadIdv
    _Z16OpenProcessTokenPvjPS_ _ZN4host7process18open_process_tokenEiPPv _Z23ImpersonateLoggedOnUserPv _Z12RevertToSelfv
    _ZN4host7process14act_as_processEv
    _Z19RegisterTraceGuidsWPFj16WMIDPREQUESTCODEPvPjS0_ES0_PK4GUIDjP23TRACE_GUID_REGISTRATIONPKDsSA_Pm
    _Z20UnregisterTraceGuidsm _Z20GetTraceLoggerHandlePv _Z19GetTraceEnableLevelm
    _Z19GetTraceEnableFlagsm _Z12TraceMessagemjPK4GUIDtz
    _Z16NtSuspendProcessPv _Z15NtResumeProcessPv _Z7NtClosePv
    _Z12GetLastErrorv _Z12SetLastErrorj)
# halvo_export_reputation_host(<program>): the program links that host layer and exports
# its calls to the reputation libraries it loads.
function(halvo_export_reputation_host target)
  target_link_libraries(${target} PRIVATE ${HALVO_REPUTATION_HOST_LIBS})
  foreach(sym ${HALVO_REPUTATION_HOST_EXPORTS})
    target_link_options(${target} PRIVATE "LINKER:--undefined=${sym}" "LINKER:--export-dynamic-symbol=${sym}")
  endforeach()
endfunction()
# halvo_reputation_host_check(<library> [<host library>...]): the build fails (and the
# library is removed) when the library defines a symbol of that host layer, or of the
# further host libraries named, itself.
function(halvo_reputation_host_check target)
  set(archives)
  foreach(lib ${HALVO_REPUTATION_HOST_LIBS} ${ARGN})
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  list(JOIN archives "|" archives)
  add_dependencies(${target} ${HALVO_REPUTATION_HOST_LIBS} ${ARGN})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/host_symbols.py copies ${CMAKE_NM} $<TARGET_FILE:${target}> ${archives} "_Z12GetLastErrorv|_Z12SetLastErrorj"
    VERBATIM)
endfunction()
# halvo_host_win_tables(<var>): an archive of host/win's message tables without the thread's
# last error (the program's), for libraries that carry the tables; <var> names it. Call it
# from the top folder's scope (the libraries' deferred configuration).
function(halvo_host_win_tables out_var)
  set(win_tables ${CMAKE_BINARY_DIR}/host/libhost_win_tables.a)
  if(NOT TARGET halvo_host_win_tables)
    add_custom_command(OUTPUT ${win_tables}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:host_win> ${win_tables}
      COMMAND ${CMAKE_AR} d ${win_tables} last_error.cpp.o
      DEPENDS host_win $<TARGET_FILE:host_win>
      VERBATIM)
    add_custom_target(halvo_host_win_tables DEPENDS ${win_tables})
  endif()
  set(${out_var} ${win_tables} PARENT_SCOPE)
endfunction()
# halvo_export_library_host(<program> <exports file> <exports target> <host libs>...): the
# program links those host libraries and exports the calls a library it loads leaves to it.
function(halvo_export_library_host target file exports_target)
  target_link_libraries(${target} PRIVATE ${ARGN})
  target_link_options(${target} PRIVATE "@${file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  add_dependencies(${target} ${exports_target})
endfunction()
# halvo_library_host_exports(<library or "lib1;lib2"> <out file> <target> <host libs>...):
# <target> writes to <out file> the linker options a program takes to carry and export
# every call of the host layer (the host libs' archives) that the libraries leave undefined.
function(halvo_library_host_exports library out target)
  set(archives)
  foreach(lib ${ARGN})
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  list(JOIN archives "|" archives)
  set(files)
  foreach(lib ${library})
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  list(JOIN files "|" files)
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/host_symbols.py exports ${CMAKE_NM} ${files} ${archives} ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}
    DEPENDS ${library} ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/host_symbols.py
    VERBATIM)
  add_custom_target(${target} DEPENDS ${out})
endfunction()
# halvo_embedded_signatures(<program>): its host/trust also checks the Authenticode
# signatures embedded in PE images, installer packages and cabinets, read by the
# Authenticode core (reputation/utils/authenticode/trust_reader.h), from start; so do the
# copies of host/trust in the libraries it loads (vyrdwta).
function(halvo_embedded_signatures target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/reputation/utils/authenticode/install_trust_reader.cpp)
  target_link_libraries(${target} PRIVATE rvn_trust_reader)
  halvo_export_embedded_signature_reader(${target})
endfunction()
# halvo_export_embedded_signature_reader(<program>): a library's own copy of host/trust
# reads embedded signatures with the reader the program has installed.
function(halvo_export_embedded_signature_reader target)
  target_link_options(${target} PRIVATE "LINKER:--undefined=HalvoEmbeddedSignatureReader"
                      "LINKER:--export-dynamic-symbol=HalvoEmbeddedSignatureReader")
endfunction()
include(HalvoFuzz)

# _halvo_targets_below(<dir> <var>): every target of <dir> and the folders below it.
function(_halvo_targets_below dir var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subdirs})
    _halvo_targets_below(${s} below)
    list(APPEND targets ${below})
  endforeach()
  set(${var} ${targets} PARENT_SCOPE)
endfunction()

# Unity batches (called once every target is defined). Sources listed in
# cmake/unity-alone.txt compile alone: each shares a file-local name (a log channel, a
# failure helper) with a neighbour it would be batched with, calls a library that only
# some users of its target link (a batch would make every user link it), or compiles
# interfaces' stubs and proxies (HALVO_COM_DEFINE_INTERFACES, which must see the header
# first). A static library
# linked into a shared one compiles file by file: the linker takes only the objects the
# shared library needs, and a batch would bring its neighbours' references along, to be
# met by no program (or host calls of the library's own, which must be the program's).
function(_halvo_unity_batches dir)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity-alone.txt alone REGEX "^[^#]")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/cmake/unity-alone.txt)
  list(TRANSFORM alone PREPEND ${CMAKE_SOURCE_DIR}/)
  _halvo_targets_below(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      _halvo_no_unity_below(${t})
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    foreach(s ${sources})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE full)
      if(full IN_LIST alone)
        set_source_files_properties(${full} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
function(_halvo_no_unity_below t)
  get_target_property(libs ${t} LINK_LIBRARIES)
  get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
  foreach(l ${libs} ${ilibs})
    if(l MATCHES "\\$<TARGET_FILE:([^>]+)>")
      set(l ${CMAKE_MATCH_1})
    endif()
    string(REGEX REPLACE "^\\$<LINK_ONLY:([^>]+)>$" "\\1" l "${l}")
    if(NOT TARGET ${l})
      continue()
    endif()
    get_target_property(type ${l} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
      continue()
    endif()
    get_target_property(done ${l} _HALVO_NO_UNITY)
    if(done)
      continue()
    endif()
    set_target_properties(${l} PROPERTIES UNITY_BUILD OFF _HALVO_NO_UNITY ON)
    _halvo_no_unity_below(${l})
  endforeach()
endfunction()
