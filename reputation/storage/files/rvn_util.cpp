/*
 * Builds the path of the system's kernel32.dll, reads the product version from that file, and
 * turns bytes into Base64 or hexadecimal text. The version lookup starts from the path helper and
 * gives up with 0 at the first step that fails. The two encoders stand alone.
 */
#include "reputation/storage/files/rvn_util.h"

#include <memory>

#include "host/paths/shell.h"
#include "host/resources/resources.h"
#include "host/resources/version.h"
#include "host/text/hex.h"

namespace RvnUtil {

bool kernel32_path(std::u16string& path) {
    char16_t folder[260] = {};
    const UINT n = GetSystemDirectoryW(folder, 260);
    // The appended name has 13 characters, so a folder of up to 245 passes. When the buffer is too
    // small the call returns the size it needs, which this test refuses as well.
    if (n == 0 || n + 14 > 259) return false;
    path.assign(folder, n);
    path += u"\\kernel32.dll";
    return true;
}

std::uint32_t base64_encode(const std::uint8_t* bytes, std::uint32_t length, char* out, std::uint32_t out_size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Computed in 64 bits so that a length near the 32-bit limit cannot wrap to a small count; 4
    // bytes give 6 / 3 * 4 + 1 = 9.
    const std::uint64_t need = (static_cast<std::uint64_t>(length) + 2) / 3 * 4 + 1;
    if (!out || need > out_size) return 0xFFFFFFFF;
    char* o = out;
    for (std::uint32_t i = 0; i < length; i += 3) {
        const std::uint32_t n = length - i;
        const std::uint32_t v = bytes[i] << 16 | (n > 1 ? bytes[i + 1] << 8 : 0) | (n > 2 ? bytes[i + 2] : 0);
        *o++ = kAlphabet[v >> 18 & 63];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = n > 1 ? kAlphabet[v >> 6 & 63] : '=';
        *o++ = n > 2 ? kAlphabet[v & 63] : '=';
    }
    *o = '\0';
    return static_cast<std::uint32_t>(need);
}

std::string bytes_to_hex_string(const std::vector<std::uint8_t>& bytes) {
    return host::text::hex(bytes.data(), bytes.size());
}

}  // namespace RvnUtil

std::uint64_t get_own_file_version() {
    std::u16string path;
    if (!RvnUtil::kernel32_path(path)) return 0;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return 0;
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size]());
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.get())) return 0;
    void* value = nullptr;
    UINT length = 0;
    // value points into block, so block must live until the words are read.
    if (!VerQueryValueW(block.get(), u"\\", &value, &length) || !value || length < sizeof(VS_FIXEDFILEINFO)) return 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Major ends up in the lowest 16 bits and revision in the highest, so two packed numbers do
    // not compare in version order.
    return static_cast<std::uint64_t>(fixed->dwProductVersionMS >> 16) |
           static_cast<std::uint64_t>(fixed->dwProductVersionMS & 0xFFFF) << 16 |
           static_cast<std::uint64_t>(fixed->dwProductVersionLS >> 16) << 32 |
           static_cast<std::uint64_t>(fixed->dwProductVersionLS & 0xFFFF) << 48;
}
