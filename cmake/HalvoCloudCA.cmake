# The cloud reputation service's issuer, made once per build tree at configure time beside
# the code-signing keys (${CMAKE_BINARY_DIR}/signing/cloud, never in the source tree):
#   cloud-ca.pem     "Halvo Build Cloud CA"   self-signed, path length 0: it signs leaves only, so a
#                                             CA certificate under it issues nothing the handshake
#                                             accepts (key kept for tests' own leaves). Nothing
#                                             compiles it in: tests and the scripts' dev runs install
#                                             it as the communicator's anchor file
#   cloud-leaf.pem   "127.0.0.1"              server leaf (IP 127.0.0.1, DNS localhost) with
#                                             its key, for the tests' HTTPS servers
# The files are reused while all are present and were made with the extensions below
# (cloud-ca.profile records them); otherwise all are made again.
include_guard(GLOBAL)

set(HALVO_CLOUD_CA_DIR ${HALVO_SIGNING_DIR}/cloud)

function(_halvo_cloud_ca_setup)
  set(d ${HALVO_CLOUD_CA_DIR})
  set(ca_ext "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash")
  set(leaf_ext "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid")
  set(profile "${ca_ext}\n${leaf_ext}\n")
  set(complete TRUE)
  foreach(f cloud-ca.pem cloud-ca.key cloud-leaf.pem cloud-leaf.key cloud-ca.profile)
    if(NOT EXISTS ${d}/${f})
      set(complete FALSE)
    endif()
  endforeach()
  if(complete)
    file(READ ${d}/cloud-ca.profile made_with)
    if(NOT made_with STREQUAL profile)
      set(complete FALSE)
    endif()
  endif()
  if(NOT complete)
    message(STATUS "Making the build's cloud service CA in ${d}")
    file(REMOVE_RECURSE ${d})
    file(MAKE_DIRECTORY ${d})
    set(HALVO_SIGNING_DIR ${d})
    _halvo_make_cert(cloud-ca "/O=TARVEX, INC./CN=Halvo Build Cloud CA" cloud-ca 7300 "${ca_ext}")
    _halvo_make_cert(cloud-leaf "/O=TARVEX, INC./CN=127.0.0.1" cloud-ca 3650 "${leaf_ext}")
    file(WRITE ${d}/cloud-ca.profile "${profile}")
  endif()
endfunction()
_halvo_cloud_ca_setup()
