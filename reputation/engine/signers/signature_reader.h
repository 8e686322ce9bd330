// The signers of a local file as the signature provider judges them: the trust library
// lists each signer with its certificate chain, and each certificate becomes a `CertInfo`
// (names, hashes, serial number, validity) through CryptoAPI.
#pragma once

#include <cstdint>

#include "host/crypto/cert.h"
#include "host/crypto/wincrypt.h"
#include "host/dwta/dwta.h"
#include "reputation/utils/cert_info.h"

namespace Rvn {

class SignatureReader {
  public:
    // `control`: the process-wide validation control (not owned), or null when the trust
    // library is missing or refused.
    explicit SignatureReader(IDwtValidationControl* control);
    ~SignatureReader();
    SignatureReader(const SignatureReader&) = delete;
    SignatureReader& operator=(const SignatureReader&) = delete;

    // A holder of the file's signer list (release_signature_info frees it): empty when the
    // trust library fails or lists no signer; null without a control, or when memory ran
    // out. A certificate that gives no record is left out of its chain, which links on
    // from the certificate before it.
    CertSignInfo** read_signers(const char16_t* fileName, bool detectionCommit);
    // Null unless every field could be filled.
    CertInfo* build_cert_info(PCCERT_CONTEXT context);
    bool hash_pair(const BYTE* bytes, DWORD length, BYTE sha1[20], BYTE md5[16]);

  private:
    IDwtValidationControl* control_;
    HCRYPTPROV provider_ = 0;
};

}  // namespace Rvn
