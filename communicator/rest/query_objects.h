// One query of a request's "q" list, built from a LookupQuery, and one object of the
// service's reply with its typed getters.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace halvo::rest {

// What a query asks about: kind 1 file hash, 2 certificate, 3 URL, 4 IP address, 5 content
// signature; `flag` asks for the prevalence (kind 1 only).
struct LookupQuery {
    std::uint32_t kind = 0;
    std::string value;
    std::uint8_t flag = 0;
};

class IKtnQueryObject {
public:
    virtual ~IKtnQueryObject() = default;
    virtual void SetInt(const char* name, std::int32_t value) = 0;
    virtual void SetString(const char* name, const char* value) = 0;
    // An empty text is refused (false).
    virtual bool AddMetadata(const char* name, const char* value) = 0;
    // The query with the current metadata under "qmd" (when there is any); owned by the query.
    virtual const Json::Value& GetJson() = 0;
};

class CKtnQueryObject final : public IKtnQueryObject {
public:
    // `protocol3`: 0 protocol 1, 1 protocol 3.
    CKtnQueryObject(std::uint8_t protocol3, const LookupQuery& query);
    void SetInt(const char* name, std::int32_t value) override;
    void SetString(const char* name, const char* value) override;
    bool AddMetadata(const char* name, const char* value) override;
    const Json::Value& GetJson() override;

private:
    std::uint8_t protocol3_;
    Json::Value query_;
    Json::Value metadata_;
};

class IKtnResponseObject {
public:
    virtual ~IKtnResponseObject() = default;
    // Up to `capacity` elements of an array member as 32-bit integers; false when none.
    virtual bool GetIntArray(const char* name, const char* unused, std::int32_t* out, std::uint32_t capacity) = 0;
    // `sub` (may be null) reads member[sub]; a missing sub-member reads as null.
    virtual bool GetBool(const char* name, const char* sub, bool* out) = 0;
    // Throws Json::LogicError when the value is no number (or out of range).
    virtual bool GetInt64(const char* name, const char* sub, std::int64_t* out) = 0;
    // A text from Rvn::RvnAlloc the caller frees with Rvn::RvnFree.
    virtual bool GetString(const char* name, const char* sub, char** out) = 0;
    // False for a reply element that is no JSON object (null, say): it answers nothing.
    virtual bool IsObject() const = 0;
};

class CKtnResponseObject final : public IKtnResponseObject {
public:
    explicit CKtnResponseObject(Json::Value value) : value_(std::move(value)) {}
    bool GetIntArray(const char* name, const char* unused, std::int32_t* out, std::uint32_t capacity) override;
    bool GetBool(const char* name, const char* sub, bool* out) override;
    bool GetInt64(const char* name, const char* sub, std::int64_t* out) override;
    bool GetString(const char* name, const char* sub, char** out) override;
    bool IsObject() const override { return value_.isObject(); }

private:
    const Json::Value* Member(const char* name) const;
    Json::Value value_;
};

}  // namespace halvo::rest
