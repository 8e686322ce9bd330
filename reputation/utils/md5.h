// The reputation module's MD5 object (RFC 1321), for 16-byte digests of texts without the
// signature verifier's digest objects: the core library's MD5 behind the module's calls.
#pragma once

#include <cstdint>

#include "platform/core/md5.h"

namespace Rvn {

class CMD5 {
public:
    CMD5();
    virtual ~CMD5() = default;

    // Ignored once finished.
    void Update(const void* bytes, std::uint32_t length);
    // Pads, produces the digest and marks the object finished.
    void Finish();

    const std::uint8_t* Digest() const { return context_.digest; }
    bool finished() const { return finished_ != 0; }

private:
    Keelbase::md5_context context_{};
    std::uint8_t finished_ = 0;
};

}  // namespace Rvn
