// Small helpers of the reputation module: the system's kernel32.dll and the
// operating-system version read from it, Base64 and lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RvnUtil {

// "<system folder>\kernel32.dll"; false when the system folder is unknown or the path
// would not fit 260 characters.
bool kernel32_path(std::u16string& path);

// Base64 (RFC 4648, "=" padding) with a terminating zero byte. Needs (length + 2) / 3 * 4
// + 1 bytes and answers that count; a smaller buffer: 0xFFFFFFFF, nothing written.
std::uint32_t base64_encode(const std::uint8_t* bytes, std::uint32_t length, char* out, std::uint32_t out_size);

// Two lower-case digits per byte, in order.
std::string bytes_to_hex_string(const std::vector<std::uint8_t>& bytes);

}  // namespace RvnUtil

// The product version of kernel32.dll packed as major | minor << 16 | build << 32 |
// revision << 48; 0 when any step fails.
std::uint64_t get_own_file_version();
