// Doubles for the REST client's tests: a connection that records each POST and answers
// as a test says (standing for the transport and the server), a connectivity monitor,
// a composer, the provider's records, and the server's own check of the signature.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <json/json.h>

#include "communicator/monitor/connectivity_monitor.h"
#include "communicator/rest/rest_api.h"
#include "communicator/rest/rest_communicator.h"
#include "host/text/utf.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/hashpaths/reputation_map.h"
#include "reputation/storage/hashpaths/tests/null_reputation_map.h"
#include "reputation/storage/front/tests/null_front.h"

namespace halvo::rest::testing {

// Stands in for the network side of the REST client, so its tests run in one process.
// ConnectionDouble copies a POST into an Exchange, passes it to the responder installed with
// Respond, and turns the returned Answer into the heap buffers the client reads. answer_with
// builds such a responder, which echoes the request number in the form the request itself used.
// authorization_of computes a signature with OpenSSL, apart from the client's own signing, and
// signature_verifies compares the two. The other types supply the monitor, composer, cache and
// configuration.
struct Exchange {
    std::u16string path;
    HeaderTable headers;
    std::string body;

    // The value of a header line ("name: value").
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return {};
        std::string line = host::text::to_utf8(it->second);
        // The table stores whole lines, so the name, colon and space are cut off: for "rid: 17"
        // that is 3 + 2 characters, leaving "17".
        return line.substr(name.size() + 2);
    }
    Json::Value json() const {
        Json::Value v;
        Json::Reader().parse(body, v);
        return v;
    }
};

// What the server answers: a status, and a body and headers when a reply arrived.
struct Answer {
    // Becomes the return value of Query; the HTTP status travels apart from it, in the first line
    // of headers. With these defaults a responder that fills in just a body describes a successful
    // exchange.
    std::uint32_t status = 0;
    bool replied = true;
    std::string body;
    std::u16string headers;
};

// The mutex guards the recorded exchanges and the responder. Tests read the public fields without
// it, so read them once Initialize has returned; fail_signing is atomic and can be flipped while
// requests run.
class ConnectionDouble final : public IApiConnection {
public:
    using Responder = std::function<Answer(const Exchange&)>;

    void Bind(IHTTP*) override {}
    std::uint32_t Initialize(const RestConfiguration& configuration, const std::u16string& host,
                             std::shared_ptr<SimpleLogger::SimpleLog> log) override {
        std::lock_guard guard(mutex_);
        initialized_host = host;
        this->log = std::move(log);
        timeouts = configuration.timeouts;
        return initialize_result;
    }
    std::uint32_t Query(const std::u16string& path, const HeaderTable& headers, const char* body, char** reply,
                        char16_t** reply_headers) override {
        Exchange exchange{path, headers, body ? body : ""};
        Responder responder;
        {
            std::lock_guard guard(mutex_);
            exchanges_.push_back(exchange);
            // Copied under the lock but called after its release: a responder may then block, or
            // call count(), exchanges() or Respond(), without deadlocking on this non-recursive
            // mutex.
            responder = responder_;
        }
        Answer answer = responder ? responder(exchange) : Answer{12029, false, {}, {}};
        if (answer.replied) {
            *reply = static_cast<char*>(std::malloc(answer.body.size() + 1));
            // Copies the terminating zero too, since the caller gets a pointer and no length. An
            // empty body still yields a one-byte buffer, so the reply is not null. The malloc'ed
            // memory passes to the caller.
            std::memcpy(*reply, answer.body.c_str(), answer.body.size() + 1);
            if (!answer.headers.empty()) {
                // Counted in bytes, not characters: 10 characters and the terminator take 22
                // bytes.
                const std::size_t bytes = (answer.headers.size() + 1) * sizeof(char16_t);
                *reply_headers = static_cast<char16_t*>(std::malloc(bytes));
                std::memcpy(*reply_headers, answer.headers.c_str(), bytes);
            }
        }
        return answer.status;
    }
    // Signs for real through CryptImportKey, so signature_verifies can check the result;
    // fail_signing makes the client see a signing failure instead.
    bool HmacSha1(const std::string& key, const std::string& data, std::uint8_t out[20]) override {
        if (fail_signing) return false;
        return KtnHmacSha1(CryptImportKey, key, data, out);
    }

    void Respond(Responder responder) {
        std::lock_guard guard(mutex_);
        responder_ = std::move(responder);
    }
    std::vector<Exchange> exchanges() const {
        std::lock_guard guard(mutex_);
        return exchanges_;
    }
    std::size_t count() const {
        std::lock_guard guard(mutex_);
        return exchanges_.size();
    }

    std::uint32_t initialize_result = 0;
    std::u16string initialized_host;
    std::shared_ptr<SimpleLogger::SimpleLog> log;
    std::array<std::uint32_t, 4> timeouts{};
    std::atomic<bool> fail_signing{false};

private:
    mutable std::mutex mutex_;
    std::vector<Exchange> exchanges_;
    Responder responder_;
};

// The request number of a POST: protocol 3 in its header, protocol 1 inside "ci".
inline std::int64_t request_number(const Exchange& e) {
    if (e.headers.count("rid")) return std::stoll(e.header("rid"));
    return e.json()["ci"]["rid"].asInt64();
}

inline std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// A server that answers every POST with these reply objects under its request number.
inline ConnectionDouble::Responder answer_with(Json::Value objects, std::uint64_t flags = 0) {
    // Captured by value, because the responder outlives this call.
    return [objects, flags](const Exchange& e) {
        const std::int64_t rid = request_number(e);
        Answer a;
        if (e.headers.count("rid")) {
            a.body = compact(objects);
            a.headers = u"HTTP/1.1 200 OK\r\nrid: " + host::text::to_utf16(std::to_string(rid)) + u"\r\naflag: " +
                        host::text::to_utf16(std::to_string(flags)) + u"\r\n\r\n";
        } else {
            // Protocol 1 takes the number from an envelope, not a header: request 17 with flags 0
            // is answered [{"a":objects,"ci":{"rflag":0,"rid":17}}]. As a.headers stays empty,
            // Query leaves reply_headers untouched.
            Json::Value element;
            element["ci"]["rid"] = static_cast<Json::Int64>(rid);
            element["ci"]["rflag"] = static_cast<Json::UInt64>(flags);
            element["a"] = objects;
            Json::Value root(Json::arrayValue);
            root.append(element);
            a.body = compact(root);
        }
        return a;
    };
}

inline Json::Value objects_of(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// The Authorization header for `text` (what the protocol signs): HMAC-SHA1 under `key`,
// in Base64, from `id`.
inline std::string authorization_of(const std::string& service, const std::string& id, const std::string& key,
                                    const std::string& text) {
    unsigned char mac[20];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    // 20 bytes encode to 28 characters plus a terminating zero, 29 in all, which fits.
    unsigned char encoded[32] = {};
    EVP_EncodeBlock(encoded, mac, 20);
    return service + " " + id + ":" + reinterpret_cast<const char*>(encoded);
}

// The server's check: the Authorization header carries HMAC-SHA1 of what the protocol
// signs, under `key`, from `id`.
inline bool signature_verifies(const Exchange& e, const std::string& service, const std::string& id,
                               const std::string& key) {
    std::string text;
    if (service == "ZCS") {
        // The order of the names is part of the signed text, and whole header lines are signed,
        // not just their values.
        for (const char* name : {"affid", "cid", "cliid", "date", "prn", "pv", "rid"}) {
            auto it = e.headers.find(name);
            if (it != e.headers.end()) text += host::text::to_utf8(it->second);
            // Added even when the header is absent, so the others keep their places: without
            // "affid" the text starts with an empty line.
            text += '\n';
        }
    }
    text += e.body;
    return e.header("Authorization") == authorization_of(service, id, key, text);
}

class MonitorDouble final : public IConnectivityMonitor {
public:
    bool IsOffline() override { return offline.load(); }
    std::int32_t RegisterCallback(std::function<void(bool)> callback) override {
        std::lock_guard guard(mutex);
        // Ids start at 1, so a fresh monitor does not hand out 0.
        callbacks[++last] = std::move(callback);
        return last;
    }
    void UnregisterCallback(std::int32_t id) override {
        std::lock_guard guard(mutex);
        callbacks.erase(id);
    }
    void Change(bool now_offline) {
        std::lock_guard guard(mutex);
        // Callbacks run under the mutex and before offline changes. They must take the new state
        // from their argument, not from IsOffline(), and must not register or unregister here,
        // which would lock the same mutex twice. In return, once UnregisterCallback returns on
        // another thread, that callback is no longer running.
        for (auto& [id, callback] : callbacks) callback(now_offline);
        offline = now_offline;
    }

    std::atomic<bool> offline{false};
    std::mutex mutex;
    std::map<std::int32_t, std::function<void(bool)>> callbacks;
    std::int32_t last = 0;
};

class ComposerDouble final : public RestComposer {
public:
    IHTTP* GetHttp() override { return nullptr; }
    RestCommunicator* CreateCommunicator() override { return nullptr; }
    IConnectivityMonitor* AcquireMonitor() override {
        // Goes up here and down in ReleaseMonitor, so a test that finds 0 at the end knows the
        // client's calls balanced.
        ++acquired;
        return &monitor;
    }
    void ReleaseMonitor() override { --acquired; }

    MonitorDouble monitor;
    std::atomic<int> acquired{0};
};

// A cache front whose reputation map knows the hashes in `known`.
class CacheFrontDouble final : public Rvn::testing::NullCacheFront, public Rvn::testing::NullReputationMap {
public:
    Rvn::IRvnReputationMap* reputation_map() override { return this; }

    bool HasHashReputation(std::span<const std::uint8_t> hash) override {
        // Length counts as well as content: a 20-byte hash does not match a 32-byte one that
        // starts the same.
        return known.count(std::vector<std::uint8_t>(hash.begin(), hash.end())) != 0;
    }

    std::set<std::vector<std::uint8_t>> known;
};

// The provider's records as the client reads them: engine, -, cloud, behaviour, -.
struct Records {
    Rvn::EngineConfiguration engine;
    Rvn::EngineSettings cloud;
    Rvn::EngineSettings behaviour;
    std::array<const void*, 5> block{};

    Records() {
        engine.product_id = 0x4d2;
        engine.client_name = u"Halvo";
        engine.client_version = u"1.2.3.4";
        engine.client_key_name = u"RVN Client";
        for (Rvn::EngineSettings* s : {&cloud, &behaviour}) {
            s->server = u"cloud.example.test";
            std::u16string id = u"client-id", key = u"client-key";
            s->client_id.assign_and_wipe(id);
            s->client_key.assign_and_wipe(key);
            s->max_retries = 0;
            s->initial_backoff = 60;
            s->max_backoff = 120;
            s->query_by_sha256 = 1;
        }
    }
    const void* const* data() {
        // Rebuilt on each call from this object's own members, so a copied Records does not point
        // into the original. The pointers hold only while this object lives.
        block = {&engine, nullptr, &cloud, &behaviour, nullptr};
        return block.data();
    }
};

// An attribute map over values it owns.
struct Attributes {
    std::map<std::uint32_t, Rvn::RvnComplexItem> values;
    void bytes(std::uint32_t id, std::vector<std::uint8_t> b) {
        values[id].set_payload(b.data(), b.size(), Rvn::ATTR_TYPE_BUFFER);
    }
    void u64(std::uint32_t id, std::uint64_t v) { values[id].set_uint64(v); }
    void u32(std::uint32_t id, std::uint32_t v) { values[id].set_uint32(v); }
    void text(std::uint32_t id, const char* v) { values[id].set_string(v); }
    AttributeMap map() const {
        AttributeMap m;
        // Set is given the address of the stored value, not a temporary. std::map keeps that
        // address while other entries are added, but it ends with this object, so keep Attributes
        // alive while the map is in use.
        for (const auto& [id, value] : values) m.Set(id, &value);
        return m;
    }
};

}  // namespace halvo::rest::testing
