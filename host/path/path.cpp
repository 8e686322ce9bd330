/*
 * Takes Windows paths apart and joins or resolves them purely as text, then does a smaller version
 * of the same for Linux byte paths. On the Windows side analyze() decides the form and measures
 * the root, and the other functions cut, scan or join from that root length so that they do not
 * eat into a root. full_path() resolves a path against a folder passed in by the caller and trims
 * component endings, while canonicalize() removes only dot components. Functions that return a
 * view point into the caller's text, which must outlive the result.
 */
#include "host/path/path.h"

#include <vector>

#include "host/text/case.h"
#include "host/win/errors.h"

namespace host::path {
namespace {

using sv = std::u16string_view;

bool is_long_prefix(sv p) {
    return p.size() >= 4 && p[0] == u'\\' && (p[1] == u'\\' || p[1] == u'?') && p[2] == u'?' && p[3] == u'\\' &&
           !(p[1] == u'\\' && p[2] != u'?');
}

// Position of the next separator at or after `from` (npos when none).
std::size_t next_sep(sv p, std::size_t from, bool backslash_only) {
    for (std::size_t i = from; i < p.size(); ++i)
        if (p[i] == u'\\' || (!backslash_only && p[i] == u'/')) return i;
    return sv::npos;
}

// Server and share of "server\share\..." starting at `from`; returns the root end.
std::size_t parse_unc(sv p, std::size_t from, bool backslash_only, PathInfo& info) {
    std::size_t s_end = next_sep(p, from, backslash_only);
    // When the server or the share has no separator after it, the whole path is root and the
    // returned end is p.size().
    if (s_end == sv::npos) {
        info.server = p.substr(from);
        return p.size();
    }
    info.server = p.substr(from, s_end - from);
    std::size_t sh_start = s_end + 1;
    std::size_t sh_end = next_sep(p, sh_start, backslash_only);
    if (sh_end == sv::npos) {
        info.share = p.substr(sh_start);
        return p.size();
    }
    info.share = p.substr(sh_start, sh_end - sh_start);
    // In "\\server\share\a" the separators stand at 8 and 14, so the share starts at 9 and the
    // root ends at 15, just past the separator.
    return sh_end + 1;
}

// End of the first component after `from`, with its separator.
std::size_t first_component_end(sv p, std::size_t from, bool backslash_only) {
    std::size_t e = next_sep(p, from, backslash_only);
    return e == sv::npos ? p.size() : e + 1;
}

bool ieq_ascii(sv a, sv b) { return host::text::equals_ascii_nocase(a, b); }

bool all_dots(sv s) {
    for (char16_t c : s)
        if (c != u'.') return false;
    return true;
}

}  // namespace

// The order of the tests matters: "\\?\C:\a" also begins with two separators, and a UNC path also
// passes the test for one, so the narrower forms come first. root_length never exceeds the length
// of p, which lets callers cut at it without a check. server and share are views into p.
PathInfo analyze(sv p) {
    PathInfo info;
    const std::size_t n = p.size();
    if (n == 0) return info;

    if (is_long_prefix(p)) {
        info.form = PathForm::RootLocalDevice;
        sv rest = p.substr(4);
        if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == u':') {
            info.long_form = LongForm::Drive;
            info.drive = rest[0];
            // Four characters of prefix and two for "C:" make 6, and a backslash after them
            // belongs to the root: 7 for "\\?\C:\a", 6 for "\\?\C:".
            info.root_length = 6 + (rest.size() >= 3 && rest[2] == u'\\' ? 1 : 0);
        } else if (rest.size() >= 3 && ieq_ascii(rest.substr(0, 3), u"UNC") && (rest.size() == 3 || rest[3] == u'\\')) {
            info.long_form = LongForm::Unc;
            // Index 8 skips "\\?\" and "UNC\", four characters each. A bare "\\?\UNC" has no
            // server to parse and is all root.
            info.root_length = rest.size() == 3 ? n : parse_unc(p, 8, true, info);
        } else if (rest.size() >= 7 && ieq_ascii(rest.substr(0, 7), u"Volume{")) {
            info.long_form = LongForm::Volume;
            info.root_length = first_component_end(p, 4, true);
        } else {
            info.long_form = LongForm::Other;
            info.root_length = first_component_end(p, 4, true);
        }
        return info;
    }

    if (n >= 2 && is_separator(p[0]) && is_separator(p[1])) {
        // The '.' or '?' has to stand alone between separators. "\\.x\share" fails this test and
        // is read as a UNC path with server ".x".
        if (n >= 3 && (p[2] == u'.' || p[2] == u'?') && (n == 3 || is_separator(p[3]))) {
            info.form = PathForm::LocalDevice;
            if (n <= 4) {
                info.root_length = n;
            } else {
                // The device name is part of the root, so "\\.\pipe\x" has the root "\\.\pipe\" of
                // length 9 and ".." cannot remove "pipe".
                info.root_length = first_component_end(p, 4, false);
                if (n >= 6 && is_drive_letter(p[4]) && p[5] == u':' && (n == 6 || is_separator(p[6])))
                    info.drive = p[4];
            }
            return info;
        }
        info.form = PathForm::Unc;
        info.root_length = parse_unc(p, 2, false, info);
        return info;
    }
    if (is_separator(p[0])) {
        info.form = PathForm::Rooted;
        info.root_length = 1;
        return info;
    }
    if (n >= 2 && p[1] == u':' && is_drive_letter(p[0])) {
        info.drive = p[0];
        if (n >= 3 && is_separator(p[2])) {
            info.form = PathForm::DriveAbsolute;
            info.root_length = 3;
        } else {
            info.form = PathForm::DriveRelative;
            info.root_length = 2;
        }
        return info;
    }
    info.form = PathForm::Relative;
    return info;
}

bool is_absolute(sv p) {
    switch (form(p)) {
        case PathForm::DriveAbsolute:
        case PathForm::Unc:
        case PathForm::LocalDevice:
        case PathForm::RootLocalDevice: return true;
        default: return false;
    }
}

bool is_unc(sv p) {
    PathInfo i = analyze(p);
    return i.form == PathForm::Unc || i.long_form == LongForm::Unc;
}

bool is_device(sv p) {
    PathForm f = form(p);
    return f == PathForm::LocalDevice || f == PathForm::RootLocalDevice;
}

bool is_long(sv p) { return form(p) == PathForm::RootLocalDevice; }

sv root(sv p) { return p.substr(0, analyze(p).root_length); }
sv relative_part(sv p) { return p.substr(analyze(p).root_length); }

bool is_root(sv p) {
    PathInfo i = analyze(p);
    if (i.form == PathForm::Empty || i.form == PathForm::Relative) return false;
    bool long_form = i.form == PathForm::RootLocalDevice;
    // Extra separators after the root are tolerated, so "C:\\" is still a root, and so is "C:",
    // whose root is the whole text. In the long form '/' is an ordinary name character and makes
    // the answer false.
    for (std::size_t k = i.root_length; k < p.size(); ++k)
        if (!(p[k] == u'\\' || (!long_form && p[k] == u'/'))) return false;
    return true;
}

namespace {
// Position just after the last separator in the part after the root (root length when
// there is none), and the end of the path without trailing separators.
struct Tail {
    std::size_t name_start;
    std::size_t end;
};
// Scans back from the end and stops at the root, so a root is never taken for a name. When the
// path ends in a separator the scan stops at once, name_start equals end, and file_name() returns
// an empty view.
Tail tail(sv p, const PathInfo& i) {
    bool bs_only = i.form == PathForm::RootLocalDevice;
    auto sep = [&](char16_t c) { return c == u'\\' || (!bs_only && c == u'/'); };
    std::size_t end = p.size();
    std::size_t start = i.root_length;
    std::size_t k = end;
    while (k > start && !sep(p[k - 1])) --k;
    return {k, end};
}
}  // namespace

sv file_name(sv p) {
    PathInfo i = analyze(p);
    Tail t = tail(p, i);
    return p.substr(t.name_start, t.end - t.name_start);
}

sv extension(sv p) {
    // Searching only the last component keeps dots in folder names out of the result: "a.b\c" has
    // no extension.
    sv name = file_name(p);
    std::size_t dot = name.rfind(u'.');
    return dot == sv::npos ? sv{} : name.substr(dot);
}

sv stem(sv p) {
    sv name = file_name(p);
    std::size_t dot = name.rfind(u'.');
    return dot == sv::npos ? name : name.substr(0, dot);
}

sv parent(sv p) {
    PathInfo i = analyze(p);
    bool bs_only = i.form == PathForm::RootLocalDevice;
    auto sep = [&](char16_t c) { return c == u'\\' || (!bs_only && c == u'/'); };
    // The root end is the floor for all three loops. "C:\a\b\" shrinks to "C:\a\b", then "C:\a\",
    // then "C:\a", while "C:\a" stops at "C:\" and keeps its separator.
    std::size_t r = i.root_length;
    std::size_t end = p.size();
    while (end > r && sep(p[end - 1])) --end;  // trailing separators are not a component
    while (end > r && !sep(p[end - 1])) --end;  // the last component
    while (end > r && sep(p[end - 1])) --end;   // the separators before it
    return p.substr(0, end);
}

// parent() skips trailing separators and file_name() does not, so "C:\dir\" splits into "C:\" and
// an empty name.
Split split(sv p) { return {parent(p), file_name(p)}; }

std::u16string combine(sv base, sv rel) {
    if (rel.empty()) return std::u16string(base);
    if (base.empty()) return std::u16string(rel);
    PathInfo r = analyze(rel);
    switch (r.form) {
        case PathForm::DriveAbsolute:
        case PathForm::Unc:
        case PathForm::LocalDevice:
        case PathForm::RootLocalDevice: return std::u16string(rel);
        case PathForm::Rooted: {
            PathInfo b = analyze(base);
            sv keep;
            if (b.form == PathForm::DriveAbsolute || b.form == PathForm::DriveRelative)
                keep = base.substr(0, 2);
            else if (b.form == PathForm::Unc || b.form == PathForm::LocalDevice || b.form == PathForm::RootLocalDevice)
                keep = without_trailing_separator(base.substr(0, b.root_length));
            std::u16string out(keep);
            // rel brings its own leading separator, so one left at the end of the kept root is
            // dropped: "\\s\sh\" and "\x" give "\\s\sh\x". For a relative or rooted base nothing
            // was kept, and the result is rel alone.
            if (!out.empty() && is_separator(out.back())) out.pop_back();
            out += rel;
            return out;
        }
        case PathForm::DriveRelative: {
            PathInfo b = analyze(base);
            // drive is 0 when base names no drive, and then rel stands alone too. On the same
            // drive, in either case, the "C:" is cut off and the rest is joined: "C:\a" and "c:b"
            // give "C:\a\b".
            if (!b.drive || host::text::ascii_upper(b.drive) != host::text::ascii_upper(r.drive))
                return std::u16string(rel);
            rel = rel.substr(2);
            if (rel.empty()) return std::u16string(base);
            break;
        }
        default: break;
    }
    std::u16string out(base);
    PathInfo b = analyze(base);
    // "C:" and "a" must give "C:a". A backslash between them would turn a path relative to the
    // drive's current folder into one from the drive's root.
    bool bare_drive = b.form == PathForm::DriveRelative && base.size() == 2;
    if (!is_separator(out.back()) && !bare_drive) out += u'\\';
    out += rel;
    return out;
}

bool equals(sv a, sv b) { return host::text::equals_nocase(a, b); }
int compare(sv a, sv b) { return host::text::compare_nocase(a, b); }

sv without_trailing_separator(sv p) {
    PathInfo i = analyze(p);
    bool bs_only = i.form == PathForm::RootLocalDevice;
    std::size_t end = p.size();
    std::size_t keep = i.root_length;
    // A root keeps the separator that ends it; a relative path keeps nothing.
    while (end > keep && (p[end - 1] == u'\\' || (!bs_only && p[end - 1] == u'/'))) --end;
    return p.substr(0, end);
}

bool starts_with_folder(sv p, sv folder) {
    // Trimming makes "C:\a\" and "C:\a" the same folder, while a root such as "C:\" keeps its
    // backslash. An empty folder contains nothing, not even an empty path.
    sv f = without_trailing_separator(folder);
    if (f.empty()) return false;
    if (p.size() < f.size() || !host::text::equals_nocase(p.substr(0, f.size()), f)) return false;
    if (p.size() == f.size()) return true;
    // For the folder "C:\a", index 4 of "C:\a\b" is a separator and matches, while "C:\ab" has 'b'
    // there and does not. A root ends in its own separator, so the next character may be anything.
    // ".." components are compared as text, not resolved.
    return is_separator(f.back()) || is_separator(p[f.size()]);
}

std::u16string strip_long_prefix(sv p) {
    PathInfo i = analyze(p);
    if (i.form != PathForm::RootLocalDevice) return std::u16string(p);
    // Cutting 8 characters from "\\?\UNC\s\sh\a" leaves "s\sh\a", and the two backslashes put in
    // front make it a UNC path again.
    if (i.long_form == LongForm::Unc) return u"\\\\" + std::u16string(p.size() > 8 ? p.substr(8) : sv{});
    if (i.long_form == LongForm::Drive) return std::u16string(p.substr(4));
    return std::u16string(p);
}

std::u16string add_long_prefix(sv p) {
    PathInfo i = analyze(p);
    std::u16string out;
    if (i.form == PathForm::DriveAbsolute)
        out = u"\\\\?\\" + std::u16string(p);
    else if (i.form == PathForm::Unc)
        out = u"\\\\?\\UNC\\" + std::u16string(p.substr(2));
    else
        return std::u16string(p);
    // After the prefix only '\' separates, so a '/' left in place would become part of a name. Dot
    // components are copied as they stand, and full_path() no longer resolves them once the prefix
    // is there.
    for (auto& c : out)
        if (c == u'/') c = u'\\';
    return out;
}

std::u16string full_path(sv p, std::optional<sv> current_folder, std::error_code& ec) {
    ec.clear();
    if (p.empty()) {
        ec = host::win::make_win32_error(ERROR_INVALID_NAME);
        return {};
    }
    if (p.size() > kMaxLongPath) {
        ec = host::win::make_win32_error(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    PathInfo info = analyze(p);
    if (info.form == PathForm::RootLocalDevice) return std::u16string(p);

    std::optional<sv> cur;
    // A current folder that is not fully qualified, or is in long form, is ignored, and the path
    // is then resolved as if none had been given.
    if (current_folder && is_absolute(*current_folder) && !is_long(*current_folder)) cur = current_folder;

    // Root and the text whose components follow it.
    std::u16string root_text, rest;
    bool absolute = true;
    switch (info.form) {
        case PathForm::DriveAbsolute:
        case PathForm::Unc:
        case PathForm::LocalDevice:
            root_text = p.substr(0, info.root_length);
            rest = p.substr(info.root_length);
            break;
        case PathForm::Rooted:
            if (cur) {
                root_text = root(*cur);
                if (root_text.size() == 2) root_text += u'\\';  // never happens for absolute, kept safe
            } else {
                root_text = u"\\";
            }
            // Only the leading separator is cut, because the root text supplies it: "\a" with the
            // current folder "C:\x" becomes "C:\" plus "a".
            rest = p.substr(1);
            break;
        case PathForm::DriveRelative:
            if (cur && analyze(*cur).drive &&
                host::text::ascii_upper(analyze(*cur).drive) == host::text::ascii_upper(info.drive)) {
                root_text = root(*cur);
                // The folder's own components go in front, so a ".." in p can climb through them:
                // "C:..\b" in "C:\x\y" gives the rest "x\y\..\b" and the result "C:\x\b".
                rest = std::u16string(relative_part(*cur)) + u"\\" + std::u16string(p.substr(2));
            } else {
                root_text = std::u16string(p.substr(0, 2)) + u"\\";
                rest = p.substr(2);
            }
            break;
        default:  // Relative
            if (cur) {
                root_text = root(*cur);
                rest = std::u16string(relative_part(*cur)) + u"\\" + std::u16string(p);
            } else {
                // Without a folder there is no root to stop at, so leading ".." components have to
                // be kept rather than dropped.
                absolute = false;
                rest = p;
            }
            break;
    }
    for (auto& c : root_text)
        if (c == u'/') c = u'\\';
    // A UNC root without its separator ("\\server\share") gets one when components follow.
    const bool ends_with_sep = !p.empty() && is_separator(p.back());

    std::vector<sv> parts;
    sv r = rest;
    std::vector<sv> raw;
    for (std::size_t s = 0; s <= r.size();) {
        std::size_t e = s;
        while (e < r.size() && !is_separator(r[e])) ++e;
        // Empty components are skipped, which collapses runs of separators and also absorbs the
        // extra one added when the current folder is a bare root.
        if (e > s) raw.push_back(r.substr(s, e - s));
        s = e + 1;
    }
    bool trailing = ends_with_sep;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        sv c = raw[k];
        bool last = k + 1 == raw.size();
        if (c == u".") {
            if (last) trailing = ends_with_sep;
            continue;
        }
        if (c == u"..") {
            // A ".." removes the component before it unless that is itself a kept "..". With
            // nothing to remove it vanishes at a root and is kept in a relative path: "a\..\..\b"
            // becomes "..\b".
            if (!parts.empty() && parts.back() != u"..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(c);
            continue;
        }
        if (last && !ends_with_sep) {
            while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.remove_suffix(1);
            // A last component made only of dots and spaces disappears but leaves its separator:
            // "C:\a\..." becomes "C:\a\".
            if (c.empty()) {
                trailing = true;
                continue;
            }
        } else if (c.back() == u'.' && !all_dots(c)) {
            // Exactly one dot goes here, so "a..\b" becomes "a.\b". A name of three or more dots
            // is kept whole. c is never empty at this point, because the splitting loop drops
            // empty components.
            c.remove_suffix(1);
        }
        parts.push_back(c);
    }

    std::u16string out = root_text;
    // A root can lack its separator, as when the current folder is "\\s\sh": "a" then needs one to
    // become "\\s\sh\a".
    if (!parts.empty() && !out.empty() && !is_separator(out.back())) out += u'\\';
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += u'\\';
        out += parts[k];
    }
    // With no components left the root stands as it is, so "C:\" does not get a second backslash.
    if (trailing && !parts.empty()) out += u'\\';
    // A relative path can cancel itself out, as "a\.." does, and the result must still name a
    // folder.
    if (out.empty()) out = u".";
    // Checked again because joining the current folder can push a path past the limit although p
    // alone was within it.
    if (out.size() > kMaxLongPath) {
        ec = host::win::make_win32_error(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    return out;
}

std::u16string normalize(sv p, std::error_code& ec) { return full_path(p, std::nullopt, ec); }

// Unlike full_path(), this also resolves dots in long-form paths and leaves the endings of names
// alone. Only the Relative form keeps a leading "..": in "C:..\a" the root is "C:", the ".." is
// dropped, and the result is "C:a".
std::u16string canonicalize(sv p) {
    if (p.empty()) return u"\\";
    PathInfo info = analyze(p);
    bool bs_only = info.form == PathForm::RootLocalDevice;
    bool absolute = info.form != PathForm::Relative;
    sv rest = p.substr(info.root_length);
    // Empty components stand for doubled or trailing separators and are kept.
    std::vector<sv> parts;
    if (!rest.empty()) {
        std::size_t s = 0;
        while (true) {
            std::size_t e = s;
            while (e < rest.size() && !(rest[e] == u'\\' || (!bs_only && rest[e] == u'/'))) ++e;
            sv c = rest.substr(s, e - s);
            if (c == u"..") {
                // An empty component counts as one to remove, so "a\\.." becomes "a": the ".."
                // takes the empty part between the two separators.
                if (!parts.empty() && parts.back() != u"..")
                    parts.pop_back();
                else if (!absolute)
                    parts.push_back(c);
            } else if (c != u".") {
                parts.push_back(c);
            }
            // The exit test comes after the component is stored, so the empty part behind a final
            // separator is kept and "a\b\" keeps its ending.
            if (e >= rest.size()) break;
            s = e + 1;
        }
    }
    std::u16string out(p.substr(0, info.root_length));
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += u'\\';
        out += parts[k];
    }
    return out;
}

}  // namespace host::path

namespace host {

std::size_t WinPathHash::operator()(const WinPath& p) const noexcept { return host::text::NoCaseHash{}(p.view()); }

// Trailing slashes are skipped first, so "/a/b//" gives "b", unlike the Windows file_name(). The
// size test leaves one slash of "/" or "//" to be recognised as the root. The view points into
// this object's string.
std::string_view LinuxPath::file_name() const {
    std::string_view v = s_;
    while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    if (v == "/") return {};
    std::size_t k = v.rfind('/');
    return k == std::string_view::npos ? v : v.substr(k + 1);
}

LinuxPath LinuxPath::parent() const {
    std::string_view v = s_;
    while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    if (v == "/") return LinuxPath(std::string("/"));
    std::size_t k = v.rfind('/');
    // A single relative name has no folder part, and the empty path says so; "/" here would make
    // it absolute.
    if (k == std::string_view::npos) return LinuxPath();
    while (k > 0 && v[k - 1] == '/') --k;
    return LinuxPath(std::string(k == 0 ? std::string_view("/") : v.substr(0, k)));
}

// Leading slashes of rel are dropped, so an absolute rel is placed below this path instead of
// replacing it, as std::filesystem would do: "/a" and "/b" give "/a/b". An empty left side adds no
// slash, and the result stays relative.
LinuxPath LinuxPath::operator/(std::string_view rel) const {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (rel.empty()) return *this;
    std::string out = s_;
    if (!out.empty() && out.back() != '/') out += '/';
    out += rel;
    return LinuxPath(std::move(out));
}

}  // namespace host
