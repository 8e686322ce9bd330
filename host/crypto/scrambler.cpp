/*
 * Scrambles a value with a keyed byte stream and wraps it in a block whose header carries its
 * length, type and MD5 digest. Encoding scrambles the payload first, then digests header and
 * payload together; decoding checks the digest and the header before it descrambles anything. The
 * platform forms sit on top and use the upper version bytes to tell which key a block needs.
 * Scrambler state moves with each byte, so both directions must start from the same init and draw
 * keystream bytes in the same order.
 */
#include "host/crypto/scrambler.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::crypto {

// The header is copied to and from blocks as raw memory, which gives the stored byte order only on
// such a machine.
static_assert(std::endian::native == std::endian::little, "stored formats are little-endian");

// Runs the RC4 key schedule and drops all state of an earlier use. The first keystream byte
// becomes the starting feedback, so the data itself begins with the second one.
void StreamScrambler::init(std::string_view key, std::int32_t passes) {
    passes_ = passes < 2 ? 1 : passes;
    ks_ = {};
    feedback_ = 0;
    if (key.empty()) return;
    for (int i = 0; i < 256; ++i) ks_.s[i] = std::uint8_t(i);
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        // The key repeats to fill 256 steps. The cast to an unsigned byte keeps key bytes above
        // 0x7F the same whether char is signed or not.
        j = std::uint8_t(j + ks_.s[i] + std::uint8_t(key[i % key.size()]));
        std::swap(ks_.s[i], ks_.s[j]);
    }
    ks_.initialised = true;
    feedback_ = next();
}

// One RC4 step. The indices are single bytes, so they wrap from 255 to 0 without a mask.
std::uint8_t StreamScrambler::next() {
    if (!ks_.initialised) return 0;
    ks_.i = std::uint8_t(ks_.i + 1);
    ks_.j = std::uint8_t(ks_.j + ks_.s[ks_.i]);
    std::swap(ks_.s[ks_.i], ks_.s[ks_.j]);
    return ks_.s[std::uint8_t(ks_.s[ks_.i] + ks_.s[ks_.j])];
}

bool StreamScrambler::scramble(const void* input, void* output, std::uint32_t length) {
    if (!input || !output || length == 0) return false;
    const auto* in = static_cast<const std::uint8_t*>(input);
    auto* out = static_cast<std::uint8_t*>(output);
    for (std::uint32_t n = 0; n < length; ++n) {
        // Feedback is the running XOR of its starting byte and the plaintext so far, this byte
        // included. The input byte is read before the output byte is written, which is what lets
        // both buffers be the same.
        feedback_ ^= in[n];
        std::uint8_t k1 = next();
        std::uint8_t k2 = next();
        // With old feedback 0x03, input 0x42, k1 0x10 and k2 0xF0, feedback becomes 0x41 and x is
        // 0x51 + 0xF0, cut to 0x41. Descrambling takes 0x41 - 0xF0 = 0x51, and 0x10 ^ 0x03 ^ 0x51
        // gives 0x42 back.
        std::uint8_t x = std::uint8_t((k1 ^ feedback_) + k2);
        for (std::int32_t p = 1; p < passes_; ++p) {
            std::uint8_t d = next();
            std::uint8_t e = next();
            x = std::uint8_t((x ^ d) + e);
        }
        out[n] = x;
    }
    return true;
}

bool StreamScrambler::descramble(const void* input, void* output, std::uint32_t length) {
    if (!input || !output || length == 0) return false;
    const auto* in = static_cast<const std::uint8_t*>(input);
    auto* out = static_cast<std::uint8_t*>(output);
    // The keystream bytes of one input byte, drawn in the order scramble draws them.
    constexpr std::int32_t kStackPasses = 16;
    // Slots 2p and 2p + 1 belong to extra pass p, which starts at 1, so the first two stay unused.
    // Sixteen passes reach index 31, the last one here; more passes go to the heap.
    std::uint8_t stack_extra[2 * kStackPasses];
    std::uint8_t* extra = stack_extra;
    std::unique_ptr<std::uint8_t[]> heap_extra;
    if (passes_ > kStackPasses) {
        heap_extra.reset(new std::uint8_t[2 * std::size_t(passes_)]);
        extra = heap_extra.get();
    }
    for (std::uint32_t n = 0; n < length; ++n) {
        std::uint8_t k1 = next();
        std::uint8_t k2 = next();
        for (std::int32_t p = 1; p < passes_; ++p) {
            extra[2 * p] = next();
            extra[2 * p + 1] = next();
        }
        std::uint8_t x = in[n];
        // The passes are undone last to first, each by subtracting and then XORing, the reverse of
        // scramble. This is why the keystream bytes had to be collected beforehand.
        for (std::int32_t p = passes_ - 1; p >= 1; --p) x = std::uint8_t(std::uint8_t(x - extra[2 * p + 1]) ^ extra[2 * p]);
        std::uint8_t p = std::uint8_t(k1 ^ feedback_ ^ std::uint8_t(x - k2));
        // Brings feedback to the value scramble had after taking in this byte, ready for the next
        // one.
        feedback_ ^= p;
        out[n] = p;
    }
    return true;
}

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'R', 'G'};
constexpr std::size_t kHeader = sizeof(protected_value_header);

bool md5(const void* data, std::size_t size, std::uint8_t out[16]) {
    unsigned int n = 0;
    return EVP_Digest(data, size, out, &n, EVP_md5(), nullptr) == 1 && n == 16;
}

}  // namespace

namespace {

// Writes to block only on success, so a failure leaves the caller's string as it was.
LONG encode_block(std::string_view key, std::uint32_t version, DWORD type, std::string_view payload,
                  std::string& block) {
    // The limit leaves room for the header: the whole block, not just the payload, must have a
    // size that fits 32 bits.
    if (key.empty() || payload.size() > 0xFFFFFFFFu - kHeader) return ERROR_INVALID_PARAMETER;
    std::string b;
    try {
        b.assign(kHeader + payload.size(), '\0');
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    StreamScrambler s;
    s.init(key, 1);
    // An empty payload skips the call, since scramble answers false for a zero length.
    if (!payload.empty() && !s.scramble(payload.data(), b.data() + kHeader, static_cast<std::uint32_t>(payload.size())))
        return ERROR_ENCRYPTION_FAILED;
    // The digest field stays zero until the MD5 is taken over the finished block; the reader
    // clears it again to get the same sum.
    protected_value_header h{};
    std::memcpy(h.magic, kMagic, 4);
    h.version = version;
    h.length = static_cast<std::uint32_t>(payload.size());
    h.type = type;
    std::memcpy(b.data(), &h, kHeader);
    std::uint8_t digest[16];
    if (!md5(b.data(), b.size(), digest)) return ERROR_ENCRYPTION_FAILED;
    std::memcpy(b.data() + offsetof(protected_value_header, digest), digest, sizeof digest);
    block = std::move(b);
    return ERROR_SUCCESS;
}

// The upper three bytes of a block's version under a key other than the built-in one: a
// check of the key, never 0 (0 marks a block of the built-in key).
std::uint32_t key_check(std::string_view key) {
    std::uint8_t digest[16] = {};
    md5(key.data(), key.size(), digest);
    // Digest bytes 01 02 03 give 0x030201, a value of at most 24 bits that fits above the
    // version's low byte.
    const std::uint32_t check = digest[0] | (std::uint32_t(digest[1]) << 8) | (std::uint32_t(digest[2]) << 16);
    return check ? check : 1;
}

}  // namespace

LONG encode_protected_value(std::string_view key, DWORD type, std::string_view payload, std::string& block) {
    return encode_block(key, 1, type, payload, block);
}

// The digest covers the scrambled bytes and does not involve the key. A wrong key therefore still
// returns ERROR_SUCCESS here, with a garbled payload; decode_platform_value adds the key test.
LONG decode_protected_value(std::string_view key, const void* block, std::size_t size, DWORD* type,
                               std::string* payload) {
    if (!block || key.empty()) return ERROR_INVALID_PARAMETER;
    const auto* raw = static_cast<const std::uint8_t*>(block);
    if (size < kHeader || size > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
    protected_value_header h;
    // Copied out because the caller's block need not be aligned for the header.
    std::memcpy(&h, raw, kHeader);
    std::vector<std::uint8_t> copy;
    try {
        copy.assign(raw, raw + size);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Cleared in a copy, so the caller's block stays untouched.
    std::memset(copy.data() + offsetof(protected_value_header, digest), 0, sizeof h.digest);
    std::uint8_t digest[16];
    if (!md5(copy.data(), copy.size(), digest) || std::memcmp(digest, h.digest, 16) != 0) return ERROR_INVALID_DATA;
    // The size must match exactly: a block with bytes after its payload is refused too.
    if (size != std::size_t(h.length) + kHeader || std::memcmp(h.magic, kMagic, 4) != 0) return ERROR_INVALID_DATA;
    if (type) *type = h.type;
    if (!payload) return ERROR_SUCCESS;
    payload->assign(h.length, '\0');
    if (h.length == 0) return ERROR_SUCCESS;
    StreamScrambler s;
    s.init(key, 1);
    if (!s.descramble(raw + kHeader, payload->data(), h.length)) return ERROR_DECRYPTION_FAILED;
    return ERROR_SUCCESS;
}

// Shipped in the program like every scrambling key (see the note on the scrambler); it
// never goes to a log.
std::string_view platform_value_key() { return "{B1F27A93-5C6D-4F18-A2E7-3D9C81B5F06A}"; }

std::string platform_value_key(std::u16string_view setting) {
    // Text ends at the first zero character, so a stored terminator does not become part of the
    // key, and a setting holding only a terminator selects the built-in key.
    if (auto nul = setting.find(u'\0'); nul != std::u16string_view::npos) setting = setting.substr(0, nul);
    return setting.empty() ? std::string(platform_value_key()) : host::text::to_utf8(setting);
}

LONG encode_platform_value(std::string_view key, DWORD type, std::string_view payload, std::string& block) {
    if (key == platform_value_key()) return encode_block(key, 1, type, payload, block);
    // A check of 0x030201 gives version 0x03020101, with the low byte still 1.
    return encode_block(key, 1u | (key_check(key) << 8), type, payload, block);
}

LONG decode_platform_value(std::string_view key, const void* block, std::size_t size, DWORD* type,
                           std::string* payload) {
    // Leaves these cases to the plain decoder, which picks their error code; past this point the
    // version field can be read.
    if (!block || key.empty() || size < kHeader) return decode_protected_value(key, block, size, type, payload);
    std::uint32_t version = 0;
    std::memcpy(&version, static_cast<const std::uint8_t*>(block) + offsetof(protected_value_header, version), 4);
    const std::uint32_t check = version >> 8;
    // The key passed in is not used for such a block.
    if (check == 0) return decode_protected_value(platform_value_key(), block, size, type, payload);
    // Blocks of the built-in key carry no check, so one that has a check cannot belong to it.
    if (key == platform_value_key() || check != key_check(key)) return ERROR_INVALID_DATA;
    return decode_protected_value(key, block, size, type, payload);
}

}  // namespace host::crypto
