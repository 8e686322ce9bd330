/*
 * Builds one signed JSON exchange with the reputation server, sends it and reads the answer.
 * Queries or report members are put into the body first; Send then adds the envelope, writes the
 * body text, signs it and posts it, with resends while the exchange fails. The two protocol
 * versions differ in where the envelope travels: version 1 carries it inside the body, version 3
 * in HTTP headers that also enter the signed text. Reply objects gather in the request's own
 * response, and stay there only if the reply parsed and carried the request id that was sent.
 */
#include "communicator/rest/rest_request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "communicator/records/stats.h"
#include "communicator/rest/duplicate_filter.h"
#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/rest_keys.h"
#include "communicator/rest/rest_trace.h"
#include "host/text/case.h"
#include "host/text/utf.h"

namespace halvo::rest {
namespace {

using Rvn::wipe_text;

std::string write_compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// The body is compact JSON (no blanks between tokens, every quote inside a string
// escaped), so a "q" member holding an array reads exactly so.
bool has_query_array(const std::string& body) { return body.find("\"q\":[") != std::string::npos; }

// A signed decimal number after blanks, as the C runtime's wcstoll reads it.
std::int64_t read_decimal(std::u16string_view text) {
    std::string narrow;
    // A non-ASCII unit becomes \x01, which ends the number for strtoll instead of being cut down
    // to some digit: "12" followed by U+0133 reads as 12, not 123. Text without a leading number
    // reads as 0.
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '\x01';
    return std::strtoll(narrow.c_str(), nullptr, 10);
}

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

// An index past the end gives an empty pointer, so a caller can ask for an answer the server left
// out and test the result.
std::shared_ptr<IKtnResponseObject> CKtnRestResponse::GetObject(std::uint32_t index) {
    if (index >= objects.size()) return {};
    return objects[index];
}

// Walks the raw header block line by line and takes the first field whose name matches, ignoring
// ASCII case. From "RID : 42\r\n" the name "rid" gives "42"; blanks after the value are kept.
// Without a match, value is left as it was, so callers must test the result.
bool FindReplyHeader(const char16_t* headers, std::u16string_view name, std::u16string& value) {
    if (!headers) return false;
    std::u16string_view rest(headers);
    while (!rest.empty()) {
        std::size_t end = rest.find(u'\n');
        std::u16string_view line = rest.substr(0, end);
        // Without a final line feed, end is npos: the line is all that remains, and rest must
        // become empty or the loop would not end.
        rest = end == std::u16string_view::npos ? std::u16string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        std::size_t colon = line.find(u':');
        // A line without a colon, such as the status line "HTTP/1.1 200 OK", is no field.
        if (colon == std::u16string_view::npos) continue;
        std::u16string_view field = line.substr(0, colon);
        while (!field.empty() && is_blank(field.back())) field.remove_suffix(1);
        if (!host::text::equals_ascii_nocase(field, name)) continue;
        std::u16string_view v = line.substr(colon + 1);
        while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
        value.assign(v);
        return true;
    }
    return false;
}

// The names come from fixed English tables because HTTP dates must not follow the process locale.
// For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". A time gmtime_r cannot convert gives an
// empty text.
std::u16string FormatHttpDate(std::int64_t seconds) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return host::text::to_utf16(text);
}

CKtnRestRequest::CKtnRestRequest(KtnClientEnvelope envelope, IRestConnection& connection, DuplicateFilter& filter,
                                 const RestConfiguration& configuration, std::u16string service,
                                 std::u16string path)
    : envelope_(std::move(envelope)),
      connection_(connection),
      filter_(filter),
      configuration_(configuration),
      service_(std::move(service)),
      path_(std::move(path)) {}

// Turns null, malformed text and exceptions thrown by the JSON library alike into false, so
// callers have one failure to handle. Their bodies are changed only after a successful parse.
bool CKtnRestRequest::ParseJson(const char* text, Json::Value& out) const {
    if (!text) return false;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        const std::size_t length = std::strlen(text);
        if (reader->parse(text, text + length, &out, &errors)) return true;
        RestTrace(kTraceParseFailed);
    } catch (const std::exception&) {
        RestTrace(kTraceParseFailed);
    }
    return false;
}

// Copies the query's JSON and keeps no pointer to it. The whole gathered array is written to the
// body again on every call, so it replaces anything SetQueries put there before.
bool CKtnRestRequest::AddQuery(IKtnQueryObject* query) {
    if (!query) return false;
    const Json::Value& json = query->GetJson();
    if (json.empty()) {  // null, or an empty array or object
        RestTrace(kTraceQueryRefused);
        return false;
    }
    queries_.append(json);
    body_[keys::kQueries] = queries_;
    return true;
}

IKtnQueryObject* CKtnRestRequest::CreateQueryObject(const LookupQuery& query) {
    return new CKtnQueryObject(Protocol3(), query);
}

// Takes any valid JSON as it stands. Send recognises queries by an array here; with another kind
// of value the body goes through the duplicate filter like a report.
bool CKtnRestRequest::SetQueries(const char* json) {
    Json::Value parsed;
    if (!ParseJson(json, parsed)) return false;
    body_[keys::kQueries] = std::move(parsed);
    return true;
}

bool CKtnRestRequest::AddReportText(const char* name, const std::string& text) {
    if (text.empty()) return false;
    body_[keys::kReport][name] = text;
    return true;
}

bool CKtnRestRequest::AddReportValue(const char* name, const Json::Value& value) {
    body_[keys::kReport][name] = value;
    return true;
}

bool CKtnRestRequest::AddReportJson(const char* name, const char* json) {
    Json::Value parsed;
    if (!ParseJson(json, parsed)) return false;
    body_[keys::kReport][name] = std::move(parsed);
    return true;
}

// Stores the complete "name: value" line under its name, so setting a name again replaces the
// line. SignedText signs these stored lines, name included.
void CKtnRestRequest::SetHeader(const std::string& name, const std::u16string& value) {
    headers_[name] = host::text::to_utf16(name) + u": " + value;
}

// Needs the final body_text_, since both the length and the signature are taken from it. The
// "date" header has to be set before SignedText runs, because version 3 signs it.
bool CKtnRestRequest::BuildHeaders() {
    SetHeader("User-Agent", configuration_.user_agent);
    SetHeader("Accept", u"*/*");
    SetHeader("Content-Type", u"application/json; charset=utf-8");
    // The size counts UTF-8 bytes, including the line feed Send appends, not characters.
    SetHeader("Content-Length",
              host::text::to_utf16(std::to_string(static_cast<std::int32_t>(body_text_.size()))));
    {
        std::u16string host = configuration_.host.text();
        SetHeader("Host", host);
        wipe_text(host);
    }
    SetHeader("date", FormatHttpDate(static_cast<std::int64_t>(std::time(nullptr))));

    // The key goes narrow through a bounded buffer: one that does not fit is no key.
    std::string key;
    {
        std::u16string plain = configuration_.signing_key.text();
        key = host::text::to_utf8(plain);
        wipe_text(plain);
        if (key.size() >= 260) wipe_text(key);
    }
    std::uint8_t signature[20] = {};
    std::string signed_text = SignedText();
    const bool signed_ok = connection_.HmacSha1(key, signed_text, signature);
    wipe_text(key);
    if (!signed_ok) {
        // Twenty zero bytes would reach the server as a signature: not sent.
        RestTrace(kTraceSignFailed);
        return false;
    }
    // Base64 turns 20 bytes into 28 characters (seven groups of four, the last one padded); the
    // 29th place is for the terminator.
    char16_t encoded[29] = {};
    Rvn::base64_encode_digest_w(signature, encoded);
    std::u16string id = configuration_.authorization_id.text();
    SetHeader("Authorization", service_ + u" " + id + u":" + std::u16string(encoded, 28));
    wipe_text(id);
    return true;
}

namespace {
void sleep_ms(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
std::atomic<void (*)(std::uint32_t)> g_resend_wait{sleep_ms};
}  // namespace

// Null puts the real sleep back.
void CKtnRestRequest::SetResendWaitForTesting(void (*wait)(std::uint32_t)) { g_resend_wait = wait ? wait : sleep_ms; }

// Returns the request's own response, which the caller must not free and which dies with the
// request. Failures, exceptions of the standard kind included, come back as a status and not as a
// throw.
IKtnRestResponse* CKtnRestRequest::Send() {
    try {
        ComposeEnvelope();
        // The line feed belongs to the body: it is counted, signed, compared by the duplicate
        // filter and sent.
        body_text_ = write_compact(body_) + "\n";
        if (!BuildHeaders()) {
            response_.status = static_cast<std::int32_t>(kRestFailure);
            return &response_;
        }
        // Lookups bypass the filter, since their caller needs an answer even for a repeated
        // question. A repeated report ends as status 0 with the duplicate mark and no exchange.
        if (!has_query_array(body_text_) && filter_.IsDuplicateReport(body_text_)) {
            response_.status = 0;
            response_.duplicate = true;
            return &response_;
        }
        // Objects already present before this call survive it; resizing to this count drops just
        // those of a failed attempt.
        const std::size_t kept = response_.objects.size();
        bool accepted = false;
        for (;;) {
            char* reply = nullptr;
            char16_t* reply_headers = nullptr;
            const std::uint32_t status = connection_.Query(path_, headers_, body_text_.c_str(), &reply, &reply_headers);
            response_.status = static_cast<std::int32_t>(status);
            accepted = false;
            if (reply) {
                // Caught here and not by the outer handler, so that a badly typed reply still
                // frees both buffers and leaves the resend decision to the status.
                try {
                    accepted = ParseReply(reply, reply_headers);
                } catch (const std::exception&) {
                    accepted = false;  // a member of the wrong type
                }
            }
            std::free(reply);
            std::free(reply_headers);
            // Status 0 ends the loop even if the reply was not accepted; only a failed exchange is
            // repeated. With max_resends 2, and kMaxResends no lower, Query runs at most three
            // times, with pauses of one and two times kResendPauseMs. Headers, date and signature
            // are the same on every attempt.
            if (status == 0 || status == kNoHttpInterface ||
                response_.resends >= std::min(configuration_.max_resends, kMaxResends))
                break;
            // A failing server is not hammered: each resend waits twice as long as the last.
            g_resend_wait.load()(kResendPauseMs << response_.resends);
            ++response_.resends;
            response_.objects.resize(kept);
        }
        if (!accepted) {
            // Objects of a reply that is not ours (or not readable) are never used.
            RestTrace(kTraceReplyRejected);
            response_.objects.resize(kept);
            // A failure status from the connection is kept as the more exact one; only an exchange
            // that seemed to succeed is turned into kRestFailure.
            if (response_.status == 0) response_.status = static_cast<std::int32_t>(kRestFailure);
        }
    } catch (const std::exception&) {
        RestTrace(kTraceSendFailed);
        response_.status = static_cast<std::int32_t>(kRestFailure);
    }
    return &response_;
}

void CKtnRestRequestV1::ComposeEnvelope() {
    Json::Value& ci = body_[keys::kClientInfo];
    ci[keys::kRequestId] = static_cast<Json::Int64>(envelope_.request_id);
    ci[keys::kClientId] = envelope_.client_id;
    ci[keys::kCid] = envelope_.cid;
    ci[keys::kAffiliateId] = envelope_.affiliate_id;
    ci[keys::kProductName] = envelope_.product_name;
    ci[keys::kProductVersion] = envelope_.product_version;
    ci[keys::kSdkVersion] = envelope_.envelope_version;
    ci[keys::kProtocolVersion] = envelope_.protocol;
    ci[keys::kManagementId] = envelope_.management_id;
    if (envelope_.read_only) ci[keys::kReadOnly] = true;
}

// The ids sit in the body, so the headers are not needed. One element with a foreign id rejects
// the whole reply, and a missing id reads as 0. A root that is no array, or an empty one, is
// accepted with no objects.
bool CKtnRestRequestV1::ParseReply(const char* body, const char16_t*) {
    Json::Value root;
    if (!ParseJson(body, root)) return false;
    if (!root.isArray()) return true;
    bool matched = true;
    for (const Json::Value& element : root) {
        // Looking up a key in a number, text or array would throw in JsonCpp; a null is allowed
        // and reads as an object without members.
        if (!element.isObject() && !element.isNull()) continue;
        const Json::Value& ci = element[keys::kClientInfo];
        if (ci[keys::kReplyFlags].asUInt64() & 0x20000000u) response_.flagged = true;
        if (ci[keys::kRequestId].asInt64() != envelope_.request_id) matched = false;
        const Json::Value& answers = element[keys::kAnswers];
        if (!answers.isArray()) continue;
        for (const Json::Value& answer : answers)
            if (answer.isObject() || answer.isNull())
                response_.objects.push_back(std::make_shared<CKtnResponseObject>(answer));
    }
    return matched;
}

// Must run before BuildHeaders, as it does in Send, because SignedText picks up the headers set
// here. The body is left with just the queries or the report.
void CKtnRestRequestV3::ComposeEnvelope() {
    SetHeader(keys::kRequestId, host::text::to_utf16(std::to_string(envelope_.request_id)));
    SetHeader(keys::kClientId, host::text::to_utf16(envelope_.client_id));
    SetHeader(keys::kAffiliateId, host::text::to_utf16(envelope_.affiliate_id));
    SetHeader(keys::kProductName, host::text::to_utf16(envelope_.product_name));
    SetHeader(keys::kProductVersion, host::text::to_utf16(envelope_.product_version));
    SetHeader(keys::kCid, host::text::to_utf16(envelope_.cid));
    SetHeader(keys::kManagementId, host::text::to_utf16(envelope_.management_id));
    if (envelope_.read_only) SetHeader(keys::kReadOnly, u"1");
}

// The order of names is fixed, and a header that is absent still leaves its line feed, so the
// later lines keep their places. The text starts like "affid: 0\ncid: 0\n" and ends with the body
// exactly as sent.
std::string CKtnRestRequestV3::SignedText() const {
    std::string text;
    for (const char* name : {keys::kAffiliateId, keys::kCid, keys::kClientId, "date", keys::kProductName,
                             keys::kProductVersion, keys::kRequestId}) {
        auto it = headers_.find(name);
        if (it != headers_.end()) text += host::text::to_utf8(it->second);
        text += '\n';
    }
    return text + body_text_;
}

// The id comes from the reply headers, so a reply without headers or without "rid" is refused.
// Objects are added before the verdict is returned; Send removes them when it is false. A body
// that parses but is no array passes with no objects.
bool CKtnRestRequestV3::ParseReply(const char* body, const char16_t* headers) {
    if (!headers) return false;
    std::u16string value;
    bool matched = false;
    if (FindReplyHeader(headers, u"rid", value)) matched = read_decimal(value) == envelope_.request_id;
    if (FindReplyHeader(headers, u"aflag", value)) response_.flagged = read_decimal(value) == 1;
    Json::Value root;
    const bool parsed = ParseJson(body, root);
    if (parsed && root.isArray())
        for (const Json::Value& member : root)
            if (member.isObject() || member.isNull())
                response_.objects.push_back(std::make_shared<CKtnResponseObject>(member));
    return matched && parsed;
}

}  // namespace halvo::rest
