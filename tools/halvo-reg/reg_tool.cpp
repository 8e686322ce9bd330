// halvo-reg's commands.
//
// The JSON form ("halvo-reg": 1) lists keys, parents first:
//   {"path": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex", "class": "...", "volatile": true,
//    "values": [{"name": "Install Dir", "type": "REG_SZ", "data": "/opt/halvo"}, ...]}
// "data" is a string for REG_SZ and REG_EXPAND_SZ, an array of strings for REG_MULTI_SZ,
// a number for REG_DWORD and a decimal string for REG_QWORD (all 64 bits kept). Data that
// does not have its type's usual shape (a REG_SZ without its terminator, a 3-byte
// REG_DWORD, ...), and every other type, is "hex": the bytes as they are. A name that is
// not well-formed UTF-16 is "name_hex" ("path_hex" for a key): its UTF-16LE bytes in hex.
// A type without a name is a number.
#include "tools/halvo-reg/reg_tool.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "host/crypto/value_key.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "platform/core/registry_key.h"

namespace halvo::reg_tool {
namespace {

// What the commands throw to give up: run prints the message after "ERROR: " and returns 1, while
// export_json and import_json hand it back through their error pointer.
struct Failure {
    std::string message;
    bool root_likely = false;  // the registry answered: another root may hold what was asked for
};

// Shared by error_text, for a registry call that finds nothing, and by run_query, for a key that
// opens but lacks the value asked for, so both read the same.
constexpr const char* kNotFound = "The system was unable to find the specified registry key or value.";

struct Root {
    const char* long_name;
    const char* short_name;
    HKEY key;
};

// Returns a reference into a static table, so the pointer a KeyPath keeps stays valid however
// often it is copied. The index is not checked: it must lie from 0 to kRootCount - 1.
const Root& root_at(int i) {
    static const Root roots[] = {
        {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
        {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},   {"HKEY_USERS", "HKU", HKEY_USERS},
        {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
    };
    return roots[i];
}
// Must equal the number of rows in root_at's table; parse_key would not try a row beyond it.
constexpr int kRootCount = 5;

// A key as its root and the path below it; sub is empty for the root itself. root has to be set,
// as parse_key does, before display is called.
struct KeyPath {
    const Root* root = nullptr;
    std::u16string sub;
    std::string display() const {
        return sub.empty() ? std::string(root->long_name) : std::string(root->long_name) + "\\" + host::text::to_utf8(sub);
    }
    // Under a root the name stands alone, so no backslash leads the path: HKLM's child SOFTWARE
    // has sub "SOFTWARE", and that key's child Tarvex has "SOFTWARE\Tarvex".
    KeyPath child(const std::u16string& name) const { return KeyPath{root, sub.empty() ? name : sub + u"\\" + name}; }
};

// Splits at the first backslash and compares the head with both names of each root, ignoring ASCII
// case. "hklm\SOFTWARE\Tarvex\" gives the HKLM row and "SOFTWARE\Tarvex"; "HKLM" alone gives an
// empty sub. Backslashes are dropped only at the end; an empty name in the middle stays, and
// parse_document refuses it.
KeyPath parse_key(std::u16string_view text) {
    auto slash = text.find(u'\\');
    auto head = text.substr(0, slash);
    for (int i = 0; i < kRootCount; ++i) {
        const Root& r = root_at(i);
        if (host::text::equals_ascii_nocase(head, host::text::to_utf16(r.long_name)) ||
            host::text::equals_ascii_nocase(head, host::text::to_utf16(r.short_name))) {
            std::u16string sub(slash == std::u16string_view::npos ? std::u16string_view() : text.substr(slash + 1));
            while (!sub.empty() && sub.back() == u'\\') sub.pop_back();
            return KeyPath{&r, sub};
        }
    }
    throw Failure{"Invalid key name: " + host::text::to_utf8(text) + " (it starts with HKLM, HKCU, HKCR, HKU or HKCC)"};
}

// A status for which the system has no message still shows its number, as "Error 1234.".
std::string error_text(LSTATUS st) {
    if (st == ERROR_FILE_NOT_FOUND) return kNotFound;
    std::string m = host::win::win32_message(static_cast<DWORD>(st));
    return m.empty() ? "Error " + std::to_string(st) + "." : m;
}

// Turns each status but success into a Failure, with where in front when given. Access denied
// leaves root_likely false; the other errors set it, so that main can point to the registry root
// that was used.
void check(LSTATUS st, const std::string& where = {}) {
    if (st != ERROR_SUCCESS)
        throw Failure{where.empty() ? error_text(st) : where + ": " + error_text(st), st != ERROR_ACCESS_DENIED};
}

// Owns an open key and closes it on each way out of a scope, a Failure thrown by check included.
// Copying is deleted because two copies would close the same key twice.
struct Handle {
    HKEY h = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) RegCloseKey(h);
    }
};

// A value as the registry stores it: data is the raw bytes, terminators included, and an empty
// name is the key's default value.
struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::string data;
};

// ---- types and data ------------------------------------------------------------------

const std::pair<DWORD, const char*> kTypeNames[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

// nullptr means a type without a name here; type_text then prints it in hexadecimal and value_json
// writes it as a number.
const char* type_name(DWORD type) {
    for (auto& [t, n] : kTypeNames)
        if (t == type) return n;
    return nullptr;
}

std::string type_text(DWORD type) {
    if (const char* n = type_name(type)) return n;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", type);
    return buf;
}

// Takes names only, in either case. A number as type_text prints it, such as "0x10", gives
// nullopt, so /t is limited to the named types while the JSON form also takes numbers.
std::optional<DWORD> type_from_name(std::string_view name) {
    for (auto& [t, n] : kTypeNames)
        if (host::text::equals_ascii_nocase(name, n)) return t;
    return std::nullopt;
}

using host::registry::utf16_bytes;
using host::registry::utf16_units;

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    // Unsigned, because the byte's halves index digits and a negative char would index before it.
    // 0xAB gives digits[10] and digits[11], "AB".
    for (unsigned char c : bytes) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Reads digits of either case, two per byte: "4a" gives (4 << 4) | 10, the byte 0x4A. Odd lengths
// and other characters give nullopt. Empty text is valid and gives zero bytes, so callers must
// test the optional and not the string.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

// Reads decimal digits, or hexadecimal ones after "0x". Empty text, a stray character and a number
// above max give nullopt. max must be at least 15, the largest digit, or max - d would wrap.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    unsigned base = 10;
    // The length test leaves a bare "0x" to the decimal branch, where the 'x' is refused, instead
    // of reading it as 0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Tested before the multiplication, so v cannot wrap even when max is the largest 64-bit
        // number. With max 4294967295 and v 429496729, the digit 5 passes, as (max - 5) / 10 is
        // 429496729; the digit 6 fails, as it gives 429496728.
        if (v > (max - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Starts at the last byte, the most significant: 78 56 34 12 gives 0x12345678. Callers check the
// length first; beyond 8 bytes the highest ones would be shifted out.
std::uint64_t little_endian(std::string_view b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

// The reverse of little_endian, cut to n bytes: 1 in 4 bytes is 01 00 00 00.
std::string le_bytes(std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// The text of a REG_SZ in its usual shape: well-formed UTF-16, one terminator at the end
// and none before it.
std::optional<std::u16string> plain_text(std::string_view data) {
    // No bytes at all fail here, while two zero bytes pass as an empty string. In the export the
    // first becomes an empty "hex" and the second an empty "data", so an import can tell them
    // apart.
    if (data.size() < 2 || data.size() % 2) return std::nullopt;
    std::u16string u = utf16_units(data);
    if (u.back() != 0) return std::nullopt;
    u.pop_back();
    if (u.find(u'\0') != std::u16string::npos || !host::text::is_valid_utf16(u)) return std::nullopt;
    return u;
}

// "A" becomes 41 00 00 00: the text and one terminator, the shape plain_text accepts.
std::string sz_bytes(std::u16string_view text) {
    std::string b = utf16_bytes(text);
    b.append(2, '\0');
    return b;
}

// "A" and "B" become 41 00 00 00 42 00 00 00 00 00. An empty list is the closing terminator alone,
// two bytes, which plain_list reads back as an empty list.
std::string multi_bytes(const std::vector<std::u16string>& list) {
    std::string b;
    for (auto& s : list) b += sz_bytes(s);
    b.append(2, '\0');
    return b;
}

// The strings of a REG_MULTI_SZ in its usual shape: non-empty strings, each ended, and
// one more terminator; nullopt for anything else.
std::optional<std::vector<std::u16string>> plain_list(std::string_view data) {
    if (data.size() < 2 || data.size() % 2) return std::nullopt;
    std::u16string u = utf16_units(data);
    std::vector<std::u16string> list;
    std::size_t start = 0;
    // The last unit is left out, as it should be the list's closing terminator. The size test
    // above ensures there is at least one unit, so the subtraction cannot wrap.
    while (start < u.size() - 1) {
        std::size_t end = u.find(u'\0', start);
        if (end == std::u16string::npos || end == start) return std::nullopt;
        list.push_back(u.substr(start, end - start));
        if (!host::text::is_valid_utf16(list.back())) return std::nullopt;
        start = end + 1;
    }
    // Building the bytes again catches what the loop lets through. 41 00 00 00 yields the string
    // "A", but its list form has two more zero bytes, so the data lacks its closing terminator and
    // is refused.
    if (multi_bytes(list) != data) return std::nullopt;
    return list;
}

// A lenient form for people, unlike plain_text and plain_list: data in an odd shape is shown as
// far as it reads, not refused.
std::string show_data(const Value& v) {
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string u = utf16_units(v.data);
            // Stops at the first NUL. Without one, find gives npos and the whole text is shown.
            return host::text::to_utf8(u.substr(0, u.find(u'\0')));
        }
        case REG_MULTI_SZ: {
            std::string out;
            std::u16string u = utf16_units(v.data);
            std::size_t start = 0;
            while (start < u.size()) {
                std::size_t end = u.find(u'\0', start);
                // An empty string ends the list, so units after it are not shown.
                if (end == start) break;
                // A backslash and a zero, two characters, which is also the default separator of
                // run_add: a list shown as "A\0B" can be given back to /d as it stands.
                if (!out.empty()) out += "\\0";
                out += host::text::to_utf8(u.substr(start, end == std::u16string::npos ? end : end - start));
                if (end == std::u16string::npos) break;
                start = end + 1;
            }
            return out;
        }
        case REG_DWORD:
        case REG_QWORD:
            // A number of the wrong length falls through to hexadecimal: a 3-byte REG_DWORD shows
            // as six digits, in the order the bytes are stored.
            if (v.data.size() == (v.type == REG_DWORD ? 4u : 8u)) {
                char buf[24];
                std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(little_endian(v.data)));
                return buf;
            }
            [[fallthrough]];
        default: return to_hex(v.data);
    }
}

// Turns the text of /d into the bytes to store. It touches no key, so run_add can call it before
// creating anything.
std::string parse_data(DWORD type, const std::string& text, const std::string& separator) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: return sz_bytes(host::text::to_utf16(text));
        case REG_MULTI_SZ: {
            std::vector<std::u16string> list;
            // An empty separator matches at each position, so a split could not move past the
            // start.
            if (separator.empty()) throw Failure{"The separator of /s cannot be empty."};
            std::size_t start = 0;
            // Empty text skips the loop and stores an empty list. With the default separator
            // "A\0B" gives two strings, but "A\0" fails, because the part after the last separator
            // is empty and would end the stored list early.
            while (!text.empty()) {
                std::size_t end = text.find(separator, start);
                std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (part.empty()) throw Failure{"REG_MULTI_SZ data cannot hold an empty string: " + text};
                list.push_back(host::text::to_utf16(part));
                if (end == std::string::npos) break;
                start = end + separator.size();
            }
            return multi_bytes(list);
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN: {
            // A missing /d arrives as empty text and means 0, as it does for REG_QWORD.
            auto v = parse_number(text.empty() ? "0" : text, 0xFFFFFFFFull);
            if (!v) throw Failure{"Invalid REG_DWORD data (a number of at most 32 bits): " + text};
            std::string b = le_bytes(*v, 4);
            // 1 is 01 00 00 00 from le_bytes and 00 00 00 01 once reversed.
            if (type == REG_DWORD_BIG_ENDIAN) std::reverse(b.begin(), b.end());
            return b;
        }
        case REG_QWORD: {
            auto v = parse_number(text.empty() ? "0" : text, ~0ull);
            if (!v) throw Failure{"Invalid REG_QWORD data (a number of at most 64 bits): " + text};
            return le_bytes(*v, 8);
        }
        default: {
            // The remaining named types, REG_BINARY and REG_NONE among them, take plain digits;
            // empty text stores zero bytes.
            auto b = from_hex(text);
            if (!b) throw Failure{"Invalid " + type_text(type) + " data (hexadecimal digits, two per byte): " + text};
            return *b;
        }
    }
}

// ---- reading keys ----------------------------------------------------------------------

std::vector<Value> values_of(HKEY h) {
    // The list is complete before it is returned, so a caller may change the key while walking it,
    // as run_delete does.
    std::vector<Value> out;
    std::vector<char16_t> name(MAX_REG_VALUE_NAME + 1);
    std::string data(256, '\0');
    for (DWORD i = 0;; ++i) {
        for (;;) {
            // Set again for each call, because RegEnumValueW overwrites both sizes with what it
            // found.
            DWORD cch = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
            LSTATUS st = RegEnumValueW(h, i, name.data(), &cch, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
            if (st == ERROR_NO_MORE_ITEMS) return out;
            // Asks for the same index again with a larger buffer, which later values then reuse.
            // If the size reported were no larger, a retry would change nothing, so that case goes
            // on to check and throws.
            if (st == ERROR_MORE_DATA && size > data.size()) {
                data.resize(size);
                continue;
            }
            check(st);
            out.push_back(Value{std::u16string(name.data(), cch), type, data.substr(0, size)});
            break;
        }
    }
}

std::vector<std::u16string> subkeys_of(HKEY h) {
    std::vector<std::u16string> out;
    char16_t name[MAX_REG_KEY_NAME + 1];
    for (DWORD i = 0;; ++i) {
        // Reset for each name: the call replaces the capacity with the length of the name it
        // returned. The extra unit is for the terminator.
        DWORD cch = MAX_REG_KEY_NAME + 1;
        LSTATUS st = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) return out;
        check(st);
        out.emplace_back(name, cch);
    }
}

std::u16string class_of(HKEY h) {
    DWORD cch = 0;
    check(RegQueryInfoKeyW(h, nullptr, &cch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!cch) return {};
    std::u16string klass(cch + 1, u'\0');
    // The first call reports the length without the terminator, but the second needs room for it.
    // A class of 3 units gets a buffer of 4, and resize then cuts it back to the 3 reported.
    ++cch;
    check(RegQueryInfoKeyW(h, klass.data(), &cch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr));
    klass.resize(cch);
    return klass;
}

// out must not hold a key yet: its handle is overwritten, not closed.
void open(const KeyPath& k, REGSAM sam, Handle& out) {
    check(RegOpenKeyExW(k.root->key, k.sub.c_str(), 0, sam, &out.h));
}

// ---- scrambled values ------------------------------------------------------------------
// Values kept as scrambled blocks ("QVRG", see host/crypto/scrambler.h) are read and
// written through the core library's scrambled key, so the tool and the system share one
// format. The key object only borrows the handle. The platform's task records
// (HKLM\SOFTWARE\Tarvex\Platform\Scheduler and ...\SchedulerDisabled) are scrambled
// under the key the platform's setting chooses; everything else under the core library's registry key.

bool platform_protected(const KeyPath& k) {
    // Has to be in capitals, as it is compared with the path in upper case. It is a bare prefix
    // without a closing backslash, so SchedulerDisabled matches along with Scheduler and the keys
    // below both.
    constexpr std::u16string_view kTasks = u"SOFTWARE\\TARVEX\\PLATFORM\\SCHEDULER";
    return k.root->key == HKEY_LOCAL_MACHINE && host::text::to_upper(k.sub).starts_with(kTasks);
}

Keelbase::CObfuscatedRegKey scrambled_key(const KeyPath& k, HKEY h) {
    Keelbase::CObfuscatedRegKey key =
        platform_protected(k)
            ? Keelbase::CObfuscatedRegKey(host::crypto::configured_value_key(&RegOpenKeyExW, &RegQueryValueExW, &RegCloseKey))
            : Keelbase::CObfuscatedRegKey();
    // The key object works on h without owning it. Each caller has to call Detach before the
    // object goes out of scope, because h is closed by the caller's Handle.
    key.Attach(h);
    return key;
}

// The value a block holds, in the registry's own form; nullopt when the value is not a
// valid block (plain, damaged or missing: `status` says which).
std::optional<Value> read_scrambled(const KeyPath& k, HKEY h, const std::u16string& name, LSTATUS* status) {
    // Asks for type and size first, then for the data. The size is read again after the second
    // call and capped at the buffer, so data is cut to what was delivered and not padded with
    // zeros.
    auto key = scrambled_key(k, h);
    DWORD type = 0, size = 0;
    std::string data;
    LSTATUS st = key.QueryValue(name.c_str(), &type, nullptr, &size);
    if (st == ERROR_SUCCESS) {
        data.assign(size, '\0');
        st = key.QueryValue(name.c_str(), &type, data.data(), &size);
        data.resize(std::min<std::size_t>(size, data.size()));
    }
    key.impl()->Detach();
    *status = st;
    // A value is returned exactly when status is success; run_query relies on this when it uses
    // the result after check.
    if (st != ERROR_SUCCESS) return std::nullopt;
    return Value{name, type, std::move(data)};
}

void write_scrambled(const KeyPath& k, HKEY h, const std::u16string& name, DWORD type, const std::string& data) {
    auto key = scrambled_key(k, h);
    LSTATUS st = key.SetValue(name.c_str(), type, data.data(), static_cast<DWORD>(data.size()));
    // Comes before the status is looked at, since both ways of failing below throw and would skip
    // it.
    key.impl()->Detach();
    if (st == ERROR_INVALID_PARAMETER) throw Failure{"A scrambled value cannot be empty."};
    check(st);
}

// ---- query -----------------------------------------------------------------------------

std::string value_line(const Value& v) {
    std::string name = v.name.empty() ? "(Default)" : host::text::to_utf8(v.name);
    return "    " + name + "    " + type_text(v.type) + "    " + show_data(v) + "\n";
}

// Lists a key, and with /s every key under it. A key below the one asked for that cannot
// be read (another user's, or gone meanwhile) is named on `err` and counted, and the
// listing goes on with the next, as reg does; the key asked for itself fails the command.
void query_tree(const KeyPath& k, bool recursive, std::ostream& out, std::ostream& err, std::size_t& unreadable) {
    // Values and subkeys are both read before the first line is printed, so a key that fails
    // leaves nothing half shown on out. With /s this handle stays open while the keys below are
    // listed.
    Handle h;
    open(k, KEY_READ, h);
    auto values = values_of(h.h);
    auto kids = subkeys_of(h.h);
    out << "\n" << k.display() << "\n";
    for (auto& v : values) out << value_line(v);
    if (!recursive) {
        if (!kids.empty()) out << "\n";
        for (auto& s : kids) out << k.child(s).display() << "\n";
        return;
    }
    for (auto& s : kids) {
        const KeyPath child = k.child(s);
        try {
            // A failure is caught one level above the key it belongs to, so it costs only that key
            // and what lies under it. Just the topmost call has no such catch, and its Failure
            // reaches run.
            query_tree(child, true, out, err, unreadable);
        } catch (const Failure& f) {
            err << "ERROR: " << child.display() << ": " << f.message << "\n";
            ++unreadable;
        }
    }
}

// ---- JSON ------------------------------------------------------------------------------

void text_or_hex(std::u16string_view s, const char* text_field, const char* hex_field, Json::Value& j) {
    // Text with a NUL in it goes out as hexadecimal too, even when it is well-formed UTF-16.
    if (host::text::is_valid_utf16(s) && s.find(u'\0') == std::u16string_view::npos) j[text_field] = host::text::to_utf8(s);
    else j[hex_field] = to_hex(utf16_bytes(s));
}

// A type whose data has its usual shape returns from within the switch. A break means the shape
// did not fit, and the raw bytes are written as "hex", so an import stores exactly the same ones.
Json::Value value_json(const Value& v) {
    Json::Value j(Json::objectValue);
    text_or_hex(v.name, "name", "name_hex", j);
    if (const char* n = type_name(v.type)) j["type"] = n;
    else j["type"] = Json::UInt(v.type);
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            if (auto t = plain_text(v.data)) {
                j["data"] = host::text::to_utf8(*t);
                return j;
            }
            break;
        case REG_MULTI_SZ:
            if (auto list = plain_list(v.data)) {
                Json::Value a(Json::arrayValue);
                for (auto& s : *list) a.append(host::text::to_utf8(s));
                j["data"] = a;
                return j;
            }
            break;
        case REG_DWORD:
            if (v.data.size() == 4) {
                j["data"] = Json::UInt(static_cast<std::uint32_t>(little_endian(v.data)));
                return j;
            }
            break;
        case REG_QWORD:
            if (v.data.size() == 8) {
                j["data"] = std::to_string(little_endian(v.data));
                return j;
            }
            break;
        default: break;
    }
    j["hex"] = to_hex(v.data);
    return j;
}

// Appends the key before its subkeys, so apply creates a parent with its own class and volatile
// flag before any child needs it. Nothing is caught here, unlike in query_tree: one key that
// cannot be read fails the whole export instead of leaving a gap in it.
void export_tree(const KeyPath& k, Json::Value& keys) {
    Handle h;
    open(k, KEY_READ, h);
    Json::Value j(Json::objectValue);
    text_or_hex(host::text::to_utf16(k.root->long_name) + (k.sub.empty() ? u"" : u"\\" + k.sub), "path", "path_hex", j);
    std::u16string klass = class_of(h.h);
    if (!klass.empty()) text_or_hex(klass, "class", "class_hex", j);
    host::registry::KeyAttributes attr;
    // A key whose attributes cannot be read is exported without "volatile", which an import takes
    // as false.
    if (host::registry::get_key_attributes(h.h, &attr) == ERROR_SUCCESS && attr.is_volatile) j["volatile"] = true;
    Json::Value values(Json::arrayValue);
    for (auto& v : values_of(h.h)) values.append(value_json(v));
    j["values"] = values;
    keys.append(j);
    for (auto& s : subkeys_of(h.h)) export_tree(k.child(s), keys);
}

// One element of "keys" after parse_document has checked it. display is kept for the messages of
// apply.
struct KeyEntry {
    KeyPath path;
    std::string display;
    std::u16string klass;
    // Tells a missing class from an empty one: apply passes nullptr for the first and an empty
    // string for the second.
    bool has_class = false;
    bool is_volatile = false;
    std::vector<Value> values;
};

// Reads a string from whichever of its two fields is present; both at once are refused, as neither
// could be preferred. The hexadecimal form takes whole UTF-16 units, so "4100" is "A" and "41"
// fails, and ill-formed text is let through on purpose. A missing optional field gives an empty
// string, so callers that care must ask isMember.
std::u16string text_field(const Json::Value& j, const char* text, const char* hex, const std::string& where, bool required) {
    bool has_text = j.isMember(text), has_hex = j.isMember(hex);
    if (has_text && has_hex) throw Failure{where + ": both \"" + text + "\" and \"" + hex + "\""};
    if (has_text) {
        std::u16string u;
        if (!j[text].isString() || !host::text::to_utf16_strict(j[text].asString(), u))
            throw Failure{where + ": \"" + text + "\" is not a UTF-8 string"};
        return u;
    }
    if (has_hex) {
        auto b = j[hex].isString() ? from_hex(j[hex].asString()) : std::nullopt;
        if (!b || b->size() % 2) throw Failure{where + ": \"" + hex + "\" is not UTF-16 in hexadecimal"};
        return utf16_units(*b);
    }
    if (required) throw Failure{where + ": no \"" + text + "\""};
    return {};
}

// The reverse of value_json, but strict: anything unexpected throws with where in front, for
// example "keys[0].values[2]". An unknown field is refused too, so a misspelt one is not silently
// ignored. The default value needs an explicit empty "name".
Value value_from_json(const Json::Value& j, const std::string& where) {
    if (!j.isObject()) throw Failure{where + ": not an object"};
    for (auto& member : j.getMemberNames())
        if (member != "name" && member != "name_hex" && member != "type" && member != "data" && member != "hex")
            throw Failure{where + ": unknown field \"" + member + "\""};
    Value v;
    v.name = text_field(j, "name", "name_hex", where, true);
    // The name is later passed as a NUL-terminated string, so a NUL inside it would cut it short
    // and write to another value.
    if (v.name.size() > MAX_REG_VALUE_NAME || v.name.find(u'\0') != std::u16string::npos)
        throw Failure{where + ": the name is too long or holds a NUL"};
    // j is const, so a missing "type" reads as a null value and ends in the last branch.
    const Json::Value& t = j["type"];
    if (t.isString()) {
        auto type = type_from_name(t.asString());
        if (!type) throw Failure{where + ": unknown type " + t.asString()};
        v.type = *type;
    } else if (t.isUInt() && t.isIntegral()) {
        v.type = t.asUInt();
    } else {
        throw Failure{where + ": \"type\" is missing or not a type name or number"};
    }
    bool has_data = j.isMember("data"), has_hex = j.isMember("hex");
    // Equal flags mean both fields or neither.
    if (has_data == has_hex) throw Failure{where + ": exactly one of \"data\" and \"hex\" is needed"};
    // The bytes are taken without comparing them with the type, so a REG_DWORD of 3 bytes comes
    // back as it was exported.
    if (has_hex) {
        auto b = j["hex"].isString() ? from_hex(j["hex"].asString()) : std::nullopt;
        if (!b) throw Failure{where + ": \"hex\" is not hexadecimal digits, two per byte"};
        v.data = std::move(*b);
        return v;
    }
    const Json::Value& d = j["data"];
    // Shared by the string types. A NUL is refused because it would end the string early in its
    // stored form, or split it in two within a list.
    auto string_of = [&](const Json::Value& s) {
        std::u16string u;
        if (!s.isString() || !host::text::to_utf16_strict(s.asString(), u) || u.find(u'\0') != std::u16string::npos)
            throw Failure{where + ": \"data\" holds something other than UTF-8 text without NUL"};
        return u;
    };
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: v.data = sz_bytes(string_of(d)); break;
        case REG_MULTI_SZ: {
            if (!d.isArray()) throw Failure{where + ": REG_MULTI_SZ data is an array of strings"};
            std::vector<std::u16string> list;
            for (const auto& s : d) {
                list.push_back(string_of(s));
                // An empty string would be stored as a lone terminator, which readers take for the
                // end of the list.
                if (list.back().empty()) throw Failure{where + ": REG_MULTI_SZ data cannot hold an empty string"};
            }
            v.data = multi_bytes(list);
            break;
        }
        case REG_DWORD:
            if (!d.isUInt() || !d.isIntegral()) throw Failure{where + ": REG_DWORD data is a number from 0 to 4294967295"};
            v.data = le_bytes(d.asUInt(), 4);
            break;
        case REG_QWORD: {
            auto n = d.isString() ? parse_number(d.asString(), ~0ull) : std::nullopt;
            if (!n || d.asString().rfind("0x", 0) == 0) throw Failure{where + ": REG_QWORD data is a decimal string"};
            v.data = le_bytes(*n, 8);
            break;
        }
        // Only the five types above have a "data" form; value_json writes the others as "hex" as
        // well.
        default: throw Failure{where + ": " + type_text(v.type) + " data is given as \"hex\""};
    }
    return v;
}

std::vector<KeyEntry> parse_document(const std::string& text) {
    // Strict parsing: comments, repeated members and text after the document are errors, so a file
    // has one meaning only.
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    Json::Value doc;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errors))
        throw Failure{"not a JSON document: " + errors.substr(0, errors.find('\n'))};
    // isObject comes first because indexing a value that is not an object with a name is an error
    // in JsonCpp. A missing member reads as null and fails its own test.
    if (!doc.isObject() || !doc["halvo-reg"].isInt() || doc["halvo-reg"].asInt() != 1 || !doc["keys"].isArray())
        throw Failure{"not a halvo-reg document (version 1 with a \"keys\" array)"};
    // Filled completely before it is returned. Callers pass it to apply only then, so a mistake in
    // the last key stops the import before the first one is written.
    std::vector<KeyEntry> entries;
    for (Json::ArrayIndex i = 0; i < doc["keys"].size(); ++i) {
        const Json::Value& k = doc["keys"][i];
        std::string where = "keys[" + std::to_string(i) + "]";
        if (!k.isObject()) throw Failure{where + ": not an object"};
        for (auto& member : k.getMemberNames())
            if (member != "path" && member != "path_hex" && member != "class" && member != "class_hex" &&
                member != "volatile" && member != "values")
                throw Failure{where + ": unknown field \"" + member + "\""};
        KeyEntry e;
        std::u16string path = text_field(k, "path", "path_hex", where, true);
        e.path = parse_key(path);
        e.display = e.path.display();
        // Walks the names between the backslashes. "A\\B", with two backslashes, has a name of
        // length 0 and is refused; for "A\B" start goes from 0 to 2 and the loop ends when no
        // backslash is left. A root alone has no names and skips it.
        for (std::size_t start = 0; !e.path.sub.empty();) {
            std::size_t end = e.path.sub.find(u'\\', start);
            std::size_t len = (end == std::u16string::npos ? e.path.sub.size() : end) - start;
            if (len == 0 || len > MAX_REG_KEY_NAME || e.path.sub.substr(start, len).find(u'\0') != std::u16string::npos)
                throw Failure{where + ": the path has an empty, overlong or NUL-holding key name"};
            if (end == std::u16string::npos) break;
            start = end + 1;
        }
        // Recorded separately, because text_field returns the same empty string for a missing
        // class and an empty one.
        e.has_class = k.isMember("class") || k.isMember("class_hex");
        e.klass = text_field(k, "class", "class_hex", where, false);
        if (k.isMember("volatile")) {
            if (!k["volatile"].isBool()) throw Failure{where + ": \"volatile\" is true or false"};
            e.is_volatile = k["volatile"].asBool();
        }
        if (k.isMember("values")) {
            if (!k["values"].isArray()) throw Failure{where + ": \"values\" is an array"};
            for (Json::ArrayIndex n = 0; n < k["values"].size(); ++n)
                e.values.push_back(value_from_json(k["values"][n], where + ".values[" + std::to_string(n) + "]"));
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Creates or opens each key in document order and sets its values. It merges: keys and values the
// document does not name stay. There is no way back either, so a failure midway leaves the earlier
// entries written.
void apply(const std::vector<KeyEntry>& entries) {
    for (const auto& e : entries) {
        Handle h;
        // A copy, because the call takes the class as a pointer to non-const text and e is const.
        std::u16string klass = e.klass;
        check(RegCreateKeyExW(e.path.root->key, e.path.sub.c_str(), 0, e.has_class ? klass.data() : nullptr,
                              e.is_volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                              nullptr, &h.h, nullptr),
              e.display);
        for (const auto& v : e.values)
            check(RegSetValueExW(h.h, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                                 static_cast<DWORD>(v.data.size())),
                  e.display + " value " + host::text::to_utf8(v.name));
    }
}

// The document is built whole in memory, so run_export has the full text, or a Failure, before it
// touches the target file.
std::string export_document(const KeyPath& k) {
    Json::Value doc(Json::objectValue);
    doc["halvo-reg"] = 1;
    doc["keys"] = Json::Value(Json::arrayValue);
    export_tree(k, doc["keys"]);
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    w["emitUTF8"] = true;
    return Json::writeString(w, doc) + "\n";
}

// ---- files -------------------------------------------------------------------------------

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Tested right after opening, while errno still belongs to that attempt.
    if (!in) throw Failure{"cannot read " + path + ": " + std::strerror(errno)};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Written beside the target and renamed over it, so a failed export leaves the old file.
void write_whole(const std::string& path, const std::string& text) {
    // In the target's own directory, as rename cannot move a file across file systems. The process
    // id keeps two exports running at once from sharing a temporary file.
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
        out << text;
        // Pushes the buffered text out now, so that a full disk shows up in the test below and not
        // after the rename. The block then closes the file before it is renamed.
        out.flush();
        if (!out) {
            std::remove(tmp.c_str());
            throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, because std::remove may change errno and the message is about the rename.
        int e = errno;
        std::remove(tmp.c_str());
        throw Failure{"cannot write " + path + ": " + std::strerror(e)};
    }
}

// ---- the command line ---------------------------------------------------------------------

constexpr const char* kUsage =
    "halvo-reg: query and edit the registry.\n"
    "  halvo-reg query  <key> [/v name | /ve] [/s]   (/s lists every key below that may be read,\n"
    "                   names on standard error each that may not, and then exits 1)\n"
    "  halvo-reg add    <key> [/v name | /ve] [/t type] [/s separator] [/d data] [/f]\n"
    "  halvo-reg delete <key> [/v name | /ve | /va] [/f]\n"
    "  halvo-reg export <key> <file.json> [/y]\n"
    "  halvo-reg import <file.json>\n"
    "<key> is ROOT\\path with ROOT one of HKLM, HKCU, HKCR, HKU, HKCC (or their long names).\n"
    "Types: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (strings split at /s, default \\0), REG_DWORD,\n"
    "REG_QWORD (decimal or 0x hexadecimal), REG_BINARY, REG_NONE (hexadecimal digits).\n"
    "/scrambled with /v or /ve: query shows what a scrambled (\"QVRG\") value holds, add writes one:\n"
    "  halvo-reg add \"HKLM\\SOFTWARE\\Tarvex\\Logging\" /v \"Logging Mechanism\" /t REG_DWORD /d 1 /scrambled /f\n"
    "Under HKLM\\SOFTWARE\\Tarvex\\Platform\\Scheduler (the platform's task records) values are\n"
    "scrambled under the platform's own key, as the task scheduler reads them.\n"
    "Scrambling hides a value from casual reading; it protects nothing.\n";

// The command line sorted into switches but not yet judged: which of them go together is left to
// run and the commands.
struct Args {
    std::string command;
    std::vector<std::string> positional;
    // Optionals, so that an empty argument differs from a missing one: /v "" names the default
    // value, while no /v at all can mean the whole key.
    std::optional<std::string> v, t, d, s;
    bool ve = false, va = false, f = false, y = false, recurse = false, scrambled = false;
};

// args must not be empty; run has made sure of it. A switch given twice keeps its last value.
Args parse_args(const std::vector<std::string>& args) {
    Args a;
    a.command = args[0];
    // Lowered before the loop, since what /s means depends on the command: a separator with a
    // value for add, a plain flag otherwise.
    for (auto& c : a.command) c = static_cast<char>(host::text::ascii_lower(c));
    // Takes the next argument whatever it looks like and moves i past it, so "/d /f" stores the
    // text "/f" and does not set the switch.
    auto value_of = [&](std::size_t& i, const std::string& sw) {
        if (i + 1 >= args.size()) throw Failure{"Invalid syntax: " + sw + " needs a value."};
        return args[++i];
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string sw = args[i];
        for (auto& c : sw) c = static_cast<char>(host::text::ascii_lower(c));
        if (sw == "/v") a.v = value_of(i, sw);
        else if (sw == "/t") a.t = value_of(i, sw);
        else if (sw == "/d") a.d = value_of(i, sw);
        else if (sw == "/s" && a.command == "add") a.s = value_of(i, sw);
        else if (sw == "/s") a.recurse = true;
        else if (sw == "/ve") a.ve = true;
        else if (sw == "/va") a.va = true;
        else if (sw == "/f") a.f = true;
        else if (sw == "/y") a.y = true;
        else if (sw == "/scrambled") a.scrambled = true;
        else a.positional.push_back(args[i]);  // a key, or a Linux path that starts with '/'
    }
    return a;
}

// Also catches misspelt switches: parse_args files them as positional arguments, and the count is
// then wrong.
void need_positional(const Args& a, std::size_t n) {
    if (a.positional.size() != n)
        throw Failure{"Invalid syntax: " + a.command + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") +
                      "; see halvo-reg /?"};
}

// An empty result is the default value's name. Callers use it once they know that /v or /ve was
// given.
std::u16string value_name(const Args& a) {
    if (a.v && a.ve) throw Failure{"Invalid syntax: /v and /ve together."};
    return a.v ? host::text::to_utf16(*a.v) : std::u16string();
}

int run_query(const Args& a, std::ostream& out, std::ostream& err) {
    need_positional(a, 1);
    KeyPath k = parse_key(host::text::to_utf16(a.positional[0]));
    if (!a.v && !a.ve) {
        std::size_t unreadable = 0;
        query_tree(k, a.recurse, out, err, unreadable);
        // The listing went through, but the exit code still tells a script that it has gaps.
        return unreadable ? 1 : 0;
    }
    std::u16string name = value_name(a);
    Handle h;
    open(k, KEY_QUERY_VALUE, h);
    // Shown with the name as stored, like every other listing.
    std::string line;
    for (auto& v : values_of(h.h)) {
        // Compared without regard to case, and the loop goes on after a match because line is
        // filled in place.
        if (!host::text::equals_nocase(v.name, name)) continue;
        line = value_line(v);
        if (!a.scrambled) continue;
        LSTATUS st = ERROR_SUCCESS;
        auto plain = read_scrambled(k, h.h, v.name, &st);
        // This status means the value is there but holds no valid block, which deserves a clearer
        // message than the system's. Other errors go to check, after which plain is sure to hold a
        // value.
        if (!plain && st == ERROR_INVALID_DATA)
            throw Failure{"The value " + (name.empty() ? std::string("(Default)") : host::text::to_utf8(v.name)) +
                          " is not a scrambled value, or it is damaged."};
        check(st);
        line = value_line(*plain);
    }
    // The key was opened but has no such value. A missing default value is not an error: it is
    // shown as not set, with exit code 0.
    if (line.empty() && !name.empty()) throw Failure{kNotFound, true};
    if (line.empty()) line = "    (Default)    REG_SZ    (value not set)\n";
    out << "\n" << k.display() << "\n" << line;
    return 0;
}

int run_add(const Args& a, std::ostream& out) {
    need_positional(a, 1);
    KeyPath k = parse_key(host::text::to_utf16(a.positional[0]));
    bool set = a.v || a.ve;
    // Without /v or /ve add only creates the key, so data for a value would be lost without a
    // word.
    if (!set && (a.t || a.d || a.s)) throw Failure{"Invalid syntax: /t, /d and /s go with /v or /ve."};
    DWORD type = REG_SZ;
    if (a.t) {
        auto t = type_from_name(*a.t);
        if (!t) throw Failure{"Invalid type: " + *a.t + "; see halvo-reg /?"};
        type = *t;
    }
    std::u16string name = set ? value_name(a) : std::u16string();
    // Parsed before the key is created: a bad number or separator then leaves the registry as it
    // was. The default separator is two characters, a backslash and a zero.
    std::string data = set ? parse_data(type, a.d.value_or(""), a.s.value_or("\\0")) : std::string();
    Handle h;
    check(RegCreateKeyExW(k.root->key, k.sub.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &h.h,
                          nullptr));
    if (set) {
        // Asks only whether the value exists, without reading it. It covers scrambled values as
        // well, since it runs before either way of writing.
        if (!a.f && RegQueryValueExW(h.h, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
            throw Failure{"The value " + (name.empty() ? std::string("(Default)") : host::text::to_utf8(name)) +
                          " exists already; add /f to overwrite it."};
        if (a.scrambled) write_scrambled(k, h.h, name, type, data);
        else
            check(RegSetValueExW(h.h, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size())));
    }
    out << "The operation completed successfully.\n";
    return 0;
}

int run_delete(const Args& a, std::ostream& out) {
    need_positional(a, 1);
    KeyPath k = parse_key(host::text::to_utf16(a.positional[0]));
    // Counts the switches given. None is allowed, and means the whole key with everything below
    // it.
    if ((a.v ? 1 : 0) + (a.ve ? 1 : 0) + (a.va ? 1 : 0) > 1) throw Failure{"Invalid syntax: one of /v, /ve and /va."};
    if (a.v || a.ve) {
        Handle h;
        open(k, KEY_SET_VALUE, h);
        check(RegDeleteValueW(h.h, value_name(a).c_str()));
    } else if (a.va) {
        Handle h;
        open(k, KEY_SET_VALUE | KEY_QUERY_VALUE, h);
        // Works from the finished list of values_of. Deleting while enumerating by index would
        // move later values down and skip some.
        for (auto& v : values_of(h.h)) check(RegDeleteValueW(h.h, v.name.c_str()));
    } else {
        // Without this test an empty path would aim the tree deletion at the root itself.
        if (k.sub.empty()) throw Failure{"A root key cannot be deleted: " + k.display()};
        check(RegDeleteTreeW(k.root->key, k.sub.c_str()));
    }
    out << "The operation completed successfully.\n";
    return 0;
}

int run_export(const Args& a, std::ostream& out) {
    need_positional(a, 2);
    KeyPath k = parse_key(host::text::to_utf16(a.positional[0]));
    // export_document runs first, as an argument, so a failed export does not reach the file.
    write_whole(a.positional[1], export_document(k));
    out << "The operation completed successfully.\n";
    return 0;
}

int run_import(const Args& a, std::ostream& out) {
    need_positional(a, 1);
    std::vector<KeyEntry> entries;
    // Only reading and parsing get the file's name in front of their message. apply stays outside,
    // so its Failure keeps the key it names and its root_likely flag.
    try {
        entries = parse_document(read_whole(a.positional[0]));
    } catch (const Failure& f) {
        throw Failure{a.positional[0] + ": " + f.message};
    }
    apply(entries);
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace

// Runs one command and turns its exceptions into text on err and exit code 1. root_likely may be
// null. It is cleared first and set only from a Failure, so it is false after success, bad syntax
// or a listing with gaps.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool* root_likely) {
    if (root_likely) *root_likely = false;
    if (args.empty()) {
        err << "ERROR: Invalid syntax.\n" << kUsage;
        return 1;
    }
    if (args[0] == "/?" || args[0] == "-h" || args[0] == "--help") {
        out << kUsage;
        return 0;
    }
    try {
        Args a = parse_args(args);
        // Checked before any command runs, so that delete, export and import cannot ignore the
        // switch without notice, and a query of a whole key does not pass for an unscrambled one.
        if (a.scrambled && ((a.command != "query" && a.command != "add") || (!a.v && !a.ve)))
            throw Failure{"/scrambled goes with query or add and a value (/v or /ve)."};
        if (a.command == "query") return run_query(a, out, err);
        if (a.command == "add") return run_add(a, out);
        if (a.command == "delete") return run_delete(a, out);
        if (a.command == "export") return run_export(a, out);
        if (a.command == "import") return run_import(a, out);
        // Quotes the command as it was typed, since a.command is already in lower case.
        throw Failure{"Invalid command: " + args[0] + "; see halvo-reg /?"};
    } catch (const Failure& f) {
        err << "ERROR: " << f.message << "\n";
        if (root_likely) *root_likely = f.root_likely;
        return 1;
    } catch (const std::exception& e) {
        err << "ERROR: " << e.what() << "\n";
        return 1;
    }
}

// The export without a file or exit code. json must not be null, while error may be. On failure
// *json keeps its old content, because the exception comes before the assignment.
bool export_json(const std::string& key, std::string* json, std::string* error) {
    try {
        *json = export_document(parse_key(host::text::to_utf16(key)));
        return true;
    } catch (const Failure& f) {
        if (error) *error = f.message;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return false;
}

// The text is parsed to its end before apply starts, so a malformed document changes nothing. If
// apply itself fails, false is returned with the entries before the failure already written.
bool import_json(const std::string& json, std::string* error) {
    try {
        apply(parse_document(json));
        return true;
    } catch (const Failure& f) {
        if (error) *error = f.message;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return false;
}

}  // namespace halvo::reg_tool
