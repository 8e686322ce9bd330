// One call of the cloud reputation service: a signed HTTPS POST of a JSON body (queries
// or a report) and its reply, parsed into reply objects. Protocol 1 posts to "/1" of
// "KTN" with the client envelope in the body; protocol 3 posts to a service path of
// "ZCS" with the envelope in headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "communicator/rest/query_objects.h"

namespace halvo::rest {

struct RestConfiguration;
class DuplicateFilter;

// Header name (ordered by bytes) -> the whole line "name: value".
using HeaderTable = std::map<std::string, std::u16string>;

// What a query answers when there is no HTTP interface: it is never resent.
inline constexpr std::uint32_t kNoHttpInterface = 12172;

// What a request needs of the API object's HTTP connection.
class IRestConnection {
public:
    virtual ~IRestConnection() = default;
    // POSTs the body; on a reply, `reply` and `reply_headers` get malloc'ed texts the
    // caller frees. 0, 12172 without an HTTP interface, else the transport's error.
    virtual std::uint32_t Query(const std::u16string& path, const HeaderTable& headers, const char* body,
                                char** reply, char16_t** reply_headers) = 0;
    // HMAC-SHA1 of `data` under `key` through the bound HTTP interface's key import;
    // false when anything fails (also an empty key or no data).
    virtual bool HmacSha1(const std::string& key, const std::string& data, std::uint8_t out[20]) = 0;
};

// The client envelope copied into each request.
struct KtnClientEnvelope {
    std::int64_t request_id = 0;
    std::string client_id;
    std::string affiliate_id;
    std::string product_name;
    std::string product_version;
    std::string envelope_version;
    std::int32_t protocol = 1;
    bool read_only = false;
    std::string cid;
    std::string management_id;
};

class IKtnRestResponse {
public:
    virtual ~IKtnRestResponse() = default;
    virtual std::int32_t GetStatus() = 0;
    virtual bool IsFlagged() = 0;
    virtual std::shared_ptr<IKtnResponseObject> GetObject(std::uint32_t index) = 0;
    virtual std::uint32_t GetCount() = 0;
    virtual std::uint64_t GetRetryCount() = 0;
    virtual bool IsDuplicate() = 0;
};

class CKtnRestResponse final : public IKtnRestResponse {
public:
    std::int32_t GetStatus() override { return status; }
    bool IsFlagged() override { return flagged; }
    std::shared_ptr<IKtnResponseObject> GetObject(std::uint32_t index) override;
    std::uint32_t GetCount() override { return static_cast<std::uint32_t>(objects.size()); }
    std::uint64_t GetRetryCount() override { return resends; }
    bool IsDuplicate() override { return duplicate; }

    std::vector<std::shared_ptr<IKtnResponseObject>> objects;
    std::int32_t status = -1;
    std::uint64_t resends = 0;
    bool flagged = false;
    bool duplicate = false;
};

class IKtnRestRequest {
public:
    virtual ~IKtnRestRequest() = default;
    virtual bool AddQuery(IKtnQueryObject* query) = 0;
    virtual IKtnQueryObject* CreateQueryObject(const LookupQuery& query) = 0;
    virtual bool SetQueries(const char* json) = 0;
    virtual bool AddReportText(const char* name, const std::string& text) = 0;
    virtual bool AddReportValue(const char* name, const Json::Value& value) = 0;
    virtual bool AddReportJson(const char* name, const char* json) = 0;
    // Never throws; a failure is the response's status (11 for this client's own failures).
    virtual IKtnRestResponse* Send() = 0;
};

// Resends of one request: at most this many, the n-th after kResendPause × 2^(n-1).
inline constexpr std::uint32_t kMaxResends = 5;
inline constexpr std::uint32_t kResendPauseMs = 500;

class CKtnRestRequest : public IKtnRestRequest {
public:
    // Tests: what waits before a resend (given the pause in ms); null restores sleeping.
    static void SetResendWaitForTesting(void (*wait)(std::uint32_t milliseconds));

    CKtnRestRequest(KtnClientEnvelope envelope, IRestConnection& connection, DuplicateFilter& filter,
                    const RestConfiguration& configuration, std::u16string service, std::u16string path);

    bool AddQuery(IKtnQueryObject* query) override;
    IKtnQueryObject* CreateQueryObject(const LookupQuery& query) override;
    bool SetQueries(const char* json) override;
    bool AddReportText(const char* name, const std::string& text) override;
    bool AddReportValue(const char* name, const Json::Value& value) override;
    bool AddReportJson(const char* name, const char* json) override;
    IKtnRestResponse* Send() override;

    // What the connection, filter and configuration belong to, held as long as the request.
    void KeepAlive(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }

    void SetHeader(const std::string& name, const std::u16string& value);
    const HeaderTable& headers() const { return headers_; }
    const std::string& body_text() const { return body_text_; }
    const std::u16string& path() const { return path_; }
    // The text the signature covers.
    virtual std::string SignedText() const = 0;
    // Reads a reply into the response; true when it parsed and its request number matched.
    virtual bool ParseReply(const char* body, const char16_t* headers) = 0;

protected:
    virtual void ComposeEnvelope() = 0;
    virtual std::uint8_t Protocol3() const = 0;
    bool BuildHeaders();
    bool ParseJson(const char* text, Json::Value& out) const;

    HeaderTable headers_;
    KtnClientEnvelope envelope_;
    Json::Value body_;
    std::string body_text_;
    CKtnRestResponse response_;
    IRestConnection& connection_;
    DuplicateFilter& filter_;
    Json::Value queries_{Json::arrayValue};
    const RestConfiguration& configuration_;
    std::u16string service_;
    std::u16string path_;
    std::shared_ptr<const void> owner_;
};

class CKtnRestRequestV1 final : public CKtnRestRequest {
public:
    using CKtnRestRequest::CKtnRestRequest;
    std::string SignedText() const override { return body_text_; }
    bool ParseReply(const char* body, const char16_t* headers) override;

protected:
    void ComposeEnvelope() override;
    std::uint8_t Protocol3() const override { return 0; }
};

class CKtnRestRequestV3 final : public CKtnRestRequest {
public:
    using CKtnRestRequest::CKtnRestRequest;
    std::string SignedText() const override;
    bool ParseReply(const char* body, const char16_t* headers) override;

protected:
    void ComposeEnvelope() override;
    std::uint8_t Protocol3() const override { return 1; }
};

// The value of a reply header by its exact name (ASCII case ignored, as HTTP does), from
// the raw header block; false when no header line has that name.
bool FindReplyHeader(const char16_t* headers, std::u16string_view name, std::u16string& value);

// "%a, %d %b %Y %X GMT" of a time in seconds, in English; empty when it cannot be converted.
std::u16string FormatHttpDate(std::int64_t seconds);

}  // namespace halvo::rest
