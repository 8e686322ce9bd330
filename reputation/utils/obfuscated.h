// Byte values kept scrambled while they sit in memory (the cloud client's identifier and
// password between uses). The keystream and its constants are in obfuscated.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Rvn {

class CObfuscated {
public:
    CObfuscated() = default;
    virtual ~CObfuscated();
    CObfuscated(const CObfuscated&) = delete;
    CObfuscated& operator=(const CObfuscated&) = delete;

    // Stores a scrambled copy; false (bytes unchanged) when it cannot be allocated.
    bool Assign(const void* bytes, std::size_t length);
    bool IsEmpty() const;
    // The plain bytes, unscrambled into a new copy.
    std::vector<std::uint8_t> Plain() const;

    const std::vector<std::uint8_t>& scrambled() const { return bytes_; }

protected:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t running_ = 0;
    std::uint32_t state_ = 0;
};

class CObfuscatedWString : public CObfuscated {
public:
    // The text with its terminating zero (2 * characters + 2 bytes).
    bool AssignText(const std::u16string& text);
    std::u16string Text() const;
};

}  // namespace Rvn
