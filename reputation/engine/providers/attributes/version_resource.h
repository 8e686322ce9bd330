// The version block of a PE file, found by walking its resource directory over the
// file's own stream (no loader, no path that must be openable by this process).
#pragma once

#include <cstdint>
#include <vector>

#include "reputation/utils/rvn_file_stream.h"

namespace Rvn {

// A version block is a 16-bit-length resource: a larger data entry is damaged input.
inline constexpr std::uint32_t kMaxVersionBlockBytes = 0xFFFF;

struct VersionBlock {
    std::vector<std::uint8_t> bytes;  // the block, then zeros: 2 x size + 4 bytes in all
    std::uint32_t size = 0;           // the block's own size
};

enum class VersionWalk {
    found,       // `out` holds the block
    none,        // not a PE file, no resource directory or no version resource
    damaged,     // the directory was read but its entries lead nowhere readable
};

// Reads the version resource of the PE file behind the stream. `root_read` tells whether
// the walk got past the root directory (the stream was used and should be closed).
VersionWalk read_version_block(IRvnFileStream& stream, VersionBlock& out, bool& root_read);

}  // namespace Rvn
