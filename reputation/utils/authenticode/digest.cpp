#include "reputation/utils/authenticode/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

namespace Tarvex::LibTrust {

namespace {

// MD2, MD4 and SHA-0 are gone from the default provider of OpenSSL 3: those ids
// report failure until the host's digest layer offers them.
const EVP_MD* evp_for(std::uint32_t id) {
    switch (id) {
    case DigestMD5: return EVP_md5();
    case DigestSHA1: return EVP_sha1();
    case DigestSHA224: return EVP_sha224();
    case DigestSHA256: return EVP_sha256();
    case DigestSHA384: return EVP_sha384();
    case DigestSHA512: return EVP_sha512();
    default: return nullptr;
    }
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::uint32_t DigestLength(std::uint32_t id) {
    static constexpr std::uint32_t kLengths[] = {0, 16, 16, 16, 20, 20, 28, 32, 48, 64};
    return id < std::size(kLengths) ? kLengths[id] : 0;
}

bool HashRange(std::uint32_t id, const std::shared_ptr<IFile>& view, std::uint64_t start,
               std::uint64_t end, std::vector<std::uint8_t>& digest, const std::uint8_t* prefix,
               std::uint64_t prefixLength) {
    const EVP_MD* md = evp_for(id);
    if (!md || !view || end < start) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    if (prefix && prefixLength != 0 && EVP_DigestUpdate(ctx.get(), prefix, prefixLength) != 1)
        return false;
    constexpr std::uint64_t kChunk = 0x20000;
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t n = std::min(end - at, kChunk);
        buffer.resize(n);
        if (!view->ReadBytes(at, buffer.data(), n)) return false;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return false;
        at += n;
    }
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != DigestLength(id)) return false;
    digest.assign(out, out + length);
    return true;
}

}  // namespace Tarvex::LibTrust
