/*
 * Decides whether a file is signed by an accepted signer, using a signed list of names, serials
 * and thumbprints that can be replaced while the program runs. A list file goes through
 * split_signature_block, the signature check and parse_trusted_list into a trusted_list, whose
 * contents change only under its exclusive lock. is_file_trusted asks that list when it is newer
 * than the caller's minimum version, else the caller's own signers, and reads the list again when
 * its file changed. A new list arrives as a file or inside a signed cabinet, and installing it
 * leaves a marker for other processes.
 */
#include "platform/core/trusted_modules.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "halvo_core/trusted_list_signer.h"
#include "host/fs/open.h"
#include "host/loader/loader.h"
#include "host/path/path.h"
#include "host/paths/known_folders.h"
#include "host/paths/paths.h"
#include "host/text/case.h"
#include "host/text/number.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"
#include "platform/core/logging.h"
#include "host/trust/signer_check.h"

namespace Keelbase {

namespace {

constexpr std::string_view kSigPrefix = "// SIG // ";
constexpr std::string_view kSigBegin = "// SIG // Begin signature block";
constexpr std::string_view kSigEnd = "// SIG // End signature block";

// Lets lines end in LF or CR LF: the callers cut at the LF, and one CR left before it goes here.
std::string_view drop_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Strict base64 (RFC 4648 alphabet, '=' padding at the end only, whole quads).
bool decode_base64(std::string_view in, std::vector<std::uint8_t>& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.empty() || in.size() % 4 != 0) return false;
    out.clear();
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + static_cast<std::size_t>(k)];
            // Padding counts only in the last two places of the last quad; a '=' elsewhere reaches
            // value(), which gives -1 for it.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return false;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return false;
        }
        // Four 6-bit values make 24 bits, cut into three bytes. "TWFu" gives 19, 22, 5 and 46, so
        // n is 0x4D616E, the bytes of "Man"; "TQ==" gives 0x4D0000 with pad 2, so only 0x4D is
        // kept.
        std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return true;
}

std::optional<std::filesystem::path> linux_path(std::u16string_view system_path) {
    std::error_code ec;
    return host::trust::linux_path_from_system(system_path, ec);
}

enum class ReadResult { ok, missing, failed };

// What the list file is now: a missing file (or one whose path has no Linux form) has
// the empty stamp.
list_file_stamp current_stamp(std::u16string_view system_path) {
    // lstat looks at a link itself, as read_list_file does not follow one either. The empty stamp
    // is also what load_locked stores for a missing file, so a list that stays missing is not
    // tried again.
    auto p = linux_path(system_path);
    struct stat st {};
    if (!p || ::lstat(p->c_str(), &st) != 0) return {};
    return list_file_stamp::of(st);
}

// Reads a list file under a shared lock (a writer holds an exclusive one while it
// replaces the file). A link in the last component is refused.
ReadResult read_list_file(std::u16string_view system_path, std::string& out, std::string& why,
                          list_file_stamp* stamp = nullptr) {
    auto p = linux_path(system_path);
    if (!p) {
        why = "the path has no Linux form";
        return ReadResult::failed;
    }
    std::error_code ec;
    host::fs::UniqueFd fd = host::fs::open_regular(host::LinuxPath(*p), O_RDONLY, false, ec);
    if (!fd) {
        // Told apart from other errors because load_locked records a missing file as seen, while a
        // failed open or read leaves no stamp.
        if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND)
            return ReadResult::missing;
        why = "it cannot be opened (" + ec.message() + ")";
        return ReadResult::failed;
    }
    // Only an interrupted wait is repeated; a file system that cannot lock does not keep the list
    // from being read.
    while (::flock(fd.get(), LOCK_SH) != 0)
        if (errno != EINTR) break;
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("it cannot be read (") + std::strerror(errno) + ")";
            return ReadResult::failed;
        }
        if (n == 0) break;
        // Tested before the append, so the buffer never passes the limit, and a file that grows
        // while it is read ends in an error instead of a cut list.
        if (out.size() + static_cast<std::size_t>(n) > kMaxTrustedListSize) {
            why = "it is too large";
            return ReadResult::failed;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Taken under the shared lock, so it names exactly the bytes read.
    struct stat st {};
    if (stamp && ::fstat(fd.get(), &st) == 0) *stamp = list_file_stamp::of(st);
    return ReadResult::ok;
}

std::u16string widen(std::string_view s) { return host::text::to_utf16(s); }

std::filesystem::path atom_path() {
    return host::paths::run_dir() / "atoms" / host::text::to_utf8(kTrustedListAtom);
}

// Reads and checks a candidate list file; the bytes come back only when they verified.
bool read_checked(LPCWSTR path, std::string& bytes, std::string& why) {
    if (!path || !*path) {
        why = "no path";
        return false;
    }
    ReadResult r = read_list_file(path, bytes, why);
    if (r == ReadResult::missing) why = "it does not exist";
    if (r != ReadResult::ok) return false;
    return check_list_signature(bytes, why);
}

}  // namespace

const std::array<BYTE, 20>& trusted_list_signer_thumbprint() {
    return halvo_generated::kTrustedListSignerSha1;
}

// Splits a list file into the signed text and the decoded signature. The text ends just before the
// opening line, so the newline ahead of the block is part of what is signed: for "a\n" followed by
// a block, the text is the two bytes "a\n". On failure `why` holds a phrase that fits after the
// name of the file.
std::optional<signed_list_text> split_signature_block(std::string_view file, std::string& why) {
    // The last line that opens a block; the block must run to the end of the file.
    std::size_t begin = std::string_view::npos;
    // Searching from the end makes the last block the one that counts; an earlier block is then
    // part of the signed text. A match in the middle of a line is passed over and the search goes
    // on one character earlier.
    for (std::size_t at = file.rfind(kSigBegin); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : file.rfind(kSigBegin, at - 1)) {
        if (at == 0 || file[at - 1] == '\n') {
            begin = at;
            break;
        }
    }
    if (begin == std::string_view::npos) {
        why = "it has no signature block";
        return std::nullopt;
    }
    std::string encoded;
    bool ended = false;
    std::size_t pos = begin;
    bool first = true;
    while (pos < file.size()) {
        std::size_t nl = file.find('\n', pos);
        std::string_view line =
            drop_cr(file.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? file.size() : nl + 1;
        if (first) {  // the opening line itself
            first = false;
            // The search matched only the start of this line, so a line with more words after the
            // marker is refused here.
            if (line != kSigBegin) {
                why = "its signature block is malformed";
                return std::nullopt;
            }
            continue;
        }
        // Only blank lines may follow the end line, because text there would lie outside what the
        // signature covers.
        if (ended) {
            if (!trim_blanks(line).empty()) {
                why = "text follows its signature block";
                return std::nullopt;
            }
            continue;
        }
        if (line == kSigEnd) {
            ended = true;
            continue;
        }
        if (line.substr(0, kSigPrefix.size()) != kSigPrefix) {
            why = "its signature block is malformed";
            return std::nullopt;
        }
        // The lines are joined before decoding, as a base64 quad may run across a line break.
        encoded += trim_blanks(line.substr(kSigPrefix.size()));
    }
    if (!ended) {
        why = "its signature block has no end";
        return std::nullopt;
    }
    signed_list_text out;
    out.text = file.substr(0, begin);
    if (!decode_base64(encoded, out.signature)) {
        why = "its signature block is not base64";
        return std::nullopt;
    }
    return out;
}

namespace {

// The signed text of a list file whose signature is good.
std::optional<std::string_view> verified_text(std::string_view file, std::string& why) {
    auto block = split_signature_block(file, why);
    if (!block) return std::nullopt;
    auto text = std::span(reinterpret_cast<const std::uint8_t*>(block->text.data()), block->text.size());
    host::trust::Verdict v = host::trust::verify(text, block->signature);
    if (!v.trusted()) {
        why = "its signature is refused: " + std::string(host::trust::describe(v.status)) +
              (v.detail.empty() ? "" : " (" + v.detail + ")");
        return std::nullopt;
    }
    // A signature that merely verifies is not enough for a list: there must be exactly one signer,
    // and the first certificate of its chain must have the pinned thumbprint.
    if (v.signers.size() != 1) {
        why = "its signature has " + std::to_string(v.signers.size()) + " signers, not one";
        return std::nullopt;
    }
    const auto& chain = v.signers.front().chain;
    if (chain.empty() || chain.front().sha1 != trusted_list_signer_thumbprint()) {
        why = "it is not signed by the list-signing certificate";
        return std::nullopt;
    }
    // This is a view into `file`, good only while the caller keeps those bytes unchanged;
    // build_locked passes bytes_, which outlives the parse.
    return block->text;
}

}  // namespace

bool check_list_signature(std::string_view file, std::string& why) {
    return verified_text(file, why).has_value();
}

bool parse_trusted_list(std::string_view text,
                        std::map<std::u16string, std::vector<std::u16string>>& sections, std::string& why) {
    sections.clear();
    // Values are later handed on as C strings, where a NUL would end them early and the signer
    // check would see less than the list holds.
    if (text.find('\0') != std::string_view::npos) {
        why = "it holds a NUL byte";
        return false;
    }
    std::vector<std::u16string>* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            drop_cr(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = trim_blanks(line);
        if (line.empty()) continue;
        if (line.starts_with("/*") || line.starts_with("//") || line.starts_with("*/")) continue;
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            std::string_view name = trim_blanks(line.substr(1, line.size() - 2));
            if (name.empty()) {
                why = "a section has no name";
                sections.clear();
                return false;
            }
            // Adding sections to a std::map does not move the existing ones, so this pointer stays
            // good until the next heading replaces it.
            current = &sections[widen(name)];
            continue;
        }
        if (current) current->push_back(widen(line));
    }
    return true;
}

// ---- the list ---------------------------------------------------------------------------

trusted_list::trusted_list(std::u16string path) : path_(std::move(path)) {}

trusted_list::~trusted_list() {
    std::unique_lock lock(lock_);
    clear_locked();
}

// The fixed folder stands in when the known folder is not found or has no system path, so a path
// is returned in either case.
std::u16string trusted_list::default_path() {
    auto common = host::paths::known_folder(host::paths::KnownFolder::ProgramFilesCommon, 0);
    std::optional<std::u16string> folder;
    if (common) folder = host::trust::system_path_from_linux(*common);
    if (!folder) folder = u"C:\\Program Files\\Common Files";
    std::u16string out = *folder;
    if (out.empty() || out.back() != u'\\') out += u'\\';
    out += u"Tarvex\\Platform\\Core\\trusted.js";
    return out;
}

trusted_list& trusted_list::instance() {
    static trusted_list* list = new trusted_list(default_path());  // lives until exit
    return *list;
}

bool trusted_list::loaded() const {
    std::shared_lock lock(lock_);
    return loaded_;
}

DWORD trusted_list::version() const {
    std::shared_lock lock(lock_);
    return version_;
}

std::map<std::u16string, std::vector<std::u16string>> trusted_list::sections() const {
    std::shared_lock lock(lock_);
    return sections_;
}

// An empty result means that the list does not apply, which differs from a refusal: it is not
// loaded, or its version is not above the minimum. With a minimum of 8, version 8 gives no verdict
// and version 9 does. The shared lock is held for the whole check because the pointer arrays lead
// into sections_ and thumbprints_, which a reload would clear.
std::optional<bool> trusted_list::check_signed(LPCWSTR file, DWORD minimum_version) const {
    std::shared_lock lock(lock_);
    if (!loaded_ || version_ <= minimum_version) return std::nullopt;
    return host::trust::is_signed_by_trusted_signer(file, names_.empty() ? nullptr : names_.data(),
                                       thumbprint_ptrs_.empty() ? nullptr : thumbprint_ptrs_.data(),
                                       static_cast<DWORD>(thumbprint_ptrs_.size()),
                                       serials_.empty() ? nullptr : serials_.data());
}

bool trusted_list::load() {
    std::unique_lock lock(lock_);
    return load_locked();
}

// Needs the exclusive lock. A loaded list is kept as it is, so a caller that wants the file read
// again must call clear_locked first. seen_ records which state of the file was dealt with, even a
// missing or refused one, so that reload_if_changed can leave an unchanged file alone. After a
// failure nothing of a half-built list remains.
bool trusted_list::load_locked() {
    if (loaded_) return true;
    std::string why;
    list_file_stamp read;
    ReadResult r = read_list_file(path_, bytes_, why, &read);
    if (r == ReadResult::missing) {
        clear_locked();
        seen_ = list_file_stamp{};
        return false;
    }
    if (r == ReadResult::ok && build_locked(why)) {
        loaded_ = true;
        seen_ = read;
        return true;
    }
    clear_locked();
    // The same bytes would fail the same way; a read error may pass next time.
    if (r == ReadResult::ok) seen_ = read;
    HALVO_LOG(ETWLogging::LevelWarning, u"The trusted-module list %ls is not used: %hs.", path_.c_str(),
              why.c_str());
    return false;
}

// Fills the members from bytes_; on failure some may be half filled, and load_locked then clears
// them. names_ and serials_ point at the strings in sections_, so sections_ must not change while
// those arrays are in use.
bool trusted_list::build_locked(std::string& why) {
    auto text = verified_text(bytes_, why);
    if (!text || !parse_trusted_list(*text, sections_, why)) return false;
    // The parser joins repeated sections, so two VER sections with one value each hold two values
    // and are refused as well.
    auto ver = sections_.find(u"VER");
    if (ver == sections_.end() || ver->second.size() != 1) {
        why = "its VER section does not hold exactly one value";
        return false;
    }
    const std::u16string& v = ver->second.front();
    const auto n = host::text::parse_decimal_u32(v);
    if (!n) {
        why = "its version is not a number";
        return false;
    }
    version_ = *n;

    // Builds an array that ends in a null pointer. For a missing or empty section it stays wholly
    // empty, and check_signed then passes a null pointer instead of an array without entries.
    auto fill = [this](const char16_t* section, std::vector<const WCHAR*>& out) {
        out.clear();
        auto it = sections_.find(section);
        if (it == sections_.end() || it->second.empty()) return;
        for (const auto& s : it->second) out.push_back(s.c_str());
        out.push_back(nullptr);
    };
    fill(u"ORG", names_);
    fill(u"SER", serials_);

    thumbprints_.clear();
    thumbprint_ptrs_.clear();
    if (auto sha = sections_.find(u"SHA"); sha != sections_.end()) {
        auto hex = [](char16_t c) -> int {
            if (c >= u'0' && c <= u'9') return c - u'0';
            if (c >= u'a' && c <= u'f') return c - u'a' + 10;
            if (c >= u'A' && c <= u'F') return c - u'A' + 10;
            return -1;
        };
        for (const auto& s : sha->second) {
            // The signer check compares 20 bytes: anything but 40 digits cannot be a thumbprint.
            if (s.size() != 40) {
                why = "a SHA value is not 40 hexadecimal digits";
                return false;
            }
            std::array<BYTE, 20> t{};
            for (std::size_t i = 0; i < 20; ++i) {
                int hi = hex(s[2 * i]), lo = hex(s[2 * i + 1]);
                if (hi < 0 || lo < 0) {
                    why = "a SHA value is not 40 hexadecimal digits";
                    return false;
                }
                // Two digits make one byte: "4F" gives 4 << 4 | 15, which is 0x4F.
                t[i] = static_cast<BYTE>(hi << 4 | lo);
            }
            thumbprints_.push_back(t);
        }
        // The pointers are taken only after the last push_back, because a growing vector moves its
        // elements and would leave earlier pointers dangling.
        for (const auto& t : thumbprints_) thumbprint_ptrs_.push_back(t.data());
    }
    return true;
}

void trusted_list::clear() {
    std::unique_lock lock(lock_);
    clear_locked();
}

// Needs the exclusive lock. The pointer arrays are emptied together with the strings and
// thumbprints they lead to; clearing only the storage would leave them dangling. With seen_ unset,
// the next reload_if_changed reads the file even if it is the same.
void trusted_list::clear_locked() {
    loaded_ = false;
    version_ = 0;
    bytes_.clear();
    names_.clear();
    serials_.clear();
    thumbprints_.clear();
    thumbprint_ptrs_.clear();
    sections_.clear();
    seen_.reset();
}

bool trusted_list::reload() {
    std::unique_lock lock(lock_);
    clear_locked();
    return load_locked();
}

// True only when the file changed, or no state of it was recorded, and its content then loaded.
// The usual case of no change takes just the shared lock, so checks on other threads go on. A
// changed file that is refused also drops the list that was loaded before.
bool trusted_list::reload_if_changed() {
    list_file_stamp now = current_stamp(path_);
    {
        std::shared_lock lock(lock_);
        if (seen_ && *seen_ == now) return false;
    }
    std::unique_lock lock(lock_);
    if (seen_ && *seen_ == current_stamp(path_)) return false;  // another thread reloaded meanwhile
    clear_locked();
    return load_locked();
}

bool trusted_list::check_file_signature(LPCWSTR path) {
    std::string bytes, why;
    return read_checked(path, bytes, why);
}

// Writes the bytes that were checked, held in memory, so a later change to the candidate file has
// no effect. Versions are not compared here; update_from_file does that.
bool trusted_list::install(LPCWSTR candidate) {
    std::string bytes, why;
    if (!read_checked(candidate, bytes, why)) {
        HALVO_LOG(ETWLogging::LevelWarning, u"The trusted-module list %ls is not installed: %hs.",
                  candidate ? candidate : u"(null)", why.c_str());
        return false;
    }
    std::unique_lock lock(lock_);
    return install_locked(bytes);
}

// Needs the exclusive lock and bytes whose signature was already checked. Once the file is
// replaced, the marker is left for other processes and the list is read back from disk and
// verified like any other. The result therefore tells whether the new list is in use, not just
// whether it was written.
bool trusted_list::install_locked(const std::string& verified) {
    auto target = linux_path(path_);
    if (!target) return false;
    std::error_code ec;
    {
        // Readers of the old file wait while it is replaced.
        host::fs::UniqueFd old = host::fs::open_regular(host::LinuxPath(*target), O_RDONLY, false, ec);
        if (old)
            while (::flock(old.get(), LOCK_EX) != 0)
                if (errno != EINTR) break;
        // On a first install there is no old file; that open error must not end up in the log
        // message below.
        ec.clear();
        host::LinuxPath folder = host::LinuxPath(*target).parent();
        if (!host::fs::create_directories(folder, 0755, ec) ||
            !host::fs::replace_file(host::LinuxPath(*target), verified, 0644, ec)) {
            HALVO_LOG(ETWLogging::LevelError, u"The trusted-module list %ls cannot be replaced: %hs.",
                      path_.c_str(), ec.message().c_str());
            return false;
        }
    }
    announce_trusted_list_change();
    clear_locked();
    return load_locked();
}

// Loads the candidate as a list of its own, which runs the full read, signature and content checks
// before this list is locked. With version 12 in place, 12 is refused and 13 is installed. What
// gets written are the bytes the temporary list verified.
bool trusted_list::update_from_file(LPCWSTR candidate) {
    trusted_list next(candidate ? std::u16string(candidate) : std::u16string());
    if (!candidate || !*candidate || !next.load()) return false;
    std::unique_lock lock(lock_);
    load_locked();  // the file in place decides what counts as newer, loaded or not yet
    if (loaded_ && version_ >= next.version_) {
        HALVO_LOG(
            ETWLogging::LevelInformation,
            u"The trusted-module list %ls (version %lu) is not newer than the one in use (version %lu).",
            candidate, next.version_, version_);
        return false;
    }
    // This floor holds even when no list is in place: version 7 is refused then too, and 8 is the
    // lowest accepted.
    if (next.version_ < 8) return false;
    return install_locked(next.bytes_);
}

// ---- updates from a cabinet ----------------------------------------------------------------

cabinet_api::cabinet_api() : module_(LoadLibraryW(u"Cabinet.dll")) {
    // Without the library the function pointers keep their initial values; apply_from_cabinet asks
    // usable() before it calls them.
    if (!module_) return;
    create = reinterpret_cast<FDICreateFn>(GetProcAddress(module_, "FDICreate"));
    copy = reinterpret_cast<FDICopyFn>(GetProcAddress(module_, "FDICopy"));
    destroy = reinterpret_cast<FDIDestroyFn>(GetProcAddress(module_, "FDIDestroy"));
}

cabinet_api::~cabinet_api() {
    if (module_) FreeLibrary(module_);
}

namespace {

// One extraction: the cabinet's bytes (read once, the ones whose signature was checked)
// are the only file FDI can open; the one entry taken is written into a private folder.
struct cabinet_extraction {
    std::string cabinet_name;  // what FDI opens: folder + name, as given to FDICopy
    std::string_view bytes;
    int folder = -1;  // descriptor of the private folder
    bool extracted = false, closed = false;
    std::string why;  // set by a callback that refused
};
// FDI's open, read, write and seek callbacks receive no caller data, so they find the running
// extraction here; fdi_notify gets it through pv. Being per thread, it keeps extractions on
// different threads apart.
thread_local cabinet_extraction* t_extraction = nullptr;

// Stands for either file FDI works with: the cabinet in memory, with a read position, or the
// output, with a real descriptor. Each open of the cabinet makes a new handle, so two of them move
// independently.
struct fdi_handle {
    bool output;
    std::size_t pos = 0;  // reads of the cabinet
    int fd = -1;          // the extracted file
    std::size_t written = 0;
};

// malloc(0) may return null, which FDI would take for a lack of memory, so at least one byte is
// asked for.
void* fdi_alloc(ULONG cb) { return std::malloc(cb ? cb : 1); }
void fdi_free(void* p) { std::free(p); }

INT_PTR fdi_open(char* name, int oflag, int) {
    cabinet_extraction* x = t_extraction;
    // Only the cabinet itself, only for reading.
    if (!x || !name || x->cabinet_name != name || (oflag & (_O_WRONLY | _O_RDWR | _O_CREAT))) return -1;
    return reinterpret_cast<INT_PTR>(new (std::nothrow) fdi_handle{false});
}

// Gives at most what is left: with 1000 bytes and pos 990, a request for 64 returns 10. At or past
// the end it returns 0, which means end of file, while -1 means an error.
UINT fdi_read(INT_PTR hf, void* pv, UINT cb) {
    auto* h = reinterpret_cast<fdi_handle*>(hf);
    cabinet_extraction* x = t_extraction;
    if (!x || h->output) return static_cast<UINT>(-1);
    std::size_t n = h->pos >= x->bytes.size() ? 0 : std::min<std::size_t>(cb, x->bytes.size() - h->pos);
    if (n) std::memcpy(pv, x->bytes.data() + h->pos, n);
    h->pos += n;
    return static_cast<UINT>(n);
}

UINT fdi_write(INT_PTR hf, void* pv, UINT cb) {
    auto* h = reinterpret_cast<fdi_handle*>(hf);
    cabinet_extraction* x = t_extraction;
    if (!x || !h->output) return static_cast<UINT>(-1);
    // Counts the bytes really unpacked; the size that fdi_notify tested is only what the cabinet
    // states about the entry.
    if (h->written + cb > kMaxTrustedListSize) {
        x->why = "its trusted.js is too large";
        return static_cast<UINT>(-1);
    }
    std::error_code ec;
    if (!host::fs::write_all(h->fd, std::string_view(static_cast<const char*>(pv), cb), ec)) {
        x->why = "its trusted.js cannot be written (" + ec.message() + ")";
        return static_cast<UINT>(-1);
    }
    h->written += cb;
    return cb;
}

// Serves both kinds of handle: one for the cabinet has no descriptor, so only its memory goes. The
// handle is deleted even when close fails and must not be used again.
int fdi_close(INT_PTR hf) {
    auto* h = reinterpret_cast<fdi_handle*>(hf);
    int rc = h->fd >= 0 ? ::close(h->fd) : 0;
    delete h;
    return rc == 0 ? 0 : -1;
}

LONG fdi_seek(INT_PTR hf, LONG dist, int type) {
    auto* h = reinterpret_cast<fdi_handle*>(hf);
    cabinet_extraction* x = t_extraction;
    if (!x || h->output) return -1;
    std::int64_t base = type == SEEK_SET   ? 0
                        : type == SEEK_CUR ? static_cast<std::int64_t>(h->pos)
                                           : static_cast<std::int64_t>(x->bytes.size());
    std::int64_t to = base + dist;
    // The upper limit is the largest position a LONG can return. With 1000 bytes, SEEK_END and -10
    // give 990; a position past the end is accepted, and fdi_read returns 0 there.
    if (to < 0 || to > INT32_MAX) return -1;
    h->pos = static_cast<std::size_t>(to);
    return static_cast<LONG>(to);
}

// An entry's name as the system compares it: UTF-8 when the entry says so, else one
// byte per character (ISO-8859-1).
std::u16string entry_name(const char* name, USHORT attribs) {
    if (attribs & _A_NAME_IS_UTF) return host::text::to_utf16(name);
    std::u16string out;
    // The step through unsigned char matters where char is signed: byte 0xE9 must become 0x00E9,
    // not 0xFFE9.
    for (const char* p = name; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return out;
}

// Picks out the one entry named trusted.js, in any letter case. For fdintCOPY_FILE, 0 skips the
// entry, -1 ends the extraction, and another value is the handle FDI writes to. The other messages
// need no work here, and 0 lets FDI go on. Refusals leave their reason in x->why for
// apply_from_cabinet to log.
INT_PTR fdi_notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    auto* x = static_cast<cabinet_extraction*>(n->pv);
    if (type == fdintCOPY_FILE) {
        // The whole name: "sub\trusted.js" or "..\trusted.js" is another entry.
        if (!n->psz1 || !host::text::equals_nocase(entry_name(n->psz1, n->attribs), u"trusted.js")) return 0;
        // With two such entries the result would depend on their order in the cabinet.
        if (x->extracted) {
            x->why = "it holds more than one trusted.js";
            return -1;
        }
        if (n->cb < 0 || static_cast<std::size_t>(n->cb) > kMaxTrustedListSize) {
            x->why = "its trusted.js is too large";
            return -1;
        }
        // A fixed name in a folder only this process can write: the entry's name is never a path.
        int fd = ::openat(x->folder, "trusted.js", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            x->why = std::string("its trusted.js cannot be created (") + std::strerror(errno) + ")";
            return -1;
        }
        auto* h = new (std::nothrow) fdi_handle{true, 0, fd};
        if (!h) {
            ::close(fd);
            x->why = "out of memory";
            return -1;
        }
        // Set as soon as the output exists; closed follows only after FDI has finished the entry,
        // so a complete file needs both.
        x->extracted = true;
        return reinterpret_cast<INT_PTR>(h);
    }
    if (type == fdintCLOSE_FILE_INFO) {
        // Attributes have no meaning for a file that is read once and removed.
        x->closed = fdi_close(n->hf) == 0;
        if (!x->closed) x->why = "its trusted.js cannot be written";
        return x->closed ? TRUE : FALSE;
    }
    return 0;
}

const char* fdi_error_text(int e) {
    switch (e) {
        case FDIERROR_CABINET_NOT_FOUND: return "cabinet not found";
        case FDIERROR_NOT_A_CABINET: return "not a cabinet";
        case FDIERROR_UNKNOWN_CABINET_VERSION: return "unknown cabinet version";
        case FDIERROR_CORRUPT_CABINET: return "corrupt cabinet";
        case FDIERROR_ALLOC_FAIL: return "out of memory";
        case FDIERROR_BAD_COMPR_TYPE: return "unknown compression";
        case FDIERROR_TARGET_FILE: return "cannot write the extracted file";
        case FDIERROR_USER_ABORT: return "extraction stopped";
        default: return "extraction failed";
    }
}

// The private folder and what is in it go when the update is over.
struct private_folder {
    std::filesystem::path path;
    int fd = -1;
    // The file goes first because rmdir removes only an empty folder. Pass the struct by
    // reference: a copy would run this twice on the same descriptor and path.
    ~private_folder() {
        if (fd >= 0) {
            ::unlinkat(fd, "trusted.js", 0);
            ::close(fd);
        }
        if (!path.empty()) ::rmdir(path.c_str());
    }
};

bool make_private_folder(private_folder& out, std::string& why) {
    const char* env = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since its meaning would depend on the current directory.
    // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
    std::string tmpl = std::string(env && env[0] == '/' ? env : "/tmp") + "/trustedjs-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {  // 0700
        why = std::string("no private folder can be made (") + std::strerror(errno) + ")";
        return false;
    }
    // Recorded before the open, so that the destructor removes the folder even when the open
    // fails.
    out.path = tmpl;
    out.fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out.fd < 0) {
        why = std::string("its private folder cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

// Reads the cabinet once and checks its signature as WinVerifyTrust does ("<cabinet>.sig",
// else the Authenticode signature inside it when the program reads those): the bytes come
// back only when the signature over exactly them verified to the pinned root.
bool read_signed_cabinet(LPCWSTR cabinet, std::string& bytes, std::string& why) {
    auto p = linux_path(cabinet);
    if (!p) {
        why = "the path has no Linux form";
        return false;
    }
    struct stat st {};
    // This early test keeps an oversized file from being read into memory. It covers only a
    // regular file, and the file may grow before it is read, so the bytes actually read are
    // measured again below.
    if (::lstat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > kMaxTrustedListCabinetSize) {
        why = "it is too large";
        return false;
    }
    host::trust::SignedFile file = host::trust::read_signed_file(*p);
    if (file.error == 0 && file.content.size() > kMaxTrustedListCabinetSize) {
        why = "it is too large";
        return false;
    }
    host::trust::Verdict verdict = host::trust::verify(file);
    if (!verdict.trusted()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(verdict.hresult()));
        why = "its signature is refused (" + std::string(host::trust::describe(verdict.status)) + ", " + code + ")";
        return false;
    }
    bytes.assign(file.content.begin(), file.content.end());
    return true;
}

}  // namespace

bool trusted_list::apply_from_cabinet(LPCWSTR cabinet) {
    cabinet_api api;
    return apply_from_cabinet(api, cabinet);
}

// Two signatures must hold: the cabinet's, over the same bytes in memory that FDI unpacks, and the
// list's own, which update_from_file checks on the unpacked file. bytes and folder are declared
// before x, which refers to both, and the folder is removed on every return, after the list in it
// was read.
bool trusted_list::apply_from_cabinet(const cabinet_api& api, LPCWSTR cabinet) {
    const std::u16string shown = cabinet ? cabinet : u"(null)";
    auto refuse = [&](const std::string& why) {
        HALVO_LOG(ETWLogging::LevelWarning, u"The trusted-module list is not updated from cabinet %ls: %hs.",
                  shown.c_str(), why.c_str());
        return false;
    };
    if (!api.usable()) return refuse("Cabinet.dll cannot be used");
    if (!cabinet || !*cabinet) return refuse("no path");

    std::string bytes, why;
    if (!read_signed_cabinet(cabinet, bytes, why)) return refuse(why);

    private_folder folder;
    if (!make_private_folder(folder, why)) return refuse(why);

    // FDI opens "<folder>\<name>": the cabinet's path in the ANSI code page (UTF-8), split
    // after its last backslash.
    std::string ansi = host::text::to_utf8(cabinet);
    std::size_t cut = ansi.rfind('\\');
    std::string cab_path = cut == std::string::npos ? std::string() : ansi.substr(0, cut + 1);
    std::string cab_name = cut == std::string::npos ? ansi : ansi.substr(cut + 1);

    cabinet_extraction x;
    x.cabinet_name = cab_path + cab_name;
    x.bytes = bytes;
    x.folder = folder.fd;
    // Saved and put back afterwards, so an extraction begun while another runs on this thread does
    // not lose the outer one.
    cabinet_extraction* saved = t_extraction;
    t_extraction = &x;
    ERF erf{};
    BOOL ok = FALSE;
    if (HFDI fdi = api.create(fdi_alloc, fdi_free, fdi_open, fdi_read, fdi_write, fdi_close, fdi_seek,
                              cpuUNKNOWN, &erf)) {
        ok = api.copy(fdi, cab_name.data(), cab_path.data(), 0, fdi_notify, nullptr, &x);
        api.destroy(fdi);
    }
    t_extraction = saved;
    if (!ok) {
        // A reason left by a callback comes first, as it is more exact than FDI's general error
        // code.
        if (!x.why.empty()) return refuse(x.why);
        return refuse(std::string("its entries cannot be read (") + fdi_error_text(erf.erfOper) + ")");
    }
    if (!x.extracted) return refuse("it holds no trusted.js");
    if (!x.closed) return refuse("its trusted.js cannot be written");

    auto extracted = host::trust::system_path_from_linux(folder.path / "trusted.js");
    if (!extracted) return refuse("the extracted list has no system path");
    if (!update_from_file(extracted->c_str()))
        return refuse("its trusted.js is not installed (not signed by the list-signing certificate, "
                      "malformed, or not newer)");
    HALVO_LOG(ETWLogging::LevelInformation, u"The trusted-module list was updated from cabinet %ls (version %lu).",
              shown.c_str(), version());
    return true;
}

// ---- announcements -------------------------------------------------------------------------

bool trusted_list_change_announced() {
    // The marker counts only when root owns it and its folder and no group or other user may write
    // to that folder, so other users cannot trigger rereads with a file of their own. lstat keeps
    // links from being followed. Only the presence of the marker matters, not its content or time.
    std::filesystem::path p = atom_path();
    struct stat folder {
    }, marker{};
    if (::lstat(p.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    return ::lstat(p.c_str(), &marker) == 0 && S_ISREG(marker.st_mode) && marker.st_uid == 0;
}

// Leaves an empty file; a marker that already exists is opened and stays as it is. Failure is not
// reported, because the new list is already in place by the time this is called.
void announce_trusted_list_change() {
    std::filesystem::path p = atom_path();
    std::error_code ec;
    if (!host::fs::create_directories(host::LinuxPath(p.parent_path()), 0755, ec)) return;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// ---- the decision -----------------------------------------------------------------------------

bool is_file_trusted(trusted_list& list, LPCWSTR path, DWORD minimum_version, const WCHAR* const* names,
                     const BYTE* const* thumbprints, DWORD thumbprint_count, const WCHAR* const* serials) {
    // A list newer than minimum_version has the last word: when it refuses a file, the caller's
    // names and thumbprints are not asked. They count only when the list gives no verdict.
    if (auto verdict = list.check_signed(path, minimum_version)) {
        if (*verdict) return true;
        // Another process may have installed a newer list; once one did, the marker stays,
        // so only a list file that changed since it was read is read and verified again.
        if (trusted_list_change_announced() && list.reload_if_changed())
            return list.check_signed(path, minimum_version).value_or(false);
        return false;
    }
    // instance() does not load the shared list, so its first read can happen below: seen_ is still
    // unset then, and reload_if_changed reads the file once the caller's own signers have said no.
    if (host::trust::is_signed_by_trusted_signer(path, names, thumbprints, thumbprint_count, serials)) return true;
    // A list that failed to load is read again only once its file changed.
    if (list.loaded() ? (trusted_list_change_announced() && list.reload_if_changed()) : list.reload_if_changed())
        return list.check_signed(path, minimum_version).value_or(false);
    return false;
}

bool is_file_trusted_or_cabinet(trusted_list& list, LPCWSTR path, DWORD minimum_version,
                                const WCHAR* const* names, const BYTE* const* thumbprints,
                                DWORD thumbprint_count, const WCHAR* const* serials) {
    if (is_file_trusted(list, path, minimum_version, names, thumbprints, thumbprint_count, serials))
        return true;
    if (!path || !host::text::equals_nocase(host::path::extension(path), u".cab")) return false;
    cabinet_api api;
    if (!list.apply_from_cabinet(api, path)) return false;
    return is_file_trusted(list, path, minimum_version, names, thumbprints, thumbprint_count, serials);
}

bool is_file_trusted(LPCWSTR path, DWORD minimum_version, const WCHAR* const* names,
                     const BYTE* const* thumbprints, DWORD thumbprint_count, const WCHAR* const* serials) {
    return is_file_trusted(trusted_list::instance(), path, minimum_version, names, thumbprints,
                           thumbprint_count, serials);
}

bool is_file_trusted_or_cabinet(LPCWSTR path, DWORD minimum_version, const WCHAR* const* names,
                                const BYTE* const* thumbprints, DWORD thumbprint_count,
                                const WCHAR* const* serials) {
    return is_file_trusted_or_cabinet(trusted_list::instance(), path, minimum_version, names, thumbprints,
                                      thumbprint_count, serials);
}

}  // namespace Keelbase
