// A keyed byte scrambler for stored settings: an RC4 keystream with a plaintext
// feedback byte, one or more passes per byte. It hides values from casual reading
// (a look at the registry or an ini file) and nothing more: anyone with this
// program has the keys. Do not use it to protect secrets.
//
// Make a fresh scrambler for each value: create, Init, one Scramble or Descramble,
// drop. The keystream position and the feedback byte carry over between calls on one
// object, so two calls act like one call over the joined input.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/crypto/scrambler.h"

namespace Keelbase {

// The host's scrambler (one copy for the core library and the host's users), keyed the
// core library's way.
class CStreamScrambler {
public:
    // A null key or a length below 1 selects the built-in default key; a pass count
    // below 2 means 1.
    void Init(const void* key, std::int32_t key_length, std::int32_t passes);
    // Both write `length` bytes to `output` (which may be `input`); false, writing
    // nothing, for a null buffer or a zero length.
    bool Scramble(const void* input, void* output, std::uint32_t length) { return s_.scramble(input, output, length); }
    bool Descramble(const void* input, void* output, std::uint32_t length) {
        return s_.descramble(input, output, length);
    }

private:
    host::crypto::StreamScrambler s_;
};

// The fixed keys, kept together in scrambler_keys.cpp. Each storage kind has its own;
// a value scrambled under one key reads back only under the same key.
namespace scrambler_keys {
std::string_view registry();     // scrambled ("QVRG") registry values
std::string_view ini();          // protected ini entries
std::string_view default_key();  // callers that pass no key
}  // namespace scrambler_keys

}  // namespace Keelbase
