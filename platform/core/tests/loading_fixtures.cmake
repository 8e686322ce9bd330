# Test doubles and fixtures of the library-loading and trust tests (included by the
# folder's CMakeLists.txt). Every library here is signed by the build.
find_package(OpenSSL REQUIRED)
set(core_fixtures ${HALVO_TEST_OUTPUT_DIR}/fixtures/core)
set(fixture_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures)

# Platform modules: the four exports and a version resource; one lacks GetVersionNum.
halvo_library(CoreTestModule SHARED SOURCES ${fixture_src}/platform_module.cpp)
halvo_resources(CoreTestModule tests/fixtures/platform_module.rc)
halvo_library(CoreTestModuleNoVersionNum SHARED SOURCES ${fixture_src}/platform_module.cpp)
target_compile_definitions(CoreTestModuleNoVersionNum PRIVATE CORE_TEST_NO_VERSION_NUM)
halvo_resources(CoreTestModuleNoVersionNum tests/fixtures/platform_module.rc)
# Run-time MUI loaders: a complete one and one without RtMUILoadIconEx.
halvo_library(CoreTestMui SHARED SOURCES ${fixture_src}/mui.cpp)
halvo_library(CoreTestMuiNoIconEx SHARED SOURCES ${fixture_src}/mui.cpp)
target_compile_definitions(CoreTestMuiNoIconEx PRIVATE CORE_TEST_MUI_NO_ICON_EX)

set(core_doubles CoreTestModule CoreTestModuleNoVersionNum CoreTestMui CoreTestMuiNoIconEx)
set_target_properties(${core_doubles} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${core_fixtures})
add_dependencies(halvo_core_tests ${core_doubles} vyrdwta vyrhida)
target_link_libraries(halvo_core_tests PRIVATE OpenSSL::Crypto host_process_names)
target_compile_definitions(halvo_core_tests PRIVATE HALVO_CORE_FIXTURES="${core_fixtures}"
                           HALVO_SIGNING_DIR="${HALVO_SIGNING_DIR}")
