#include "reputation/utils/obfuscated.h"

#include <cstring>
#include <new>

namespace Rvn {

namespace {

// The keystream: a 32-bit linear congruential generator. Every constant of the scrambling
// is here and nowhere else; none of them, nor any plain or scrambled value, is ever
// traced or logged.
struct Keystream {
    static constexpr std::uint32_t kMultiplier = 0x2C9277B5u;
    static constexpr std::uint32_t kAddend = 0xAC564B05u;
    static constexpr std::uint32_t kSeed = 0x5D3A61E7u;
    static constexpr std::uint8_t kZeroSubstitute = 0xA7;  // used where the output's low byte is 0

    std::uint32_t& state;
    std::uint32_t next() { return state = state * kMultiplier + kAddend; }
    std::uint8_t next_key() {
        const std::uint8_t k = static_cast<std::uint8_t>(next());
        return k ? k : kZeroSubstitute;
    }
};

// XORs the bytes with the keystream seeded from the running value; applying it twice
// restores them.
void apply(std::vector<std::uint8_t>& bytes, std::uint32_t running, std::uint32_t& state) {
    state = running;
    Keystream ks{state};
    for (auto& b : bytes) b ^= ks.next_key();
}

void wipe(std::vector<std::uint8_t>& bytes) {
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

CObfuscated::~CObfuscated() { wipe(bytes_); }

bool CObfuscated::Assign(const void* bytes, std::size_t length) {
    std::vector<std::uint8_t> fresh;
    try {
        fresh.resize(length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (length) std::memcpy(fresh.data(), bytes, length);
    state_ = Keystream::kSeed;
    Keystream ks{state_};
    for (std::uint8_t b : fresh) running_ = b ^ running_ ^ ks.next();
    apply(fresh, running_, state_);
    wipe(bytes_);
    bytes_.swap(fresh);
    return true;
}

std::vector<std::uint8_t> CObfuscated::Plain() const {
    std::vector<std::uint8_t> copy = bytes_;
    std::uint32_t state = 0;
    apply(copy, running_, state);
    return copy;
}

bool CObfuscated::IsEmpty() const {
    std::vector<std::uint8_t> plain = Plain();
    const bool empty = plain.empty() || (plain.size() == 2 && plain[0] == 0);
    wipe(plain);
    return empty;
}

bool CObfuscatedWString::AssignText(const std::u16string& text) {
    return Assign(text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

std::u16string CObfuscatedWString::Text() const {
    std::vector<std::uint8_t> plain = Plain();
    std::u16string text(plain.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), plain.data(), text.size() * 2);
    wipe(plain);
    text.resize(std::min(text.size(), text.find(u'\0')));
    return text;
}

}  // namespace Rvn
