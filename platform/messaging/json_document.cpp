/*
 * Parses, searches, edits and writes UTF-16 JSON on top of RapidJSON. parse cuts the text at its
 * first NUL, runs two linear scans for nesting depth and surrogate escapes, and only then lets the
 * recursive reader see it. The scans judge just what they look for and leave other syntax errors
 * to the reader. Member lookup and replacement compare names by length and content, and new
 * strings are copied into the allocator the caller passes, which must be that of the document they
 * join.
 */
#include "platform/messaging/json_document.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Orvik::json {

std::u16string_view until_nul(std::u16string_view text) {
    const auto nul = text.find(u'\0');
    return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

std::u16string_view until_nul(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

bool within_depth(std::u16string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char16_t c : text) {
        // Brackets inside strings do not nest, and an escaped quote does not end the string: the
        // text ["\"["] reaches depth 1, not 2.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == u'\\')
                escaped = true;
            else if (c == u'"')
                in_string = false;
            continue;
        }
        switch (c) {
            case u'"':
                in_string = true;
                break;
            case u'{':
            case u'[':
                // 128 open levels pass and the 129th is refused. Arrays and objects share the one
                // count.
                if (++depth > kMaxDepth) return false;
                break;
            case u'}':
            case u']':
                // A surplus closing bracket must not wrap the unsigned count; the reader reports
                // it later.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

namespace {

int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The reader asserts (ends the process) on a "\u" escape of a low surrogate that does not
// directly follow the escape of a high one; it refuses a lone high one itself. Such text
// is refused here. Raw units are not escapes and stay as they are.
bool escapes_pair_surrogates(std::u16string_view text) {
    bool in_string = false, after_high = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (!in_string) {
            in_string = c == u'"';
            continue;
        }
        // An ordinary unit, or a backslash that ends the text, breaks adjacency, so a high escape
        // seen earlier no longer counts. An unescaped quote also leaves the string.
        if (c != u'\\' || i + 1 >= text.size()) {
            in_string = c != u'"';
            after_high = false;
            continue;
        }
        // Here i stands on the unit after the backslash, and the four digits need i + 4 to be a
        // valid index. Skipping that unit keeps an escaped quote or backslash from being read
        // again.
        if (text[++i] != u'u' || i + 4 >= text.size()) {
            after_high = false;
            continue;
        }
        unsigned unit = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
            const int d = hex_digit(text[i + k]);
            if (d < 0) return true;  // the reader reports the bad escape
            unit = unit * 16 + static_cast<unsigned>(d);
        }
        i += 4;
        if (unit >= 0xDC00 && unit <= 0xDFFF && !after_high) return false;
        after_high = unit >= 0xD800 && unit <= 0xDBFF;
    }
    return true;
}

}  // namespace

bool parse(std::u16string_view text, Document& out) {
    text = until_nul(text);
    if (!within_depth(text) || !escapes_pair_surrogates(text)) return false;
    // The reader stops at a NUL, so it gets a terminated copy.
    const std::u16string terminated(text);
    // Parsed into a separate document and swapped in at the end, so a failed parse leaves the
    // caller's document intact.
    Document doc;
    doc.Parse(terminated.c_str());
    if (doc.HasParseError()) return false;
    out.Swap(doc);
    return true;
}

std::u16string write(const Value& value) {
    rapidjson::GenericStringBuffer<Encoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
    value.Accept(writer);
    return std::u16string(until_nul(std::u16string_view(buffer.GetString(), buffer.GetSize())));
}

namespace {
template <class V>
V* find_in(V& object, std::u16string_view name) {
    // Member iteration is valid only on objects, so other types give null here instead of tripping
    // RapidJSON's assertion.
    if (!object.IsObject()) return nullptr;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const auto& n = it->name;
        if (n.GetStringLength() == name.size() && std::u16string_view(n.GetString(), n.GetStringLength()) == name)
            return &it->value;
    }
    return nullptr;
}
}  // namespace

Value* find_member(Value& object, std::u16string_view name) { return find_in(object, name); }
const Value* find_member(const Value& object, std::u16string_view name) { return find_in(object, name); }

// `object` must be a JSON object. Replacing changes the order: setting a in {a, b, c} moves c into
// the gap and appends a, giving {c, b, a}.
void set_member(Value& object, std::u16string_view name, Value& value, Allocator& alloc) {
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const auto& n = it->name;
        if (n.GetStringLength() == name.size() && std::u16string_view(n.GetString(), n.GetStringLength()) == name) {
            // Moves the last member into its place.
            object.RemoveMember(it);
            break;
        }
    }
    Value key = string_value(name, alloc);
    object.AddMember(key, value, alloc);
}

Value string_value(std::u16string_view text, Allocator& alloc) {
    Value v;
    // An empty view may carry a null pointer, so SetString gets the address of a literal instead.
    v.SetString(text.empty() ? u"" : text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc);
    return v;
}

std::u16string string_of(const Value& v) { return std::u16string(v.GetString(), v.GetStringLength()); }

}  // namespace Orvik::json
