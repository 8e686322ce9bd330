/*
 * Implements a growable character buffer, a formatter that retries until its text fits, and
 * helpers for conversion, case and copying. The formatter builds on Reserve, which replaces the
 * buffer and keeps only the bytes it is told to.
 */
#include "reputation/utils/qv_string.h"

#include <cstring>
#include <new>

#include "host/paths/shell.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace Rvn {

namespace {
constexpr const char* kSource = "QvString";
}

CQvString::~CQvString() { delete[] buffer_; }

void CQvString::Reserve(std::uint32_t capacity, std::uint32_t keep) {
    if (capacity_ >= capacity) return;
    if (capacity >= 42949673u) throw CQvOutOfMemoryException(189, kSource, 0);  // capacity * 100 overflows
    // With the default 100 percent the result equals the request; at 150, a request for 101 would
    // give 15150 / 100 = 151.
    const std::uint32_t bytes = capacity * GrowthPercent() / 100;
    char* fresh = new (std::nothrow) char[bytes];
    if (!fresh) throw CQvOutOfMemoryException(196, kSource, 0);
    if (keep > 0 && buffer_) std::memcpy(fresh, buffer_, keep);
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = bytes;
    length_ = keep;
}

CQvStringVa::CQvStringVa(const char* format, std::span<const host::text::FormatArg> args) {
    if (capacity_ == 0) Reserve(100, 0);
    const std::string_view fmt = format ? format : "";
    for (;;) {
        const int r = host::text::vsnformat(buffer_, capacity_, fmt, args);
        // A result equal to the capacity leaves no room for the terminator, so it counts as too
        // long and is retried with one byte more.
        if (r >= 0 && static_cast<std::uint32_t>(r) < capacity_) {
            length_ = static_cast<std::uint32_t>(r);
            return;
        }
        if (r < 0) {
            // Cut: try a buffer twice as large, within a bound.
            if (2ull * capacity_ >= 0x4000000u) throw CQvInternalException(327, kSource, 0);
            // Grows 100, 201, 403 and so on. Nothing is kept, since each pass formats the whole
            // text afresh.
            Reserve(2 * capacity_ + 1, 0);
        } else {
            Reserve(static_cast<std::uint32_t>(r) + 1, 0);
        }
    }
}

bool Utf8ToWide(std::u16string& out, const char* text) {
    if (!text) return false;
    try {
        // Converted into a temporary first, so a failed conversion leaves out untouched.
        std::u16string wide = host::text::to_utf16(text);
        out.assign(wide.c_str());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool WideToUtf8(std::string& out, const char16_t* text) {
    if (!text) return false;
    try {
        std::string narrow = host::text::to_utf8(std::u16string_view(text));
        out.assign(narrow.c_str());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::u16string ToUpperText(const std::u16string& text) {
    if (text.empty()) return text;
    return host::text::to_upper(text);
}

std::u16string ProfilesFolderOf(std::u16string_view profile) {
    const auto slash = profile.rfind(u'\\');
    if (slash == std::u16string_view::npos) return {};
    return host::text::to_lower(profile.substr(0, slash + 1));
}

std::u16string ToLowerProfilesFolder() {
    // The result of the first call is kept even when it is empty, so a failed lookup is not
    // repeated.
    static const std::u16string folder = [] {
        const HANDLE default_user = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
        WCHAR path[MAX_PATH] = {};
        if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, default_user, 0, path))) return std::u16string();
        return ProfilesFolderOf(path);
    }();
    return folder;
}

char* DuplicateText(const char* text) {
    if (!text || !*text) return nullptr;
    const std::size_t n = std::strlen(text);
    // The trailing () zero-fills the array, which supplies the terminator that the n-byte copy
    // leaves out.
    char* copy = new (std::nothrow) char[n + 1]();
    if (!copy) return nullptr;
    std::memcpy(copy, text, n);
    return copy;
}

}  // namespace Rvn
