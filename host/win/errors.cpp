/*
 * Turns error numbers into other error numbers, texts and names. The two row lists of the header
 * are expanded a second time here into constant tables, so a constant, its name and its text come
 * from one row. The text and name functions share one table search and signal an unlisted code
 * with an empty result, while the two errno functions are plain switches with a fallback value.
 * The error category sits on top of the Win32 text lookup. Nothing here changes after start-up
 * except the category object, built on first use.
 */
#include "host/win/errors.h"

#include <cerrno>
#include <cstdio>

namespace {
struct Entry {
    std::uint32_t code;
    const char* name;
    const char* text;
};

// Pasting the u suffix needs a bare number literal in the row; an expression or a named constant
// there would not paste. #name keeps the spelling of the constant, and the braces follow the field
// order of Entry.
#define HALVO_ENTRY(name, value, text) {static_cast<std::uint32_t>(value##u), #name, text},
constexpr Entry kWin32[] = {HALVO_WIN32_ERRORS(HALVO_ENTRY)};
constexpr Entry kHresults[] = {HALVO_HRESULTS(HALVO_ENTRY)};
#undef HALVO_ENTRY

// A linear scan, because the rows are not sorted by value: 1150 stands before 1114 in the Win32
// list. If two rows share a value, the first one wins. The pointer leads into a static table, so
// it stays valid.
const Entry* find(const Entry* begin, const Entry* end, std::uint32_t code) {
    for (auto* e = begin; e != end; ++e)
        if (e->code == code) return e;
    return nullptr;
}

class Win32Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    // An unlisted code still gets a text, printed as a signed number: 99999 gives "Unknown error
    // 99999", and 0xFFFFFFFF, stored as -1, gives "Unknown error -1".
    std::string message(int code) const override {
        std::string m = host::win::win32_message(static_cast<DWORD>(code));
        if (m.empty()) m = "Unknown error " + std::to_string(code);
        return m;
    }
};
}  // namespace

namespace host::win {

// Several errno values fold into one code, so the mapping cannot be reversed. Linux also reports
// ENOENT for a missing parent directory, and that becomes ERROR_FILE_NOT_FOUND, not
// ERROR_PATH_NOT_FOUND. Aliases such as EWOULDBLOCK (EAGAIN on Linux) cannot get a case of their
// own: duplicate labels do not compile.
DWORD win32_from_errno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EAGAIN: return ERROR_BUSY;
        case EISDIR: return ERROR_DIRECTORY;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EFBIG:
        case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
        case EIO: return ERROR_GEN_FAILURE;
        case ECANCELED: return ERROR_CANCELLED;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        case ESRCH: return ERROR_INVALID_PARAMETER;
        case ECONNREFUSED:
        case ENOTCONN: return RPC_S_SERVER_UNAVAILABLE;
        case ECONNRESET: return ERROR_NETNAME_DELETED;
        case EILSEQ: return ERROR_INVALID_DATA;
        case ENODATA: return ERROR_NOT_FOUND;
        default: return ERROR_GEN_FAILURE;
    }
}

// The input must be a Linux number, and converting twice goes wrong: ECONNREFUSED is 111 on Linux
// and gives 107, but 107 is ENOTCONN on Linux and would give 126.
int crt_errno_from_errno(int err) {
    switch (err) {
        case 0: return 0;
        case EPERM: return 1;
        case ENOENT: return 2;
        case ESRCH: return 3;
        case EINTR: return 4;
        case EIO: return 5;
        case ENXIO: return 6;
        case E2BIG: return 7;
        case ENOEXEC: return 8;
        case EBADF: return 9;
        case ECHILD: return 10;
        case EAGAIN: return 11;
        case ENOMEM: return 12;
        case EACCES: return 13;
        case EFAULT: return 14;
        case EBUSY: return 16;
        case EEXIST: return 17;
        case EXDEV: return 18;
        case ENODEV: return 19;
        case ENOTDIR: return 20;
        case EISDIR: return 21;
        case EINVAL: return 22;
        case ENFILE: return 23;
        case EMFILE: return 24;
        case ENOTTY: return 25;
        case EFBIG: return 27;
        case ENOSPC: return 28;
        case ESPIPE: return 29;
        case EROFS: return 30;
        case EMLINK: return 31;
        case EPIPE: return 32;
        case EDOM: return 33;
        case ERANGE: return 34;
        case EDEADLK: return 36;
        case ENAMETOOLONG: return 38;
        case ENOLCK: return 39;
        case ENOSYS: return 40;
        case ENOTEMPTY: return 41;
        case EILSEQ: return 42;
        case EADDRINUSE: return 100;
        case EADDRNOTAVAIL: return 101;
        case EAFNOSUPPORT: return 102;
        case EALREADY: return 103;
        case EBADMSG: return 104;
        case ECANCELED: return 105;
        case ECONNABORTED: return 106;
        case ECONNREFUSED: return 107;
        case ECONNRESET: return 108;
        case EDESTADDRREQ: return 109;
        case EHOSTUNREACH: return 110;
        case EIDRM: return 111;
        case EINPROGRESS: return 112;
        case EISCONN: return 113;
        case ELOOP: return 114;
        case EMSGSIZE: return 115;
        case ENETDOWN: return 116;
        case ENETRESET: return 117;
        case ENETUNREACH: return 118;
        case ENOBUFS: return 119;
        case ENODATA: return 120;
        case ENOLINK: return 121;
        case ENOMSG: return 122;
        case ENOPROTOOPT: return 123;
        case ENOSR: return 124;
        case ENOSTR: return 125;
        case ENOTCONN: return 126;
        case ENOTRECOVERABLE: return 127;
        case ENOTSOCK: return 128;
        case ENOTSUP: return 129;  // EOPNOTSUPP is the same number on Linux
        case EOVERFLOW: return 132;
        case EOWNERDEAD: return 133;
        case EPROTO: return 134;
        case EPROTONOSUPPORT: return 135;
        case EPROTOTYPE: return 136;
        case ETIME: return 137;
        case ETIMEDOUT: return 138;
        case ETXTBSY: return 139;
        default: return -1;
    }
}

std::string win32_message(DWORD code) {
    const Entry* e = find(std::begin(kWin32), std::end(kWin32), code);
    return e ? e->text : std::string();
}

std::string hresult_message(HRESULT hr) {
    const auto u = static_cast<std::uint32_t>(hr);
    if (const Entry* e = find(std::begin(kHresults), std::end(kHresults), u)) return e->text;
    // 0x80070002 has no row of its own; its facility is 7 and its code 2, so it gets the text of
    // ERROR_FILE_NOT_FOUND. The FAILED test keeps a success value such as 0x00070002 out.
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32 && FAILED(hr)) return win32_message(static_cast<DWORD>(HRESULT_CODE(hr)));
    return {};
}

std::string_view win32_name(DWORD code) {
    const Entry* e = find(std::begin(kWin32), std::end(kWin32), code);
    return e ? e->name : std::string_view();
}

std::string_view hresult_name(HRESULT hr) {
    const Entry* e = find(std::begin(kHresults), std::end(kHresults), static_cast<std::uint32_t>(hr));
    return e ? e->name : std::string_view();
}

const std::error_category& win32_category() {
    // Error codes compare their categories by address, so there must be one object; C++ makes its
    // first construction thread-safe.
    static const Win32Category c;
    return c;
}

}  // namespace host::win
