// Volume identity: who a file is (the volume that holds it, the volume's change-journal id,
// the file id) and whether it changed (its update sequence number).
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host/win/guid.h"
#include "vazavozer/io/file_io.h"

namespace nqa {

// One mount point of a volume, as the volume enumeration lists it.
struct mounted_volume {
    std::u16string mount_path;   // with a trailing separator: "C:\", or a folder "C:\mnt\x\"
    std::u16string volume_path;  // "\\?\Volume{GUID}\"
    std::uint64_t journal_id = 0;  // 0: not fixed, cannot be opened, or no journal
    std::uint32_t drive_type = 0;  // GetDriveTypeW's codes 0..6, others 0
    bool system_volume = false;    // mount path is the system folder's root
};

// The identity of one file.
struct file_info {
    std::u16string volume;  // the volume path of the volume that holds the file
    std::uint64_t journal_id = 0;
    bool system_volume = false;
    std::uint64_t file_id = 0;  // the low 64 bits of the file reference number
    std::uint64_t usn = 0;
    friend bool operator==(const file_info&, const file_info&) = default;
};

// "nqa.volume": 0 "success", 1 "volume doesn't support usn or usn not enabled", others
// "unknown volume error: <n>".
enum class volume_error { success = 0, usn_not_supported = 1 };
const std::error_category& volume_error_category() noexcept;
inline std::error_code make_error_code(volume_error e) noexcept {
    return std::error_code(static_cast<int>(e), volume_error_category());
}

class volume {
public:
    virtual ~volume() = default;
    virtual result<file_info> get_file_info(const std::u16string& path) const = 0;
    // The same for the file the caller already opened by that path: one open less, and the
    // identity is that of the very file the caller reads.
    virtual result<file_info> get_opened_file_info(const std::u16string& path, const file_handle& opened) const {
        (void)opened;
        return get_file_info(path);
    }
    // The same for the file a Linux descriptor of the host holds open (not opened again,
    // not taken over).
    virtual result<file_info> get_descriptor_file_info(const std::u16string& path, int descriptor) const = 0;
    // The same without reading the file (opened for its attributes alone): for forgetting
    // what is kept for it, which tells the caller nothing of the file. A look-up still
    // opens it for reading, so that a verdict is never answered to whom may not read it.
    virtual result<file_info> get_unread_file_info(const std::u16string& path) const { return get_file_info(path); }
    // The volume opened for reading, and its change-journal id now.
    virtual result<file_handle> open_volume(const std::u16string& volume_path,
                                            std::optional<std::uint64_t>& journal_id) const = 0;
    // A file's USN by its id on an open volume: win32 87 (silently) when no file has the id.
    virtual result<std::uint64_t> get_usn(const file_handle& volume, std::uint64_t file_id) const = 0;
    // Mount paths of the listed fixed volumes, in list order.
    virtual std::vector<std::u16string> fixed_drives() const = 0;
    // Where the file with this identity is, so that get_usn finds it later (the host has no
    // open by file id of its own, only an index the store feeds when it stores a verdict).
    // Succeeds only when the path still names that file on that volume.
    virtual std::error_code remember_path(const std::u16string& path, const file_info& file) const = 0;
};

class volume_impl final : public volume {
public:
    // Lists the volumes at once. `io` outlives the object.
    explicit volume_impl(const file_io& io);

    result<file_info> get_file_info(const std::u16string& path) const override;
    result<file_info> get_opened_file_info(const std::u16string& path, const file_handle& opened) const override;
    result<file_info> get_unread_file_info(const std::u16string& path) const override;
    result<file_info> get_descriptor_file_info(const std::u16string& path, int descriptor) const override;
    result<file_handle> open_volume(const std::u16string& volume_path,
                                    std::optional<std::uint64_t>& journal_id) const override;
    result<std::uint64_t> get_usn(const file_handle& volume, std::uint64_t file_id) const override;
    std::vector<std::u16string> fixed_drives() const override;
    std::error_code remember_path(const std::u16string& path, const file_info& file) const override;

    // The list as it is now, and how many times it was made (diagnostics, tests).
    std::vector<mounted_volume> volumes() const;
    std::uint64_t enumerations() const;

private:
    // The identity of the file at the path, opened here unless the caller gives it (a
    // handle, or a descriptor >= 0).
    result<file_info> file_info_of(const std::u16string& path, const file_handle* opened, int descriptor,
                                   bool unread = false) const;
    // Lists the volumes again when the mount table changed since the last listing; under
    // the exclusive lock.
    void refresh_if_mounts_changed() const;
    std::vector<mounted_volume> enumerate() const;
    bool find_mount(std::u16string_view mount_path) const;
    // Under one look at the list: whether the path's drive root is listed, and the volume part
    // of the identity of a file the holder with that GUID holds (by the listed mount the path
    // goes through, else its first).
    std::optional<file_info> find_holder(const GUID& holder, std::u16string_view path, bool& root_listed) const;
    // Lists the volumes again (under the exclusive lock).
    void relist() const;

    const file_io& io_;
    mutable std::shared_mutex lock_;
    mutable std::vector<mounted_volume> volumes_;
    mutable std::vector<std::optional<GUID>> guids_;  // of each listed volume path
    mutable std::uint64_t mount_generation_ = 0;  // of the mount table the list was made from
    mutable std::uint64_t enumerations_ = 0;
};

}  // namespace nqa

template <>
struct std::is_error_code_enum<nqa::volume_error> : std::true_type {};
