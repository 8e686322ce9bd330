/*
 * Turns a Windows path, an open handle or a descriptor into a file identity: volume, journal id,
 * file id and USN. The volumes are listed once at construction, and again when a lookup misses and
 * the mount table's generation has moved. Lookups share lock_ while relisting holds it
 * exclusively, so a refresh must start with the lock free. A lookup checks the drive root, stats
 * the descriptor, then matches the file's volume GUID against the list. The reverse way, from file
 * id to USN, works for files that remember_path has recorded.
 */
#include "vazavozer/io/volume.h"

#include <mutex>
#include <optional>
#include <string>

#include "host/fs/dir.h"
#include "host/fs/fileapi.h"
#include "host/fs/fileid.h"
#include "host/fs/fileio.h"
#include "host/fs/ioctl.h"
#include "host/fs/mounts.h"
#include "host/fs/stat.h"
#include "host/paths/shell.h"
#include "host/win/errors.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"

namespace nqa {
namespace {

namespace kb = keelbase::v1;
using sv = std::u16string_view;

// Counted in characters. A name of the form "\\?\Volume{GUID}\" takes 49 and its NUL, so it fits;
// a list of mount points may not, and mount_points_of then grows its buffer.
constexpr DWORD kVolumeNameBuffer = 128;
constexpr DWORD kWin32InvalidParameter = 87;

class volume_error_cat final : public std::error_category {
public:
    const char* name() const noexcept override { return "nqa.volume"; }
    std::string message(int value) const override {
        switch (value) {
            case 0: return "success";
            case 1: return "volume doesn't support usn or usn not enabled";
            default: return "unknown volume error: " + std::to_string(value);
        }
    }
};

// The drive root of a path: "C:\" of "C:\x" or "\\?\C:\x"; empty for anything else.
sv drive_root(sv path) {
    // In "\\?\C:\x" the drive letter is at index 4 and the colon at 5, so the root is the 3
    // characters from 4. "\\?\UNC\server" has 'N' at 5 and gives empty.
    if (util::has_long_path_prefix(path)) return path.size() >= 7 && path[5] == u':' ? path.substr(4, 3) : sv{};
    return path.size() >= 3 && path[1] == u':' ? path.substr(0, 3) : sv{};
}

// The system folder's root: its root name and the separators after it ("C:\").
std::u16string system_root() {
    // With no buffer the call returns the size including the NUL; with one that fits, the length
    // without it. So got >= n means the path did not fit.
    UINT n = GetSystemDirectoryW(nullptr, 0);
    if (n == 0) return {};
    std::u16string dir(n, u'\0');
    UINT got = GetSystemDirectoryW(dir.data(), n);
    if (got == 0 || got >= n) return {};
    dir.resize(got);
    if (dir.size() < 2 || dir[1] != u':') return {};
    std::size_t end = 2;
    while (end < dir.size() && (dir[end] == u'\\' || dir[end] == u'/')) ++end;
    return dir.substr(0, end);
}

// The mount points of a volume, NUL-separated as the system lists them; empty on failure.
std::vector<std::u16string> mount_points_of(const std::u16string& volume) {
    std::u16string buf(kVolumeNameBuffer, u'\0');
    DWORD need = 0;
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &need)) {
        // Only a buffer that was too small is worth a second try, and need then says how many
        // characters to provide.
        if (GetLastError() != ERROR_MORE_DATA || need <= buf.size()) return {};
        buf.assign(need, u'\0');
        if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &need))
            return {};
    }
    std::vector<std::u16string> out;
    // The list ends at an empty string: "C:\", NUL, "C:\mnt\", NUL, NUL gives two entries and
    // stops at index 12.
    for (std::size_t i = 0; i < buf.size() && buf[i] != u'\0';) {
        std::size_t end = buf.find(u'\0', i);
        if (end == std::u16string::npos) break;
        out.emplace_back(buf, i, end - i);
        i = end + 1;
    }
    return out;
}

}  // namespace

const std::error_category& volume_error_category() noexcept {
    // One object for the whole process, because error codes compare their categories by address.
    static const volume_error_cat category;
    return category;
}

volume_impl::volume_impl(const file_io& io) : io_(io) {
    std::unique_lock lock(lock_);
    // Read before listing, so that a mount made while relist runs leaves the stored generation
    // behind and the next miss lists again.
    mount_generation_ = host::fs::MountTable::generation();
    relist();
}

// The caller holds lock_ exclusively. volumes_ and guids_ are rebuilt together, as find_holder
// reads both by the same index.
void volume_impl::relist() const {
    volumes_ = enumerate();
    // "\\?\Volume{GUID}\": the GUID, to know a holder by without writing its name.
    guids_.clear();
    for (const auto& v : volumes_) {
        const std::size_t open = v.volume_path.find(u'{'), close = v.volume_path.find(u'}');
        // For "\\?\Volume{GUID}\" the braces are at 10 and 47, so 38 characters are parsed. A name
        // that doesn't parse still adds an entry, to keep the indexes in step, and that empty
        // entry equals no GUID.
        guids_.push_back(open != std::u16string::npos && close != std::u16string::npos && open < close
                             ? host::win::parse_guid(sv(v.volume_path).substr(open, close - open + 1))
                             : std::nullopt);
    }
    ++enumerations_;
}

// Runs under the exclusive lock of relist's caller, so lookups wait while volumes are opened and
// queried. If the search cannot start, the list is empty.
std::vector<mounted_volume> volume_impl::enumerate() const {
    std::vector<mounted_volume> list;
    std::vector<std::u16string> names;
    char16_t name[kVolumeNameBuffer];
    HANDLE find = FindFirstVolumeW(name, kVolumeNameBuffer);
    if (find == INVALID_HANDLE_VALUE) return list;
    do names.emplace_back(name);
    while (FindNextVolumeW(find, name, kVolumeNameBuffer));
    FindVolumeClose(find);

    const std::u16string root = system_root();
    for (const auto& volume : names) {
        for (auto& mount : mount_points_of(volume)) {
            mounted_volume m;
            m.volume_path = volume;
            UINT type = GetDriveTypeW(mount.c_str());
            m.drive_type = type <= DRIVE_RAMDISK ? type : DRIVE_UNKNOWN;
            m.system_volume = !root.empty() && mount == root;
            // Only fixed drives are asked for a journal. A failed open or query does not drop the
            // volume; it is listed without a journal id, and file_info_of refuses an id of 0.
            if (m.drive_type == DRIVE_FIXED) {
                if (auto h = io_.open(volume)) {
                    if (auto id = io_.query_usn_journal(*h)) m.journal_id = *id;
                }
            }
            // Moved only now, since the drive type and the system root test above still needed the
            // string.
            m.mount_path = std::move(mount);
            bool listed = false;
            // Each mount path is listed once, and the first volume to name it keeps it. One volume
            // may still appear under several mount paths.
            for (const auto& v : list) listed = listed || v.mount_path == m.mount_path;
            if (!listed) list.push_back(std::move(m));
        }
    }
    return list;
}

void volume_impl::refresh_if_mounts_changed() const {
    std::unique_lock lock(lock_);
    // Read before listing: a mount made meanwhile moves it again, so the next miss lists again.
    const std::uint64_t now = host::fs::MountTable::generation();
    // When several threads miss at once, the first to get the lock lists again and the others find
    // the generation already stored.
    if (now == mount_generation_) return;
    relist();
    mount_generation_ = now;
}

// The match is exact, case included: "c:\" does not find "C:\".
bool volume_impl::find_mount(sv mount_path) const {
    std::shared_lock lock(lock_);
    for (const auto& v : volumes_)
        if (v.mount_path == mount_path) return true;
    return false;
}

// Gives the volume's part of an identity for the volume with this GUID, and tells through
// root_listed whether the path's drive is listed at all. The two answers are independent, and
// file_info_of needs both to choose its error.
std::optional<file_info> volume_impl::find_holder(const GUID& holder, sv path, bool& root_listed) const {
    const sv root = drive_root(path);
    // Mount paths are listed without the long prefix, so it has to go before starts_with below.
    // root was taken from the full path first.
    if (util::has_long_path_prefix(path)) path.remove_prefix(4);
    std::shared_lock lock(lock_);
    // The mount point the path goes through, when it names one of the volume's; else the first listed.
    const mounted_volume *first = nullptr, *through = nullptr;
    root_listed = false;
    for (std::size_t i = 0; i < volumes_.size(); ++i) {
        const mounted_volume& v = volumes_[i];
        root_listed = root_listed || v.mount_path == root;
        if (guids_[i] != holder) continue;
        if (!first) first = &v;
        // The longest match wins: for "C:\a\f.txt" on a volume mounted at both "C:\" and "C:\a\",
        // the second is chosen, and its system_volume flag with it.
        if (path.starts_with(v.mount_path) && (!through || v.mount_path.size() > through->mount_path.size()))
            through = &v;
    }
    const mounted_volume* best = through ? through : first;
    if (!best) return std::nullopt;
    // Built while the lock is held, as best points into volumes_. The two zeros are the file id
    // and USN, which file_info_of fills in.
    return file_info{best->volume_path, best->journal_id, best->system_volume, 0, 0};
}

result<file_info> volume_impl::get_file_info(const std::u16string& path) const {
    return file_info_of(path, nullptr, -1);
}

result<file_info> volume_impl::get_opened_file_info(const std::u16string& path, const file_handle& opened) const {
    return file_info_of(path, &opened, -1);
}

// The descriptor is only examined, not closed; path serves to check the drive and to choose among
// the volume's mount points.
result<file_info> volume_impl::get_descriptor_file_info(const std::u16string& path, int descriptor) const {
    return file_info_of(path, nullptr, descriptor);
}

result<file_info> volume_impl::get_unread_file_info(const std::u16string& path) const {
    return file_info_of(path, nullptr, -1, true);
}

// A descriptor of 0 or more is used as it is, else the handle in opened, else the path is opened
// here. unread matters only in that last case.
result<file_info> volume_impl::file_info_of(const std::u16string& path, const file_handle* opened,
                                            int descriptor, bool unread) const {
    auto not_found = [&] {
        KB_LOG(kb::log_level_failure, u"[volume] '%ls' not found in volumes", path);
        return make_error_code(volume_error::usn_not_supported);
    };
    const sv root = drive_root(path);
    if (root.empty()) {
        // No listed mount can match a path without a drive root, so there is no second search, but
        // the miss still brings the list up to date.
        refresh_if_mounts_changed();
        return not_found();
    }
    // A path is opened only on a listed drive; a descriptor's drive is checked with its volume.
    std::optional<file_handle> own;
    if (descriptor < 0) {
        if (!find_mount(root)) {
            refresh_if_mounts_changed();
            if (!find_mount(root)) return not_found();
        }
        if (!opened) {
            auto file = unread ? io_.open_attributes(path) : io_.open(path);
            if (!file) return file.error();
            // own is declared outside this block so that the handle, and the descriptor borrowed
            // from it, stay open for the stat below.
            own.emplace(std::move(*file));
            opened = &*own;
        }
        descriptor = host::fs::fd_from_handle(opened->get());
        if (descriptor < 0) return kb::last_win32_error();
    }
    // One statx of the descriptor gives the file id, its USN and the volume that holds it
    // (by the mount the descriptor is on): not the drive's when the path crosses a folder
    // mount, as two file systems' file ids must never meet under one volume.
    host::fs::Stat st;
    std::error_code ec;
    const bool stated = host::fs::stat_fd(descriptor, st, ec);
    const auto table = host::fs::MountTable::current();
    const host::fs::Volume* holder = stated ? host::fs::volume_of_fd(*table, st) : nullptr;
    bool root_listed = false;
    auto listed = find_holder(holder ? holder->guid : GUID_NULL, path, root_listed);
    // With a file system newly mounted at "C:\mnt\", "C:\" is listed but the holder's GUID is not,
    // so the list is refreshed and searched once more.
    if (!root_listed || (holder && !listed)) {
        refresh_if_mounts_changed();
        listed = find_holder(holder ? holder->guid : GUID_NULL, path, root_listed);
        if (!root_listed) return not_found();
    }
    // A failed stat is reported only after the drive check, so an unlisted drive gives
    // usn_not_supported even for a bad descriptor.
    if (!stated) return kb::make_win32_error(static_cast<DWORD>(ec.value()));
    if (!holder) return kb::make_win32_error(ERROR_PATH_NOT_FOUND);
    if (!listed) return not_found();
    if (listed->journal_id == 0) return make_error_code(volume_error::usn_not_supported);
    // What the USN record read would answer for a file off a fixed volume.
    if (holder->kind != host::fs::VolumeKind::Fixed) return kb::make_win32_error(ERROR_INVALID_FUNCTION);
    listed->file_id = st.ino;
    listed->usn = host::fs::usn_of(st);
    return std::move(*listed);
}

// journal_id is written only when both the open and the query succeed; otherwise it keeps the
// caller's value.
result<file_handle> volume_impl::open_volume(const std::u16string& volume_path,
                                             std::optional<std::uint64_t>& journal_id) const {
    auto h = io_.open(volume_path);
    if (!h) return KB_REPORT(h.error(), u"volume", kb::log_level_failure, u"failed to open '%ls'", volume_path);
    auto id = io_.query_usn_journal(*h);
    if (!id) return id.error();
    journal_id = *id;
    return std::move(*h);
}

result<std::uint64_t> volume_impl::get_usn(const file_handle& volume, std::uint64_t file_id) const {
    auto file = io_.open_by_id(volume, file_id_128{file_id, 0});
    if (!file) {
        // What an id without a file gives.
        if (file.error() == kb::make_win32_error(kWin32InvalidParameter)) return file.error();
        return KB_REPORT(file.error(), u"volume", kb::log_level_failure, u"failed to open file id %llu", file_id);
    }
    auto usn = io_.read_usn_data(*file);
    if (!usn)
        return KB_REPORT(usn.error(), u"volume", kb::log_level_failure, u"failed to get usn for file id %llu", file_id);
    return usn->usn;
}

// Returns mount paths, not volumes: a fixed volume with two mount points appears twice.
std::vector<std::u16string> volume_impl::fixed_drives() const {
    std::shared_lock lock(lock_);
    std::vector<std::u16string> out;
    for (const auto& v : volumes_)
        if (v.drive_type == DRIVE_FIXED) out.push_back(v.mount_path);
    return out;
}

std::error_code volume_impl::remember_path(const std::u16string& path, const file_info& file) const {
    // Found by its name, never opened: the verdict being stored is for a file the
    // on-access sensor is answering, and an open of it is one more access to answer.
    std::error_code ec;
    const host::LinuxPath linux = host::fs::to_linux(host::WinPath(path), ec);
    host::fs::Stat st;
    // Links are followed, so a link's path leads to the identity of its target. Any failure here
    // becomes ERROR_FILE_NOT_FOUND, whatever ec holds.
    if (ec || !host::fs::stat_path(linux, true, st, ec)) return kb::make_win32_error(ERROR_FILE_NOT_FOUND);
    const auto table = host::fs::MountTable::current();
    const host::fs::Volume* holder = host::fs::volume_of_fd(*table, st);
    bool root_listed = false;
    const auto listed = holder ? find_holder(holder->guid, path, root_listed) : std::nullopt;
    // The path may name another file by now, so volume and file id must both match. The USN is not
    // compared. A volume not yet listed also fails here, as nothing refreshes the list.
    if (!listed || listed->volume != file.volume || st.ino != file.file_id)
        return kb::make_win32_error(ERROR_FILE_NOT_FOUND);
    // The record is kept outside this object: what one volume_impl remembers, another can find
    // through get_usn.
    if (!host::fs::remember_file_id_path_of(linux, file.file_id, ec))
        return kb::make_win32_error(static_cast<DWORD>(ec.value()));
    return {};
}

std::vector<mounted_volume> volume_impl::volumes() const {
    std::shared_lock lock(lock_);
    // A copy, so the caller can walk it while another thread lists again.
    return volumes_;
}

std::uint64_t volume_impl::enumerations() const {
    std::shared_lock lock(lock_);
    return enumerations_;
}

}  // namespace nqa
