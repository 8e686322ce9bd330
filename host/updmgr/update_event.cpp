#include "host/updmgr/update_event.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/paths/paths.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::updmgr {
namespace {

constexpr off_t kSignalByte = 0;
constexpr off_t kCancelByte = 1;

bool starts_with(std::u16string_view s, std::u16string_view p) { return s.substr(0, p.size()) == p; }

// Owned by root or by us, and nobody else may write to it.
bool trusted_owner(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool folder_trusted(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return trusted_owner(st);
}

DWORD error_from_errno() { return host::win::win32_from_errno(errno); }

bool write_byte(int fd, off_t at, char c) { return ::pwrite(fd, &c, 1, at) == 1; }

}  // namespace

std::optional<std::filesystem::path> event_file(std::u16string_view name) {
    if (starts_with(name, u"Global\\"))
        name.remove_prefix(7);
    else if (starts_with(name, u"Local\\"))
        name.remove_prefix(6);
    if (name.empty() || name.size() > MAX_PATH) return std::nullopt;
    std::string file;
    for (char16_t c : name) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'{' ||
            c == u'}' || c == u'-' || c == u'_' || (c == u'.' && !file.empty())) {
            file += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
            file += buf;
        }
    }
    return host::paths::run_dir() / "events" / file;
}

std::unique_ptr<HeldEvent> HeldEvent::create(std::u16string_view name, DWORD& error) {
    auto path = event_file(name);
    if (!path) {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    ::chmod(path->parent_path().c_str(), 0755);
    if (!folder_trusted(path->parent_path())) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno();
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !trusted_owner(st)) {
        ::close(fd);
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        error = ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    // A stale file of an earlier holder starts over.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, "00", 2, 0) != 2) {
        error = error_from_errno();
        ::close(fd);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<HeldEvent>(new HeldEvent(fd, std::move(*path)));
}

HeldEvent::~HeldEvent() {
    // Unlinked while still locked: an opener either sees the lock or no file.
    ::unlink(path_.c_str());
    ::close(fd_);
}

bool HeldEvent::take_signal() {
    char c = 0;
    if (::pread(fd_, &c, 1, kSignalByte) != 1 || c != '1') return false;
    return write_byte(fd_, kSignalByte, '0');
}

bool HeldEvent::cancel_requested() {
    char c = 0;
    return ::pread(fd_, &c, 1, kCancelByte) == 1 && c == '1';
}

std::unique_ptr<OpenedEvent> OpenedEvent::open(std::u16string_view name, DWORD& error) {
    auto path = event_file(name);
    if (!path) {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    int fd = ::open(path->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno();
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted_owner(st) ||
        !folder_trusted(path->parent_path())) {
        ::close(fd);
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Free to lock: nobody holds the event, the file is left over.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(fd);
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<OpenedEvent>(new OpenedEvent(fd));
}

OpenedEvent::~OpenedEvent() { ::close(fd_); }

bool OpenedEvent::set() { return write_byte(fd_, kSignalByte, '1'); }
bool OpenedEvent::request_cancel() { return write_byte(fd_, kCancelByte, '1'); }

std::u16string update_running_event_name(std::u16string_view package) {
    return u"Global\\{834C46D9-6762-4FF9-8279-2C04C8B1162C}" + std::u16string(package);
}

}  // namespace host::updmgr
