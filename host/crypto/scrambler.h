// A keyed byte scrambler for stored values, and the scrambled value block ("QVRG") built
// on it. The scrambler is an RC4 keystream with a plaintext feedback byte, one or more
// passes per byte. It hides values from casual reading and nothing more: anyone with the
// program has the keys. Do not use it to protect secrets.
//
// Make a fresh scrambler for each value: create, init, one scramble or descramble, drop.
// The keystream position and the feedback byte carry over between calls on one object,
// so two calls act like one call over the joined input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/win/types.h"

namespace host::crypto {

class StreamScrambler {
public:
    // An empty key leaves the scrambler unkeyed (it then writes what a zero keystream
    // gives); a pass count below 2 means 1.
    void init(std::string_view key, std::int32_t passes);
    // Both write `length` bytes to `output` (which may be `input`); false, writing
    // nothing, for a null buffer or a zero length.
    bool scramble(const void* input, void* output, std::uint32_t length);
    bool descramble(const void* input, void* output, std::uint32_t length);

private:
    std::uint8_t next();

    struct Keystream {
        bool initialised = false;
        std::uint8_t i = 0, j = 0;
        std::uint8_t s[256] = {};
    } ks_;
    std::int32_t passes_ = 1;
    std::uint8_t feedback_ = 0;
};

// Stored form of a scrambled value, little-endian, followed by the n payload bytes
// scrambled in one pass.
struct protected_value_header {
    char magic[4];            // "QVRG"
    std::uint32_t version;    // written as 1, not tested on reading
    std::uint32_t length;     // n
    std::uint32_t type;       // the registry type of the payload
    std::uint8_t digest[16];  // MD5 of the whole block with these 16 bytes zero
};
static_assert(sizeof(protected_value_header) == 32);
static_assert(offsetof(protected_value_header, length) == 8);
static_assert(offsetof(protected_value_header, type) == 12);
static_assert(offsetof(protected_value_header, digest) == 16);

// Results are Win32 codes. Builds a block; ERROR_INVALID_PARAMETER for an empty key or a payload too large for
// 32 bits. An empty payload gives a 32-byte block.
LONG encode_protected_value(std::string_view key, DWORD type, std::string_view payload, std::string& block);
// Checks a block (size, digest, length, magic: ERROR_INVALID_DATA when any fails) and
// hands out its type and, when asked, its payload.
LONG decode_protected_value(std::string_view key, const void* block, std::size_t size, DWORD* type,
                               std::string* payload);

// The built-in key of the platform's protected values (the task scheduler's records), and
// the default of the setting that chooses their key (value_key.h reads it).
std::string_view platform_value_key();
// The key the setting's text names: the text as UTF-8, or the built-in key when empty.
std::string platform_value_key(std::u16string_view setting);

// The platform's protected values under the key the setting chose. Under the built-in key a
// block is the plain one above (version 1), as every writer of the suite makes it. Under
// another key the upper three bytes of the version hold a check of that key, so a reader
// with a different key gets ERROR_INVALID_DATA rather than garbage. A block without the
// check was written under the built-in key and reads with it whatever the setting, so
// stored values stay readable when the setting changes.
LONG encode_platform_value(std::string_view key, DWORD type, std::string_view payload, std::string& block);
LONG decode_platform_value(std::string_view key, const void* block, std::size_t size, DWORD* type,
                           std::string* payload);

}  // namespace host::crypto
