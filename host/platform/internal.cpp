/*
 * Turns UTF-16 text into JSON documents, writes strings back out as JSON, and reads registry
 * values under HKEY_LOCAL_MACHINE as text. Parsing runs over a small bounded stream, and a member
 * lookup copies what it finds, so the result outlives its document. Both registry readers hand raw
 * bytes to one converter, which decides what counts as text. They keep nothing between calls: the
 * key is opened for each call and closed before it returns.
 */
#include "host/platform/internal.h"

#include "host/registry/store.h"

namespace host::platform::detail {

namespace {

// A bounded read-only stream of UTF-16 units (RapidJSON's own length form assumes bytes).
struct TextStream {
    using Ch = char16_t;
    const Ch* begin;
    const Ch* p;
    const Ch* end;
    // RapidJSON takes a zero unit as the end of its input, so at the end this yields zero; a
    // string_view has no terminator of its own to stop the parser.
    Ch Peek() const { return p < end ? *p : Ch{}; }
    Ch Take() { return p < end ? *p++ : Ch{}; }
    std::size_t Tell() const { return static_cast<std::size_t>(p - begin); }
    // The writing half of RapidJSON's stream interface is used only when parsing in place, so here
    // it does nothing.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }
};

}  // namespace

bool parse_object(std::u16string_view text, JsonDocument& doc) {
    TextStream in{text.data(), text.data(), text.data() + text.size()};
    doc.ParseStream<rapidjson::kParseIterativeFlag, JsonEncoding>(in);
    return !doc.HasParseError() && doc.IsObject();
}

std::optional<std::u16string> string_member(const JsonValue& object, const char16_t* name) {
    if (!object.IsObject()) return std::nullopt;
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::nullopt;
    // The stored length is used because a JSON string may hold an escaped zero, where a copy up to
    // the first zero would stop short.
    return std::u16string(it->value.GetString(), it->value.GetStringLength());
}

void write_string(JsonWriter& w, std::u16string_view s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void write_key(JsonWriter& w, const char16_t* name) {
    w.Key(name, static_cast<rapidjson::SizeType>(std::char_traits<char16_t>::length(name)));
}

bool usable_name(std::u16string_view name) {
    // The registry calls take zero-terminated names, so a name with a zero inside would address a
    // different, shorter one.
    return !name.empty() && name.size() <= MAX_REG_VALUE_NAME && name.find(u'\0') == std::u16string_view::npos;
}

std::optional<std::u16string> value_text(DWORD type, const std::string& data) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string t = host::registry::utf16_units(data);
            // An empty value gives an empty text, not none, so callers can tell it from a missing
            // one.
            if (!t.empty() && t.back() == u'\0') t.pop_back();
            return t;
        }
        case REG_DWORD:
            if (data.size() != 4) return std::nullopt;
            {
                std::uint32_t v = 0;
                // Little-endian: bytes 2C 01 00 00 give 44 + 1 * 256 = 300, so "300". The cast to
                // unsigned char keeps a byte such as FF from spreading its sign over the higher
                // bits.
                for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
                std::string s = std::to_string(v);
                return std::u16string(s.begin(), s.end());
            }
        case REG_QWORD:
            if (data.size() != 8) return std::nullopt;
            {
                std::uint64_t v = 0;
                for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
                std::string s = std::to_string(v);
                return std::u16string(s.begin(), s.end());
            }
        default: return std::nullopt;
    }
}

std::optional<std::u16string> read_text(const char16_t* key, std::u16string_view name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return std::nullopt;
    // The copy supplies the terminating zero that a string_view need not have.
    std::u16string n(name);
    DWORD type = 0, size = 0;
    std::string data;
    LSTATUS st = RegQueryValueExW(k, n.c_str(), nullptr, &type, nullptr, &size);
    for (int tries = 0; st == ERROR_SUCCESS && tries < 8; ++tries) {
        data.resize(size);
        // The value can change between the two calls. ERROR_MORE_DATA leaves the larger size in
        // size, and the next round makes room for it.
        st = RegQueryValueExW(k, n.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
        if (st == ERROR_MORE_DATA) {
            st = ERROR_SUCCESS;  // it grew meanwhile
            continue;
        }
        // Cut to the bytes really read, since the value may have shrunk since it was measured.
        data.resize(size);
        break;
    }
    RegCloseKey(k);
    if (st != ERROR_SUCCESS) return std::nullopt;
    return value_text(type, data);
}

std::vector<std::pair<std::u16string, std::u16string>> read_all(const char16_t* key) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return out;
    std::u16string name(MAX_REG_VALUE_NAME + 1, u'\0');
    std::string data;
    for (DWORD i = 0;; ++i) {
        DWORD cch = static_cast<DWORD>(name.size()), type = 0, size = 0;
        LSTATUS st = RegEnumValueW(k, i, name.data(), &cch, nullptr, &type, nullptr, &size);
        if (st != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS, or the key went
        data.resize(size);
        // On input cch is the room including the terminator, on output the length without it, so
        // the first call's result must be replaced before the second.
        cch = static_cast<DWORD>(name.size());
        st = RegEnumValueW(k, i, name.data(), &cch, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
        if (st != ERROR_SUCCESS) continue;  // changed under us: left out of this answer
        data.resize(size);
        if (auto text = value_text(type, data)) out.emplace_back(name.substr(0, cch), std::move(*text));
    }
    RegCloseKey(k);
    return out;
}

}  // namespace host::platform::detail
