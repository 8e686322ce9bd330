/*
 * Copies files and registry-style entries into a folder on disk and later finds and reads them
 * back. Builder::start opens the root and makes a partial folder, the add calls write numbered
 * data files and collect entries in memory, and finish turns those entries into the text index and
 * renames the folder. The readers go the other way: open_backup turns an id into a folder
 * descriptor, and read_info undoes the escaping that finish applied. Below the root, files are
 * reached relative to a held directory descriptor rather than by full path. What finish writes and
 * what read_info accepts must change together.
 */
#include "host/engine/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "host/fs/open.h"
#include "host/paths/paths.h"

namespace host::engine::backup {
namespace {

// The default argument reads errno at the point of the call, so call this before close or anything
// else that may overwrite errno. The generic category is what lets list compare the result with
// std::errc values.
std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // The percent sign is escaped too, so that a literal "%09" in a path becomes "%2509" and
        // reads back as itself rather than as a tab.
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            static const char* hex = "0123456789ABCDEF";
            out += '%';
            out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two digits must follow: in "%09" the size is 3 and i is 0, so 2 < 3 passes, while "%0"
        // is refused. Lower-case digits are refused as well, since escape writes capitals only.
        if (i + 2 >= s.size()) return false;
        auto hexv = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then steps past the last of them.
        i += 2;
    }
    return true;
}

// Keeps empty fields, which read_info's field counts depend on: a file entry has an empty second
// string, so its line without an owner ends in a tab and still gives five fields. The views point
// into `line` and must not outlive its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto t = line.find('\t', start);
        out.push_back(line.substr(start, t == std::string_view::npos ? std::string_view::npos : t - start));
        if (t == std::string_view::npos) break;
        start = t + 1;
    }
    return out;
}

// The root folder, made on first use unless only read; refused when it is not ours alone.
int open_root(std::error_code& ec, bool make = true) {
    std::error_code mk;
    // The error is dropped on purpose: if the folder could not be made, the open below fails and
    // reports why.
    if (make) host::fs::create_directories(LinuxPath(root()), 0700, mk);
    int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec = errno_code();
        return -1;
    }
    struct stat st{};
    // Checked on the held descriptor, so the answer is about the very folder used afterwards. Any
    // group or other bit refuses it: 0700 & 077 is 0, but 0750 & 077 is 050.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        ec = std::make_error_code(std::errc::permission_denied);
        return -1;
    }
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the data, so the loop goes on with the rest; a result of
        // zero counts as failure so that it cannot spin forever.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces the contents when the name exists already, so setting the same stream twice keeps the
// later data. The bytes are synced before success is reported.
bool write_new_file(int dirfd, const char* name, std::string_view data, std::error_code& ec) {
    int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ec = errno_code();
        return false;
    }
    bool ok = write_all(fd, data) && ::fsync(fd) == 0;
    if (!ok) ec = errno_code();
    ::close(fd);
    return ok;
}

// An empty file gives an empty string; nullopt means that it could not be opened or read.
std::optional<std::string> read_at(int dirfd, const char* name) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A whole field of digits in `base` that fits T.
template <class T>
bool number(std::string_view s, int base, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    // Requiring the parse to end at the field's end refuses trailing text such as "12x", and
    // from_chars itself takes no leading space or plus sign.
    return ec == std::errc() && p == s.data() + s.size();
}

// The caller owns the returned descriptor. The reason for a failure is not passed on, which is why
// set_stream reports its own error code.
int open_backup(const GUID& id) {
    std::error_code ec;
    int rfd = open_root(ec);
    if (rfd < 0) return -1;
    int fd = ::openat(rfd, host::win::format_guid_narrow(id).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(rfd);
    return fd;
}

// Leaves no slash in a name, so "stream." plus the name stays a single file inside the backup's
// folder.
bool valid_stream_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

}  // namespace

std::filesystem::path root() { return host::paths::data_dir() / "quarantine"; }

std::unique_ptr<Builder> Builder::start(std::uint32_t virus_type, std::uint32_t detection_kind,
                                        std::string_view detection_name, std::error_code& ec) {
    std::unique_ptr<Builder> b(new Builder());
    b->root_fd_ = open_root(ec);
    if (b->root_fd_ < 0) return nullptr;
    b->id_ = host::win::new_guid();
    std::string partial = ".partial-" + host::win::format_guid_narrow(b->id_);
    // mkdirat fails when the name exists, so a builder never takes over a folder made by another.
    if (::mkdirat(b->root_fd_, partial.c_str(), 0700) != 0) {
        ec = errno_code();
        return nullptr;
    }
    b->dir_fd_ = ::openat(b->root_fd_, partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (b->dir_fd_ < 0) {
        ec = errno_code();
        ::unlinkat(b->root_fd_, partial.c_str(), AT_REMOVEDIR);
        return nullptr;
    }
    b->info_.virus_type = virus_type;
    b->info_.detection_kind = detection_kind;
    b->info_.detection_name = std::string(detection_name);
    return b;
}

Builder::~Builder() {
    // Also reached when finish failed, so the index is removed too. Numbers that belong to entries
    // without a file simply fail to unlink; the folder must be empty before it can be removed.
    if (dir_fd_ >= 0 && !finished_) {
        for (std::size_t i = 0; i < info_.entries.size(); ++i)
            ::unlinkat(dir_fd_, ("file." + std::to_string(i)).c_str(), 0);
        ::unlinkat(dir_fd_, "index", 0);
        std::string partial = ".partial-" + host::win::format_guid_narrow(id_);
        ::unlinkat(root_fd_, partial.c_str(), AT_REMOVEDIR);
    }
    if (dir_fd_ >= 0) ::close(dir_fd_);
    if (root_fd_ >= 0) ::close(root_fd_);
}

bool Builder::add_file_fd(int fd, std::string_view original_path, std::error_code& ec) {
    if (finished_) return false;
    // The number is the position among all entries, not among files: file, registry entry, file
    // gives file.0 and file.2.
    std::string name = "file." + std::to_string(info_.entries.size());
    int out = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ec = errno_code();
        return false;
    }
    std::uint64_t total = 0;
    char buf[65536];
    bool ok = true;
    while (true) {
        // The running total is also the read offset, so the caller's file position is neither used
        // nor moved. A file of 100000 bytes is read as 65536 at 0, then 34464 at 65536, then 0 at
        // the end.
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
        total += static_cast<std::uint64_t>(n);
    }
    if (ok && ::fsync(out) != 0) ok = false;
    if (!ok) ec = errno_code();
    ::close(out);
    // The failed file has no entry yet, so the destructor would not know its number; it is removed
    // here and the number can be used again.
    if (!ok) {
        ::unlinkat(dir_fd_, name.c_str(), 0);
        return false;
    }
    // The owner and mode to put back with the bytes.
    struct stat st{};
    std::optional<Owner> owner;
    // A failed fstat does not lose the backup, it only leaves the owner out. The mask drops the
    // file type: 0100644 becomes 0644.
    if (::fstat(fd, &st) == 0) owner = Owner{st.st_uid, st.st_gid, static_cast<std::uint32_t>(st.st_mode & 07777)};
    info_.entries.push_back(Entry{1, total, std::string(original_path), {}, owner});
    return true;
}

bool Builder::add_file_path(const std::string& linux_path, std::string_view original_path, std::error_code& ec) {
    auto fd = host::fs::open_user_regular(LinuxPath(linux_path), O_RDONLY, ec);
    if (!fd) return false;
    return add_file_fd(fd.get(), original_path, ec);
}

bool Builder::add_entry(std::uint32_t kind, std::string_view first, std::string_view second) {
    if (finished_) return false;
    info_.entries.push_back(Entry{kind, 0, std::string(first), std::string(second), std::nullopt});
    return true;
}

std::optional<GUID> Builder::finish(std::error_code& ec) {
    if (finished_) return std::nullopt;
    std::string index = "halvo-backup 1\n";
    index += "detection\t" + std::to_string(info_.virus_type) + "\t" + std::to_string(info_.detection_kind) + "\t" +
             escape(info_.detection_name) + "\n";
    for (const auto& e : info_.entries) {
        index += "entry\t" + std::to_string(e.kind) + "\t" + std::to_string(e.size) + "\t" + escape(e.first) + "\t" +
                 escape(e.second);
        // The three extra fields are written together or not at all, giving lines of eight or five
        // fields.
        if (e.owner) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", e.owner->mode);
            index += "\t" + std::to_string(e.owner->uid) + "\t" + std::to_string(e.owner->gid) + "\t" + mode;
        }
        index += "\n";
    }
    if (!write_new_file(dir_fd_, "index", index, ec)) return std::nullopt;
    std::string partial = ".partial-" + host::win::format_guid_narrow(id_);
    // The order matters: the data files and the index are synced before the folder gets its final
    // name, and finished_ is set only after the rename, so a failure up to here still leaves the
    // destructor to clean up.
    if (::renameat(root_fd_, partial.c_str(), root_fd_, host::win::format_guid_narrow(id_).c_str()) != 0) {
        ec = errno_code();
        return std::nullopt;
    }
    ::fsync(root_fd_);
    finished_ = true;
    return id_;
}

bool set_stream(const GUID& id, std::string_view name, std::string_view data, std::error_code& ec) {
    if (!valid_stream_name(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    int fd = open_backup(id);
    if (fd < 0) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    bool ok = write_new_file(fd, ("stream." + std::string(name)).c_str(), data, ec);
    ::close(fd);
    return ok;
}

std::optional<Info> read_info(const GUID& id) {
    int fd = open_backup(id);
    if (fd < 0) return std::nullopt;
    auto text = read_at(fd, "index");
    ::close(fd);
    if (!text) return std::nullopt;
    Info info;
    std::string_view rest(*text);
    bool first = true;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Each record ends in a newline, so a last line without one means a cut-off index, and the
        // whole of it is refused.
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (first) {
            if (line != "halvo-backup 1") return std::nullopt;
            first = false;
            continue;
        }
        auto f = split_tabs(line);
        // std::stoul throws on text that is no number or is out of range; the catch turns that
        // into an unreadable index.
        try {
            if (f.size() == 4 && f[0] == "detection") {
                info.virus_type = static_cast<std::uint32_t>(std::stoul(std::string(f[1])));
                info.detection_kind = static_cast<std::uint32_t>(std::stoul(std::string(f[2])));
                if (!unescape(f[3], info.detection_name)) return std::nullopt;
            } else if ((f.size() == 5 || f.size() == 8) && f[0] == "entry") {
                Entry e;
                if (!number(f[1], 10, e.kind) || !number(f[2], 10, e.size)) return std::nullopt;
                if (!unescape(f[3], e.first) || !unescape(f[4], e.second)) return std::nullopt;
                if (f.size() == 8) {
                    Owner o;
                    // The mode is read in base 8, as finish wrote it: "0644" gives 420.
                    if (!number(f[5], 10, o.uid) || !number(f[6], 10, o.gid) || !number(f[7], 8, o.mode) ||
                        o.mode > 07777)
                        return std::nullopt;
                    e.owner = o;
                }
                info.entries.push_back(std::move(e));
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return info;
}

std::vector<Listed> list(std::error_code& ec) {
    std::vector<Listed> out;
    // A listing makes nothing: no quarantine yet is an empty one.
    int rfd = open_root(ec, false);
    if (rfd < 0) {
        if (ec == std::errc::no_such_file_or_directory) ec.clear();
        return out;
    }
    // From here the directory stream owns rfd and closedir closes it; only a failed fdopendir
    // leaves it to be closed by hand.
    DIR* d = ::fdopendir(rfd);
    if (!d) {
        ec = errno_code();
        ::close(rfd);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        // Finished backups only: a ".partial-" folder is one being made (or left by a crash).
        auto id = host::win::parse_guid(e->d_name);
        // The name must be spelled exactly as format_guid_narrow writes it, because open_backup
        // rebuilds the folder name from the id.
        if (!id || host::win::format_guid_narrow(*id) != e->d_name) continue;
        struct stat st{};
        // The index's time is preferred because adding a stream later changes the folder's time
        // but not the index's. Without an index the folder's own time is used, and the backup is
        // still listed, with no info.
        if (::fstatat(::dirfd(d), (std::string(e->d_name) + "/index").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        out.push_back(Listed{*id, static_cast<std::int64_t>(st.st_mtim.tv_sec), read_info(*id)});
    }
    ::closedir(d);
    // Times are whole seconds, so ties are possible; they keep the order in which the folder was
    // read.
    std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.time < b.time; });
    return out;
}

// `index` is the position in Info::entries, so the position of an entry that is not a file gives
// nullopt. The whole file is held in memory.
std::optional<std::string> read_file(const GUID& id, std::size_t index) {
    int fd = open_backup(id);
    if (fd < 0) return std::nullopt;
    auto data = read_at(fd, ("file." + std::to_string(index)).c_str());
    ::close(fd);
    return data;
}

std::optional<std::string> read_stream(const GUID& id, std::string_view name) {
    if (!valid_stream_name(name)) return std::nullopt;
    int fd = open_backup(id);
    if (fd < 0) return std::nullopt;
    auto data = read_at(fd, ("stream." + std::string(name)).c_str());
    ::close(fd);
    return data;
}

// `expected` should come from fstat on the descriptor whose bytes were backed up, as the client's
// callers do, so that the file deleted is the one that was kept.
bool remove_if_same(const std::string& linux_path, const struct stat& expected, std::error_code& ec) {
    return host::fs::unlink_if_same(LinuxPath(linux_path), expected.st_dev, expected.st_ino, ec);
}

}  // namespace host::engine::backup
