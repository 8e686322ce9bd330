// Message digests over file views, by the signature code's algorithm numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "host/crypto/legacy_digest.h"
#include "reputation/utils/authenticode/file_view.h"

struct evp_md_ctx_st;

namespace Tarvex::LibTrust {

class ISigned;

enum DigestId : std::uint32_t {
    DigestNone = 0,
    DigestMD2 = 1,
    DigestMD4 = 2,
    DigestMD5 = 3,
    DigestSHA0 = 4,
    DigestSHA1 = 5,
    DigestSHA224 = 6,
    DigestSHA256 = 7,
    DigestSHA384 = 8,
    DigestSHA512 = 9,
};

// Length in bytes of the digest of an id from 1 to 9, else 0.
std::uint32_t DigestLength(std::uint32_t id);

// One running digest. Init starts (or restarts) a message; Final writes exactly
// GetDigestLength() bytes.
class HashAlg {
public:
    virtual ~HashAlg() = default;
    virtual bool Init() = 0;
    virtual bool Update(const void* data, std::uint64_t length) = 0;
    virtual bool Final(std::uint8_t* out) = 0;
    virtual std::uint32_t GetDigestLength() const { return DigestLength(GetAlgorithmId()); }
    virtual std::uint32_t GetAlgorithmId() const = 0;
};

// The digests OpenSSL offers by default.
class EvpHashAlg : public HashAlg {
public:
    explicit EvpHashAlg(std::uint32_t id) : id_(id) {}
    ~EvpHashAlg() override;
    EvpHashAlg(const EvpHashAlg&) = delete;
    EvpHashAlg& operator=(const EvpHashAlg&) = delete;
    bool Init() override;
    bool Update(const void* data, std::uint64_t length) override;
    bool Final(std::uint8_t* out) override;
    std::uint32_t GetAlgorithmId() const override { return id_; }

private:
    std::uint32_t id_;
    evp_md_ctx_st* ctx_ = nullptr;
    bool started_ = false;
};

// MD2, MD4 and SHA-0, which OpenSSL 3 no longer offers, from the host's digest layer.
template <class Digest, std::uint32_t Id>
class LegacyHashAlg : public HashAlg {
public:
    bool Init() override {
        digest_ = Digest{};
        started_ = true;
        return true;
    }
    bool Update(const void* data, std::uint64_t length) override {
        if (!started_) return false;
        if (length != 0) digest_.update({static_cast<const std::uint8_t*>(data), length});
        return true;
    }
    bool Final(std::uint8_t* out) override {
        if (!started_) return false;
        const auto digest = digest_.finish();
        std::copy(digest.begin(), digest.end(), out);
        started_ = false;
        return true;
    }
    std::uint32_t GetAlgorithmId() const override { return Id; }

private:
    Digest digest_;
    bool started_ = false;
};

class Hash_MD2 final : public LegacyHashAlg<host::crypto::Md2, DigestMD2> {};
class Hash_MD4 final : public LegacyHashAlg<host::crypto::Md4, DigestMD4> {};
class Hash_SHA0 final : public LegacyHashAlg<host::crypto::Sha0, DigestSHA0> {};
class Hash_MD5 final : public EvpHashAlg { public: Hash_MD5() : EvpHashAlg(DigestMD5) {} };
class Hash_SHA1 final : public EvpHashAlg { public: Hash_SHA1() : EvpHashAlg(DigestSHA1) {} };
class Hash_SHA224 final : public EvpHashAlg { public: Hash_SHA224() : EvpHashAlg(DigestSHA224) {} };
class Hash_SHA256 final : public EvpHashAlg { public: Hash_SHA256() : EvpHashAlg(DigestSHA256) {} };
class Hash_SHA384 final : public EvpHashAlg { public: Hash_SHA384() : EvpHashAlg(DigestSHA384) {} };
class Hash_SHA512 final : public EvpHashAlg { public: Hash_SHA512() : EvpHashAlg(DigestSHA512) {} };

// A new algorithm object for an id from 1 to 9, else null.
std::unique_ptr<HashAlg> MakeHashAlg(std::uint32_t id);

struct HashResult {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> digest;
};

class HashUpdater {
public:
    virtual bool Update(const void* data, std::uint64_t length) = 0;
    virtual ~HashUpdater() = default;
};

// Feeds the same bytes to several algorithms (not owned), in list order.
class Hasher : public HashUpdater {
public:
    explicit Hasher(std::vector<HashAlg*> algorithms) : algorithms_(std::move(algorithms)) {}
    // False at the first algorithm that fails; true for an empty list.
    bool Update(const void* data, std::uint64_t length) override;
    bool InitAll();
    // Appends one record per algorithm; on failure the records already appended stay.
    bool FinalizeAll(std::vector<HashResult>& results);

private:
    std::vector<HashAlg*> algorithms_;
};

// One algorithm of each kind; the ids chosen at construction are selected in
// ascending order (ids outside 1 to 9 are ignored), so results come sorted by id.
class HashBank {
public:
    explicit HashBank(const std::set<std::uint32_t>& ids);
    const std::vector<HashAlg*>& Selected() const { return selected_; }

private:
    Hash_MD2 md2_;
    Hash_MD4 md4_;
    Hash_MD5 md5_;
    Hash_SHA0 sha0_;
    Hash_SHA1 sha1_;
    Hash_SHA224 sha224_;
    Hash_SHA256 sha256_;
    Hash_SHA384 sha384_;
    Hash_SHA512 sha512_;
    std::vector<HashAlg*> selected_;
};

// Streams the whole view into the hasher in 128 KiB reads; an empty view reads nothing.
bool HashFile(IFile& view, HashUpdater& hasher);
// HashFile over [start, end) of the view; end < start fails without reading.
bool HashFileRange(const std::shared_ptr<IFile>& view, std::uint64_t start, std::uint64_t end,
                   HashUpdater& hasher);
// The bank's selected digests of the bytes the container's signature covers, one pass.
bool HashContainer(HashBank& bank, ISigned& container, std::vector<HashResult>& results);

// The digest of the prefix (when not null) followed by the view's bytes [start, end).
// False for an id outside 1 to 9, end < start, or a failed read.
bool HashRange(std::uint32_t id, const std::shared_ptr<IFile>& view, std::uint64_t start,
               std::uint64_t end, std::vector<std::uint8_t>& digest, const std::uint8_t* prefix,
               std::uint64_t prefixLength);

}  // namespace Tarvex::LibTrust
