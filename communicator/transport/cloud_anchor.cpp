/*
 * Finds the file that holds the cloud's CA certificate, checks who could have changed it, and
 * returns its PEM text or a Win32 error with a reason. Load asks Named for the path, from the
 * registry or the install folder, and hands it to Read. Read walks down from the root through open
 * folder descriptors, checks owner and mode at each step, then reads and parses the file through
 * the descriptor it checked. Helpers report failure by filling the shared Anchor, so its error
 * field decides the outcome.
 */
#include "communicator/transport/cloud_anchor.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"

namespace cloud_anchor {
namespace {

constexpr std::size_t kMaxBytes = 64 * 1024;

struct Fd {
    // Negative means nothing is held, so a failed open needs no cleanup.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The owner counts as well as the mode bits, because an owner can change the mode at any time.
bool Trusted(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

std::string Octal(mode_t mode) {
    char text[8];
    // The mask leaves at most four octal digits, so eight bytes are enough: 01777 prints as
    // "1777", 0644 as "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The setting's path, or the install folder's default.
std::string Named(Anchor& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        char16_t text[1024] = {};
        // One unit of the zeroed buffer is held back, so 1023 units fit. A longer value makes the
        // query fail and is refused below, not cut short.
        DWORD type = 0, size = sizeof text - sizeof(char16_t);
        const LSTATUS status = RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // size is in bytes, and a registry string may be stored with or without closing zeros,
            // so they are stripped before the conversion.
            std::u16string named(text, size / sizeof(char16_t));
            while (!named.empty() && named.back() == u'\0') named.pop_back();
            std::error_code ec;
            host::LinuxPath linux_path = host::path::to_linux(host::WinPath(named), ec);
            if (ec) {
                out.error = static_cast<std::uint32_t>(ec.value());
                out.reason = "the setting names no usable path";
                return {};
            }
            return linux_path.str();
        }
        // Of the query's outcomes, a missing value alone falls through to the default path. A
        // value of another type or a failed read is an error, so a broken setting does not quietly
        // select another certificate.
        if (status != ERROR_FILE_NOT_FOUND) {
            out.error = status == ERROR_SUCCESS ? ERROR_INVALID_DATA : static_cast<std::uint32_t>(status);
            out.reason = "the setting cannot be read as a path";
            return {};
        }
    }
    return (host::paths::install_dir() / kDefaultName).string();
}

// Returns false so that a check can record its reason and leave Read in one statement.
bool Refuse(Anchor& out, std::uint32_t error, std::string reason) {
    out.error = error;
    out.reason = std::move(reason);
    return false;
}

bool OpenError(Anchor& out, int err, const std::string& where) {
    if (err == ELOOP) return Refuse(out, ERROR_ACCESS_DENIED, where + " is a link");
    if (err == ENOTDIR) return Refuse(out, ERROR_PATH_NOT_FOUND, where + " is not a folder");
    // Mapped here: the loading program's host layer need not carry errno's table.
    const std::uint32_t code = err == ENOENT                  ? ERROR_FILE_NOT_FOUND
                               : err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                                                               : ERROR_OPEN_FAILED;
    return Refuse(out, code, where + ": " + std::strerror(err));
}

// Walks the path from "/" one folder at a time, never through a link, checking each.
bool Read(const std::string& path, Anchor& out) {
    if (path.empty() || path.front() != '/') return Refuse(out, ERROR_INVALID_PARAMETER, "the path is not absolute");
    Fd dir;
    // O_PATH is enough for fstat and openat and needs no read permission on the folder.
    dir.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return OpenError(out, errno, "/");
    std::string walked;
    std::size_t at = 1;
    for (;;) {
        struct stat st {};
        if (::fstat(dir.fd, &st) != 0) return OpenError(out, errno, walked.empty() ? "/" : walked);
        const bool shared_sticky = (st.st_mode & S_ISVTX) != 0;
        // Write access for group or others is accepted with the sticky bit alone: a root-owned
        // folder of mode 1777 passes, one of mode 0775 is refused.
        if (!Trusted(st) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared_sticky)) {
            return Refuse(out, ERROR_ACCESS_DENIED,
                          "the folder " + (walked.empty() ? std::string("/") : walked) +
                              " may be changed by others (owner " + std::to_string(st.st_uid) + ", mode " +
                              Octal(st.st_mode) + ")");
        }
        const std::size_t slash = path.find('/', at);
        const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // Catches double and trailing slashes, which give an empty name, and "..", which would
        // leave the chain of folders already checked.
        if (name.empty() || name == "." || name == "..") {
            return Refuse(out, ERROR_INVALID_PARAMETER, "the path is not in plain form");
        }
        walked += "/" + name;
        if (slash == std::string::npos) break;
        Fd next;
        // Opened relative to the folder just checked, so renaming something higher up cannot
        // redirect the walk.
        next.fd = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next.fd < 0) return OpenError(out, errno, walked);
        // next now holds the parent, and its destructor closes it at the end of this pass.
        std::swap(dir.fd, next.fd);
        at = slash + 1;
    }
    Fd file;
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the file type is tested
    // right after.
    file.fd = ::openat(dir.fd, path.c_str() + at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) return OpenError(out, errno, path);
    struct stat st {};
    // Asks about the open descriptor, so the file checked is the file read even if the name is
    // replaced meanwhile.
    if (::fstat(file.fd, &st) != 0) return OpenError(out, errno, path);
    if (!S_ISREG(st.st_mode)) return Refuse(out, ERROR_ACCESS_DENIED, "it is not a regular file");
    // The sticky bit makes no exception here, as it does for folders.
    if (!Trusted(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Refuse(out, ERROR_ACCESS_DENIED,
                      "others may write it (owner " + std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode) + ")");
    }
    // The upper limit also keeps the later conversion of the length to int in range.
    if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kMaxBytes) {
        return Refuse(out, ERROR_INVALID_DATA, "its size is not a certificate's");
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return OpenError(out, errno, path);
        // The file became shorter after fstat; the text is then cut to what was read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // The BIO reads text in place, so text must stay unchanged until the certificate is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!cert) return Refuse(out, ERROR_INVALID_DATA, "it holds no PEM certificate");
    out.pem = std::move(text);
    return true;
}

}  // namespace

Anchor Load() {
    Anchor out;
    out.path = Named(out);
    // Named failed and its error and reason stand; Read would overwrite them with a complaint
    // about an empty path.
    if (out.error != 0) return out;
    if (!Read(out.path, out)) out.pem.clear();
    return out;
}

}  // namespace cloud_anchor
