# The cloud's issuing CA, made once per build tree at configure time beside the signing
# keys (never committed): an RSA 2048 CA (path length 0, certificate signing) and a leaf
# for 127.0.0.1 and localhost that the end-to-end tests' server presents. The CA is
# compiled into the transport (generated/halvo/cloud_issuer.h) as the sessions' only trust
# anchor and the issuer the server certificate check verifies against.
set(HALVO_CLOUD_DIR ${HALVO_SIGNING_DIR}/cloud)
set(HALVO_CLOUD_CA_PEM ${HALVO_CLOUD_DIR}/ca.pem CACHE INTERNAL "the cloud's issuing CA")
set(HALVO_CLOUD_CA_KEY ${HALVO_CLOUD_DIR}/ca.key CACHE INTERNAL "its key (tests only)")
set(HALVO_CLOUD_LEAF_PEM ${HALVO_CLOUD_DIR}/leaf.pem CACHE INTERNAL "a 127.0.0.1 leaf under that CA")
set(HALVO_CLOUD_LEAF_KEY ${HALVO_CLOUD_DIR}/leaf.key CACHE INTERNAL "its key")

function(_halvo_cloud_openssl)
  execute_process(COMMAND ${HALVO_OPENSSL} ${ARGN} WORKING_DIRECTORY ${HALVO_CLOUD_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()

function(_halvo_cloud_setup)
  set(d ${HALVO_CLOUD_DIR})
  if(NOT EXISTS ${d}/ca.pem OR NOT EXISTS ${d}/ca.key OR NOT EXISTS ${d}/leaf.pem OR NOT EXISTS ${d}/leaf.key)
    message(STATUS "Making the cloud's test issuing CA in ${d}")
    file(REMOVE_RECURSE ${d})
    file(MAKE_DIRECTORY ${d})
    file(WRITE ${d}/ca.cnf "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n"
         "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier=hash\n")
    file(WRITE ${d}/leaf.cnf "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n"
         "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    string(RANDOM LENGTH 15 ALPHABET 0123456789abcdef serial)
    _halvo_cloud_openssl(req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 7300 -sha256
                         -subj "/O=Halvo Build/CN=Halvo Build Cloud Issuing CA" -set_serial 0x1${serial}
                         -config ca.cnf -extensions v3)
    _halvo_cloud_openssl(req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr
                         -subj "/O=Halvo Build/CN=127.0.0.1" -config leaf.cnf)
    string(RANDOM LENGTH 15 ALPHABET 0123456789abcdef serial)
    _halvo_cloud_openssl(x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x1${serial} -days 3650
                         -sha256 -extfile leaf.cnf -extensions v3 -out leaf.pem)
    file(CHMOD ${d}/ca.key ${d}/leaf.key PERMISSIONS OWNER_READ OWNER_WRITE)
    file(REMOVE ${d}/leaf.csr ${d}/ca.cnf ${d}/leaf.cnf)
  endif()
  _halvo_cloud_openssl(x509 -in ca.pem -outform DER -out ca.der)
  file(READ ${d}/ca.der der HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," der_bytes "${der}")
  file(READ ${d}/ca.pem pem)
  file(CONFIGURE OUTPUT ${HALVO_GENERATED_DIR}/halvo/cloud_issuer.h @ONLY CONTENT [[
// Generated at configure time from this build tree's cloud issuing CA; not committed.
#pragma once
namespace halvo::cloud_issuer {
inline constexpr unsigned char kDer[] = {@der_bytes@};
inline constexpr char kPem[] = R"PEM(@pem@)PEM";
}  // namespace halvo::cloud_issuer
]])
endfunction()
_halvo_cloud_setup()
