// Windows paths and Linux paths as two distinct types, and the Windows path operations
// the system needs (forms and roots, split, parent, file name, extension, combine,
// normalise, compare).
//
// A WinPath is what the system holds: UTF-16 in any of the Windows forms ("C:\a",
// "\\server\share\a", "\\?\C:\a", "\\?\UNC\server\share\a", "\\.\C:", relative forms).
// A LinuxPath is bytes for open(); only host/ builds one (host/path/drives.h translates).
// Neither converts into the other implicitly, so a system path cannot reach open() by
// mistake. std::filesystem::path only ever holds a LinuxPath's bytes.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace host {

// ---------------------------------------------------------------------------------
// Windows path operations on text. '\' and '/' both separate, except in the "\\?\"
// form, which Windows takes literally (only '\' separates, nothing is normalised).
// ---------------------------------------------------------------------------------
namespace path {

enum class PathForm {
    Empty,
    Relative,         // "a\b"
    DriveRelative,    // "C:a" (relative to the current folder of drive C)
    Rooted,           // "\a" (root of the current drive)
    DriveAbsolute,    // "C:\a"
    Unc,              // "\\server\share\a"
    LocalDevice,      // "\\.\C:\a", "\\.\pipe\x" (normalised like other paths)
    RootLocalDevice,  // "\\?\..." or "\??\..." (taken literally)
};

// What a "\\?\" path names after its prefix.
enum class LongForm { None, Drive, Unc, Volume, Other };

struct PathInfo {
    PathForm form = PathForm::Empty;
    LongForm long_form = LongForm::None;  // RootLocalDevice only
    std::size_t root_length = 0;  // the root with the separator that follows it, if any
    char16_t drive = 0;           // the drive letter as written, 0 when none
    // Unc (either form): server and share, empty when missing.
    std::u16string_view server, share;
};

constexpr bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
constexpr bool is_drive_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

PathInfo analyze(std::u16string_view p);
inline PathForm form(std::u16string_view p) { return analyze(p).form; }

// Fully qualified: a drive and root, a UNC path, or a device path.
bool is_absolute(std::u16string_view p);
// Not fully qualified (relative, drive-relative, rooted, empty).
inline bool is_relative(std::u16string_view p) { return !is_absolute(p); }
// "\\server\share..." or "\\?\UNC\server\share...".
bool is_unc(std::u16string_view p);
// "\\.\..." or "\\?\..." / "\??\..." (long forms included).
bool is_device(std::u16string_view p);
// "\\?\" long form.
bool is_long(std::u16string_view p);

// The root ("C:\", "C:", "\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\").
std::u16string_view root(std::u16string_view p);
// Everything after the root.
std::u16string_view relative_part(std::u16string_view p);
// True when the path is only a root (a trailing separator allowed after it).
bool is_root(std::u16string_view p);

// The last component after the root ("" when the path ends with a separator or is a root).
std::u16string_view file_name(std::u16string_view p);
// The file name's extension from its last dot, dot included: "file.tar.gz" → ".gz",
// ".bashrc" → ".bashrc" (as Windows has it), "name" → "", "name." → ".".
std::u16string_view extension(std::u16string_view p);
// The file name without its extension.
std::u16string_view stem(std::u16string_view p);
// The path without its last component and the separators before it; a root stays
// itself ("C:\a" → "C:\", "C:\" → "C:\", "a" → "", "\\s\sh\x" → "\\s\sh\").
std::u16string_view parent(std::u16string_view p);

struct Split {
    std::u16string_view folder;  // parent(p)
    std::u16string_view name;    // file_name(p)
};
Split split(std::u16string_view p);

// Joins two paths: a fully qualified `rel` replaces `base`; a rooted `rel` ("\x") takes
// base's root; a drive-relative `rel` on another drive replaces `base`; otherwise one
// separator joins them. Nothing is normalised.
std::u16string combine(std::u16string_view base, std::u16string_view rel);

// Whether `p` is `folder` or lies under it: case-insensitive, on a component boundary
// ("C:\ab" is not under "C:\a"); a trailing separator on `folder` is allowed.
bool starts_with_folder(std::u16string_view p, std::u16string_view folder);
// Case-insensitive equality and order (Windows' simple upper-case mapping).
bool equals(std::u16string_view a, std::u16string_view b);
int compare(std::u16string_view a, std::u16string_view b);

// Removes trailing separators, except the one that ends a root ("C:\", "\\s\sh\").
std::u16string_view without_trailing_separator(std::u16string_view p);
// Drops a "\\?\" prefix: "\\?\C:\a" → "C:\a", "\\?\UNC\s\sh\a" → "\\s\sh\a"; other
// paths are returned unchanged.
std::u16string strip_long_prefix(std::u16string_view p);
// Adds "\\?\" to a fully qualified drive or UNC path; other paths are returned unchanged.
std::u16string add_long_prefix(std::u16string_view p);

// The longest path Windows handles (UNICODE_STRING limit), in characters.
inline constexpr std::size_t kMaxLongPath = 32767;

// Full path as GetFullPathNameW makes it: '/' becomes '\', runs of separators become
// one, "." and ".." components are resolved (never above the root), a component ending
// in one dot loses it, and the last component loses trailing dots and spaces; a
// trailing separator is kept. "\\?\" paths are returned unchanged. A relative, rooted or
// drive-relative path is resolved against `current_folder` when one is given; without
// one it stays in its form (a drive-relative path becomes absolute on its drive's root,
// leading ".." of a relative path are kept). Fails with ERROR_INVALID_NAME on an empty
// path and ERROR_FILENAME_EXCED_RANGE beyond kMaxLongPath.
std::u16string full_path(std::u16string_view p, std::optional<std::u16string_view> current_folder,
                         std::error_code& ec);
// full_path without a current folder.
std::u16string normalize(std::u16string_view p, std::error_code& ec);

// Removes "." and ".." components textually as PathCanonicalizeW does (".." never
// climbs over a root; leading ".." of a relative path are kept); separators, dots and
// spaces are otherwise left as written.
std::u16string canonicalize(std::u16string_view p);

}  // namespace path

// ---------------------------------------------------------------------------------
// A Windows path as the system holds it. Comparison is case-insensitive; nothing is
// normalised implicitly.
// ---------------------------------------------------------------------------------
class WinPath {
public:
    WinPath() = default;
    explicit WinPath(std::u16string s) : s_(std::move(s)) {}
    explicit WinPath(std::u16string_view s) : s_(s) {}
    explicit WinPath(const char16_t* s) : s_(s ? s : u"") {}

    const std::u16string& str() const noexcept { return s_; }
    std::u16string_view view() const noexcept { return s_; }
    const char16_t* c_str() const noexcept { return s_.c_str(); }
    bool empty() const noexcept { return s_.empty(); }
    std::size_t size() const noexcept { return s_.size(); }

    path::PathForm form() const { return path::form(s_); }
    bool is_absolute() const { return path::is_absolute(s_); }
    bool is_unc() const { return path::is_unc(s_); }
    std::u16string_view root() const { return path::root(s_); }
    std::u16string_view file_name() const { return path::file_name(s_); }
    std::u16string_view extension() const { return path::extension(s_); }
    std::u16string_view stem() const { return path::stem(s_); }
    WinPath parent() const { return WinPath(path::parent(s_)); }
    bool starts_with_folder(const WinPath& folder) const { return path::starts_with_folder(s_, folder.s_); }

    WinPath operator/(std::u16string_view rel) const { return WinPath(path::combine(s_, rel)); }
    WinPath operator/(const WinPath& rel) const { return *this / rel.view(); }
    WinPath& operator/=(std::u16string_view rel) {
        s_ = path::combine(s_, rel);
        return *this;
    }

    friend bool operator==(const WinPath& a, const WinPath& b) { return path::equals(a.s_, b.s_); }
    friend std::weak_ordering operator<=>(const WinPath& a, const WinPath& b) {
        int c = path::compare(a.s_, b.s_);
        return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }

private:
    std::u16string s_;
};

// Hash consistent with WinPath's case-insensitive equality.
struct WinPathHash {
    std::size_t operator()(const WinPath& p) const noexcept;
};

// ---------------------------------------------------------------------------------
// A Linux path: bytes, exactly as the kernel takes them. Compared bytewise.
// ---------------------------------------------------------------------------------
class LinuxPath {
public:
    LinuxPath() = default;
    explicit LinuxPath(std::string bytes) : s_(std::move(bytes)) {}
    explicit LinuxPath(std::string_view bytes) : s_(bytes) {}
    explicit LinuxPath(const char* bytes) : s_(bytes ? bytes : "") {}
    explicit LinuxPath(const std::filesystem::path& p) : s_(p.native()) {}

    const std::string& str() const noexcept { return s_; }
    std::string_view view() const noexcept { return s_; }
    const char* c_str() const noexcept { return s_.c_str(); }
    bool empty() const noexcept { return s_.empty(); }
    std::filesystem::path fs() const { return std::filesystem::path(s_); }

    bool is_absolute() const noexcept { return !s_.empty() && s_[0] == '/'; }
    // The last component ("" for "/").
    std::string_view file_name() const;
    // Without the last component ("/a" → "/", "a" → "").
    LinuxPath parent() const;
    // Appends with one '/' between.
    LinuxPath operator/(std::string_view rel) const;

    friend bool operator==(const LinuxPath&, const LinuxPath&) = default;
    friend auto operator<=>(const LinuxPath&, const LinuxPath&) = default;

private:
    std::string s_;
};

struct LinuxPathHash {
    std::size_t operator()(const LinuxPath& p) const noexcept { return std::hash<std::string>{}(p.str()); }
};

}  // namespace host
