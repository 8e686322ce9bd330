/*
 * Implements Win32 path functions on top of the text operations in host::path. Input pointers
 * become views, the work is done on those or on temporary strings, and the result is copied into
 * the caller's buffer or written by cutting the caller's string in place. The Path* functions that
 * fill a destination are given no size and assume room for MAX_PATH characters, whereas the Get*
 * functions take a length and report the size needed. Failures that set an error code do so
 * through SetLastError or the errno translation.
 */
#include "host/path/pathapi.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/path/drives.h"
#include "host/path/path.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

using sv = std::u16string_view;

// A null pointer becomes an empty view, so callers that must tell null from "" test the pointer
// first.
sv view_of(LPCWSTR p) { return p ? sv(p, host::text::wcslen16(p)) : sv{}; }
LPWSTR mut(LPCWSTR p) { return const_cast<LPWSTR>(p); }

// Copies text with its NUL into a buffer of `size` characters; false when it does not fit.
bool put(LPWSTR dest, std::size_t size, sv text) {
    if (!dest || text.size() + 1 > size) return false;
    // memmove allows the text to overlap the destination, which memcpy does not.
    std::memmove(dest, text.data(), text.size() * sizeof(WCHAR));
    dest[text.size()] = 0;
    return true;
}

// The Get*-style answer: the length without the NUL when it fits, else the size needed
// with the NUL (buffer untouched).
DWORD answer(LPWSTR buffer, DWORD length, sv text) {
    if (text.size() + 1 > 0xFFFFFFFFu) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    // For the four characters of "C:\a", a length of 5 copies and returns 4, while a length of 4
    // copies nothing and returns 5. The two results cannot be confused, because only the second
    // counts the NUL.
    if (!buffer || text.size() + 1 > length) return static_cast<DWORD>(text.size() + 1);
    put(buffer, length, text);
    return static_cast<DWORD>(text.size());
}

// MAX_PATH counts the NUL, so 259 characters is the longest text that passes.
bool too_long_for_max_path(sv p) { return p.size() >= MAX_PATH; }

}  // namespace

LPWSTR PathFindFileNameW(LPCWSTR path) {
    if (!path) return nullptr;
    // The last component, a trailing backslash kept with it ("C:\dir\" → "dir\"); a root
    // is its own file name.
    LPCWSTR name = path;
    for (LPCWSTR p = path; *p; ++p) {
        // A separator starts a new name only when a name character follows. In "C:\dir\" the last
        // backslash is followed by the NUL, so name stays at "dir\"; in "C:\" nothing qualifies
        // and the whole path is returned.
        if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] && p[1] != u'\\' && p[1] != u'/') name = p + 1;
    }
    return mut(name);
}

LPWSTR PathFindExtensionW(LPCWSTR path) {
    if (!path) return nullptr;
    // The last dot of the last component; a space or separator after it cancels it.
    LPCWSTR dot = nullptr;
    LPCWSTR p = path;
    for (; *p; ++p) {
        // '/' does not reset the dot, so "a.b/c" yields ".b/c".
        if (*p == u'\\' || *p == u' ')
            dot = nullptr;
        else if (*p == u'.')
            dot = p;
    }
    // Without an extension the result points at the terminating NUL, so the caller can read it as
    // an empty string.
    return mut(dot ? dot : p);
}

// The root length includes its separator, so "C:\a" yields a pointer to "a". Relative and
// drive-relative paths give null.
LPWSTR PathSkipRootW(LPCWSTR path) {
    if (!path || !*path) return nullptr;
    sv v = view_of(path);
    host::path::PathInfo i = host::path::analyze(v);
    if (i.form == host::path::PathForm::Relative || i.form == host::path::PathForm::DriveRelative) return nullptr;
    return mut(path + i.root_length);
}

// Looks at the first two characters only. "C:a" is therefore not relative here, although
// host::path::is_relative() says it is.
BOOL PathIsRelativeW(LPCWSTR path) {
    if (!path || !*path) return TRUE;
    if (path[0] == u'\\') return FALSE;
    if (path[1] == u':') return FALSE;
    return TRUE;
}

BOOL PathIsUNCW(LPCWSTR path) { return path && host::path::is_unc(view_of(path)) ? TRUE : FALSE; }

BOOL PathIsRootW(LPCWSTR path) { return path && host::path::is_root(view_of(path)) ? TRUE : FALSE; }

// dest must hold MAX_PATH characters. The result is built in separate strings before dest is
// written, so dest may be the same buffer as dir or file. One of the two may be null and counts as
// empty; two empty strings give "\".
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
    if (!dest) return nullptr;
    if (!dir && !file) {
        dest[0] = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    sv d = view_of(dir), f = view_of(file);
    if (too_long_for_max_path(d) || too_long_for_max_path(f)) {
        dest[0] = 0;
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::u16string joined = host::path::combine(d, f);
    std::u16string out = host::path::canonicalize(joined);
    // Both inputs can pass the length test and still be too long together: two of 200 characters
    // join to about 400.
    if (out.size() >= MAX_PATH) {
        dest[0] = 0;
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    put(dest, MAX_PATH, out);
    return dest;
}

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
    if (!path || !more) return FALSE;
    sv m = view_of(more);
    // Leading backslashes go so that the text is appended and not taken as rooted: "C:\a" and "\b"
    // give "C:\a\b", where PathCombineW gives "C:\b". A UNC or device path keeps its backslashes
    // and replaces the base.
    if (!host::path::is_absolute(m))
        while (!m.empty() && m.front() == u'\\') m.remove_prefix(1);
    std::u16string more_copy(m);
    std::u16string base(view_of(path));
    WCHAR out[MAX_PATH];
    // Combining into a local buffer leaves the caller's path unchanged on failure.
    if (!PathCombineW(out, base.c_str(), more_copy.c_str())) return FALSE;
    put(path, MAX_PATH, view_of(out));
    return TRUE;
}

BOOL PathCanonicalizeW(LPWSTR dest, LPCWSTR src) {
    if (!dest || !src) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    sv s = view_of(src);
    if (too_long_for_max_path(s)) {
        dest[0] = 0;
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    std::u16string out = host::path::canonicalize(s);
    if (out.size() >= MAX_PATH) {
        dest[0] = 0;
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    put(dest, MAX_PATH, out);
    return TRUE;
}

// "C:\a\b" is cut at index 4 to "C:\a", and "C:\a" at index 3 to "C:\". A bare root has nothing to
// remove and returns FALSE. A trailing separator counts as the cut point, so "C:\a\" loses only
// that.
BOOL PathRemoveFileSpecW(LPWSTR path) {
    if (!path) return FALSE;
    sv v = view_of(path);
    host::path::PathInfo i = host::path::analyze(v);
    bool bs_only = i.form == host::path::PathForm::RootLocalDevice;
    std::size_t cut = v.size();
    std::size_t k = v.size();
    while (k > i.root_length && !(v[k - 1] == u'\\' || (!bs_only && v[k - 1] == u'/'))) --k;
    if (k > i.root_length)
        cut = k - 1;  // at the last separator after the root
    else
        cut = i.root_length;  // only a name after the root: keep the root
    if (cut >= v.size()) return FALSE;
    path[cut] = 0;
    return TRUE;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
    if (!path) return nullptr;
    std::size_t n = host::text::wcslen16(path);
    if (n && path[n - 1] == u'\\') return path + n;
    // The added backslash and the NUL need two places, so 258 characters is the longest path that
    // can grow. A path that already ends in a backslash has returned before this test.
    if (n + 2 > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    if (n) {
        path[n] = u'\\';
        path[n + 1] = 0;
        ++n;
    }
    return path + n;
}

LPWSTR PathRemoveBackslashW(LPWSTR path) {
    if (!path) return nullptr;
    std::size_t n = host::text::wcslen16(path);
    if (n == 0) return path;
    // A root keeps its backslash, since "C:" would mean the current folder of the drive and not
    // its root.
    if (path[n - 1] == u'\\' && !host::path::is_root(sv(path, n))) {
        path[n - 1] = 0;
        return path + n - 1;
    }
    return path + n - 1;  // the last character
}

BOOL PathStripToRootW(LPWSTR path) {
    if (!path) return FALSE;
    sv v = view_of(path);
    host::path::PathInfo i = host::path::analyze(v);
    if (i.root_length == 0) {
        path[0] = 0;
        return FALSE;
    }
    // The root never reaches past the text, so this overwrites at most the existing NUL.
    path[i.root_length] = 0;
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR file, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part) {
    if (file_part) *file_part = nullptr;
    if (!file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    sv in = view_of(file);
    std::u16string cur;
    if (!host::path::is_absolute(in)) cur = host::path::current_folder().str();
    std::error_code ec;
    std::u16string full = host::path::full_path(in, cur.empty() ? std::nullopt : std::optional<sv>(cur), ec);
    if (ec) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return 0;
    }
    DWORD r = answer(buffer, buffer_length, full);
    // Equality means the text was copied, since a buffer that is too small yields size + 1. The
    // name is the tail of the result: in "C:\a\b.txt", 10 characters with a name of 5, file_part
    // is buffer + 5. It stays null when the path ends in a separator.
    if (r == full.size() && file_part) {
        sv name = host::path::file_name(full);
        if (!name.empty()) *file_part = buffer + (full.size() - name.size());
    }
    return r;
}

DWORD GetCurrentDirectoryW(DWORD buffer_length, LPWSTR buffer) {
    return answer(buffer, buffer_length, host::path::current_folder().view());
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::error_code ec;
    host::LinuxPath lp = host::path::to_linux(host::WinPath(view_of(path)), ec);
    if (ec) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return FALSE;
    }
    // chdir changes the working directory of the whole process, for every thread. errno is
    // translated straight after it, before another call can overwrite it.
    if (::chdir(lp.c_str()) != 0) {
        host::win::set_last_error_from_errno();
        return FALSE;
    }
    return TRUE;
}

DWORD GetTempPathW(DWORD buffer_length, LPWSTR buffer) {
    const char* env = std::getenv("TMPDIR");
    // A TMPDIR that is unset or not absolute is ignored in favour of "/tmp", which is also tried
    // when the chosen folder has no Windows form.
    host::LinuxPath tmp(env && env[0] == '/' ? env : "/tmp");
    std::error_code ec;
    host::WinPath w = host::path::to_windows(tmp, ec);
    if (ec) w = host::path::to_windows(host::LinuxPath("/tmp"), ec);
    if (ec) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return 0;
    }
    std::u16string s = w.str();
    // The result ends in a backslash so that callers can append a file name directly.
    if (s.back() != u'\\') s += u'\\';
    return answer(buffer, buffer_length, s);
}
