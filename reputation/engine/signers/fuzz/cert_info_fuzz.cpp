// Certificate bytes from a signed file become a record or nothing, never a fault.
#include <cstddef>
#include <cstdint>

#include "reputation/engine/signers/signature_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rvn::SignatureReader reader(nullptr);
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size));
    if (!context) return 0;
    delete reader.build_cert_info(context);
    CertFreeCertificateContext(context);
    return 0;
}
