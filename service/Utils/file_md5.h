// MD5 digests (RFC 1321) of files and their text form. The process-trust library is
// asked first, since it may know the file already; the digest is computed from the
// file's bytes when it cannot answer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/Utils/result.h"

namespace halvo::md5 {

// 16 bytes on success, none on failure. Never throws for I/O or library failures.
// With a descriptor (`fd` >= 0, the file a scan judged) its bytes are hashed and the path
// only names it in logs; without one the path is opened.
bytes_result calculate_md5(std::u16string_view path, int fd = -1);
bytes_result calculate_md5_using_dwt(std::u16string_view path);
// Reads regular files only, opened under the rules for users' paths (open_user_regular:
// no link in any folder while the thread acts as root, never a /proc magic link); the
// open never waits (a FIFO, socket or device fails with ERROR_NOT_SUPPORTED, a folder
// with ERROR_ACCESS_DENIED).
bytes_result calculate_md5_using_keelbase(std::u16string_view path);
// The bytes of an open file from its start, read with pread (the descriptor's offset
// stays as it was), in chunks. A file unchanged since its digest was computed (the same
// device, inode, change time and size) is not read again.
bytes_result calculate_md5_of_descriptor(int fd);
// Bytes read for digests in this process so far.
std::uint64_t bytes_hashed();

// 32 upper-case hexadecimal digits.
std::string to_hex_string(std::span<const std::uint8_t, 16> digest);
std::u16string digest_to_wide_hex_string(std::span<const std::uint8_t, 16> digest);
// The same for a byte string that holds exactly 16 bytes; empty for any other length.
std::string vector_to_hex_string(const std::vector<std::uint8_t>& bytes);
std::u16string to_wide_hex_string(std::span<const std::uint8_t> bytes);

// The process-trust library's image hash (its "DwtUtils" interface, GetFileImageHash
// with MD5); its failures carry codes of the "kernix" category. Until that library is
// bound here, no source is installed and the trust path fails quietly with
// ERROR_MOD_NOT_FOUND ("kernix"), so every digest is computed.
using trust_digest_source = std::function<bytes_result(std::u16string_view path)>;
trust_digest_source set_trust_digest_source(trust_digest_source source);

}  // namespace halvo::md5
