// Message digests over file views, by the signature code's algorithm numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reputation/utils/authenticode/file_view.h"

namespace Tarvex::LibTrust {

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

// The digest of the prefix (when not null) followed by the view's bytes [start, end).
// False for an id this build cannot compute, end < start, or a failed read.
bool HashRange(std::uint32_t id, const std::shared_ptr<IFile>& view, std::uint64_t start,
               std::uint64_t end, std::vector<std::uint8_t>& digest, const std::uint8_t* prefix,
               std::uint64_t prefixLength);

}  // namespace Tarvex::LibTrust
