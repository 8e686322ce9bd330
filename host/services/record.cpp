/*
 * Stores service records as registry keys, one for each service, and splits the command lines they
 * hold. Reading fills a local Record and hands it over once type, start type and image path were
 * found; the other values may be absent and then keep the struct's defaults. Writing goes through
 * the whole record and drops the stored value of several fields when they are empty, so that old
 * text does not come back on the next read. The functions that open a key close it themselves, and
 * the helpers borrow the handle.
 */
#include <cstring>

#include "host/registry/registry.h"
#include "host/services/internal.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::services::detail {
namespace record_cpp {

// The name is appended as it is, so a backslash in it would address a deeper key. valid_name in
// scm.cpp refuses such names when a service is opened or created.
std::u16string key_path(std::u16string_view name) {
    std::u16string p = kServicesKey;
    p += u'\\';
    p += name;
    return p;
}

// `out` changes only for a value of the right type and size. read_record relies on that to keep
// its defaults.
bool read_dword(HKEY k, const char16_t* value, DWORD& out) {
    DWORD type = 0, v = 0, size = sizeof v;
    if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) return false;
    if (type != REG_DWORD || size != sizeof v) return false;
    out = v;
    return true;
}

// Asks for the size, then for the data. A value that grows between the two calls makes the second
// one fail, one that shrinks is cut to the size it reports. The type is left to the caller to
// check.
bool read_bytes(HKEY k, const char16_t* value, DWORD& type, std::vector<BYTE>& out) {
    DWORD size = 0;
    if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    out.resize(size);
    // An empty vector may give a null data pointer, which would turn the second call into another
    // size query.
    if (size == 0) return true;
    if (RegQueryValueExW(k, value, nullptr, &type, out.data(), &size) != ERROR_SUCCESS) return false;
    out.resize(size);
    return true;
}

// A string value without its terminating zeros; REG_MULTI_SZ as a list.
bool read_string(HKEY k, const char16_t* value, std::u16string& out) {
    DWORD type = 0;
    std::vector<BYTE> b;
    if (!read_bytes(k, value, type, b) || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // Whole characters only: a value of 7 bytes gives three, and the odd byte is dropped.
    std::u16string s(b.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    out = std::move(s);
    return true;
}

// Splits at the zeros and skips empty strings, so the closing double zero adds no entry:
// "A\0B\0\0" gives A and B. A missing value or one of another type gives an empty list.
std::vector<std::u16string> read_multi(HKEY k, const char16_t* value) {
    DWORD type = 0;
    std::vector<BYTE> b;
    std::vector<std::u16string> list;
    if (!read_bytes(k, value, type, b) || type != REG_MULTI_SZ) return list;
    std::u16string s(b.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
    std::u16string cur;
    for (char16_t c : s) {
        if (c == u'\0') {
            if (!cur.empty()) list.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before the next entry
            // is gathered.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // Keeps the last entry of a list stored without its final zero.
    if (!cur.empty()) list.push_back(std::move(cur));
    return list;
}

LSTATUS set_dword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
LSTATUS set_string(HKEY k, const char16_t* name, DWORD type, std::u16string_view s) {
    // The copy supplies the terminating zero that a view need not have. The stored size includes
    // it: "abc" takes 8 bytes.
    std::u16string z(s);
    return RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(z.c_str()),
                          static_cast<DWORD>((z.size() + 1) * 2));
}

// Failure actions as Windows keeps them: reset period, two unused words, the count,
// one unused word, then (type, delay) pairs.
std::vector<BYTE> encode_actions(DWORD reset, const std::vector<SC_ACTION>& actions) {
    // Five header words make 20 bytes and each action adds 8, so two actions give 36 bytes.
    std::vector<DWORD> w{reset, 0, 0, static_cast<DWORD>(actions.size()), 0};
    for (const SC_ACTION& a : actions) {
        w.push_back(static_cast<DWORD>(a.Type));
        w.push_back(a.Delay);
    }
    std::vector<BYTE> b(w.size() * 4);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

void decode_actions(const std::vector<BYTE>& b, Record& r) {
    if (b.size() < 20) return;
    DWORD h[5];
    std::memcpy(h, b.data(), 20);
    std::size_t count = h[3];
    // The count is bounded before it sizes anything. Two actions need at least 36 bytes; bytes
    // beyond the last action are ignored.
    if (count > 64 || b.size() < 20 + count * 8) return;  // malformed: ignored
    r.reset_period = h[0];
    r.actions.clear();
    for (std::size_t i = 0; i < count; ++i) {
        DWORD p[2];
        // Action 0 starts at byte 20, action 1 at byte 28.
        std::memcpy(p, b.data() + 20 + i * 8, 8);
        r.actions.push_back({static_cast<SC_ACTION_TYPE>(p[0]), p[1]});
    }
}

}  // namespace record_cpp

DWORD read_record(std::u16string_view name, Record& out) {
    using namespace record_cpp;
    HKEY k = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, KEY_READ, &k);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    Record r;
    // The key's own name keeps the case it was made with.
    r.name = std::u16string(name);
    DWORD type = 0;
    if (!read_dword(k, u"Type", r.type) || !read_dword(k, u"Start", r.start) ||
        !read_string(k, u"ImagePath", r.image_path)) {
        RegCloseKey(k);
        return ERROR_SERVICE_DOES_NOT_EXIST;  // a key without a record's values is not a service
    }
    // From here on a failed read is no error: the field keeps its default, such as LocalSystem for
    // the account.
    read_dword(k, u"ErrorControl", r.error_control);
    read_string(k, u"DisplayName", r.display_name);
    read_string(k, u"ObjectName", r.object_name);
    read_string(k, u"Description", r.description);
    // write_record stores the name as created. A service made as "Foo" and looked up as "FOO" is
    // therefore still reported as "Foo".
    if (std::u16string dn; read_string(k, u"ServiceName", dn)) r.name = dn;
    r.depends = read_multi(k, u"DependOnService");
    std::vector<BYTE> b;
    if (read_bytes(k, u"FailureActions", type, b) && type == REG_BINARY) decode_actions(b, r);
    DWORD v = 0;
    // With no such value the profile stays unset, which HalvoGetServiceStartupProfile reports as
    // not found.
    if (read_dword(k, u"ZhsStartupProfile", v)) r.profile = v;
    if (read_dword(k, u"DeleteFlag", v)) r.delete_pending = v != 0;
    read_string(k, u"HalvoLockFile", r.lock_file);
    RegCloseKey(k);
    out = std::move(r);
    return ERROR_SUCCESS;
}

DWORD write_record(const Record& r) {
    using namespace record_cpp;
    HKEY k = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path(r.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // Keeps the first error and lets the remaining values be written all the same.
    auto check = [&](LSTATUS s) {
        if (rc == ERROR_SUCCESS) rc = s;
    };
    check(set_dword(k, u"Type", r.type));
    check(set_dword(k, u"Start", r.start));
    check(set_dword(k, u"ErrorControl", r.error_control));
    check(set_string(k, u"ImagePath", REG_EXPAND_SZ, r.image_path));
    check(set_string(k, u"DisplayName", REG_SZ, r.display_name.empty() ? r.name : r.display_name));
    check(set_string(k, u"ObjectName", REG_SZ, r.object_name));
    check(set_string(k, u"ServiceName", REG_SZ, r.name));
    // Deleting an absent value fails as a matter of course, so the result of the deletions is not
    // checked.
    if (!r.description.empty()) check(set_string(k, u"Description", REG_SZ, r.description));
    else RegDeleteValueW(k, u"Description");
    if (!r.depends.empty()) {
        // Each name ends in a zero and one more closes the list: A and B become "A\0B\0\0".
        std::u16string multi;
        for (const auto& d : r.depends) {
            multi += d;
            multi += u'\0';
        }
        multi += u'\0';
        check(RegSetValueExW(k, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                             static_cast<DWORD>(multi.size() * 2)));
    } else {
        RegDeleteValueW(k, u"DependOnService");
    }
    // A reset period without actions is kept too, as a header of 20 bytes whose count is 0.
    if (!r.actions.empty() || r.reset_period) {
        auto b = encode_actions(r.reset_period, r.actions);
        check(RegSetValueExW(k, u"FailureActions", 0, REG_BINARY, b.data(), static_cast<DWORD>(b.size())));
    } else {
        RegDeleteValueW(k, u"FailureActions");
    }
    if (r.profile) check(set_dword(k, u"ZhsStartupProfile", *r.profile));
    if (r.delete_pending) check(set_dword(k, u"DeleteFlag", 1));
    else RegDeleteValueW(k, u"DeleteFlag");
    if (!r.lock_file.empty()) check(set_string(k, u"HalvoLockFile", REG_SZ, r.lock_file));
    else RegDeleteValueW(k, u"HalvoLockFile");
    RegCloseKey(k);
    return static_cast<DWORD>(rc);
}

DWORD delete_record(std::u16string_view name) {
    HKEY k = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &k);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    rc = RegDeleteTreeW(k, std::u16string(name).c_str());  // the key and everything under it
    RegCloseKey(k);
    // DeleteService accepts this code when a running service has removed its own record first.
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    return static_cast<DWORD>(rc);
}

// Accepts any text. A line of blanks gives an empty list, which image_argv refuses, and a quote
// left open runs to the end of the line.
std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    std::size_t i = 0, n = line.size();
    while (true) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= n) break;
        std::u16string cur;
        // Quotes switch this state inside an argument and do not end it: a"b c"d is the one
        // argument ab cd.
        bool quoted = false;
        while (i < n) {
            char16_t c = line[i];
            if (!quoted && (c == u' ' || c == u'\t')) break;
            // Backslashes are special only before a quote, where each pair gives one. Three and a
            // quote give a backslash and a literal quote; two and a quote give a backslash, and
            // the quote is left to switch the state. In C:\dir they stay as written.
            if (c == u'\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == u'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    cur.append(slashes / 2, u'\\');
                    if (slashes % 2) {
                        cur.push_back(u'"');
                        ++i;
                    }
                } else {
                    cur.append(slashes, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // A doubled quote inside quotes is a literal one and the text stays quoted: "a""b"
                // gives a"b.
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    cur.push_back(u'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            cur.push_back(c);
            ++i;
        }
        // Added even when empty, so that "" counts as an argument.
        args.push_back(std::move(cur));
    }
    return args;
}

}  // namespace host::services::detail
