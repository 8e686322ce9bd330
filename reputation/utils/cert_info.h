// The signer and certificate records the signature provider hands on: one record per
// signer (`CertSignInfo`), each with its certificate chain (`CertInfo`). Both the
// trust-service road and the embedded-signature road fill them, so they share one
// meaning: texts are UTF-16 copies from the C allocator, the serial number is its
// big-endian magnitude bytes, times are FILETIME values.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

class ICertInfo {
public:
    virtual ~ICertInfo() = default;
    virtual void Reserved() {}
    virtual const char16_t* GetIssuerName() const = 0;
    virtual const char16_t* GetSubjectName() const = 0;
    virtual const char16_t* GetIssuerDN() const = 0;
    virtual const char16_t* GetSubjectDN() const = 0;
    virtual const char16_t* GetSignatureAlgorithm() const = 0;
    virtual const std::vector<std::uint8_t>* GetSerialNumber() const = 0;
    virtual std::uint64_t GetNotBefore(std::uint64_t* out) const = 0;
    virtual std::uint64_t GetNotAfter(std::uint64_t* out) const = 0;
    virtual const std::uint8_t* GetPublicKeySha1() const = 0;
    virtual const std::uint8_t* GetPublicKeyMd5() const = 0;
    virtual const std::uint8_t* GetCertificateSha1() const = 0;
    virtual const std::uint8_t* GetCertificateMd5() const = 0;
    virtual ICertInfo* GetIssuer() const = 0;
};

class CertInfo final : public ICertInfo {
public:
    CertInfo() = default;
    CertInfo(const CertInfo&) = delete;
    CertInfo& operator=(const CertInfo&) = delete;
    ~CertInfo() override {
        std::free(issuerName);
        std::free(subjectName);
        std::free(issuerDN);
        std::free(subjectDN);
        std::free(signatureAlgorithm);
    }

    const char16_t* GetIssuerName() const override { return issuerName; }
    const char16_t* GetSubjectName() const override { return subjectName; }
    const char16_t* GetIssuerDN() const override { return issuerDN; }
    const char16_t* GetSubjectDN() const override { return subjectDN; }
    const char16_t* GetSignatureAlgorithm() const override { return signatureAlgorithm; }
    const std::vector<std::uint8_t>* GetSerialNumber() const override { return &serialNumber; }
    std::uint64_t GetNotBefore(std::uint64_t* out) const override {
        if (out) *out = notBefore;
        return notBefore;
    }
    std::uint64_t GetNotAfter(std::uint64_t* out) const override {
        if (out) *out = notAfter;
        return notAfter;
    }
    const std::uint8_t* GetPublicKeySha1() const override { return publicKeySha1; }
    const std::uint8_t* GetPublicKeyMd5() const override { return publicKeyMd5; }
    const std::uint8_t* GetCertificateSha1() const override { return certificateSha1; }
    const std::uint8_t* GetCertificateMd5() const override { return certificateMd5; }
    ICertInfo* GetIssuer() const override { return issuer; }

    char16_t* issuerName = nullptr;
    char16_t* subjectName = nullptr;
    char16_t* issuerDN = nullptr;
    char16_t* subjectDN = nullptr;
    char16_t* signatureAlgorithm = nullptr;
    std::vector<std::uint8_t> serialNumber;  // most significant byte first
    std::uint64_t notBefore = 0;             // FILETIME
    std::uint64_t notAfter = 0;
    std::uint8_t publicKeySha1[20] = {};
    std::uint8_t certificateSha1[20] = {};
    std::uint8_t publicKeyMd5[16] = {};
    std::uint8_t certificateMd5[16] = {};
    // The issuing certificate's record; one that links to itself ends the chain.
    CertInfo* issuer = nullptr;
};

class ISignatureInfo {
public:
    virtual ~ISignatureInfo() = default;
    virtual void Release() = 0;
    virtual ICertInfo* GetFirstCertificate() const = 0;
    virtual ICertInfo* GetLastCertificate() const = 0;
    virtual std::uint32_t GetKind() const = 0;
    virtual ISignatureInfo* GetNext() const = 0;
};

class CertSignInfo final : public ISignatureInfo {
public:
    explicit CertSignInfo(std::uint32_t kind = 2) : kind(kind) {}
    CertSignInfo(const CertSignInfo&) = delete;
    CertSignInfo& operator=(const CertSignInfo&) = delete;
    // Frees the chain from the first certificate on, each record once.
    ~CertSignInfo() override {
        for (CertInfo* cert = firstCertificate; cert;) {
            CertInfo* next = cert->issuer == cert ? nullptr : cert->issuer;
            delete cert;
            cert = next;
        }
    }

    void Release() override { delete this; }
    ICertInfo* GetFirstCertificate() const override { return firstCertificate; }
    ICertInfo* GetLastCertificate() const override { return lastCertificate; }
    std::uint32_t GetKind() const override { return kind; }
    ISignatureInfo* GetNext() const override { return next; }

    std::uint32_t kind;
    CertInfo* firstCertificate = nullptr;
    CertInfo* lastCertificate = nullptr;  // not owned apart from the chain
    CertSignInfo* next = nullptr;         // released by release_signature_info
};

// Deletes every record of the list the holder starts, then the holder.
inline void release_signature_info(CertSignInfo** holder) {
    if (!holder) return;
    for (CertSignInfo* info = *holder; info;) {
        CertSignInfo* next = info->next;
        delete info;
        info = next;
    }
    delete holder;
}
