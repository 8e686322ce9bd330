# Code signing of the libraries the build makes.
#
# Once per build tree, at configure time, the openssl command line makes an EC (P-256)
# certificate hierarchy in ${CMAKE_BINARY_DIR}/signing (never in the source tree):
#   root.pem      "Halvo Build Root CA"            self-signed; its thumbprints are pinned
#   ca.pem        "Halvo Build Code Signing CA"    issued by the root
#   signer.pem    "TARVEX, INC."                   code-signing leaf issued by the CA
# and, for tests only, identities the checks must tell apart:
#   other-*.pem   an unrelated root and a leaf with the same subject names
#   nousage-*.pem a leaf under the real CA without the code-signing usage
#   expired-*.pem a code-signing leaf under the real CA, valid in 2000 only
# The files are reused while they are all present; when any is missing, all are made
# again (a new root means a new pin, and every signed library is signed again because it
# relinks on the signer certificate).
#
# generated/halvo/pinned_root.h carries the root's SHA-256 and SHA-1 thumbprints; only
# host/trust compiles it. Nothing at run time (HALVO_ROOT, HALVO_INSTALL, the
# environment) chooses the trust anchors.
#
# halvo_sign(<target> [SIGNER build|other|nousage|expired] [OUTPUT <file>]) signs the target's
# file after each link with a detached CMS signature (DER, SHA-256), by default
# $<TARGET_FILE>.sig with the build signer. halvo_library(... SHARED) calls it; at the
# end of configuration every shared or module library of the build must have been
# signed, or configuration fails.
include_guard(GLOBAL)

find_program(HALVO_OPENSSL openssl REQUIRED)
set(HALVO_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(HALVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

function(_halvo_openssl)
  execute_process(COMMAND ${HALVO_OPENSSL} ${ARGN}
    WORKING_DIRECTORY ${HALVO_SIGNING_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()

# A certificate <name>.pem with key <name>.key; issued by <issuer> (self-signed when
# the issuer is the certificate itself) with the extensions <ext>, one per line.
function(_halvo_make_cert name subject issuer days ext)
  set(d ${HALVO_SIGNING_DIR})
  _halvo_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
                 -pkeyopt ec_param_enc:named_curve -out ${d}/${name}.key)
  file(CHMOD ${d}/${name}.key PERMISSIONS OWNER_READ OWNER_WRITE)
  # req wants a distinguished_name section even when -subj gives the name.
  file(WRITE ${d}/${name}.ext "[v3]\n${ext}\n[req]\ndistinguished_name=dn\n[dn]\n")
  string(RANDOM LENGTH 15 ALPHABET 0123456789abcdef serial)
  if(issuer STREQUAL name)
    _halvo_openssl(req -new -x509 -key ${d}/${name}.key -subj ${subject} -days ${days}
                   -sha256 -set_serial 0x1${serial} -config ${d}/${name}.ext
                   -extensions v3 -out ${d}/${name}.pem)
  else()
    _halvo_openssl(req -new -key ${d}/${name}.key -subj ${subject} -config ${d}/${name}.ext
                   -out ${d}/${name}.csr)
    _halvo_openssl(x509 -req -in ${d}/${name}.csr -CA ${d}/${issuer}.pem
                   -CAkey ${d}/${issuer}.key -set_serial 0x1${serial} -days ${days} -sha256
                   -extfile ${d}/${name}.ext -extensions v3 -out ${d}/${name}.pem)
    file(REMOVE ${d}/${name}.csr)
  endif()
  file(REMOVE ${d}/${name}.ext)
endfunction()

# A code-signing leaf whose validity period is long past (openssl x509 cannot backdate).
function(_halvo_make_expired name issuer)
  set(d ${HALVO_SIGNING_DIR})
  _halvo_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
                 -pkeyopt ec_param_enc:named_curve -out ${d}/${name}.key)
  file(CHMOD ${d}/${name}.key PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE ${d}/${name}.cnf "[ca]\ndefault_ca=ca_default\n[ca_default]\n"
       "database=${d}/${name}.index\nnew_certs_dir=${d}/${name}.new\nserial=${d}/${name}.serial\n"
       "default_md=sha256\npolicy=policy_any\nunique_subject=no\n"
       "[policy_any]\ncommonName=supplied\norganizationName=optional\n"
       "[v3]\nextendedKeyUsage=codeSigning\nbasicConstraints=critical,CA:FALSE\n"
       "keyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
       "[req]\ndistinguished_name=dn\n[dn]\n")
  file(WRITE ${d}/${name}.index "")
  string(RANDOM LENGTH 15 ALPHABET 0123456789abcdef serial)
  file(WRITE ${d}/${name}.serial "1${serial}\n")
  file(MAKE_DIRECTORY ${d}/${name}.new)
  _halvo_openssl(req -new -key ${d}/${name}.key -subj "/O=TARVEX, INC./CN=TARVEX, INC."
                 -config ${d}/${name}.cnf -out ${d}/${name}.csr)
  _halvo_openssl(ca -batch -notext -config ${d}/${name}.cnf -cert ${d}/${issuer}.pem
                 -keyfile ${d}/${issuer}.key -in ${d}/${name}.csr -out ${d}/${name}.pem
                 -startdate 20000101000000Z -enddate 20010101000000Z -extensions v3)
  file(REMOVE_RECURSE ${d}/${name}.new)
  file(GLOB leftovers ${d}/${name}.index* ${d}/${name}.serial* ${d}/${name}.cnf ${d}/${name}.csr)
  file(REMOVE ${leftovers})
endfunction()

function(_halvo_signing_setup)
  set(d ${HALVO_SIGNING_DIR})
  set(files root.pem root.key ca.pem ca.key signer.pem signer.key chain.pem
            other-root.pem other-signer.pem other-signer.key other-chain.pem
            nousage-signer.pem nousage-signer.key expired-signer.pem expired-signer.key)
  set(complete TRUE)
  foreach(f ${files})
    if(NOT EXISTS ${d}/${f})
      set(complete FALSE)
    endif()
  endforeach()
  if(NOT complete)
    message(STATUS "Making the build's code-signing keys in ${d}")
    file(REMOVE_RECURSE ${d})
    file(MAKE_DIRECTORY ${d})
    set(ca_ext "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash")
    set(leaf_ext "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid")
    set(maker "/O=TARVEX, INC.")
    _halvo_make_cert(root "${maker}/CN=Halvo Build Root CA" root 7300 "${ca_ext}")
    _halvo_make_cert(ca "${maker}/CN=Halvo Build Code Signing CA" root 7300
                     "extendedKeyUsage=codeSigning\n${ca_ext}\nauthorityKeyIdentifier=keyid")
    _halvo_make_cert(signer "${maker}/CN=TARVEX, INC." ca 3650
                     "extendedKeyUsage=codeSigning\n${leaf_ext}")
    _halvo_make_cert(nousage-signer "${maker}/CN=TARVEX, INC." ca 3650
                     "extendedKeyUsage=emailProtection\n${leaf_ext}")
    _halvo_make_expired(expired-signer ca)
    _halvo_make_cert(other-root "/O=Other Signer/CN=Other Root CA" other-root 7300 "${ca_ext}")
    _halvo_make_cert(other-signer "${maker}/CN=TARVEX, INC." other-root 3650
                     "extendedKeyUsage=codeSigning\n${leaf_ext}")
    file(REMOVE ${d}/other-root.key)
    file(READ ${d}/ca.pem ca)
    file(READ ${d}/root.pem root)
    file(WRITE ${d}/chain.pem "${ca}${root}")
    file(READ ${d}/other-root.pem other)
    file(WRITE ${d}/other-chain.pem "${other}")
  endif()

  _halvo_openssl(x509 -in ${d}/root.pem -outform DER -out ${d}/root.der)
  file(SHA256 ${d}/root.der sha256)
  file(SHA1 ${d}/root.der sha1)
  file(REMOVE ${d}/root.der)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " sha256_bytes "${sha256}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " sha1_bytes "${sha1}")
  file(CONFIGURE OUTPUT ${HALVO_GENERATED_DIR}/halvo/pinned_root.h @ONLY CONTENT [[
// Generated at configure time from this build tree's signing root; not committed.
#pragma once
#include <array>
#include <cstdint>
namespace halvo_generated {
inline constexpr std::array<std::uint8_t, 32> kPinnedRootSha256{@sha256_bytes@};
inline constexpr std::array<std::uint8_t, 20> kPinnedRootSha1{@sha1_bytes@};
}  // namespace halvo_generated
]])
endfunction()
_halvo_signing_setup()

function(halvo_sign target)
  cmake_parse_arguments(A "" "SIGNER;OUTPUT" "" ${ARGN})
  if(NOT A_SIGNER)
    set(A_SIGNER build)
  endif()
  set(d ${HALVO_SIGNING_DIR})
  if(A_SIGNER STREQUAL "build")
    set(cert ${d}/signer.pem)
    set(key ${d}/signer.key)
    set(chain ${d}/chain.pem)
  elseif(A_SIGNER MATCHES "^(other|nousage|expired)$")
    set(cert ${d}/${A_SIGNER}-signer.pem)
    set(key ${d}/${A_SIGNER}-signer.key)
    set(chain ${d}/chain.pem)
    if(A_SIGNER STREQUAL "other")
      set(chain ${d}/other-chain.pem)
    endif()
  else()
    message(FATAL_ERROR "halvo_sign(${target}): unknown signer ${A_SIGNER}")
  endif()
  if(NOT A_OUTPUT)
    set(A_OUTPUT $<TARGET_FILE:${target}>.sig)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${HALVO_OPENSSL} cms -sign -binary -md sha256 -nosmimecap
            -in $<TARGET_FILE:${target}> -signer ${cert} -inkey ${key} -certfile ${chain}
            -outform DER -out ${A_OUTPUT}
    VERBATIM)
  # A new key relinks the library, so its signature is made again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${cert})
  if(A_SIGNER STREQUAL "build")
    set_property(TARGET ${target} PROPERTY HALVO_SIGNED TRUE)
  endif()
endfunction()

# halvo_stage_signed_copy(<name> <library target> <path>): a target <name> that keeps a
# copy of the signed library and its detached signature at <path> (the signature covers
# the bytes, not the name). A copy step rather than an output rule, so that two stagings
# of one file do not clash; built with everything.
function(halvo_stage_signed_copy name library path)
  add_custom_target(${name} ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${library}> ${path}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${library}>.sig ${path}.sig
    VERBATIM)
  add_dependencies(${name} ${library})
endfunction()

# Every shared or module library of the build is signed: checked once everything is defined.
function(_halvo_check_signed dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      get_target_property(signed ${t} HALVO_SIGNED)
      if(NOT signed)
        message(FATAL_ERROR "Library ${t} is not signed: make it with halvo_library(... SHARED) or call halvo_sign(${t}).")
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subdirs})
    _halvo_check_signed(${s})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halvo_check_signed ${CMAKE_SOURCE_DIR})
