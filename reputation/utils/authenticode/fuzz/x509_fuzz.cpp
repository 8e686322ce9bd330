// Parses one input as an X.509 certificate and checks its signature with its own key.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "reputation/utils/authenticode/file_view.h"
#include "reputation/utils/authenticode/pkcs7.h"
#include "reputation/utils/authenticode/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Tarvex::LibTrust;
    // The reader takes shared ownership of the byte source, which wraps the fuzzer's buffer for
    // the length of this call.
    DERReader reader(std::make_shared<ArrayFile>(data, size));
    X509Certificate certificate;
    // Parse fills the names, digest and key that the calls below work on, so rejected input ends
    // here.
    if (!certificate.Parse(reader)) return 0;
    GetDisplayName(certificate.subject);
    GetDisplayName(certificate.issuer);
    NamesEqual(certificate.subject, certificate.issuer);
    VerifyWithKey(certificate.signatureDigestId, certificate.tbsDigest, certificate.publicKeyType,
                  certificate.publicKey, certificate.signature);
    return 0;
}
