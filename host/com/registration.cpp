/*
 * Writes and removes COM class entries in the registry, either straight from a structure or by
 * running a textual registrar script. A script goes through two stages: the parser turns the whole
 * text into a tree of roots, keys and values, and a recursive walk then applies that tree to the
 * registry or takes it out again. A syntax error is therefore found before anything is written.
 * The resource entry point decodes its text, adds the module's path as a replacement and hands
 * over to the script runner, while a server library is loaded and left to register itself through
 * its own export.
 */
#include "host/com/registration.h"

#include <cstring>
#include <vector>

#include "host/com/runtime.h"
#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/resources/resources.h"
#include "host/text/case.h"
#include "host/text/utf.h"

namespace host::com {

namespace {

HRESULT from_status(LSTATUS e) { return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e)); }

// A key that is not there counts as deleted, so unregistering the same class twice gives S_OK both
// times.
HRESULT delete_tree(HKEY root, const std::u16string& key) {
    LSTATUS e = SHDeleteKeyW(root, key.c_str());
    return e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND ? S_OK : from_status(e);
}

}  // namespace

HRESULT register_class(const ClassRegistration& c) {
    std::u16string key = u"CLSID\\" + host::win::format_guid(c.clsid);
    // A null value name addresses the key's default value. Each later write runs only while e is
    // still zero, so the first failure stops the sequence and is what the test at the end sees.
    LSTATUS e = detail::hkcr_write_sz(key, nullptr, c.name);
    if (!e && c.appid) e = detail::hkcr_write_sz(key, u"AppID", host::win::format_guid(*c.appid));
    if (!e && !c.inproc_server.empty()) {
        e = detail::hkcr_write_sz(key + u"\\InprocServer32", nullptr, c.inproc_server);
        if (!e) e = detail::hkcr_write_sz(key + u"\\InprocServer32", u"ThreadingModel", c.threading_model);
    }
    if (!e && !c.local_server.empty()) e = detail::hkcr_write_sz(key + u"\\LocalServer32", nullptr, c.local_server);
    if (e) {
        // The undo removes the whole CLSID key, including entries that stood there before this
        // call. The caller gets SELFREG_E_CLASS in place of the registry's own error.
        delete_tree(HKEY_CLASSES_ROOT, key);
        return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT unregister_class(REFCLSID clsid) { return delete_tree(HKEY_CLASSES_ROOT, u"CLSID\\" + host::win::format_guid(clsid)); }

HRESULT register_appid(const GUID& appid, std::u16string_view name, std::u16string_view run_as) {
    std::u16string key = u"AppID\\" + host::win::format_guid(appid);
    // There is no undo here, unlike in register_class: when the RunAs write fails, the key and its
    // name stay and the registry's error is returned.
    LSTATUS e = detail::hkcr_write_sz(key, nullptr, name);
    if (!e && !run_as.empty()) e = detail::hkcr_write_sz(key, u"RunAs", run_as);
    return from_status(e);
}

HRESULT unregister_appid(const GUID& appid) { return delete_tree(HKEY_CLASSES_ROOT, u"AppID\\" + host::win::format_guid(appid)); }

// ---- registrar scripts ----

namespace {

// The data holds the exact bytes for RegSetValueExW, string terminators included, so write_value
// needs no knowledge of the type.
struct Value {
    std::u16string name;  // empty: the default value
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};

// One node is one registry level. The default value is optional and apart from the named ones, so
// that "no default given" differs from an empty default.
struct Key {
    enum Mode { Normal, NoRemove, ForceRemove, Delete } mode = Normal;
    std::u16string name;
    std::optional<Value> dflt;
    std::vector<Value> values;
    std::vector<Key> children;
};

struct Root {
    HKEY hkey;
    std::vector<Key> keys;
};

class Parser {
public:
    // The parser keeps a view of the text and a reference to the map, so both must outlive it. The
    // map's names must already be in upper case, because replace() looks them up that way.
    Parser(std::u16string_view text, const std::map<std::u16string, std::u16string>& repl) : s_(text), repl_(repl) {}

    bool parse(std::vector<Root>& roots) {
        // The comma runs skip_space before each test, so blanks after the last root end the loop
        // instead of failing as a missing token.
        while (skip_space(), pos_ < s_.size()) {
            std::u16string name;
            if (!token(name)) return false;
            Root r{root_of(name), {}};
            if (!r.hkey) return false;
            if (!expect(u'{') || !keys(r.keys)) return false;
            roots.push_back(std::move(r));
        }
        return true;
    }

private:
    static HKEY root_of(std::u16string_view n) {
        using host::text::equals_nocase;
        if (equals_nocase(n, u"HKCR") || equals_nocase(n, u"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
        if (equals_nocase(n, u"HKCU") || equals_nocase(n, u"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
        if (equals_nocase(n, u"HKLM") || equals_nocase(n, u"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
        if (equals_nocase(n, u"HKU") || equals_nocase(n, u"HKEY_USERS")) return HKEY_USERS;
        return nullptr;
    }

    // A byte-order mark (0xFEFF) counts as a blank, so text that still carries one parses.
    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == u' ' || s_[pos_] == u'\t' || s_[pos_] == u'\r' || s_[pos_] == u'\n' ||
                                    s_[pos_] == 0xFEFF))
            ++pos_;
    }
    bool expect(char16_t c) {
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // A brace is a block delimiter unless it opens a name ("{GUID}" keys).
    bool brace_name_at(std::size_t p) const {
        // The character after the brace decides: "{ val" opens a block, "{1234}" is a name. A
        // key's block therefore needs a blank or a closing brace straight after its opening brace,
        // or peek() will not see it.
        return p + 1 < s_.size() && s_[p] == u'{' && s_[p + 1] != u' ' && s_[p + 1] != u'\t' && s_[p + 1] != u'\r' &&
               s_[p + 1] != u'\n' && s_[p + 1] != u'}';
    }
    bool peek(char16_t c) {
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        return c != u'{' || !brace_name_at(pos_);
    }
    // A quoted text ('' is a quote) or a bare word; replacements apply to both.
    bool token(std::u16string& out) {
        skip_space();
        if (pos_ >= s_.size()) return false;
        std::u16string raw;
        if (s_[pos_] == u'\'') {
            ++pos_;
            while (true) {
                if (pos_ >= s_.size()) return false;
                // The doubled quote has to be tested before the closing one. In 'it''s' the first
                // inner quote finds a second behind it, adds one quote and moves on by two; the
                // last quote stands alone and ends the text.
                if (s_[pos_] == u'\'') {
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == u'\'') {
                        raw += u'\'';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                raw += s_[pos_++];
            }
        } else if (brace_name_at(pos_)) {
            while (pos_ < s_.size() && s_[pos_] != u'}') raw += s_[pos_++];
            // The closing brace belongs to the name, so text that ends before it is an error.
            if (pos_ >= s_.size()) return false;
            raw += s_[pos_++];
        } else {
            while (pos_ < s_.size() && std::u16string_view(u" \t\r\n{}='").find(s_[pos_]) == std::u16string_view::npos)
                raw += s_[pos_++];
            // An empty word means that a delimiter such as "=" stands where a name is due. Failing
            // here also keeps callers from looping without moving on.
            if (raw.empty()) return false;
        }
        // Replacement comes after the word's limits are settled, so a replaced text with blanks,
        // quotes or braces cannot change the structure of the script.
        return replace(raw, out);
    }
    bool replace(const std::u16string& raw, std::u16string& out) {
        out.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != u'%') {
                out += raw[i];
                continue;
            }
            // For "50%%" the first percent sign is at 2 and its partner at 3; the name between
            // them is empty, which adds one percent sign, and i moves to the partner. Inserted
            // text is not scanned again, and a percent sign without a partner is an error.
            auto end = raw.find(u'%', i + 1);
            if (end == std::u16string::npos) return false;
            std::u16string name = raw.substr(i + 1, end - i - 1);
            if (name.empty()) {
                out += u'%';
            } else {
                auto it = repl_.find(host::text::to_upper(name));
                if (it == repl_.end()) return false;  // an unknown replacement is an error, as with the library's registrar
                out += it->second;
            }
            i = end;
        }
        return true;
    }
    bool value(Value& v) {
        std::u16string type, text;
        if (!token(type) || !token(text)) return false;
        if (type == u"s" || type == u"e") {
            v.type = type == u"s" ? REG_SZ : REG_EXPAND_SZ;
            // The terminator is stored as part of the data: 'abc' becomes four units, eight bytes.
            text += u'\0';
            v.data.assign(reinterpret_cast<const BYTE*>(text.data()), reinterpret_cast<const BYTE*>(text.data() + text.size()));
        } else if (type == u"m") {
            // Parts joined with "\0" in the text.
            std::u16string multi;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'0') {
                    multi += u'\0';
                    ++i;
                } else {
                    multi += text[i];
                }
            }
            // One NUL ends the last part and the second ends the list: 'a\0b' is stored as a, NUL,
            // b, NUL, NUL, which is ten bytes.
            multi += u'\0';
            multi += u'\0';
            v.type = REG_MULTI_SZ;
            v.data.assign(reinterpret_cast<const BYTE*>(multi.data()), reinterpret_cast<const BYTE*>(multi.data() + multi.size()));
        } else if (type == u"d") {
            std::string a = host::text::to_utf8(text);
            char* end = nullptr;
            // Base 0 lets the prefix choose: "10" is ten, "0x10" is sixteen and "010" is eight.
            // The 64-bit result is needed for the range test below, which also refuses "-1", as
            // that wraps to the largest 64-bit value.
            unsigned long long n = std::strtoull(a.c_str(), &end, 0);
            if (a.empty() || *end || n > 0xFFFFFFFFull) return false;
            DWORD d = static_cast<DWORD>(n);
            v.type = REG_DWORD;
            v.data.assign(reinterpret_cast<const BYTE*>(&d), reinterpret_cast<const BYTE*>(&d) + 4);
        } else if (type == u"b") {
            // Two digits make one byte, so '0aFF' gives 0x0A and 0xFF. An empty text gives an
            // empty value.
            if (text.size() % 2) return false;
            v.type = REG_BINARY;
            for (std::size_t i = 0; i < text.size(); i += 2) {
                auto hex = [](char16_t c) -> int {
                    if (c >= u'0' && c <= u'9') return c - u'0';
                    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
                    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
                    return -1;
                };
                int hi = hex(text[i]), lo = hex(text[i + 1]);
                if (hi < 0 || lo < 0) return false;
                v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
            }
        } else {
            return false;
        }
        return true;
    }
    // Reads keys up to the closing brace of a root and consumes that brace. Values are not known
    // at this level: a word "val" here would be taken as a key's name.
    bool keys(std::vector<Key>& out) {
        while (true) {
            if (peek(u'}')) {
                ++pos_;
                return true;
            }
            if (!single_key(out)) return false;
        }
    }
    // The inside of a key: values ("val name = t 'x'") and subkeys.
    bool block(Key& k) {
        while (true) {
            if (peek(u'}')) {
                ++pos_;
                return true;
            }
            // One word must be read to tell a value from a subkey; the position is then put back
            // so that single_key reads the modifier or name itself. As token() drops quotes, a
            // subkey called "val" needs a modifier in front of it.
            std::size_t save = pos_;
            std::u16string word;
            if (!token(word)) return false;
            if (host::text::equals_nocase(word, u"val")) {
                Value v;
                if (!token(v.name) || !expect(u'=') || !value(v)) return false;
                k.values.push_back(std::move(v));
                continue;
            }
            pos_ = save;
            if (!single_key(k.children)) return false;
        }
    }
    bool single_key(std::vector<Key>& out) {
        // Bounds the recursion between block() and single_key(): the 65th nested level fails. The
        // failing paths leave the depth raised, which has no effect because the whole parse ends
        // with them.
        if (++depth_ > 64) return false;
        std::u16string word;
        if (!token(word)) return false;
        Key k;
        if (host::text::equals_nocase(word, u"NoRemove")) k.mode = Key::NoRemove;
        else if (host::text::equals_nocase(word, u"ForceRemove")) k.mode = Key::ForceRemove;
        else if (host::text::equals_nocase(word, u"Delete")) k.mode = Key::Delete;
        if (k.mode != Key::Normal && !token(word)) return false;
        k.name = word;
        // A backslash would make one node stand for several registry levels, while unregister_keys
        // opens, empties and removes one level per node.
        if (k.name.empty() || k.name.find(u'\\') != std::u16string::npos) return false;
        if (peek(u'=')) {
            ++pos_;
            Value v;
            if (!value(v)) return false;
            k.dflt = std::move(v);
        }
        // A Delete key may have a block as well; it must parse, but both walks pass over its
        // contents.
        if (peek(u'{')) {
            ++pos_;
            if (!block(k)) return false;
        }
        --depth_;
        out.push_back(std::move(k));
        return true;
    }

    std::u16string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    const std::map<std::u16string, std::u16string>& repl_;
};

LSTATUS write_value(HKEY k, const Value& v) {
    return RegSetValueExW(k, v.name.empty() ? nullptr : v.name.c_str(), 0, v.type, v.data.data(),
                          static_cast<DWORD>(v.data.size()));
}

// Goes depth first and stops at the first error, leaving what it wrote; run_registrar_script does
// the undoing.
HRESULT register_keys(HKEY parent, const std::vector<Key>& keys) {
    for (const auto& k : keys) {
        if (k.mode == Key::Delete) {
            SHDeleteKeyW(parent, k.name.c_str());
            continue;
        }
        if (k.mode == Key::ForceRemove) SHDeleteKeyW(parent, k.name.c_str());
        HKEY h;
        // An existing key is opened rather than replaced, so without ForceRemove its other values
        // and subkeys stay.
        LSTATUS e = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
        if (e) return from_status(e);
        if (k.dflt) e = write_value(h, *k.dflt);
        for (const auto& v : k.values)
            if (!e) e = write_value(h, v);
        // Subkeys are written only when all values of this key went in. The result is kept until
        // the handle is closed, so the failing path closes it too.
        HRESULT hr = e ? from_status(e) : register_keys(h, k.children);
        RegCloseKey(h);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Works from the leaves upwards, because a key may go only when its subkeys have gone. Keys that
// cannot be opened are passed over.
void unregister_keys(HKEY parent, const std::vector<Key>& keys) {
    for (const auto& k : keys) {
        if (k.mode == Key::Delete) continue;
        if (k.mode == Key::ForceRemove) {
            SHDeleteKeyW(parent, k.name.c_str());
            continue;
        }
        HKEY h;
        if (RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) continue;
        unregister_keys(h, k.children);
        // The subkeys of a NoRemove key have been dealt with by now, but its own values stay along
        // with the key.
        if (k.mode == Key::NoRemove) {
            RegCloseKey(h);
            continue;
        }
        for (const auto& v : k.values) RegDeleteValueW(h, v.name.c_str());
        if (k.dflt) RegDeleteValueW(h, nullptr);
        // Counted after the script's own values and subkeys are gone, so anything left was put
        // there by someone else and keeps the key alive.
        DWORD subkeys = 0, values = 0;
        RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(h);
        if (subkeys == 0 && values == 0) RegDeleteKeyW(parent, k.name.c_str());
    }
}

}  // namespace

HRESULT run_registrar_script(std::u16string_view script, const std::map<std::u16string, std::u16string>& replacements,
                             bool do_register) {
    std::map<std::u16string, std::u16string> upper;
    // Names are folded to upper case to make the lookup ignore case. Of two names that differ only
    // in case, the later one in the map's order wins.
    for (const auto& [k, v] : replacements) upper[host::text::to_upper(k)] = v;
    std::vector<Root> roots;
    Parser p(script, upper);
    if (!p.parse(roots)) return E_INVALIDARG;
    if (!do_register) {
        for (const auto& r : roots) unregister_keys(r.hkey, r.keys);
        return S_OK;
    }
    for (const auto& r : roots) {
        HRESULT hr = register_keys(r.hkey, r.keys);
        if (FAILED(hr)) {
            // The failing root may be half written, so the undo walks the whole tree; keys that
            // were not reached and do not exist are skipped.
            for (const auto& u : roots) unregister_keys(u.hkey, u.keys);
            return hr;
        }
    }
    return S_OK;
}

HRESULT update_registry_from_resource(HMODULE module, UINT id, bool do_register,
                                      std::map<std::u16string, std::u16string> replacements) {
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>(id)), u"REGISTRY");
    if (!res) return HRESULT_FROM_WIN32(GetLastError());
    HGLOBAL data = LoadResource(module, res);
    DWORD size = SizeofResource(module, res);
    if (!data) return HRESULT_FROM_WIN32(GetLastError());
    auto* bytes = static_cast<const BYTE*>(LockResource(data));
    std::u16string text;
    // UTF-16 text is copied as it stands after its two-byte mark. The division drops an odd last
    // byte: 9 bytes give 3 units.
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text.resize((size - 2) / 2);
        std::memcpy(text.data(), bytes + 2, text.size() * 2);
    } else {
        text = host::text::to_utf16(std::string_view(reinterpret_cast<const char*>(bytes), size));
    }
    while (!text.empty() && text.back() == 0) text.pop_back();
    // Compared without case because the script runner folds names: a caller's "module" and an
    // added "MODULE" would otherwise collapse into one entry.
    bool has_module = false;
    for (const auto& [k, v] : replacements) has_module = has_module || host::text::equals_nocase(k, u"MODULE");
    if (!has_module) {
        WCHAR path[1024];
        DWORD n = GetModuleFileNameW(module, path, 1024);
        replacements[u"MODULE"] = std::u16string(path, n);
    }
    return run_registrar_script(text, replacements, do_register);
}

HRESULT register_server_library(std::u16string_view path, bool do_register) {
    std::u16string p(path);
    HMODULE m = LoadLibraryExW(p.c_str(), nullptr, 0);
    if (!m) return CO_E_DLLNOTFOUND;
    using Fn = HRESULT (*)();
    auto fn = reinterpret_cast<Fn>(GetProcAddress(m, do_register ? "DllRegisterServer" : "DllUnregisterServer"));
    HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
    // The result is fetched before this, as fn points into the library and must not be called once
    // it is unloaded.
    FreeLibrary(m);
    return hr;
}

}  // namespace host::com
