// Request bodies as one gzip member (deflate level 6, no name, time 0, OS 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Empty optional when zlib fails (out of memory): the body must then not be sent.
std::optional<std::vector<std::uint8_t>> GzipEncode(std::string_view body);
