#include "host/fs/pending_moves.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/fd.h"
#include "host/fs/fileapi.h"
#include "host/fs/open.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::fs {
namespace {

// A list larger than this is not ours to trust (each entry is two paths).
constexpr off_t kMaxListBytes = 16 << 20;

std::string list_path() { return (host::paths::data_dir() / "pending-moves").string(); }

struct Entry {
    std::string boot, flags, from, to;
};

// Entries are four NUL-ended UTF-8 fields: boot id, flags, from, to (empty: delete). Paths
// never hold a NUL, so no escaping is needed; a cut last entry is dropped. The flags field
// is the flags in decimal, then (in entries written since lists carry them) ":" device
// ":" inode of the file `from` named when the entry was asked; a reader of the older form
// reads the flags alone.
std::vector<Entry> parse(const std::string& bytes) {
    std::vector<Entry> out;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\0') continue;
        fields.emplace_back(bytes, start, i - start);
        start = i + 1;
        if (fields.size() == 4) {
            out.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])});
            fields.clear();
        }
    }
    if (!fields.empty() || start != bytes.size()) host::log::warning("fs", "the pending moves list ends in a cut entry; it is dropped");
    return out;
}

std::string serialise(const Entry& e) {
    std::string s;
    for (const std::string* f : {&e.boot, &e.flags, &e.from, &e.to}) {
        s += *f;
        s.push_back('\0');
    }
    return s;
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

DWORD flags_of(const Entry& e) {
    return static_cast<DWORD>(std::strtoul(e.flags.c_str(), nullptr, 10)) & ~MOVEFILE_DELAY_UNTIL_REBOOT;
}

std::optional<Identity> identity_of(const Entry& e) {
    const std::size_t first = e.flags.find(':');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t second = e.flags.find(':', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const char* dev = e.flags.c_str() + first + 1;
    const char* ino = e.flags.c_str() + second + 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long d = std::strtoull(dev, &end, 10);
    if (errno || end != e.flags.c_str() + second || end == dev) return std::nullopt;
    const unsigned long long i = std::strtoull(ino, &end, 10);
    if (errno || *end || end == ino) return std::nullopt;
    return Identity{static_cast<dev_t>(d), static_cast<ino_t>(i)};
}

// The folder holding a list path's last component, opened with no link in any component
// (the service applies the list as root), and that component.
DWORD open_parent(const std::string& path, UniqueFd& dir, std::string& name) {
    std::error_code ec;
    const LinuxPath file = to_linux(WinPath(host::text::to_utf16(path)), ec);
    if (!ec) dir = open_user_parent(file, name, ec);
    return dir ? 0 : ec ? static_cast<DWORD>(ec.value()) : ERROR_PATH_NOT_FOUND;
}

// Looks at `name` in `dir` without following it: ERROR_FILE_EXISTS when another file than
// the one asked for holds the name now.
DWORD check_same(int dir, const std::string& name, const std::optional<Identity>& asked, struct stat& st) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return host::win::win32_from_errno(errno);
    if (asked && (st.st_dev != asked->dev || st.st_ino != asked->ino)) return ERROR_FILE_EXISTS;
    return 0;
}

// One entry, through folders opened without following a link: a deletion removes the
// name only while it holds the file asked for, a move renames it between the held folders.
DWORD apply_entry(const Entry& e) {
    const std::optional<Identity> asked = identity_of(e);
    UniqueFd from_dir;
    std::string from_name;
    if (DWORD rc = open_parent(e.from, from_dir, from_name)) return rc;
    struct stat st {};
    if (DWORD rc = check_same(from_dir.get(), from_name, asked, st)) return rc;
    if (e.to.empty()) {
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;  // a file's deletion only
        return ::unlinkat(from_dir.get(), from_name.c_str(), 0) == 0 ? 0 : host::win::win32_from_errno(errno);
    }
    UniqueFd to_dir;
    std::string to_name;
    if (DWORD rc = open_parent(e.to, to_dir, to_name)) return rc;
    if (flags_of(e) & MOVEFILE_REPLACE_EXISTING) {
        struct stat target {};
        if (::fstatat(to_dir.get(), to_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(target.st_mode))
            return ERROR_ACCESS_DENIED;
        if (::renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) != 0)
            return host::win::win32_from_errno(errno);
        return 0;
    }
    if (::renameat2(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), RENAME_NOREPLACE) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : host::win::win32_from_errno(errno);
    return 0;
}

// The list, opened without following links and locked; refused unless root's and 0600.
DWORD open_list(bool create, UniqueFd& out) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    UniqueFd fd(::open(list_path().c_str(), flags, 0600));
    if (!fd) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : host::win::win32_from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return host::win::win32_from_errno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600 || st.st_size > kMaxListBytes) {
        host::log::error("fs", "the pending moves list " + list_path() + " is not a file of root's with mode 0600; it is not used");
        return ERROR_ACCESS_DENIED;
    }
    if (::flock(fd.get(), LOCK_EX) != 0) return host::win::win32_from_errno(errno);
    out = std::move(fd);
    return 0;
}

bool read_all(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    off_t at = 0;
    while (true) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
        if (at > kMaxListBytes) return false;
    }
}

bool write_all(int fd, const std::string& bytes) {
    if (::ftruncate(fd, 0) != 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

}  // namespace

std::string current_boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

DWORD add_pending_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!from || !*from) return ERROR_INVALID_PARAMETER;
    if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
    std::string boot = current_boot_id();
    if (boot.empty()) return ERROR_NOT_SUPPORTED;
    // The file asked about, as it is now (found without following a link): at the boot the
    // entry is applied only while its name still holds that file.
    Entry e{boot, std::to_string(flags & ~MOVEFILE_DELAY_UNTIL_REBOOT), host::text::to_utf8(from),
            to ? host::text::to_utf8(to) : std::string()};
    {
        UniqueFd dir;
        std::string name;
        if (DWORD rc = open_parent(e.from, dir, name)) return rc;
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return host::win::win32_from_errno(errno);
        e.flags += ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::error_code ec;
    std::filesystem::create_directories(host::paths::data_dir(), ec);
    UniqueFd fd;
    if (DWORD rc = open_list(true, fd)) return rc;
    std::string bytes;
    if (!read_all(fd.get(), bytes)) return ERROR_INVALID_DATA;
    bytes += serialise(e);
    if (bytes.size() > static_cast<std::size_t>(kMaxListBytes)) return ERROR_NOT_ENOUGH_MEMORY;
    return write_all(fd.get(), bytes) ? 0 : host::win::win32_from_errno(errno);
}

PendingMovesResult apply_pending_moves(const std::string& boot_id) {
    PendingMovesResult result;
    const std::string boot = boot_id.empty() ? current_boot_id() : boot_id;
    UniqueFd fd;
    if (DWORD rc = open_list(false, fd)) {
        if (rc != ERROR_FILE_NOT_FOUND) result.error = rc;
        return result;
    }
    std::string bytes;
    if (!read_all(fd.get(), bytes)) {
        result.error = ERROR_INVALID_DATA;
        return result;
    }
    std::string keep;
    for (const Entry& e : parse(bytes)) {
        if (e.boot == boot) {
            keep += serialise(e);  // asked in this boot: waits for the next one
            continue;
        }
        if (const DWORD rc = apply_entry(e); rc == 0) {
            ++result.applied;
        } else {
            ++result.failed;
            const std::string why = rc == ERROR_FILE_EXISTS            ? "its name holds another file now"
                                    : rc == ERROR_CANT_RESOLVE_FILENAME ? "a link stands in its path"
                                                                        : "error " + std::to_string(rc);
            host::log::warning("fs", "a move held until reboot was not done (" + why + "): " + e.from +
                                         (e.to.empty() ? std::string(" (delete)") : " -> " + e.to));
        }
    }
    if (keep.size() != bytes.size() && !write_all(fd.get(), keep)) result.error = host::win::win32_from_errno(errno);
    return result;
}

}  // namespace host::fs
