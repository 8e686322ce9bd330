// Certificate records from the signature code's certificates.
#include "reputation/utils/authenticode/signature_info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "host/text/utf.h"
#include "host/win/time.h"
#include "reputation/utils/authenticode/digest.h"

namespace Tarvex::LibTrust {
namespace {

char16_t* HeapCopy(std::u16string_view text) {
    auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (!copy) return nullptr;
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = u'\0';
    return copy;
}

char16_t* HeapCopyOrThrow(std::u16string_view text) {
    char16_t* copy = HeapCopy(text);
    if (!copy) throw std::bad_alloc();
    return copy;
}

// Seconds since 1970 as 100-ns units since 1601; a time before 1601 (a four-digit year
// can say so) is 1601 rather than a wrapped value far in the future. Years up to 9999
// stay far from overflow.
std::uint64_t ToFileTime(std::int64_t seconds) {
    const std::int64_t units = seconds * 10000000 + host::win::kFileTimeUnixEpoch;
    return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The serial number's magnitude, most significant byte first: the bytes the trust
// services' road reads from the DER integer, so both roads give equal records.
std::vector<std::uint8_t> SerialBytes(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

template <std::size_t N>
void CopyDigest(std::uint8_t (&out)[N], const std::vector<std::uint8_t>& digest) {
    if (digest.size() == N) std::memcpy(out, digest.data(), N);
}

}  // namespace

char16_t* GetSignatureAlgorithmName(std::uint32_t keyType, std::uint32_t digestId) {
    std::u16string name;
    switch (digestId) {
    case DigestMD5: name = u"MD5"; break;
    case DigestSHA1: name = u"sha1"; break;
    case DigestSHA256: name = u"sha256"; break;
    case DigestSHA384: name = u"sha384"; break;
    case DigestSHA512: name = u"sha512"; break;
    default: break;
    }
    if (keyType == KeyRsa) name += u"RSA";
    return HeapCopy(name);
}

void FillCertInfo(CertInfo& record, const X509Certificate& certificate) {
    const std::u16string issuer = host::text::to_utf16(GetDisplayName(certificate.issuer));
    const std::u16string subject = host::text::to_utf16(GetDisplayName(certificate.subject));
    record.issuerName = HeapCopyOrThrow(issuer);
    record.subjectName = HeapCopyOrThrow(subject);
    record.issuerDN = HeapCopyOrThrow(issuer);
    record.subjectDN = HeapCopyOrThrow(subject);
    record.signatureAlgorithm =
        GetSignatureAlgorithmName(certificate.signatureKeyType, certificate.signatureDigestId);
    if (!record.signatureAlgorithm) throw std::bad_alloc();
    record.serialNumber = SerialBytes(certificate.serialNumber);
    record.notBefore = ToFileTime(certificate.notBefore);
    record.notAfter = ToFileTime(certificate.notAfter);
    CopyDigest(record.publicKeySha1, certificate.publicKeySha1);
    CopyDigest(record.certificateSha1, certificate.certificateSha1);
}

}  // namespace Tarvex::LibTrust
