/*
 * Computes message digests of byte ranges and signed containers under small numeric ids. HashRange
 * makes one algorithm for its id, while HashContainer takes those a HashBank selected; both wrap
 * them in a Hasher and go through InitAll, updates and FinalizeAll in that order. HashFile
 * supplies the updates for ranges, and a container feeds the hasher itself. An algorithm refuses
 * Update and Final unless Init has succeeded, and Final ends the message, so reuse needs another
 * Init.
 */
#include "reputation/utils/authenticode/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "reputation/utils/authenticode/signed_file.h"

namespace Tarvex::LibTrust {

namespace {

// Null for the ids of MD2, MD4 and SHA-0 too, so MakeHashAlg must handle those three before it
// asks here.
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

constexpr std::uint64_t kChunk = 0x20000;

}  // namespace

// Indexed by id, so 6 gives 28, while 0 and anything from 10 up give 0. EvpHashAlg::Final compares
// OpenSSL's length with this entry, and FinalizeAll sizes its buffers from it.
std::uint32_t DigestLength(std::uint32_t id) {
    static constexpr std::uint32_t kLengths[] = {0, 16, 16, 16, 20, 20, 28, 32, 48, 64};
    return id < std::size(kLengths) ? kLengths[id] : 0;
}

EvpHashAlg::~EvpHashAlg() { EVP_MD_CTX_free(ctx_); }

bool EvpHashAlg::Init() {
    // Cleared first, so a failed restart leaves the object refusing data; the context itself is
    // kept for the next message.
    started_ = false;
    const EVP_MD* md = evp_for(id_);
    if (!md) return false;
    if (!ctx_) ctx_ = EVP_MD_CTX_new();
    if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) return false;
    started_ = true;
    return true;
}

bool EvpHashAlg::Update(const void* data, std::uint64_t length) {
    if (!started_) return false;
    // An empty update never reaches OpenSSL, so data may be null then.
    return length == 0 || EVP_DigestUpdate(ctx_, data, length) == 1;
}

bool EvpHashAlg::Final(std::uint8_t* out) {
    if (!started_) return false;
    started_ = false;
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest lands in a local buffer of OpenSSL's maximum size, so out is touched only once
    // the length is known to match.
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1 || length != GetDigestLength()) return false;
    std::copy(digest, digest + length, out);
    return true;
}

std::unique_ptr<HashAlg> MakeHashAlg(std::uint32_t id) {
    switch (id) {
    case DigestMD2: return std::make_unique<Hash_MD2>();
    case DigestMD4: return std::make_unique<Hash_MD4>();
    case DigestSHA0: return std::make_unique<Hash_SHA0>();
    default: return evp_for(id) ? std::make_unique<EvpHashAlg>(id) : nullptr;
    }
}

// On failure the algorithms earlier in the list have already taken these bytes, so the message
// can't be resumed, only restarted with InitAll.
bool Hasher::Update(const void* data, std::uint64_t length) {
    for (HashAlg* algorithm : algorithms_)
        if (!algorithm->Update(data, length)) return false;
    return true;
}

bool Hasher::InitAll() {
    for (HashAlg* algorithm : algorithms_)
        if (!algorithm->Init()) return false;
    return true;
}

bool Hasher::FinalizeAll(std::vector<HashResult>& results) {
    for (HashAlg* algorithm : algorithms_) {
        HashResult result{algorithm->GetAlgorithmId(),
                          std::vector<std::uint8_t>(algorithm->GetDigestLength())};
        if (!algorithm->Final(result.digest.data())) return false;
        results.push_back(std::move(result));
    }
    return true;
}

HashBank::HashBank(const std::set<std::uint32_t>& ids) {
    // The order must follow DigestId, since id n picks all[n - 1]: id 4 gives sha0_.
    HashAlg* const all[] = {&md2_, &md4_, &md5_, &sha0_, &sha1_, &sha224_, &sha256_, &sha384_, &sha512_};
    for (std::uint32_t id : ids)
        if (id >= 1 && id <= std::size(all)) selected_.push_back(all[id - 1]);
}

bool HashFile(IFile& view, HashUpdater& hasher) {
    std::uint64_t size = 0;
    if (!view.GetSize(size)) return false;
    if (size == 0) return true;
    // A view smaller than a chunk gets a buffer of just its size. A view of 0x50000 bytes is read
    // as 0x20000, 0x20000 and 0x10000.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(size, kChunk)));
    for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t n = std::min(size - at, kChunk);
        if (!view.ReadBytes(at, buffer.data(), n) || !hasher.Update(buffer.data(), n)) return false;
        at += n;
    }
    return true;
}

bool HashFileRange(const std::shared_ptr<IFile>& view, std::uint64_t start, std::uint64_t end,
                   HashUpdater& hasher) {
    if (!view || end < start) return false;
    RangeFile range(view, start, end);
    return HashFile(range, hasher);
}

bool HashContainer(HashBank& bank, ISigned& container, std::vector<HashResult>& results) {
    Hasher hasher(bank.Selected());
    return hasher.InitAll() && container.Hash(hasher) && hasher.FinalizeAll(results);
}

bool HashRange(std::uint32_t id, const std::shared_ptr<IFile>& view, std::uint64_t start,
               std::uint64_t end, std::vector<std::uint8_t>& digest, const std::uint8_t* prefix,
               std::uint64_t prefixLength) {
    auto algorithm = MakeHashAlg(id);
    if (!algorithm || !view || end < start) return false;
    Hasher hasher({algorithm.get()});
    if (!hasher.InitAll()) return false;
    if (prefix && prefixLength != 0 && !hasher.Update(prefix, prefixLength)) return false;
    std::vector<HashResult> results;
    if (!HashFileRange(view, start, end, hasher) || !hasher.FinalizeAll(results)) return false;
    // Assigned only after every step succeeded, so a failure leaves the caller's digest as it was.
    digest = std::move(results.front().digest);
    return true;
}

}  // namespace Tarvex::LibTrust
