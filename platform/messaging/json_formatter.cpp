/*
 * Builds and reads one JSON object held in a RapidJSON document. Setters make a value with the
 * document's own allocator and hand it to setMember, which replaces or adds the member; the append
 * methods find or create an array first. Getters look the member up and test its type before
 * writing a result, the array getters adding to the caller's vector as they go. Objects pass
 * between builders as deep copies, because a value must not outlive the allocator that owns its
 * memory. The root stays an object throughout, which insertion relies on.
 */
#include "platform/messaging/json_formatter.h"

#include "platform/messaging/json_document.h"

namespace Orvik {

// Wraps the RapidJSON value in a nested type, so setMember can be declared without naming a
// RapidJSON type.
struct JSONFormatter::Value {
    json::Value v;
};

struct JSONFormatter::Impl {
    json::Document doc;
    // A new document's root is null; it must be an object before members can be added.
    Impl() { doc.SetObject(); }
    json::Allocator& alloc() { return doc.GetAllocator(); }
    const json::Value* member(const std::u16string& name) const {
        // The cast to a const Value selects the const overload of find_member. Names are cut at
        // their first NUL here and in setMember, so both sides agree on the key.
        return json::find_member(static_cast<const json::Value&>(doc), json::until_nul(name));
    }
    json::Value* member(const std::u16string& name) { return json::find_member(doc, json::until_nul(name)); }
    // The member to append to: an empty array added at the end when absent; null when it
    // holds something else.
    json::Value* array_member(JSONFormatter& self, const std::u16string& name) {
        if (json::Value* m = member(name)) return m->IsArray() ? m : nullptr;
        Value empty;
        empty.v.SetArray();
        self.setMember(name, empty);
        // Looked up again because setMember moved the array into the document and left `empty`
        // null.
        return member(name);
    }
    // A deep copy whose memory comes from `into`, which must belong to the document that will hold
    // the result.
    json::Value copy_of_root(json::Allocator& into) const { return json::Value(doc, into); }
};

JSONFormatter::JSONFormatter() : impl_(std::make_unique<Impl>()) {}

JSONFormatter::JSONFormatter(const JSONFormatter& other) : impl_(std::make_unique<Impl>()) {
    json::Value copy = other.impl_->copy_of_root(impl_->alloc());
    // Assigning through the Value base replaces only the root; RapidJSON assignment moves, so
    // `copy` ends up null. The memory already belongs to this document's allocator.
    static_cast<json::Value&>(impl_->doc) = copy;
}

JSONFormatter& JSONFormatter::operator=(const JSONFormatter& other) {
    if (this != &other) {
        // The copy is completed in a new Impl before the old one is dropped, so an exception on
        // the way leaves this builder unchanged.
        auto fresh = std::make_unique<Impl>();
        json::Value copy = other.impl_->copy_of_root(fresh->alloc());
        static_cast<json::Value&>(fresh->doc) = copy;
        impl_ = std::move(fresh);
    }
    return *this;
}

JSONFormatter::~JSONFormatter() = default;

bool JSONFormatter::parse(const std::u16string& text) {
    json::Document parsed;
    // A text whose root is not an object is refused before it replaces anything.
    if (!json::parse(text, parsed) || !parsed.IsObject()) return false;
    // Swap exchanges the allocators along with the roots, so the old tree and its memory go
    // together when `parsed` is destroyed.
    impl_->doc.Swap(parsed);
    return true;
}

std::u16string JSONFormatter::toString() { return json::write(impl_->doc); }

bool JSONFormatter::getString(const std::u16string& name, std::u16string& out) {
    const json::Value* m = impl_->member(name);
    if (!m || !m->IsString()) return false;
    out = json::string_of(*m);
    return true;
}

bool JSONFormatter::getBool(const std::u16string& name, bool& out) {
    const json::Value* m = impl_->member(name);
    if (!m || !m->IsBool()) return false;
    out = m->GetBool();
    return true;
}

bool JSONFormatter::getInt(const std::u16string& name, std::int32_t& out) {
    const json::Value* m = impl_->member(name);
    // RapidJSON tests whether the number fits, not which setter stored it: 5 passes all four
    // integer getters, 3000000000 fails here but passes getUInt, and -1 fails both unsigned ones.
    if (!m || !m->IsInt()) return false;
    out = m->GetInt();
    return true;
}

bool JSONFormatter::getUInt(const std::u16string& name, std::uint32_t& out) {
    const json::Value* m = impl_->member(name);
    if (!m || !m->IsUint()) return false;
    out = m->GetUint();
    return true;
}

bool JSONFormatter::getInt64(const std::u16string& name, std::int64_t& out) {
    const json::Value* m = impl_->member(name);
    if (!m || !m->IsInt64()) return false;
    out = m->GetInt64();
    return true;
}

bool JSONFormatter::getUInt64(const std::u16string& name, std::uint64_t& out) {
    const json::Value* m = impl_->member(name);
    if (!m || !m->IsUint64()) return false;
    out = m->GetUint64();
    return true;
}

bool JSONFormatter::getDouble(const std::u16string& name, double& out) {
    const json::Value* m = impl_->member(name);
    // True only for numbers held as floating point: 3.0 is read, while 3 is an integer and returns
    // false.
    if (!m || !m->IsDouble()) return false;
    out = m->GetDouble();
    return true;
}

bool JSONFormatter::getStringArray(const std::u16string& name, std::vector<std::u16string>& out) {
    const json::Value* m = impl_->member(name);
    // A missing array counts as an empty one: the call succeeds and adds nothing. Existing entries
    // in `out` are kept in any case.
    if (!m) return true;
    if (!m->IsArray()) return false;
    for (const auto& e : m->GetArray()) {
        // Strings before the first element of another type have already been added when this
        // returns false.
        if (!e.IsString()) return false;
        out.emplace_back(json::until_nul(std::u16string_view(e.GetString(), e.GetStringLength())));
    }
    return true;
}

bool JSONFormatter::getObject(const std::u16string& name, JSONFormatter& out) {
    const json::Value* m = impl_->member(name);
    if (!m || !m->IsObject()) return false;
    // Copied first: `out` may be this builder.
    auto fresh = std::make_unique<Impl>();
    // `m` points into this builder's document, so the deep copy must be finished before out.impl_
    // is replaced, which may free that document.
    json::Value copy(*m, fresh->alloc());
    static_cast<json::Value&>(fresh->doc) = copy;
    out.impl_ = std::move(fresh);
    return true;
}

bool JSONFormatter::getObjectArray(const std::u16string& name, std::vector<JSONFormatter>& out) {
    const json::Value* m = impl_->member(name);
    if (!m) return true;
    if (!m->IsArray()) return false;
    for (const auto& e : m->GetArray()) {
        if (!e.IsObject()) return false;
        JSONFormatter element;
        // Each element gets its own document and allocator, so it stays valid after this builder
        // changes or is destroyed.
        json::Value copy(e, element.impl_->alloc());
        static_cast<json::Value&>(element.impl_->doc) = copy;
        out.push_back(std::move(element));
    }
    return true;
}

// `value` must have been made with impl_->alloc(), and it is null afterwards. A replaced member's
// memory stays in the document's pool until the document goes, so setting one name repeatedly
// makes the pool grow.
void JSONFormatter::setMember(const std::u16string& name, Value& value) {
    json::set_member(impl_->doc, json::until_nul(name), value.v, impl_->alloc());
}

void JSONFormatter::setString(const std::u16string& name, const std::u16string& value) {
    // The value keeps its full length, embedded NULs included, unlike the strings in
    // setStringArray and appendString, which are cut at the first NUL.
    Value v{json::string_value(value, impl_->alloc())};
    setMember(name, v);
}

void JSONFormatter::setBool(const std::u16string& name, bool value) {
    Value v{json::Value(value)};
    setMember(name, v);
}

void JSONFormatter::setInt(const std::u16string& name, std::int32_t value) {
    Value v{json::Value(value)};
    setMember(name, v);
}

void JSONFormatter::setUInt(const std::u16string& name, std::uint32_t value) {
    Value v{json::Value(value)};
    setMember(name, v);
}

void JSONFormatter::setInt64(const std::u16string& name, std::int64_t value) {
    Value v{json::Value(static_cast<int64_t>(value))};
    setMember(name, v);
}

void JSONFormatter::setUInt64(const std::u16string& name, std::uint64_t value) {
    Value v{json::Value(static_cast<uint64_t>(value))};
    setMember(name, v);
}

void JSONFormatter::setDouble(const std::u16string& name, double value) {
    Value v{json::Value(value)};
    setMember(name, v);
}

void JSONFormatter::setStringArray(const std::u16string& name, const std::vector<std::u16string>& values) {
    Value v;
    v.v.SetArray();
    for (const auto& s : values) {
        json::Value e = json::string_value(json::until_nul(s), impl_->alloc());
        // PushBack moves the element into the array and may grow it, so it needs the same
        // allocator that made the string.
        v.v.PushBack(e, impl_->alloc());
    }
    setMember(name, v);
}

void JSONFormatter::appendString(const std::u16string& name, const std::u16string& value) {
    // A member of another type gives null, and the call then leaves the document unchanged. Making
    // the element moves no member, so the pointer stays valid until PushBack.
    if (json::Value* a = impl_->array_member(*this, name)) {
        json::Value e = json::string_value(json::until_nul(value), impl_->alloc());
        a->PushBack(e, impl_->alloc());
    }
}

void JSONFormatter::setObject(const std::u16string& name, const JSONFormatter& value) {
    // The copy is taken before the member is set, so a builder can be stored in itself: {"a":1}
    // set under b becomes {"a":1,"b":{"a":1}}.
    Value v{value.impl_->copy_of_root(impl_->alloc())};
    setMember(name, v);
}

void JSONFormatter::setObjectArray(const std::u16string& name, const std::vector<JSONFormatter>& values) {
    Value v;
    v.v.SetArray();
    for (const auto& f : values) {
        // Copied into this document's allocator, so the array does not depend on the builders in
        // `values` afterwards.
        json::Value e = f.impl_->copy_of_root(impl_->alloc());
        v.v.PushBack(e, impl_->alloc());
    }
    setMember(name, v);
}

void JSONFormatter::appendObject(const std::u16string& name, const JSONFormatter& value) {
    // Copied before the array is looked up or made: `value` may be this builder.
    json::Value e = value.impl_->copy_of_root(impl_->alloc());
    // When the member exists but is not an array, the copy is dropped and nothing changes.
    if (json::Value* a = impl_->array_member(*this, name)) a->PushBack(e, impl_->alloc());
}

}  // namespace Orvik
