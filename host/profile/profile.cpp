/*
 * Treats an ini file as a list of UTF-16 lines and passes results back through Win32 buffers and
 * the last error. A reader translates the file name, loads and decodes the whole file, finds the
 * section and then the key by parsing lines as it goes, and copies the answer out. A writer does
 * the same inside modify(), which holds the folder lock from before the load until after the
 * rename, so two writers cannot start from the same old contents. File contents are not kept
 * between calls; the state shared by calls is the path translator, guarded by its mutex.
 */
#include "host/profile/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/fs/dir.h"
#include "host/path/path.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::profile {
namespace {

// ---- The path seam -------------------------------------------------------------------

std::mutex& translator_mutex() {
    // A function-local static is built on first use, so this also works when called while other
    // statics are still being initialised.
    static std::mutex m;
    return m;
}

// Touch the slot only while holding translator_mutex(); an empty function in it means
// default_translate().
PathTranslator& translator_slot() {
    static PathTranslator t;
    return t;
}

// The system's path through the drive map (host/fs also knows UNC and volume paths).
std::optional<std::string> default_translate(std::u16string_view name) {
    // Nullopt for an empty name or a failed translation; callers with a non-null file name report
    // it as ERROR_PATH_NOT_FOUND.
    if (name.empty()) return std::nullopt;
    std::error_code ec;
    LinuxPath p = fs::to_linux(WinPath(name), ec);
    if (ec || p.empty()) return std::nullopt;
    return p.str();
}

// ---- The file as lines ---------------------------------------------------------------

enum class Encoding { Ansi, Utf8Bom, Utf16Le, Utf16Be };

// Lines are kept raw, without their terminators. Blank lines, comments and odd spacing therefore
// survive a rewrite that edits some other line.
struct Document {
    // Also the encoding of a new file: load() leaves the document untouched when it fails, so
    // modify() starts from this default.
    Encoding encoding = Encoding::Ansi;
    std::vector<std::u16string> lines;
};

// CR, LF and CR LF each end one line: "a\r\nb\n" gives "a" and "b", with no empty third line after
// the last terminator, while "\n\n" gives two empty lines.
std::vector<std::u16string> split_lines(std::u16string_view text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        // Take the LF of a CR LF pair along with its CR, or every Windows line would be followed
        // by an empty one.
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

// The byte-order mark alone decides the encoding. It is left out of the text and put back by
// encode(), so it can never become part of the first line.
Document decode(std::string_view bytes) {
    Document doc;
    // substr() clamps the length, so a file shorter than the mark compares unequal instead of
    // reading past its end.
    auto starts = [&](std::string_view p) { return bytes.substr(0, p.size()) == p; };
    if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        bool le = bytes[0] == '\xFF';
        doc.encoding = le ? Encoding::Utf16Le : Encoding::Utf16Be;
        std::u16string text;
        text.reserve(bytes.size() / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
            // The shift binds tighter than the "|": little-endian bytes 0x41 0x00 give 0x0041.
            // Surrogates pass through as two separate units.
            text.push_back(static_cast<char16_t>(le ? (a | b << 8) : (b | a << 8)));
        }
        doc.lines = split_lines(text);
    } else if (starts("\xEF\xBB\xBF")) {
        doc.encoding = Encoding::Utf8Bom;
        doc.lines = split_lines(text::to_utf16(bytes.substr(3)));
    } else {
        doc.lines = split_lines(text::to_utf16(bytes));
    }
    return doc;
}

// Every line gets CR LF, the last one included, so a rewrite also normalises LF files and ends an
// unfinished last line. A document without lines becomes an empty file, or just the mark.
std::string encode(const Document& doc) {
    std::u16string text;
    for (const auto& line : doc.lines) {
        text += line;
        text += u"\r\n";
    }
    std::string out;
    switch (doc.encoding) {
    case Encoding::Ansi:
        return text::to_utf8(text);
    case Encoding::Utf8Bom:
        return "\xEF\xBB\xBF" + text::to_utf8(text);
    case Encoding::Utf16Le:
    case Encoding::Utf16Be: {
        bool le = doc.encoding == Encoding::Utf16Le;
        out.reserve(2 + 2 * text.size());
        out += le ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t c : text) {
            char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            out += le ? lo : hi;
            out += le ? hi : lo;
        }
        return out;
    }
    }
    return out;
}

// ---- Lines ---------------------------------------------------------------------------

bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == u'\r' || c == u'\n'; }

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

enum class Kind { Blank, Comment, Section, Entry };

// The views point into the text given to parse(). They die with that string, so copy them before
// the document goes away or its line is changed or erased.
struct Line {
    Kind kind = Kind::Blank;
    std::u16string_view name;   // section name or key
    std::u16string_view value;  // trimmed, quotes kept
    bool has_value = false;     // the line holds "="
};

// Classifies one raw line. "  Key1 =  value one  " becomes an entry with the name "Key1" and the
// value "value one"; trimming comes first, so an indented ";" or "[" still counts.
Line parse(std::u16string_view raw) {
    Line l;
    auto t = trim(raw);
    if (t.empty()) return l;
    if (t.front() == u';') {
        l.kind = Kind::Comment;
        return l;
    }
    if (t.front() == u'[') {
        l.kind = Kind::Section;
        auto rest = t.substr(1);
        // Text after the "]" is ignored and a missing "]" lets the name run to the end of the
        // line: "[ A ] x" and "[A" both name section "A".
        auto close = rest.find(u']');
        l.name = trim(close == std::u16string_view::npos ? rest : rest.substr(0, close));
        return l;
    }
    l.kind = Kind::Entry;
    // The first "=" splits the line, so "eq=a=b" has the value "a=b". A line without one is still
    // an entry, told apart from "key=" by has_value.
    auto eq = t.find(u'=');
    if (eq == std::u16string_view::npos) {
        l.name = t;
        return l;
    }
    l.name = trim(t.substr(0, eq));
    l.value = trim(t.substr(eq + 1));
    l.has_value = true;
    return l;
}

// Takes off one matching pair. The size test matters for a value that is a lone quotation mark,
// where front and back are the same character.
std::u16string_view strip_quotes(std::u16string_view v) {
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Lines [header, end) of the first section of that name.
struct Range {
    // These are indexes into Document::lines; inserting or erasing lines makes them stale, so
    // search again or work from the end.
    std::size_t header, end;
};

// The section runs up to the next header or the end of the file. Lines before the first header
// fall in no range and cannot be found.
std::optional<Range> find_section(const Document& doc, std::u16string_view name) {
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        Line l = parse(doc.lines[i]);
        if (l.kind != Kind::Section || !text::equals_nocase(l.name, name)) continue;
        std::size_t end = i + 1;
        while (end < doc.lines.size() && parse(doc.lines[end]).kind != Kind::Section) ++end;
        return Range{i, end};
    }
    return std::nullopt;
}

std::optional<std::size_t> find_key(const Document& doc, Range r, std::u16string_view key) {
    for (std::size_t i = r.header + 1; i < r.end; ++i) {
        Line l = parse(doc.lines[i]);
        if (l.kind == Kind::Entry && text::equals_nocase(l.name, key)) return i;
    }
    return std::nullopt;
}

// Keeps the first spelling and the order of appearance: "Main" followed by "main" lists "Main"
// once.
void push_unique(std::vector<std::u16string>& list, std::u16string_view s) {
    for (const auto& e : list)
        if (text::equals_nocase(e, s)) return;
    list.emplace_back(s);
}

// ---- Files ---------------------------------------------------------------------------

std::optional<std::string> translate(LPCWSTR file) {
    if (!file) return std::nullopt;
    return to_linux_path(std::u16string_view(file, text::wcslen16(file)));
}

// ENOENT is mapped here because modify() takes exactly ERROR_FILE_NOT_FOUND to mean "start with an
// empty document".
DWORD error_from_errno(int err) { return err == ENOENT ? ERROR_FILE_NOT_FOUND : host::win::win32_from_errno(err); }

// 0 and the document; ERROR_FILE_NOT_FOUND when there is no file; another error when it
// cannot be read.
DWORD load(const std::string& path, Document& doc) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is then checked on the open descriptor,
    // so the file judged is the file read. Readers take no lock: a rename under them leaves this
    // descriptor on the old, complete file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return error_from_errno(errno);
    struct stat st {};
    DWORD result = 0;
    std::string bytes;
    if (::fstat(fd, &st) != 0) {
        result = error_from_errno(errno);
    } else if (S_ISDIR(st.st_mode)) {
        result = ERROR_ACCESS_DENIED;
    } else if (!S_ISREG(st.st_mode)) {
        result = ERROR_NOT_SUPPORTED;
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        result = ERROR_FILE_TOO_LARGE;
    } else {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // errno is turned into a result before close(), which may change it.
                result = error_from_errno(errno);
                break;
            }
            if (n == 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
            // The size from fstat() is only a first look; a file that grows while being read is
            // stopped here.
            if (bytes.size() > kMaxFileBytes) {
                result = ERROR_FILE_TOO_LARGE;
                break;
            }
        }
    }
    ::close(fd);
    // Only a complete read reaches the document; after any failure the caller's one is as it was.
    if (result == 0) doc = decode(bytes);
    return result;
}

struct PathParts {
    std::string dir, name;
};

// "/x.ini" gives "/" and "x.ini", a bare "x.ini" gives "." and itself, and a path ending in a
// slash gives an empty name, which save() refuses.
PathParts split_path(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Holds an exclusive lock on the file's folder while the file is read and rewritten.
class FolderLock {
public:
    explicit FolderLock(const std::string& dir) {
        // The folder is locked and not the file, because save() replaces the file: a lock on the
        // old one would not hold back a writer that opens the new one. flock() belongs to the open
        // description, so threads that each open the folder exclude one another just as processes
        // do.
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : host::win::win32_from_errno(errno);
            return;
        }
        // Waits until the current holder is done. The lock is advisory and binds only programs
        // that also lock the folder.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = host::win::win32_from_errno(errno);
            return;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    // A copy would close the same descriptor twice and release the lock too early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    DWORD error() const { return error_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    DWORD error_ = 0;
};

// The caller must hold the lock from before its load(). The new content goes to a temporary file
// in the same folder, since rename() cannot cross file systems; the lock's descriptor then serves
// to sync the folder entry.
DWORD save(const std::string& path, const FolderLock& lock, const Document& doc) {
    auto parts = split_path(path);
    if (parts.name.empty()) return ERROR_PATH_NOT_FOUND;
    mode_t mode = 0644;
    struct stat st {};
    // mkostemp() creates the file for its owner alone, so the old file's permission bits, or 0644
    // for a new file, are set on it explicitly.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string tmp = parts.dir + "/." + parts.name + ".tmp-XXXXXX";
    // Fills in the X characters in place, so from here on tmp holds the real name that rename() or
    // unlink() needs.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return host::win::win32_from_errno(errno);
    std::string bytes = encode(doc);
    DWORD result = 0;
    if (::fchmod(fd, mode) != 0) result = host::win::win32_from_errno(errno);
    // write() may take only part of the bytes, hence the running offset; an earlier failure skips
    // the loop.
    for (std::size_t off = 0; result == 0 && off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = host::win::win32_from_errno(errno);
        else off += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (result == 0 && ::fsync(fd) != 0) result = host::win::win32_from_errno(errno);
    // The descriptor is closed on every path, but its error counts only if nothing failed before
    // it.
    if (::close(fd) != 0 && result == 0) result = host::win::win32_from_errno(errno);
    if (result == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) result = host::win::win32_from_errno(errno);
    if (result != 0) {
        ::unlink(tmp.c_str());
        return result;
    }
    ::fsync(lock.fd());
    return 0;
}

// ---- Results -------------------------------------------------------------------------

DWORD copy_string(std::u16string_view s, LPWSTR buf, DWORD size) {
    // With no room at all, neither the buffer nor the last error is touched.
    if (!buf || size == 0) return 0;
    // Strictly less, as the terminator needs a place too: "abcdef" fits in 7 characters but is cut
    // to "abcde" in 6.
    if (s.size() < size) {
        std::copy(s.begin(), s.end(), buf);
        buf[s.size()] = 0;
        return static_cast<DWORD>(s.size());
    }
    std::copy(s.begin(), s.begin() + (size - 1), buf);
    buf[size - 1] = 0;
    // Replaces whatever last error the caller has set, so callers set their own status before they
    // copy.
    SetLastError(ERROR_MORE_DATA);
    return size - 1;
}

// Zero-terminated strings and one more zero; cut to nSize - 2 with two zeros at the end.
DWORD copy_list(const std::vector<std::u16string>& items, LPWSTR buf, DWORD size) {
    if (!buf || size == 0) return 0;
    std::u16string all;
    for (const auto& s : items) {
        all += s;
        all += u'\0';
    }
    // Each string already carries its zero, and one more closes the list: "One" and "Two" make 8
    // characters, need a size of 9 and return 8.
    if (all.size() < size) {
        std::copy(all.begin(), all.end(), buf);
        buf[all.size()] = 0;
        // An empty list has no string to supply the first of the two closing zeros.
        if (all.empty() && size >= 2) buf[1] = 0;
        return static_cast<DWORD>(all.size());
    }
    SetLastError(ERROR_MORE_DATA);
    // Must come before the cut below: size is unsigned, so size - 2 would wrap round for a size of
    // 1.
    if (size < 2) {
        buf[0] = 0;
        return 0;
    }
    // With a size of 7, "One" and "Two" are cut to "One", a zero and "T"; two zeros follow and 5
    // is returned.
    std::copy(all.begin(), all.begin() + (size - 2), buf);
    buf[size - 2] = 0;
    buf[size - 1] = 0;
    return size - 2;
}

// Null and "" look the same afterwards, so code that gives null a meaning tests the pointer
// itself.
std::u16string_view view(LPCWSTR s) { return s ? std::u16string_view(s, text::wcslen16(s)) : std::u16string_view(); }

bool has_line_break(std::u16string_view s) { return s.find_first_of(u"\r\n") != std::u16string_view::npos; }

// The value of a key (quotes stripped), for the readers that need the whole text.
// 0, ERROR_FILE_NOT_FOUND (no file, section or key) or the error of reading the file.
DWORD read_value(LPCWSTR section, LPCWSTR key, LPCWSTR file, std::u16string& out) {
    auto path = translate(file);
    if (!path) return file ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER;
    Document doc;
    if (DWORD e = load(*path, doc)) return e;
    auto r = find_section(doc, view(section));
    if (!r) return ERROR_FILE_NOT_FOUND;
    auto k = find_key(doc, *r, view(key));
    if (!k) return ERROR_FILE_NOT_FOUND;
    // Copied because the view points into doc, which ends with this function.
    out = std::u16string(strip_quotes(parse(doc.lines[*k]).value));
    return 0;
}

// Applies `change` to the file under the folder lock; `change` returns false when it
// left the document as it was (nothing is written then).
template <typename Change>
BOOL modify(LPCWSTR file, Change change) {
    auto path = translate(file);
    if (!path) {
        SetLastError(file ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Taken before the load and held until return, so the contents that `change` sees are still
    // current when save() replaces them.
    FolderLock lock(split_path(*path).dir);
    if (lock.error()) {
        SetLastError(lock.error());
        return FALSE;
    }
    Document doc;
    DWORD e = load(*path, doc);
    // A missing file is no error here; the change is applied to an empty document.
    if (e != 0 && e != ERROR_FILE_NOT_FOUND) {
        SetLastError(e);
        return FALSE;
    }
    // An edit with no effect succeeds without a rewrite, so deleting from a missing file does not
    // create it.
    if (!change(doc)) {
        SetLastError(0);
        return TRUE;
    }
    if (DWORD s = save(*path, lock, doc)) {
        SetLastError(s);
        return FALSE;
    }
    SetLastError(0);
    return TRUE;
}

// Returns true on every path, so setting a key to the value it already has still rewrites the
// file.
bool set_value(Document& doc, std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    std::u16string line = std::u16string(key) + u"=" + std::u16string(value);
    auto r = find_section(doc, section);
    if (!r) {
        doc.lines.push_back(u"[" + std::u16string(section) + u"]");
        doc.lines.push_back(std::move(line));
        return true;
    }
    if (auto k = find_key(doc, *r, key)) {
        // The whole line is replaced, so the key takes the caller's spelling and any old spacing
        // goes.
        doc.lines[*k] = std::move(line);
        return true;
    }
    // After the section's last entry, so that blank lines and comments that follow it
    // stay in front of the next section.
    std::size_t at = r->header + 1;
    // For "[A]", "x=1", "", "; about B" the new line goes to index 2, before the blank one. A
    // section without entries gets it right after the header.
    for (std::size_t i = r->header + 1; i < r->end; ++i)
        if (parse(doc.lines[i]).kind == Kind::Entry) at = i + 1;
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    return true;
}

// Removes every duplicate in the section; taking only the first would bring the next one into view
// for readers.
bool delete_key(Document& doc, std::u16string_view section, std::u16string_view key) {
    auto r = find_section(doc, section);
    if (!r) return false;
    bool changed = false;
    // Runs backwards so that an erase shifts only lines already checked; the condition compares i
    // before lowering it, which leaves the header out.
    for (std::size_t i = r->end; i-- > r->header + 1;) {
        Line l = parse(doc.lines[i]);
        if (l.kind == Kind::Entry && text::equals_nocase(l.name, key)) {
            doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
        }
    }
    return changed;
}

bool delete_section(Document& doc, std::u16string_view section) {
    bool changed = false;
    // Searches afresh each time because the erase made the old range stale. Comments and blank
    // lines up to the next header go too.
    while (auto r = find_section(doc, section)) {
        doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(r->header),
                        doc.lines.begin() + static_cast<std::ptrdiff_t>(r->end));
        changed = true;
    }
    return changed;
}

bool valid_names(LPCWSTR section, LPCWSTR key) {
    auto s = view(section);
    if (has_line_break(s) || s.find(u']') != std::u16string_view::npos) return false;
    if (key) {
        auto k = view(key);
        // parse() trims before it looks at the first character, so " ;k" would read back as a
        // comment and is refused like ";k".
        auto tk = trim(k);
        if (has_line_break(k) || k.find(u'=') != std::u16string_view::npos) return false;
        if (!tk.empty() && (tk.front() == u';' || tk.front() == u'[')) return false;
    }
    return true;
}

// Returns -1 for other characters, which ends a number in GetPrivateProfileIntW and is an error in
// GetPrivateProfileStructW.
int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

void set_path_translator(PathTranslator translator) {
    std::lock_guard g(translator_mutex());
    translator_slot() = std::move(translator);
}

std::optional<std::string> to_linux_path(std::u16string_view file_name) {
    PathTranslator t;
    {
        std::lock_guard g(translator_mutex());
        // Copied under the mutex and called after its release, so a slow translator holds nobody
        // up and one that calls set_path_translator() does not deadlock.
        t = translator_slot();
    }
    return t ? t(file_name) : default_translate(file_name);
}

}  // namespace host::profile

using namespace host::profile;

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName) {
    // Cleared first, so a found value leaves 0 unless the copy has to cut it.
    SetLastError(0);
    auto path = translate(lpFileName);
    Document doc;
    DWORD status = path ? load(*path, doc) : (lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    if (!lpAppName || !lpKeyName) {
        std::vector<std::u16string> names;
        // A null section name takes precedence over the key. If loading failed, the list stays
        // empty and the buffer still gets its closing zeros.
        if (status == 0 && !lpAppName) {
            for (const auto& line : doc.lines) {
                Line l = parse(line);
                if (l.kind == Kind::Section) push_unique(names, l.name);
            }
        } else if (status == 0) {
            if (auto r = find_section(doc, view(lpAppName))) {
                for (std::size_t i = r->header + 1; i < r->end; ++i) {
                    Line l = parse(doc.lines[i]);
                    if (l.kind == Kind::Entry) push_unique(names, l.name);
                }
            }
        }
        // Set before the copy, so that ERROR_MORE_DATA from a cut list wins.
        if (status != 0) SetLastError(status);
        return copy_list(names, lpReturnedString, nSize);
    }
    if (status == 0) {
        if (auto r = find_section(doc, view(lpAppName))) {
            if (auto k = find_key(doc, *r, view(lpKeyName)))
                return copy_string(strip_quotes(parse(doc.lines[*k]).value), lpReturnedString, nSize);
        }
        status = ERROR_FILE_NOT_FOUND;
    }
    // Only the default's trailing spaces and tabs go; its leading blanks and quotation marks stay.
    auto def = view(lpDefault);
    while (!def.empty() && (def.back() == u' ' || def.back() == u'\t')) def.remove_suffix(1);
    SetLastError(status);
    return copy_string(def, lpReturnedString, nSize);
}

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
    std::u16string value;
    DWORD e = read_value(lpAppName, lpKeyName, lpFileName, value);
    SetLastError(e);
    // An empty value counts as missing, whereas text such as "abc" is parsed and gives 0.
    if (e != 0 || value.empty()) return static_cast<UINT>(nDefault);
    std::u16string_view v = value;
    bool negative = false;
    if (!v.empty() && (v.front() == u'-' || v.front() == u'+')) {
        negative = v.front() == u'-';
        v.remove_prefix(1);
    }
    // Unsigned, so a number that is too large wraps modulo 2^32 instead of overflowing:
    // "4294967296" gives 0.
    std::uint32_t n = 0;
    if (v.size() >= 2 && v[0] == u'0' && (v[1] == u'x' || v[1] == u'X')) {
        // For "0x1F" n goes 1, then 1 * 16 + 15 = 31.
        for (char16_t c : v.substr(2)) {
            int d = hex_digit(c);
            if (d < 0) break;
            n = n * 16 + static_cast<std::uint32_t>(d);
        }
    } else {
        for (char16_t c : v) {
            if (c < u'0' || c > u'9') break;
            n = n * 10 + static_cast<std::uint32_t>(c - u'0');
        }
    }
    // "-5" becomes 0 - 5, that is 0xFFFFFFFB, which the caller can read as an INT.
    return negative ? 0u - n : n;
}

DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    SetLastError(0);
    auto path = translate(lpFileName);
    Document doc;
    DWORD status = path ? load(*path, doc) : (lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    std::vector<std::u16string> items;
    if (status == 0) {
        if (auto r = find_section(doc, view(lpAppName))) {
            for (std::size_t i = r->header + 1; i < r->end; ++i) {
                Line l = parse(doc.lines[i]);
                if (l.kind != Kind::Entry) continue;
                // Rebuilt from the parsed parts: blanks around the "=" go, but quotation marks and
                // repeated keys stay, unlike in GetPrivateProfileStringW.
                std::u16string item(l.name);
                if (l.has_value) {
                    item += u'=';
                    item += l.value;
                }
                items.push_back(std::move(item));
            }
        } else {
            status = ERROR_FILE_NOT_FOUND;
        }
    }
    if (status != 0) SetLastError(status);
    return copy_list(items, lpReturnedString, nSize);
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName) {
    // The null section name selects the list of section names there, with the same cutting and
    // error rules.
    return GetPrivateProfileStringW(nullptr, nullptr, nullptr, lpszReturnBuffer, nSize, lpFileName);
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
    if (!lpAppName) {
        // All three null asks to flush a cache; nothing is cached here.
        if (!lpKeyName && !lpString) {
            SetLastError(0);
            return TRUE;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The value is checked only when there is a key, since deleting a section ignores it.
    if (!valid_names(lpAppName, lpKeyName) || (lpKeyName && has_line_break(view(lpString)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto section = view(lpAppName), key = view(lpKeyName), value = view(lpString);
    // The null key is tested first, so it deletes the section whatever lpString holds. The views
    // stay valid because modify() runs this before it returns.
    return modify(lpFileName, [&](Document& doc) {
        if (!lpKeyName) return delete_section(doc, section);
        if (!lpString) return delete_key(doc, section, key);
        return set_value(doc, section, key, value);
    });
}

BOOL WritePrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey, LPCVOID lpStruct, UINT uSizeStruct,
                                LPCWSTR szFile) {
    if (!lpszSection || !lpszKey) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!lpStruct) return WritePrivateProfileStringW(lpszSection, lpszKey, nullptr, szFile);
    static const char16_t digits[] = u"0123456789ABCDEF";
    const auto* p = static_cast<const BYTE*>(lpStruct);
    std::u16string hex;
    hex.reserve(2 * std::size_t(uSizeStruct) + 2);
    // One byte wide, so the sum wraps by itself: 00 7F 80 FF 10 adds up to 0x20E and keeps 0x0E,
    // written "007F80FF100E".
    BYTE sum = 0;
    for (UINT i = 0; i < uSizeStruct; ++i) {
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 15];
        sum = static_cast<BYTE>(sum + p[i]);
    }
    hex += digits[sum >> 4];
    hex += digits[sum & 15];
    return WritePrivateProfileStringW(lpszSection, lpszKey, hex.c_str(), szFile);
}

BOOL GetPrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey, LPVOID lpStruct, UINT uSizeStruct,
                              LPCWSTR szFile) {
    // A null buffer is accepted for size 0, where only the checksum is verified.
    if (!lpszSection || !lpszKey || (!lpStruct && uSizeStruct)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string value;
    if (DWORD e = read_value(lpszSection, lpszKey, szFile, value)) {
        SetLastError(e);
        return FALSE;
    }
    // Five bytes need 2 * 5 + 2 = 12 digits. The sum is done in size_t, so a large size does not
    // wrap in 32 bits.
    if (value.size() != 2 * std::size_t(uSizeStruct) + 2) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    // One place more than the structure, for the checksum; back() is therefore valid even for size
    // 0.
    std::vector<BYTE> bytes(std::size_t(uSizeStruct) + 1);
    BYTE sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int hi = hex_digit(value[2 * i]), lo = hex_digit(value[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        bytes[i] = static_cast<BYTE>(hi << 4 | lo);
        // The last byte is the stored checksum and must stay out of the computed one.
        if (i < uSizeStruct) sum = static_cast<BYTE>(sum + bytes[i]);
    }
    if (sum != bytes.back()) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Copied last, once length, digits and checksum have passed, so a failure leaves the caller's
    // structure alone.
    if (uSizeStruct) std::memcpy(lpStruct, bytes.data(), uSizeStruct);
    SetLastError(0);
    return TRUE;
}
