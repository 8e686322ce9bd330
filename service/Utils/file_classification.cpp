#include "service/Utils/file_classification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/win/errors.h"
#include "service/Utils/utils_log.h"

namespace halvo::shared {
namespace {

// The standard anti-virus test string, 68 characters.
constexpr std::string_view kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
static_assert(kEicar.size() == 68);

// The C runtime's errno for the Win32 code of a failed open, as its fopen would set it.
int crt_errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_FILENAME_EXCED_RANGE: return 2;   // ENOENT
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return 13;         // EACCES
        case ERROR_TOO_MANY_OPEN_FILES: return 24;    // EMFILE
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return 12;            // ENOMEM
        default: return 22;                           // EINVAL
    }
}

bool read_at(int fd, std::uint64_t offset, void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= static_cast<std::size_t>(r), offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

}  // namespace

int IsPEOrEicarFile(const char16_t* path, bool elf_is_image) {
    if (!path) return 3;
    std::error_code ec;
    host::LinuxPath file = host::fs::to_linux(host::WinPath(path), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = host::fs::open_regular(file, O_RDONLY, true, ec);
    if (!fd) {
        const int err = crt_errno_of(static_cast<DWORD>(ec.value()));
        if (err == 2) {
            UTILS_LOG(3, u"Error: file '%s' doesn't exist any more", path);
            return 4;
        }
        if (err == 13)
            UTILS_LOG(3, u"Error: access denied when opening file '%s'", path);
        else
            UTILS_LOG(4, u"Unable to open file for PE-check: '%s', errno: '0x%x'.", path, err);
        return 3;
    }
    return IsPEOrEicarDescriptor(fd.get(), elf_is_image);
}

int IsPEOrEicarDescriptor(int fd, bool elf_is_image) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 3;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    if (size >= 68 && size <= 128) {
        char head[68];
        // Read as one line of text: a line feed inside the first 68 bytes ends it early,
        // and the EICAR string holds none, so it can only match whole.
        if (read_at(fd, 0, head, sizeof head) && std::string_view(head, sizeof head) == kEicar) return 0;
    }
    if (elf_is_image && size >= 4) {
        unsigned char magic[4];
        if (read_at(fd, 0, magic, 4) && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
            return 1;
    }
    // From 60 bytes on the header offset is read; a file of 60 to 63 bytes cannot hold it
    // whole and answers 3 (judged by the scan, never passed as "neither").
    if (size < 60) return 2;
    unsigned char raw[4];
    if (!read_at(fd, 60, raw, 4)) return 3;
    const std::uint64_t header = std::uint64_t(raw[0]) | std::uint64_t(raw[1]) << 8 | std::uint64_t(raw[2]) << 16 |
                                 std::uint64_t(raw[3]) << 24;
    if (header + 4 < size) {
        unsigned char sig[4];
        if (read_at(fd, header, sig, 4) && sig[0] == 'P' && sig[1] == 'E' && sig[2] == 0 && sig[3] == 0)
            return 1;
    }
    return 2;
}

}  // namespace halvo::shared

namespace halvo {

bool is_elf_image(const char16_t* path) {
    if (!path) return false;
    std::error_code ec;
    host::LinuxPath file = host::fs::to_linux(host::WinPath(path), ec);
    if (ec) return false;
    host::fs::UniqueFd fd = host::fs::open_regular(file, O_RDONLY, true, ec);
    if (!fd) return false;
    unsigned char magic[4] = {};
    return ::pread(fd.get(), magic, sizeof magic, 0) == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

}  // namespace halvo
