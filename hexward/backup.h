// Backups before a file's first change: the backup folder, the disk limits that decide
// whether a backup is made, the copy itself, and the library's own file I/O.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "hexward/hexward_abi.h"

namespace halvo {

struct disk_usage_info {
    std::uint64_t capacity = 0;   // volume size in bytes
    std::uint64_t free = 0;       // free bytes
    std::uint64_t available = 0;  // bytes available to the caller
    std::uint64_t usage = 0;      // bytes the backups would hold
};

bool is_percentage_of_free_space_exceeded(const disk_usage_info& info, std::uint64_t percent);
bool is_max_allowance_exceeded(const disk_usage_info& info, std::uint64_t bytes);

// The last volume record, served for 500 ms; never blocks (try-lock only).
class volume_cache {
public:
    using fetcher = std::function<disk_usage_info()>;
    using clock = std::function<std::int64_t()>;  // steady nanoseconds
    volume_cache(fetcher fetch, std::chrono::nanoseconds max_age, clock now = {});
    // The stored record; 140 while another thread holds the store, 138 when it is too old.
    std::error_code get(disk_usage_info& out);
    // Queries the volume (unlocked) and stores the answer when the store is free.
    disk_usage_info refresh();

private:
    fetcher fetch_;
    std::int64_t max_age_;
    clock now_;
    std::mutex mutex_;
    disk_usage_info record_{};
    std::int64_t stored_at_ = 0;
};

// The backup folder and its limits. Made only for a folder that passed prepare_backup_folder.
class disk_monitor {
public:
    struct check_entry {
        int bit;
        std::function<bool(const disk_usage_info&)> exceeded;
    };
    disk_monitor(std::u16string folder, std::vector<check_entry> checks, std::unique_ptr<volume_cache> cache);
    // Empties the folder of backups.
    ~disk_monitor();
    // The limits the given backup usage would exceed (bit numbers of the checks).
    std::bitset<64> check(std::uint64_t usage);
    // The volume record for a report (cached when fresh).
    disk_usage_info volume();
    const std::u16string& folder() const { return folder_; }

private:
    std::u16string folder_;
    std::vector<check_entry> checks_;
    std::unique_ptr<volume_cache> cache_;
};

// Bits of the library's checks.
inline constexpr int kShareBit = 0, kAllowanceBit = 1, kCapacityBit = 2;

// Makes the folder ready for backups and the monitor over it: the folder (created when
// missing) must be a real folder, reached through no link, owned by this process's user;
// it is made 0700 and cleared of earlier backups. Null, with the reason logged, when the
// folder cannot be used (placeholders left unexpanded, a link, another owner): then no
// backup is ever made.
// `fetch` asks the volume (tests; empty: the folder's file system).
std::unique_ptr<disk_monitor> make_xrg_disk_monitor(const std::u16string& folder, std::uint32_t max_disk_usage_kb,
                                                    std::uint32_t max_disk_usage_percent,
                                                    volume_cache::clock now = {},
                                                    volume_cache::fetcher fetch = {});

// Whether a name in the folder is one of ours: a braced GUID, then nothing or an extension.
bool is_backup_name(std::string_view name);

}  // namespace halvo

namespace hexward {

// Copies `source` into a new `backup`; on failure the backup file is gone. 24 for an
// empty file. A file that changes while it is copied is copied again from the start,
// once: one that ends before the size it had when opened fails with 1100, one that
// changed or was replaced (its identity, size, change or write time differ after the
// copy) with ERROR_FILE_INVALID. The backup takes the source's owner, group and permission bits
// (never set-id bits): the record a restore gives them back from. One that cannot take
// them keeps its own.
std::uint32_t backup_file(stealth_io_t& io, const char16_t* source, const io_context& source_context,
                          const char16_t* backup, const io_context& backup_context);

// The name of a new backup: "<folder>\{GUID}<extension>".
std::u16string backup_name(std::u16string_view folder, std::u16string_view extension);

namespace details {
// The library's own file I/O over the Win32 file calls of the program that loaded it.
class file_io_win32 final : public stealth_io_t {
public:
    std::uint32_t create(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                         std::uint32_t options, std::uint64_t* handle, const io_context* context) override;
    std::uint32_t close(std::uint64_t handle, const io_context* context) override;
    std::uint32_t delete_file(const char16_t* path, const io_context* context) override;
    std::uint32_t read(std::uint64_t handle, void* buffer, std::uint32_t length, std::uint64_t* done,
                       const io_context* context) override;
    std::uint32_t write(std::uint64_t handle, const void* buffer, std::uint32_t length, std::uint64_t* done,
                        const io_context* context) override;
    std::uint32_t getsize(std::uint64_t handle, std::uint64_t* size, const io_context* context) override;
    std::uint32_t seek(std::uint64_t handle, std::uint64_t offset, const io_context* context) override;
};
file_io_win32& own_file_io();
}  // namespace details

}  // namespace hexward
