# The Authenticode checks on large signed files, against osslsigncode and sha256sum on the
# same files; the files are made at run time from the Authenticode test fixtures.
find_program(HALVO_SHA256SUM sha256sum REQUIRED)
halvo_bench(authenticode_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/authenticode_bench.cpp
            LIBS rvn_signature_info rvn_trust_reader host_trust halvo_testing)
add_dependencies(authenticode_bench rvn_authenticode_fixtures)
target_compile_definitions(authenticode_bench PRIVATE
  AUTHENTICODE_FIXTURES="${CMAKE_BINARY_DIR}/reputation/utils/authenticode/fixtures"
  HALVO_SIGNING="${HALVO_SIGNING_DIR}" OSSLSIGNCODE="${HALVO_OSSLSIGNCODE}" MSIBUILD="${HALVO_MSIBUILD}"
  SHA256SUM="${HALVO_SHA256SUM}")
