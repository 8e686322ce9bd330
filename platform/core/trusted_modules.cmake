# The trusted-module list (included by the folder's CMakeLists.txt).
#
# The list-signing certificate is the build's code-signing certificate: its SHA-1
# thumbprint is compiled in. The list we ship names the build's signer and its pinned
# root; it is signed at build time with the build's key into the staging install tree,
# where the list's default location maps (<install>/common/Tarvex/Platform/Core).

# "AB:CD:..." fingerprint of a certificate in lower-case hex.
function(_halvo_core_sha1 pem out)
  execute_process(COMMAND ${HALVO_OPENSSL} x509 -in ${pem} -noout -fingerprint -sha1
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT text MATCHES "=([0-9A-Fa-f:]+)")
    message(FATAL_ERROR "cannot read the thumbprint of ${pem}: ${err}")
  endif()
  string(REPLACE ":" "" hex "${CMAKE_MATCH_1}")
  string(TOLOWER "${hex}" hex)
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

_halvo_core_sha1(${HALVO_SIGNING_DIR}/signer.pem list_signer_sha1)
_halvo_core_sha1(${HALVO_SIGNING_DIR}/root.pem HALVO_ROOT_SHA1)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " list_signer_bytes "${list_signer_sha1}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/halvo_core/trusted_list_signer.h @ONLY CONTENT [[
// Generated at configure time from this build tree's code-signing certificate; not committed.
#pragma once
#include <array>
#include <cstdint>
namespace halvo_generated {
inline constexpr std::array<std::uint8_t, 20> kTrustedListSignerSha1{@list_signer_bytes@};
}  // namespace halvo_generated
]])
target_include_directories(halvo_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The list we ship, signed with the build's key.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/trusted_modules.js.in ${CMAKE_CURRENT_BINARY_DIR}/trusted.js.text @ONLY)
set(trusted_list_out ${HALVO_STAGE_DIR}/opt/halvo/common/Tarvex/Platform/Core/trusted.js)
add_custom_command(OUTPUT ${trusted_list_out}
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${HALVO_OPENSSL} -DTEXT=${CMAKE_CURRENT_BINARY_DIR}/trusted.js.text
          -DLIST=${trusted_list_out} -DCERT=${HALVO_SIGNING_DIR}/signer.pem -DKEY=${HALVO_SIGNING_DIR}/signer.key
          -DCHAIN=${HALVO_SIGNING_DIR}/chain.pem -P ${CMAKE_CURRENT_SOURCE_DIR}/trusted_modules_sign.cmake
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/trusted.js.text ${HALVO_SIGNING_DIR}/signer.pem
          ${CMAKE_CURRENT_SOURCE_DIR}/trusted_modules_sign.cmake
  COMMENT "Signing the trusted-module list"
  VERBATIM)
add_custom_target(halvo_core_trusted_list ALL DEPENDS ${trusted_list_out})
add_dependencies(halvo_core halvo_core_trusted_list)

# Test doubles of the checked COM creation: a signed in-process server library and a
# signed local server program (not part of the staging tree).
halvo_library(CoreTrustInproc SHARED SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/trusted_com_inproc.cpp)
set_target_properties(CoreTrustInproc PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${HALVO_TEST_OUTPUT_DIR}/fixtures/core)
add_executable(trusted_com_peer tests/helper/trusted_com_peer.cpp tests/helper/trusted_com_probe.cpp)
target_link_libraries(trusted_com_peer PRIVATE host_com)
set_target_properties(trusted_com_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HALVO_TEST_OUTPUT_DIR})
halvo_sign(trusted_com_peer)
add_dependencies(halvo_core_tests CoreTrustInproc trusted_com_peer)
target_sources(halvo_core_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper/trusted_com_probe.cpp)
target_compile_definitions(halvo_core_tests PRIVATE HALVO_TRUSTED_COM_PEER="$<TARGET_FILE:trusted_com_peer>"
                           HALVO_TRUSTED_COM_INPROC="$<TARGET_FILE:CoreTrustInproc>")

# Updates from a signed cabinet load Cabinet.dll (host/cabinet) from the install folder.
add_dependencies(halvo_core_tests Cabinet)
# Cabinets signed by osslsigncode carry their signature inside: the tests install the
# Authenticode core's reader for those.
target_link_libraries(halvo_core_tests PRIVATE rvn_trust_reader)
