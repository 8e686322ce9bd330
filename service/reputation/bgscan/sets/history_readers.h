// Readers of the users' history values (UserAssist, OpenSavePidlMRU, RecentDocs): the
// bytes come from the registry, which any user may fill, so every read is bounded by the
// value's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rvn {

// ROT13 of the ASCII letters, in place.
void rot13(std::u16string& text);
// The last-run FILETIME of UserAssist data: 72 bytes (at 60) or 16 bytes (at 8), else none.
std::optional<std::uint64_t> user_assist_last_run(const std::uint8_t* data, std::size_t size);
// Seconds since 1970 of a FILETIME (negative before 1970).
std::int64_t filetime_to_unix(std::uint64_t filetime);
// The extension after the last '.' byte of a shell item list, read as UTF-16 up to a
// zero unit inside the data; empty when there is none.
std::u16string open_save_extension(const std::uint8_t* data, std::size_t size);
// The 32-bit entry numbers of an MRUListEx value, up to its 0xFFFFFFFF end.
std::vector<std::uint32_t> mru_list(const std::uint8_t* data, std::size_t size);
// The zero-terminated UTF-16 document name a RecentDocs entry begins with; empty when
// it has no terminator within the data.
std::u16string recent_doc_name(const std::uint8_t* data, std::size_t size);

}  // namespace rvn
