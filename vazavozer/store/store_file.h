// The store file of a verdict store: its bytes, the keyed hash that proves it was written by
// this library and not altered, loading with every check, and saving through a temporary
// file that replaces the old one only when complete.
//
// Layout (little-endian, no padding): header {u32 version 1, u32 volume count, u64 total
// entries}; per volume {u32 name bytes, UTF-16LE name, u64 journal id, u64 entry count,
// 40-byte entries by ascending file id}; trailer: HMAC-SHA-256 under the store key over
// every byte before it. An empty store is 48 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/win/types.h"
#include "vazavozer/base/records.h"
#include "vazavozer/base/result.h"

namespace nqa {
class hmac_sha2;
}

namespace nqa::caching {

// The file operations a store uses, in the calling forms of the Windows functions. One
// table per process (default_store_file_ops); tests put failures in their own.
struct store_file_ops {
    HANDLE (*create_file)(LPCWSTR name, ACCESS_MASK access, DWORD share, SECURITY_ATTRIBUTES* sa,
                          DWORD disposition, DWORD flags, HANDLE template_file);
    BOOL (*get_file_size)(HANDLE file, LARGE_INTEGER* size);
    BOOL (*close_handle)(HANDLE h);
    DWORD (*last_error)();
    BOOL (*read_file)(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
    BOOL (*write_file)(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped);
    BOOL (*delete_file)(LPCWSTR name);
    // Puts the complete temporary file in place of the store file in one step.
    BOOL (*move_file)(LPCWSTR from, LPCWSTR to);
    DWORD (*set_file_pointer)(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
    // A new keyed hash under the store key.
    std::function<std::unique_ptr<nqa::hmac_sha2>()> make_keyed_hash;
    // Makes the written bytes durable before the rename.
    BOOL (*flush_file)(HANDLE file);
};

// The table over the host's files. Its create file opens no link (the path itself must not
// be one), refuses a file of another owner (ERROR_ACCESS_DENIED) and makes new files 0600;
// its move replaces the store file atomically. The keyed hash uses the store key setting.
const store_file_ops& default_store_file_ops();

// The volume table a store loads and saves, by volume GUID path.
using store_volume_table = std::unordered_map<std::u16string, std::unique_ptr<store_volume>>;
struct store_load {
    std::uint64_t distinct_entries = 0;
    store_volume_table volumes;
};
using store_load_result = keelbase::v1::result<store_load>;

// Larger files are refused unread.
inline constexpr std::uint64_t max_store_file_size = 256ull << 20;

class cache_store_io {
public:
    cache_store_io(std::u16string path, std::u16string store_name, const store_file_ops* ops);
    virtual ~cache_store_io() = default;

    // The temporary file first (the newest complete copy when it validates), then the file.
    // A bad or missing file comes back as the error; nothing is deleted or repaired.
    virtual store_load_result read();
    // Writes the whole table to the temporary file, makes it durable and renames it over the
    // file. A failure leaves the previous file in place.
    virtual std::error_code write(const store_volume_table& volumes);

    const std::u16string& path() const { return path_; }
    const std::u16string& temporary_path() const { return tmp_path_; }

private:
    std::u16string path_;
    std::u16string tmp_path_;
    std::u16string name_;
    const store_file_ops* ops_;
};

// Makes the one folder level that holds a store file: created 0700 if missing, never through
// a link, and refused (ERROR_ACCESS_DENIED) when it is a link, not a folder, or another
// owner's. An existing folder of ours is set to 0700.
std::error_code make_store_folder(const std::u16string& folder);

}  // namespace nqa::caching
