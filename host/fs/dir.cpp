/*
 * Gives Linux files their Windows look: paths are translated one way, names and stat results the
 * other, and folders are read entry by entry. to_linux settles network shares and volume GUID
 * paths from the mount table and leaves the rest to host::path. DirectoryReader must be opened
 * before next, which yields a name with its Stat; fill_find_data can turn such a pair into a find
 * record, using the attribute, tag and time functions here.
 */
#include "host/fs/dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/fs/mounts.h"
#include "host/path/drives.h"
#include "host/path/names.h"
#include "host/win/errors.h"
#include "host/win/guid.h"

namespace host::fs {

LinuxPath to_linux(const WinPath& p, std::error_code& ec) {
    namespace hp = host::path;
    hp::PathInfo info = hp::analyze(p.view());
    bool long_unc = info.form == hp::PathForm::RootLocalDevice && info.long_form == hp::LongForm::Unc;
    if (info.form == hp::PathForm::Unc || long_unc) {
        std::u16string full;
        std::u16string_view v = p.view();
        if (!long_unc) {
            full = hp::full_path(v, std::nullopt, ec);
            if (ec) return {};
            v = full;
            // The first analysis described the text as given; root length, server and share must
            // now fit the full path.
            info = hp::analyze(v);
        } else {
            // Taken literally: no "." or ".." and no empty components.
            std::u16string_view rest = v.substr(info.root_length);
            for (std::size_t i = 0; i < rest.size();) {
                std::size_t e = rest.find(u'\\', i);
                if (e == std::u16string_view::npos) e = rest.size();
                std::u16string_view c = rest.substr(i, e - i);
                if ((c.empty() && e < rest.size()) || c == u"." || c == u"..") {
                    ec = win32_error(ERROR_INVALID_NAME);
                    return {};
                }
                i = e + 1;
            }
        }
        if (info.server.empty() || info.share.empty()) {
            ec = win32_error(ERROR_BAD_NETPATH);
            return {};
        }
        auto table = MountTable::current();
        auto r = table->resolve_unc(info.server, info.share, v.substr(info.root_length));
        if (!r) {
            ec = win32_error(ERROR_BAD_NETPATH);
            return {};
        }
        if (r->size() >= host::path::kMaxLinuxPath) {
            ec = win32_error(ERROR_FILENAME_EXCED_RANGE);
            return {};
        }
        ec.clear();
        return LinuxPath(std::move(*r));
    }
    if (info.form == hp::PathForm::RootLocalDevice && info.long_form == hp::LongForm::Volume) {
        std::u16string_view v = p.view();
        std::u16string_view name = v.substr(4, info.root_length - 4);  // "Volume{…}" and maybe "\"
        if (!name.empty() && name.back() == u'\\') name.remove_suffix(1);
        auto guid = host::win::parse_guid(name.substr(6));
        auto table = MountTable::current();
        const Volume* vol = guid ? table->volume_by_guid(*guid) : nullptr;
        // A GUID that does not parse, an unknown volume and one mounted nowhere all end here as
        // path not found.
        if (!vol || vol->mount_points.empty()) {
            ec = win32_error(ERROR_PATH_NOT_FOUND);
            return {};
        }
        std::string out = vol->mount_points.front();
        if (!hp::append_components(out, v.substr(info.root_length), true, ec)) return {};
        ec.clear();
        return LinuxPath(std::move(out));
    }
    return hp::to_linux(p, ec);
}

// Only the owner's write bit counts, and folders are never marked read-only: a regular file of
// mode 0444 gets ARCHIVE and READONLY, a FIFO of mode 0644 just SYSTEM.
DWORD file_attributes(const Stat& st) {
    if (S_ISLNK(st.mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(st.mode)) return FILE_ATTRIBUTE_DIRECTORY | (st.mount_root ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
    DWORD a = S_ISREG(st.mode) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_SYSTEM;
    if (!(st.mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    return a;
}

// Keep in step with file_attributes: the tag is non-zero in exactly the cases that set
// FILE_ATTRIBUTE_REPARSE_POINT there.
DWORD reparse_tag(const Stat& st) {
    if (S_ISLNK(st.mode)) return IO_REPARSE_TAG_SYMLINK;
    if (S_ISDIR(st.mode) && st.mount_root) return IO_REPARSE_TAG_MOUNT_POINT;
    return 0;
}

FILETIME creation_time(const Stat& st) {
    // An all-zero birth time counts as unknown. The earlier of ctime and mtime then stands in:
    // mtime 100 s and ctime 250 s give 100 s.
    if (st.has_btime && (st.btime.tv_sec != 0 || st.btime.tv_nsec != 0)) return host::win::filetime_from_timespec(st.btime);
    bool ctime_first = st.ctime.tv_sec < st.mtime.tv_sec ||
                       (st.ctime.tv_sec == st.mtime.tv_sec && st.ctime.tv_nsec < st.mtime.tv_nsec);
    return host::win::filetime_from_timespec(ctime_first ? st.ctime : st.mtime);
}

bool fill_find_data(std::string_view linux_name, const Stat& st, WIN32_FIND_DATAW& out) {
    std::u16string name = host::path::name_to_windows(linux_name);
    // One unit is needed for the ending zero, which the memset supplies, so 259 is the longest
    // name; on false the record is untouched.
    if (name.size() >= MAX_PATH) return false;
    std::memset(&out, 0, sizeof out);
    out.dwFileAttributes = file_attributes(st);
    out.ftCreationTime = creation_time(st);
    out.ftLastAccessTime = host::win::filetime_from_timespec(st.atime);
    out.ftLastWriteTime = host::win::filetime_from_timespec(st.mtime);
    std::uint64_t size = S_ISDIR(st.mode) || S_ISLNK(st.mode) ? 0 : st.size;
    // A size of 5 GiB, 0x140000000, splits into high 1 and low 0x40000000.
    out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out.nFileSizeLow = static_cast<DWORD>(size);
    out.dwReserved0 = reparse_tag(st);
    std::memcpy(out.cFileName, name.data(), name.size() * sizeof(WCHAR));
    return true;
}

// ---- DirectoryReader ------------------------------------------------------------------

namespace {
// Takes over a folder descriptor just opened (or the errno of the failed open).
std::unique_ptr<DIR, void (*)(DIR*)> adopt(int fd, std::error_code& ec) {
    std::unique_ptr<DIR, void (*)(DIR*)> none(nullptr, [](DIR*) {});
    if (fd < 0) {
        int err = errno;
        ec = err == ENOTDIR ? win32_error(ERROR_DIRECTORY) : errno_error(err);
        return none;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // Read before close, which may change errno; the failed fdopendir left fd for this
        // function to close.
        ec = errno_error(errno);
        ::close(fd);
        return none;
    }
    ec.clear();
    return {d, [](DIR* p) { ::closedir(p); }};
}
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
}  // namespace

bool DirectoryReader::open(const LinuxPath& folder, bool follow, std::error_code& ec) {
    error_.clear();
    auto d = adopt(::open(folder.empty() ? "." : folder.c_str(), kFolderFlags | (follow ? 0 : O_NOFOLLOW)), ec);
    // A failed open passes null here, so the reader then holds no folder, even if it had one
    // before.
    dir_.reset(d.release());
    return dir_ != nullptr;
}

bool DirectoryReader::open_at(int dirfd, const char* name, std::error_code& ec) {
    error_.clear();
    // The name is looked up from dirfd, and a link in its last part is refused rather than
    // followed.
    auto d = adopt(::openat(dirfd, name, kFolderFlags | O_NOFOLLOW), ec);
    dir_.reset(d.release());
    return dir_ != nullptr;
}

int DirectoryReader::fd() const { return dir_ ? ::dirfd(dir_.get()) : -1; }

bool DirectoryReader::next(DirEntry& out, std::error_code& ec) {
    ec.clear();
    if (!dir_) return false;
    while (true) {
        // readdir returns null both at the end and on error, and only errno tells them apart;
        // hence the reset before each call.
        errno = 0;
        struct dirent* d = ::readdir(dir_.get());
        if (!d) {
            if (errno != 0) ec = errno_error(errno);
            return false;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        out.name = d->d_name;
        std::error_code sec;
        // Looked up through the open folder, so renaming that folder meanwhile does no harm. An
        // entry that has vanished is still returned, with a blank Stat; its error stays in sec and
        // the listing goes on.
        out.has_stat = stat_at(::dirfd(dir_.get()), d->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, out.st, sec);
        if (!out.has_stat) out.st = Stat{};
        return true;
    }
}

}  // namespace host::fs
