/*
 * Turns a LookupQuery into the JSON object sent for it, and reads typed values back out of one
 * JSON object of the reply. The query side fills one object in its constructor, SetInt and
 * SetString, gathers metadata in a second one, and joins the two when GetJson is called. The reply
 * getters share one lookup step, Member; when it finds nothing they return false and leave the
 * caller's output alone. They differ in how strictly they treat a member of another type.
 */
#include "communicator/rest/query_objects.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "communicator/rest/rest_keys.h"
#include "reputation/runtime/rvn_rts.h"

namespace halvo::rest {

// An unknown kind adds no field, so the query stays null until a setter or some metadata fills it.
CKtnQueryObject::CKtnQueryObject(std::uint8_t protocol3, const LookupQuery& query) : protocol3_(protocol3) {
    switch (query.kind) {
    case 1:
        query_[keys::kPrevalence] = query.flag ? 1 : 0;
        // Protocol 3 sends the hash without an operation name. Otherwise the value goes out under
        // the MD5 key, so the caller must supply an MD5 there.
        if (protocol3_ == 1) {
            query_[keys::kValue] = query.value;
        } else {
            query_[keys::kOperation] = keys::kOpFile;
            query_[keys::kMd5] = query.value;
        }
        break;
    case 2:
        query_[keys::kOperation] = keys::kOpCert;
        query_[keys::kSha1] = query.value;
        break;
    case 3:
        query_[keys::kOperation] = keys::kOpUrl;
        query_[keys::kOpUrl] = query.value;
        break;
    case 4:
        query_[keys::kOperation] = keys::kOpIp;
        query_[keys::kOpIp] = query.value;
        break;
    case 5:
        query_[keys::kContentId] = query.value;
        break;
    default:
        break;
    }
}

void CKtnQueryObject::SetInt(const char* name, std::int32_t value) { query_[name] = value; }

void CKtnQueryObject::SetString(const char* name, const char* value) { query_[name] = value ? value : ""; }

bool CKtnQueryObject::AddMetadata(const char* name, const char* value) {
    if (!value || !*value) return false;
    metadata_[name] = value;
    return true;
}

// Metadata is written again at each call, so entries added after an earlier call are picked up by
// the next one.
const Json::Value& CKtnQueryObject::GetJson() {
    if (!metadata_.empty())  // neither null nor an empty array or object
        query_[keys::kMetadata] = metadata_;
    return query_;
}

const Json::Value* CKtnResponseObject::Member(const char* name) const {
    // JsonCpp's find accepts only an object or null; on other types it raises an error, so those
    // are answered here as having no such member.
    if (!value_.isObject() && !value_.isNull()) return nullptr;
    return value_.find(name, name + std::strlen(name));
}

bool CKtnResponseObject::GetIntArray(const char* name, const char*, std::int32_t* out, std::uint32_t capacity) {
    const Json::Value* member = Member(name);
    if (!member || !(member->isArray() || member->isNull())) return false;
    // The smaller count bounds the writes: with capacity 4 and 10 elements, 4 are written; with 2
    // elements, the rest of `out` stays as it was.
    const std::uint32_t n = std::min<std::uint32_t>(capacity, member->size());
    for (std::uint32_t i = 0; i < n; ++i) out[i] = (*member)[i].asInt();
    return n >= 1;
}

namespace {

const Json::Value& chosen(const Json::Value& member, const char* sub) {
    // Static, so the reference returned for a missing sub-member stays valid after the call.
    static const Json::Value null_value;
    if (!sub) return member;
    if (!member.isObject()) return null_value;
    const Json::Value* found = member.find(sub, sub + std::strlen(sub));
    return found ? *found : null_value;
}

}  // namespace

bool CKtnResponseObject::GetBool(const char* name, const char* sub, bool* out) {
    const Json::Value* member = Member(name);
    if (!member) return false;
    const Json::Value& v = chosen(*member, sub);
    switch (v.type()) {
    case Json::nullValue: *out = false; break;
    case Json::intValue: *out = v.asInt64() != 0; break;
    case Json::uintValue: *out = v.asUInt64() != 0; break;
    case Json::realValue: *out = v.asDouble() != 0.0; break;
    // Only emptiness counts for a text, so "false" and "0" both read as true.
    case Json::stringValue: *out = !v.asString().empty(); break;
    case Json::booleanValue: *out = v.asBool(); break;
    case Json::arrayValue:
    case Json::objectValue: *out = !v.empty(); break;
    }
    return true;
}

bool CKtnResponseObject::GetInt64(const char* name, const char* sub, std::int64_t* out) {
    const Json::Value* member = Member(name);
    if (!member) return false;
    // A member of a member that is no object, as texts, arrays, objects and numbers out
    // of range, is a type error (Json::LogicError).
    if (sub && !member->isObject() && !member->isNull())
        throw Json::LogicError("Value is not an object: no member " + std::string(sub));
    // A null member or a missing sub-member converts to 0 and still returns true, so the caller
    // cannot tell it from a real 0.
    const Json::Value& v = chosen(*member, sub);
    *out = v.asInt64();
    return true;
}

bool CKtnResponseObject::GetString(const char* name, const char* sub, char** out) {
    const Json::Value* member = Member(name);
    if (!member) return false;
    const Json::Value* v = member;
    if (sub) {
        // Stricter than GetBool: a missing sub-member gives false here, and numbers are not turned
        // into text.
        if (!member->isObject()) return false;
        v = member->find(sub, sub + std::strlen(sub));
        if (!v) return false;
    }
    if (!v->isString()) return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    v->getString(&begin, &end);
    // The length comes from the two pointers and not from a terminator, so a text with a zero byte
    // inside is copied whole.
    const std::size_t length = static_cast<std::size_t>(end - begin);
    char* block = nullptr;
    try {
        // One byte more for the terminator: "abc" takes 4 bytes, an empty text 1.
        block = static_cast<char*>(Rvn::RvnAlloc(length + 1));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!block) return false;
    if (length) std::memcpy(block, begin, length);
    block[length] = '\0';
    *out = block;
    return true;
}

}  // namespace halvo::rest
