// The scrambled block of a registry value ("QVRG"), apart from the key classes: a library
// that only decodes a setting links these bytes without the registry calls of the keys.
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "host/win/errors.h"
#include "platform/core/md5.h"
#include "platform/core/registry_key.h"
#include "platform/core/scrambler.h"

namespace Keelbase {

static_assert(std::endian::native == std::endian::little, "stored formats are little-endian");

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'R', 'G'};
constexpr std::size_t kHeader = sizeof(protected_value_header);

CStreamScrambler registry_scrambler() {
    CStreamScrambler s;
    auto key = scrambler_keys::registry();
    s.Init(key.data(), static_cast<std::int32_t>(key.size()), 1);
    return s;
}

}  // namespace

LSTATUS encode_protected_value(DWORD type, const std::string& payload, std::string& block) {
    if (payload.empty() || payload.size() > 0xFFFFFFFFu - kHeader) return ERROR_INVALID_PARAMETER;
    std::string b;
    try {
        b.assign(kHeader + payload.size(), '\0');
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    auto scrambler = registry_scrambler();
    if (!scrambler.Scramble(payload.data(), b.data() + kHeader, static_cast<std::uint32_t>(payload.size())))
        return ERROR_ENCRYPTION_FAILED;
    protected_value_header h{};
    std::memcpy(h.magic, kMagic, 4);
    h.version = 1;
    h.length = static_cast<std::uint32_t>(payload.size());
    h.type = type;
    std::memcpy(b.data(), &h, kHeader);
    std::uint8_t digest[16];
    if (md5_digest(b.data(), static_cast<std::uint32_t>(b.size()), digest, sizeof digest) != 0)
        return ERROR_ENCRYPTION_FAILED;
    std::memcpy(b.data() + offsetof(protected_value_header, digest), digest, sizeof digest);
    block = std::move(b);
    return ERROR_SUCCESS;
}

namespace {

// Checks a raw block: size, digest, length and magic. The stored type through `type`.
LSTATUS verify_block(const std::uint8_t* raw, std::size_t size, protected_value_header* header) {
    if (size < kHeader || size > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
    protected_value_header h;
    std::memcpy(&h, raw, kHeader);
    std::vector<std::uint8_t> copy(raw, raw + size);
    std::memset(copy.data() + offsetof(protected_value_header, digest), 0, sizeof h.digest);
    if (md5_verify(copy.data(), static_cast<std::uint32_t>(size), h.digest, sizeof h.digest) != 0)
        return ERROR_INVALID_DATA;
    if (size != std::size_t(h.length) + kHeader || std::memcmp(h.magic, kMagic, 4) != 0) return ERROR_INVALID_DATA;
    *header = h;
    return ERROR_SUCCESS;
}

LSTATUS descramble_payload(const std::uint8_t* raw, const protected_value_header& h, std::string& out) {
    out.assign(h.length, '\0');
    if (h.length == 0) return ERROR_SUCCESS;
    auto scrambler = registry_scrambler();
    if (!scrambler.Descramble(raw + kHeader, out.data(), h.length)) return ERROR_DECRYPTION_FAILED;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS decode_protected_value(const void* block, std::size_t size, DWORD* type, std::string* payload) {
    if (!block) return ERROR_INVALID_PARAMETER;
    const auto* raw = static_cast<const std::uint8_t*>(block);
    protected_value_header h;
    if (LSTATUS r = verify_block(raw, size, &h)) return r;
    if (type) *type = h.type;
    if (!payload) return ERROR_SUCCESS;
    return descramble_payload(raw, h, *payload);
}


}  // namespace Keelbase
