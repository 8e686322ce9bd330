/*
 * Reads and edits one RapidJSON document through the named members of its root. Scalar getters
 * look a member up with member_of, check its type and write the output once that check has passed.
 * Setters build a value with the document's own allocator and hand it to set_member or
 * append_member, which first make sure that the root is an object. The document hangs on a shared
 * pointer, so a parse, set or clear through one parser shows in its copies as well. Overloads
 * taking wide strings pass c_str() on to the raw-pointer ones, which do the work.
 */
#include "platform/messaging/json_parser.h"

#include <bit>

#include "platform/messaging/json_document.h"

namespace Orvik {

// writeFile sends the text's code units to the stream as they lie in memory, so a big-endian host
// would write each pair of bytes swapped. parseFile assembles its units by arithmetic and does not
// depend on this.
static_assert(std::endian::native == std::endian::little, "files are written as UTF-16LE");

struct JSONParser::Document {
    json::Document doc;  // root null
};

namespace {

using json::Value;

// The result points into the document itself. Use it before the next set, append or parse, which
// can move or free the member.
const Value* member_of(const json::Document& doc, const char16_t* name) {
    if (!name || !doc.IsObject()) return nullptr;
    return json::find_member(static_cast<const Value&>(doc), json::until_nul(name));
}

// The root as an object, replacing any other root by an empty object.
Value& object_root(json::Document& doc) {
    // Values already built with the document's allocator survive this step, because SetObject
    // replaces the root and not the allocator. The setters depend on that, as they build the value
    // first.
    if (!doc.IsObject()) doc.SetObject();
    return doc;
}

// The stored length is needed to see the whole string, since JSON can carry an escaped NUL; the
// cut is then made here, so an a, a NUL and a b come out as just a.
std::u16string until_nul_of(const Value& s) {
    return std::u16string(json::until_nul(std::u16string_view(s.GetString(), s.GetStringLength())));
}

void set_member(json::Document& doc, const char16_t* name, Value& value) {
    if (!name) return;
    json::set_member(object_root(doc), json::until_nul(name), value, doc.GetAllocator());
}

void append_member(json::Document& doc, const char16_t* name, Value& value) {
    if (!name) return;
    Value& root = object_root(doc);
    Value* array = json::find_member(root, json::until_nul(name));
    if (!array) {
        Value empty(rapidjson::kArrayType);
        Value key = json::string_value(json::until_nul(name), doc.GetAllocator());
        root.AddMember(key, empty, doc.GetAllocator());
        // AddMember has moved the new array into the root and left `empty` null, so the array must
        // be fetched again as the last member. This has to follow the call, which may reallocate
        // the member list.
        array = &(root.MemberEnd() - 1)->value;
    }
    // For a member of another type the value is dropped: appending to a in {"a":1} leaves 1 there.
    if (array->IsArray()) array->PushBack(value, doc.GetAllocator());
}

// Reads an array member element by element; `take` appends one element's value and
// answers whether it qualified.
template <class Take>
bool read_array(const json::Document& doc, const char16_t* name, Take take) {
    const Value* m = member_of(doc, name);
    if (!m || !m->IsArray()) return false;
    // An empty array gives true. Elements taken before a failure stay with the caller: ["x",1,"y"]
    // read as strings appends x, then returns false.
    for (const auto& e : m->GetArray())
        if (!take(e)) return false;
    return true;
}

// The element itself, or its member `inner` when an inner name is given.
const Value* element_value(const Value& e, const char16_t* inner) {
    // An empty inner name counts as none because the wide-string overloads default to an empty
    // string and pass its c_str(). A member whose name is empty can therefore not be chosen here.
    if (!inner || !*inner) return &e;
    if (!e.IsObject()) return nullptr;
    return json::find_member(e, json::until_nul(inner));
}

}  // namespace

JSONParser::JSONParser() : doc_(std::make_shared<Document>()) {}
JSONParser::~JSONParser() = default;

bool JSONParser::parse(const std::u16string& text) { return parse(text.c_str()); }

bool JSONParser::parse(const char16_t* text) {
    if (!text) return false;
    return json::parse(json::until_nul(text), doc_->doc);
}

// Collects and decodes the whole stream before the document is touched, so each early return
// leaves the old root in place. The bytes FF FE 7B 00 7D 00 lose their mark and decode to the two
// units {}.
bool JSONParser::parseFile(FILE* stream) {
    if (!stream) return false;
    std::string bytes;
    char block[256];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, stream)) > 0) bytes.append(block, n);
    std::size_t start = 0;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        start = 2;
    if ((bytes.size() - start) % 2 != 0) return false;  // half a code unit
    std::u16string text;
    text.reserve((bytes.size() - start) / 2);
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended where char
    // is signed, which would fill the unit's high bits. E9 00 gives 0x00E9.
    for (std::size_t i = start; i < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    // A NUL inside the stream would end the text early and hide what follows it.
    if (text.find(u'\0') != std::u16string::npos) return false;
    return json::parse(text, doc_->doc);
}

std::u16string JSONParser::toString() { return json::write(doc_->doc); }

void JSONParser::writeFile(FILE* stream) {
    if (!stream) return;
    const std::u16string text = toString();
    static constexpr unsigned char kMark[2] = {0xFF, 0xFE};
    std::fwrite(kMark, 1, 2, stream);
    // In 256-byte blocks, as the stream would get them from a buffered writer.
    const char* bytes = reinterpret_cast<const char*>(text.data());
    const std::size_t size = text.size() * 2;
    // A text of 300 units is 600 bytes and goes out as 256, 256 and 88.
    for (std::size_t off = 0; off < size; off += 256) std::fwrite(bytes + off, 1, std::min<std::size_t>(256, size - off), stream);
}

// The forwarding call is virtual, here and in the other pairs, so a subclass overriding the
// raw-pointer form changes the result of both.
bool JSONParser::getBool(const std::u16string& name, bool& out) { return getBool(name.c_str(), out); }
bool JSONParser::getBool(const char16_t* name, bool& out) {
    const Value* m = member_of(doc_->doc, name);
    if (!m || !m->IsBool()) return false;
    out = m->GetBool();
    return true;
}

bool JSONParser::readString(const std::u16string& name, std::u16string& out) { return readString(name.c_str(), out); }
bool JSONParser::readString(const char16_t* name, std::u16string& out) {
    const Value* m = member_of(doc_->doc, name);
    if (!m || !m->IsString()) return false;
    out = until_nul_of(*m);
    return true;
}

bool JSONParser::getInt(const std::u16string& name, std::int32_t& out) { return getInt(name.c_str(), out); }
bool JSONParser::getInt(const char16_t* name, std::int32_t& out) {
    const Value* m = member_of(doc_->doc, name);
    // The number must be stored as an integer and fit 32 signed bits: 3000000000 fails here but
    // passes getUInt and getInt64, while 1.0 fails in every integer getter.
    if (!m || !m->IsInt()) return false;
    out = m->GetInt();
    return true;
}

bool JSONParser::getInt64(const std::u16string& name, std::int64_t& out) { return getInt64(name.c_str(), out); }
bool JSONParser::getInt64(const char16_t* name, std::int64_t& out) {
    const Value* m = member_of(doc_->doc, name);
    if (!m || !m->IsInt64()) return false;
    out = m->GetInt64();
    return true;
}

bool JSONParser::getUInt(const std::u16string& name, std::uint32_t& out) { return getUInt(name.c_str(), out); }
bool JSONParser::getUInt(const char16_t* name, std::uint32_t& out) {
    const Value* m = member_of(doc_->doc, name);
    // Negative numbers fail here and in getUInt64; 4294967295 is the largest that passes here.
    if (!m || !m->IsUint()) return false;
    out = m->GetUint();
    return true;
}

bool JSONParser::getUInt64(const std::u16string& name, std::uint64_t& out) { return getUInt64(name.c_str(), out); }
bool JSONParser::getUInt64(const char16_t* name, std::uint64_t& out) {
    const Value* m = member_of(doc_->doc, name);
    if (!m || !m->IsUint64()) return false;
    out = m->GetUint64();
    return true;
}

bool JSONParser::getDouble(const std::u16string& name, double& out) { return getDouble(name.c_str(), out); }
bool JSONParser::getDouble(const char16_t* name, double& out) {
    const Value* m = member_of(doc_->doc, name);
    // The test is about how the number is stored: 5 is refused, 5.0 and 5e0 are accepted. A caller
    // expecting either form has to try an integer getter too.
    if (!m || !m->IsDouble()) return false;
    out = m->GetDouble();
    return true;
}

bool JSONParser::getStringArray(const std::u16string& name, std::vector<std::u16string>& out,
                                const std::u16string& inner) {
    return getStringArray(name.c_str(), out, inner.c_str());
}
bool JSONParser::getStringArray(const char16_t* name, std::vector<std::u16string>& out, const char16_t* inner) {
    return read_array(doc_->doc, name, [&](const Value& e) {
        const Value* v = element_value(e, inner);
        // With inner name n, [{"n":"a"},{"n":"b"}] appends a and b; an element that is no object,
        // or lacks a string n, ends the read.
        if (!v || !v->IsString()) return false;
        out.push_back(until_nul_of(*v));
        return true;
    });
}

bool JSONParser::getObjectArray(const std::u16string& name, std::vector<std::u16string>& out) {
    return getObjectArray(name.c_str(), out);
}
bool JSONParser::getObjectArray(const char16_t* name, std::vector<std::u16string>& out) {
    return read_array(doc_->doc, name, [&](const Value& e) {
        if (!e.IsObject()) return false;
        // Rebuilding the element through the setters cuts its own member names and strings at the
        // first NUL, as the other getters do. If a name occurs twice, the later value replaces the
        // earlier one.
        JSONParser element;
        for (auto it = e.MemberBegin(); it != e.MemberEnd(); ++it) {
            const std::u16string member = until_nul_of(it->name);
            if (it->value.IsString()) {
                element.setString(member, until_nul_of(it->value));
            } else {
                // Other values travel as JSON text, because a Value is tied to the allocator of
                // its document and `element` has a different one.
                const std::u16string text = json::write(it->value);
                element.setJson(member.c_str(), text.c_str());
            }
        }
        out.push_back(element.toString());
        return true;
    });
}

bool JSONParser::getIntArray(const std::u16string& name, std::vector<std::int32_t>& out, const std::u16string& inner) {
    return getIntArray(name.c_str(), out, inner.c_str());
}
bool JSONParser::getIntArray(const char16_t* name, std::vector<std::int32_t>& out, const char16_t* inner) {
    return read_array(doc_->doc, name, [&](const Value& e) {
        const Value* v = element_value(e, inner);
        // 1.5 or an integer beyond 32 signed bits ends the read, with the earlier numbers left in
        // `out`.
        if (!v || !v->IsInt()) return false;
        out.push_back(v->GetInt());
        return true;
    });
}

bool JSONParser::getValueAsString(const std::u16string& name, std::u16string& out) {
    return getValueAsString(name.c_str(), out);
}
bool JSONParser::getValueAsString(const char16_t* name, std::u16string& out) {
    const Value* m = member_of(doc_->doc, name);
    if (!m) return false;
    // Null and an empty string both give true with an empty `out`, so a caller cannot tell them
    // apart. The boolean true gives the text true.
    if (m->IsNull())
        out.clear();
    else if (m->IsString())
        out = until_nul_of(*m);
    else
        out = json::write(*m);
    return true;
}

void JSONParser::setBool(const std::u16string& name, bool value) { setBool(name.c_str(), value); }
void JSONParser::setBool(const char16_t* name, bool value) {
    Value v(value);
    set_member(doc_->doc, name, v);
}

void JSONParser::setString(const std::u16string& name, const std::u16string& value) {
    setString(name.c_str(), value.c_str());
}
void JSONParser::setString(const std::u16string& name, const char16_t* value) { setString(name.c_str(), value); }
void JSONParser::setString(const char16_t* name, const std::u16string& value) { setString(name, value.c_str()); }
void JSONParser::setString(const char16_t* name, const char16_t* value) {
    // Checked before the value is built, so a null name takes no memory from the allocator.
    if (!name) return;
    Value v = json::string_value(json::until_nul(value), doc_->doc.GetAllocator());
    set_member(doc_->doc, name, v);
}

void JSONParser::setInt(const std::u16string& name, std::int32_t value) { setInt(name.c_str(), value); }
void JSONParser::setInt(const char16_t* name, std::int32_t value) {
    Value v(value);
    set_member(doc_->doc, name, v);
}

void JSONParser::setInt64(const std::u16string& name, std::int64_t value) { setInt64(name.c_str(), value); }
void JSONParser::setInt64(const char16_t* name, std::int64_t value) {
    // The width used for setting does not bind the getters: 5 stored here is also read by getInt,
    // getUInt and getUInt64.
    Value v(static_cast<int64_t>(value));
    set_member(doc_->doc, name, v);
}

void JSONParser::setUInt(const std::u16string& name, std::uint32_t value) { setUInt(name.c_str(), value); }
void JSONParser::setUInt(const char16_t* name, std::uint32_t value) {
    Value v(value);
    set_member(doc_->doc, name, v);
}

void JSONParser::setUInt64(const std::u16string& name, std::uint64_t value) { setUInt64(name.c_str(), value); }
void JSONParser::setUInt64(const char16_t* name, std::uint64_t value) {
    Value v(static_cast<uint64_t>(value));
    set_member(doc_->doc, name, v);
}

void JSONParser::setDouble(const std::u16string& name, double value) { setDouble(name.c_str(), value); }
void JSONParser::setDouble(const char16_t* name, double value) {
    // 2.0 stays a double, so getDouble reads it and getInt refuses it.
    Value v(value);
    set_member(doc_->doc, name, v);
}

void JSONParser::setIntArray(const std::u16string& name, const std::vector<std::int32_t>& values) {
    setIntArray(name.c_str(), values);
}
void JSONParser::setIntArray(const char16_t* name, const std::vector<std::int32_t>& values) {
    if (!name) return;
    // The array is built apart and set in one step, so an existing member is replaced, not
    // extended. An empty vector stores [].
    Value array(rapidjson::kArrayType);
    for (std::int32_t i : values) array.PushBack(Value(i), doc_->doc.GetAllocator());
    set_member(doc_->doc, name, array);
}

void JSONParser::setStringArray(const std::u16string& name, const std::vector<std::u16string>& values) {
    setStringArray(name.c_str(), values);
}
void JSONParser::setStringArray(const char16_t* name, const std::vector<std::u16string>& values) {
    if (!name) return;
    Value array(rapidjson::kArrayType);
    for (const auto& s : values) {
        Value e = json::string_value(json::until_nul(s), doc_->doc.GetAllocator());
        array.PushBack(e, doc_->doc.GetAllocator());
    }
    set_member(doc_->doc, name, array);
}
void JSONParser::setStringArray(const char16_t* name, const std::vector<const char16_t*>& values) {
    if (!name) return;
    Value array(rapidjson::kArrayType);
    for (const char16_t* s : values) {
        // Skipping shortens the array: a string, a null and a string give two elements, and
        // positions no longer match those in `values`.
        if (!s) continue;
        Value e = json::string_value(json::until_nul(s), doc_->doc.GetAllocator());
        array.PushBack(e, doc_->doc.GetAllocator());
    }
    set_member(doc_->doc, name, array);
}

void JSONParser::appendString(const std::u16string& name, const std::u16string& value, const std::u16string& inner) {
    appendString(name.c_str(), value.c_str(), inner.c_str());
}
void JSONParser::appendString(const char16_t* name, const char16_t* value, const char16_t* inner) {
    if (!name || !value) return;
    auto& alloc = doc_->doc.GetAllocator();
    Value e = json::string_value(json::until_nul(value), alloc);
    // Value x with inner name n, appended to an absent list, gives {"list":[{"n":"x"}]}, the shape
    // getStringArray reads with the same inner name.
    if (inner && *inner) {
        Value wrapped(rapidjson::kObjectType);
        Value key = json::string_value(json::until_nul(inner), alloc);
        wrapped.AddMember(key, e, alloc);
        append_member(doc_->doc, name, wrapped);
    } else {
        append_member(doc_->doc, name, e);
    }
}

void JSONParser::setJson(const char16_t* name, const char16_t* json) {
    if (!name || !json) return;
    json::Document parsed;
    // Parsing into a separate document finds malformed text before the target changes.
    if (!json::parse(json::until_nul(json), parsed)) return;
    // A deep copy in this document's allocator is needed, since `parsed` and its memory are gone
    // on return.
    Value v(parsed, doc_->doc.GetAllocator());
    set_member(doc_->doc, name, v);
}

void JSONParser::appendJson(const char16_t* name, const char16_t* json) {
    if (!name || !json) return;
    json::Document parsed;
    if (!json::parse(json::until_nul(json), parsed)) return;
    Value v(parsed, doc_->doc.GetAllocator());
    // The parsed value goes in as one element: appending [1,2] to [0] gives [0,[1,2]].
    append_member(doc_->doc, name, v);
}

void JSONParser::clear() {
    // Another kind of root stays as it is, though isEmpty reports true for it.
    if (doc_->doc.IsObject()) doc_->doc.RemoveAllMembers();
}

bool JSONParser::isEmpty() { return !doc_->doc.IsObject() || doc_->doc.MemberCount() == 0; }

}  // namespace Orvik
