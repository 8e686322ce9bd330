/*
 * Reads ini files into memory, and reads and writes values that are stored scrambled. The base
 * reader checks the file, splits its lines and hands each pair to AddEntry, which the derived
 * reader uses to fill its sections. A protected value takes two lines, "key" with the scrambled
 * bytes in hex and "_key" with a header; Load gathers the headers apart and decodes once the whole
 * file is read, so the order of the two lines does not matter. Setters need the path that Load
 * keeps, and they change the file first and the memory after it.
 */
#include "platform/core/ini_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/profile/profile.h"
#include "host/text/number.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/md5.h"
#include "platform/core/scrambler.h"

namespace Keelbase {
namespace {

constexpr char kMagic[4] = {'Q', 'V', 'R', 'G'};
constexpr std::u16string_view kMagicHex = u"51565247";
// Lines are recognised as headers by this exact length, so changing the size of
// protected_ini_header makes headers in existing files pass for ordinary entries.
constexpr std::size_t kHeaderDigits = 2 * sizeof(protected_ini_header) + 2;  // with the checksum byte

// The range from tab to CR also covers LF, so trim removes the line end that fgets leaves in
// place.
bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::u16string qualified(std::u16string_view section, std::u16string_view key) {
    std::u16string name(section);
    name += u'.';
    name += key;
    return name;
}

// _wtoi: leading blanks, a sign, digits up to the first other character; clamped.
std::int32_t to_int(std::u16string_view s) {
    const host::text::leading_integer n = host::text::read_leading_integer(s);
    if (!n.converted) return 0;
    // A number outside the range takes the nearer limit: "99999999999" gives INT_MAX, with a minus
    // sign INT_MIN.
    if (auto v = n.in_range(INT_MIN, INT_MAX)) return static_cast<std::int32_t>(*v);
    return n.negative ? INT_MIN : INT_MAX;
}

std::u16string format_int(std::int32_t v) { return host::text::to_utf16(std::to_string(v)); }

int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Writes both lines of a protected entry.
bool write_protected(const std::u16string& path, std::u16string_view section, std::u16string_view key,
                     const protected_ini_header& header, const std::string& scrambled) {
    std::u16string s(section), header_key = u"_" + std::u16string(key), k(key);
    // The header goes first and carries the digest of the value line. If the second write fails,
    // the header stands beside a value it does not belong to, and the next Load leaves that entry
    // undecoded.
    if (!WritePrivateProfileStructW(s.c_str(), header_key.c_str(), &header, sizeof header, path.c_str())) return false;
    return WritePrivateProfileStructW(s.c_str(), k.c_str(), scrambled.data(), static_cast<UINT>(scrambled.size()),
                                      path.c_str()) != FALSE;
}

}  // namespace

// ---- Base reader ---------------------------------------------------------------------

bool CBaseIniReader::Load(std::u16string_view path) {
    if (path.empty()) return false;
    path_ = std::u16string(path);
    auto linux_path = host::profile::to_linux_path(path);
    if (!linux_path) {
        path_.clear();
        return false;
    }
    // Regular files only: a FIFO or device must never block or feed the parser.
    int fd = ::open(linux_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing file keeps the path, so that a setter can create the file later even though
        // Load is false. After any other error the path is cleared and the setters refuse.
        if (errno != ENOENT) path_.clear();
        return false;
    }
    struct stat st {};
    // O_NONBLOCK was needed so that opening a FIFO does not wait; once the file is known to be a
    // regular one, the flag is cleared again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        path_.clear();
        return false;
    }
    // From here the FILE owns the descriptor and fclose closes both. If fdopen fails, the pointer
    // is null and its deleter does not run, hence the close by hand below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "r"), &std::fclose);
    if (!file) {
        ::close(fd);
        path_.clear();
        return false;
    }
    char buf[1024];
    while (std::fgets(buf, sizeof buf, file.get())) ParseLine(buf);
    return true;
}

bool CBaseIniReader::GetInt(std::u16string_view section, std::u16string_view key, std::int32_t& out) {
    return GetQualifiedInt(qualified(section, key), out);
}

bool CBaseIniReader::GetString(std::u16string_view section, std::u16string_view key, std::u16string& out) {
    return GetQualifiedString(qualified(section, key), out);
}

bool CBaseIniReader::SetInt(std::u16string_view section, std::u16string_view key, std::int32_t value) {
    // Goes through the virtual SetString, so a class that overrides only that one also changes how
    // numbers are stored.
    return SetString(section, key, format_int(value));
}

bool CBaseIniReader::SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    if (path_.empty()) return false;
    std::u16string s(section), k(key), v(value);
    if (!WritePrivateProfileStringW(s.c_str(), k.c_str(), v.c_str(), path_.c_str())) return false;
    return AddEntry(section, key, value, true);
}

void CBaseIniReader::ParseLine(std::string_view line) {
    // The ANSI code page is UTF-8 here; bytes that are not UTF-8 are kept losslessly.
    std::u16string wide = host::text::to_utf16(line);
    std::u16string_view t = trim(wide);
    if (t.empty() || t.front() == u';') return;
    // Blanks inside the brackets are dropped: "[ net ]" opens "net". An empty name leaves the
    // current section in force.
    if (t.front() == u'[' && t.back() == u']') {
        auto name = trim(t.substr(1, t.size() - 2));
        if (!name.empty()) {
            current_section_ = std::u16string(name);
            ++section_count_;
        }
        return;
    }
    // The first "=" divides the line, so "url=a=b" gives the key "url" and the value "a=b".
    auto eq = t.find(u'=');
    if (eq == std::u16string_view::npos) return;
    // The count covers stored pairs; protected headers and repeated keys make AddEntry return
    // false and are left out.
    if (AddEntry(current_section_, trim(t.substr(0, eq)), trim(t.substr(eq + 1)), false)) ++entry_count_;
}

// ---- Scrambled reader ----------------------------------------------------------------

CObfuscatedIniReader::~CObfuscatedIniReader() {
    headers_.clear();
    sections_.clear();
}

bool CObfuscatedIniReader::Load(std::u16string_view path) {
    headers_.clear();
    sections_.clear();
    if (!CBaseIniReader::Load(path)) {
        headers_.clear();
        sections_.clear();
        return false;
    }
    // Decoding changes sections_ and leaves headers_ alone, so the loop's references stay valid.
    for (const auto& [name, header] : headers_) DecodeProtectedEntry(name, header);
    headers_.clear();
    return true;
}

bool CObfuscatedIniReader::AddEntry(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                                    bool overwrite) {
    std::u16string s(section), k(key);
    auto sec = sections_.find(s);
    // While a file is loaded the first line of a key wins; with `overwrite` the new value replaces
    // it.
    if (sec != sections_.end() && !overwrite && sec->second.count(k)) return false;
    // Underscore, length and magic must all fit, so an ordinary key that starts with "_" stays an
    // entry. The header of "_pin" in section "net" is filed as "net.pin", the name of the value it
    // describes.
    if (!k.empty() && k.front() == u'_' && value.size() == kHeaderDigits && value.substr(0, 8) == kMagicHex) {
        headers_[qualified(section, key.substr(1))] = std::u16string(value);
        return false;
    }
    sections_[s][k] = Entry{std::u16string(value), false, static_cast<std::int32_t>(kIniText)};
    return true;
}

const CObfuscatedIniReader::Entry* CObfuscatedIniReader::FindEntry(std::u16string_view name) const {
    // The first dot divides, so a key may contain dots but a section looked up this way may not:
    // "net.a.b" is key "a.b" in "net".
    auto dot = name.find(u'.');
    std::u16string section, key;
    if (dot != std::u16string_view::npos) {
        section = std::u16string(name.substr(0, dot));
        key = std::u16string(name.substr(dot + 1));
    }
    auto s = sections_.find(section);
    if (s == sections_.end()) return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

bool CObfuscatedIniReader::GetQualifiedString(std::u16string_view name, std::u16string& out) {
    const Entry* e = FindEntry(name);
    // With protected_only_ set, plain lines and protected ones that could not be decoded are
    // treated as absent.
    if (!e || (protected_only_ && !e->decoded)) return false;
    out = e->value;
    return true;
}

bool CObfuscatedIniReader::GetQualifiedInt(std::u16string_view name, std::int32_t& out) {
    std::u16string text;
    if (!GetQualifiedString(name, text)) return false;
    // The stored type is not looked at: a text entry is converted as well, and one without leading
    // digits gives 0 with the result true.
    out = to_int(text);
    return true;
}

bool CObfuscatedIniReader::GetSection(std::u16string_view section, std::map<std::u16string, std::u16string>& out) {
    auto s = sections_.find(std::u16string(section));
    if (s == sections_.end()) return false;
    // Adds to the caller's map: equal keys are replaced, others already there stay.
    for (const auto& [key, entry] : s->second) out[key] = entry.value;
    return true;
}

void CObfuscatedIniReader::UpdateEntry(std::u16string_view section, std::u16string_view key, std::u16string value,
                                       std::int32_t type) {
    sections_[std::u16string(section)][std::u16string(key)] = Entry{std::move(value), true, type};
}

DWORD CObfuscatedIniReader::ProtectValue(const void* data, std::uint32_t length, std::uint32_t type,
                                         protected_ini_header& header, std::string& out) {
    std::string scrambled(length, '\0');
    CStreamScrambler scrambler;
    auto key = scrambler_keys::ini();
    // The key and the Init arguments must remain the same as in UnprotectValue, or stored values
    // can no longer be read.
    scrambler.Init(key.data(), static_cast<std::int32_t>(key.size()), 1);
    if (!scrambler.Scramble(data, scrambled.data(), length)) return ERROR_ENCRYPTION_FAILED;
    std::memcpy(header.magic, kMagic, 4);
    header.version = 1;
    header.length = length;
    header.type = type;
    header.present = 1;
    // The digest covers the scrambled bytes, so a reader can check them before descrambling.
    if (md5_digest(scrambled.data(), length, header.digest, sizeof header.digest) != 0) return ERROR_ENCRYPTION_FAILED;
    out = std::move(scrambled);
    return 0;
}

DWORD CObfuscatedIniReader::UnprotectValue(const protected_ini_header& header, const void* data,
                                           std::uint32_t length, std::string& out) {
    if (md5_verify(data, length, header.digest, sizeof header.digest) != 0) return ERROR_INVALID_DATA;
    // The digest covers the data but not the header's other fields, so length and magic are
    // compared separately.
    if (header.length != length || std::memcmp(header.magic, kMagic, 4) != 0) return ERROR_INVALID_DATA;
    std::string plain(length, '\0');
    CStreamScrambler scrambler;
    auto key = scrambler_keys::ini();
    scrambler.Init(key.data(), static_cast<std::int32_t>(key.size()), 1);
    if (!scrambler.Descramble(data, plain.data(), length)) return ERROR_DECRYPTION_FAILED;
    out = std::move(plain);
    return 0;
}

void CObfuscatedIniReader::DecodeProtectedEntry(std::u16string_view name, std::u16string_view header_text) {
    const Entry* found = FindEntry(name);
    if (!found) return;  // a header without its value line
    protected_ini_header header{};
    if (!parse_protected_ini_header(header_text, header)) return;
    auto dot = name.find(u'.');
    std::u16string_view section = name.substr(0, dot), key = name.substr(dot + 1);
    const std::u16string& text = found->value;
    std::string plain;
    if (header.type == kIniText) {
        // The hex text ends with a two-digit checksum that is dropped here: 5 bytes make 12
        // characters, and (12 - 1) / 2 is 5. The test for empty keeps size() - 1 from wrapping
        // around. The checksum is not examined, since the digest does that job.
        std::size_t n = text.empty() ? 0 : (text.size() - 1) / 2;
        if (n == 0 || n > UINT32_MAX) return;
        std::string bytes(n, '\0');
        if (!hex_to_bytes(text, bytes.data(), n)) return;
        if (UnprotectValue(header, bytes.data(), static_cast<std::uint32_t>(n), plain) != 0) return;
        // `text` refers to the value of the entry replaced here, so it must not be used after this
        // call.
        UpdateEntry(section, key, host::text::to_utf16(plain), kIniText);
    } else if (header.type == kIniNumber) {
        std::uint8_t bytes[4] = {};
        if (!hex_to_bytes(text, bytes, 4)) return;
        if (UnprotectValue(header, bytes, 4, plain) != 0) return;
        // Puts the number together from the low byte up, as SetInt takes it apart: E8 03 00 00 is
        // 0x3E8, that is 1000.
        std::uint32_t u = std::uint32_t(std::uint8_t(plain[0])) | std::uint32_t(std::uint8_t(plain[1])) << 8 |
                          std::uint32_t(std::uint8_t(plain[2])) << 16 | std::uint32_t(std::uint8_t(plain[3])) << 24;
        UpdateEntry(section, key, format_int(static_cast<std::int32_t>(u)), kIniNumber);
    }
}

bool CObfuscatedIniReader::SetInt(std::u16string_view section, std::u16string_view key, std::int32_t value) {
    if (path_.empty()) return false;
    auto u = static_cast<std::uint32_t>(value);
    // Shifting fixes the byte order in the file whatever the machine's own; -2 is stored as FE FF
    // FF FF.
    const std::uint8_t bytes[4] = {std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16), std::uint8_t(u >> 24)};
    protected_ini_header header{};
    std::string scrambled;
    if (ProtectValue(bytes, 4, kIniNumber, header, scrambled) != 0) return false;
    if (!write_protected(path_, section, key, header, scrambled)) return false;
    // Reached only when both lines are in the file, so a failed write leaves the value in memory
    // as it was.
    UpdateEntry(section, key, format_int(value), kIniNumber);
    return true;
}

bool CObfuscatedIniReader::SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    if (path_.empty()) return false;
    // The length is that of the converted bytes: a character count would cut text
    // whose characters take more than one byte.
    std::string bytes = host::text::to_utf8(value);
    // An empty value is refused because it could not be read back: its hex text would be the
    // checksum alone, which DecodeProtectedEntry takes as zero bytes.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return false;
    protected_ini_header header{};
    std::string scrambled;
    if (ProtectValue(bytes.data(), static_cast<std::uint32_t>(bytes.size()), kIniText, header, scrambled) != 0)
        return false;
    if (!write_protected(path_, section, key, header, scrambled)) return false;
    UpdateEntry(section, key, std::u16string(value), kIniText);
    return true;
}

// ---- Free functions ------------------------------------------------------------------

bool hex_to_bytes(std::u16string_view text, void* output, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(output);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i, pos += 2) {
        // A text that is too short is no error: the remaining bytes keep what the caller put
        // there, so callers pass zeroed buffers.
        if (pos >= text.size()) return true;
        // As "%2x" scans: blanks are skipped, then at most two digits are read.
        std::size_t p = pos;
        while (p < text.size() && is_space(text[p])) ++p;
        if (p >= text.size()) return false;
        int v = 0, digits = 0;
        // The position moves by two characters per byte, whatever was read: "1G2F" gives 01 and
        // 2F. Where no hex digit is found the byte becomes 0.
        while (digits < 2 && p < text.size() && hex_value(text[p]) >= 0) {
            v = v * 16 + hex_value(text[p++]);
            ++digits;
        }
        out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

bool parse_protected_ini_header(std::u16string_view text, protected_ini_header& out) {
    protected_ini_header h{};
    // The bytes go straight into the struct, so its layout is the file format. The checksum digits
    // at the end stay unread.
    if (!hex_to_bytes(text, &h, sizeof h)) return false;
    if (std::memcmp(h.magic, kMagic, 4) != 0 || h.version != 1 || h.present == 0) return false;
    // Copied only after the checks, so a refused header leaves `out` unchanged.
    out = h;
    return true;
}

}  // namespace Keelbase
