// Quarantine backups of the engine client. A backup is a folder named by its GUID in a
// root-only folder (<data>/quarantine, mode 0700, owned by the process's user): "index"
// lists the entries, "file.<n>" holds the bytes of file entry n, and each named stream
// (the detection name, for one) is the file "stream.<NAME>" beside them. A backup is
// built under ".partial-<GUID>" and renamed into place when it ends, so a finished id
// always names a whole backup. Every file is opened without following links.
//
// The index is text, one record a line, fields separated by tabs ('%', tab and line ends
// in a field written as %XX):
//   halvo-backup 1
//   detection <virus type> <detection kind> <detection name>
//   entry <kind> <size> <first> <second> [<uid> <gid> <mode>]
// A file entry's owner and mode (octal, e.g. 0644) are the file's as it was backed up;
// indexes written before they were kept have the five fields only, and read so.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/win/guid.h"

namespace host::engine::backup {

std::filesystem::path root();

struct Owner {
    std::uint32_t uid = 0, gid = 0, mode = 0;  // mode: permission bits (07777)
    bool operator==(const Owner&) const = default;
};

struct Entry {
    std::uint32_t kind = 0;  // 1 file, 2..5 registry entries
    std::uint64_t size = 0;  // file entries: bytes kept
    std::string first, second;  // UTF-8: the original path, or the registry entry's strings
    std::optional<Owner> owner;  // file entries: the file's owner and mode (none in older indexes)
};

struct Info {
    std::uint32_t virus_type = 0, detection_kind = 0;
    std::string detection_name;
    std::vector<Entry> entries;
};

class Builder {
public:
    // Starts a backup; nullptr (with ec) when the root folder cannot be had safely.
    static std::unique_ptr<Builder> start(std::uint32_t virus_type, std::uint32_t detection_kind,
                                          std::string_view detection_name, std::error_code& ec);
    ~Builder();  // an unfinished backup is removed
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Keeps the bytes of an open file (read from offset 0 with pread).
    bool add_file_fd(int fd, std::string_view original_path, std::error_code& ec);
    // Opens a regular file as host::fs::open_user_regular does (no link in any folder while
    // acting as root) and keeps it.
    bool add_file_path(const std::string& linux_path, std::string_view original_path, std::error_code& ec);
    bool add_entry(std::uint32_t kind, std::string_view first, std::string_view second);
    // Writes the index, moves the backup into place and gives its id.
    std::optional<GUID> finish(std::error_code& ec);

private:
    Builder() = default;
    int root_fd_ = -1, dir_fd_ = -1;
    GUID id_{};
    Info info_;
    bool finished_ = false;
};

// A named stream on a finished backup (name: letters, digits, '_', '-', '.'; 1..64).
bool set_stream(const GUID& id, std::string_view name, std::string_view data, std::error_code& ec);

std::optional<Info> read_info(const GUID& id);

// Every finished backup of the quarantine, oldest first (by the time its index was
// written, seconds since 1970); a backup whose index does not read has no info. Makes
// nothing: without a quarantine folder the list is empty.
struct Listed {
    GUID id{};
    std::int64_t time = 0;
    std::optional<Info> info;
};
std::vector<Listed> list(std::error_code& ec);
std::optional<std::string> read_file(const GUID& id, std::size_t index);
std::optional<std::string> read_stream(const GUID& id, std::string_view name);

// Deletes the file at `linux_path` only when it is still the file `expected` describes
// (same device and inode), through host::fs::unlink_if_same: its folder is reached without
// a link while acting as root, and the name is removed from that held folder.
bool remove_if_same(const std::string& linux_path, const struct stat& expected, std::error_code& ec);

}  // namespace host::engine::backup
