// The REST API object: the root of one cloud client. It works out the machine's client
// id, keeps the configuration, owns the HTTP connection, the random source of request
// numbers, the duplicate report filter and the optional error log "ktn_error.log", and
// makes the requests of protocol 1 or 3.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "communicator/rest/duplicate_filter.h"
#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/rest_request.h"
#include "host/crypto/wincrypt.h"

class IHTTP;

namespace SimpleLogger {
class SimpleLog;
class DiskLogger;
}  // namespace SimpleLogger

namespace halvo::rest {

class IKtnRestAPI {
public:
    virtual ~IKtnRestAPI() = default;
    virtual void SetHttpInterface(IHTTP* http) = 0;
    // False when the HTTP connection did not initialise (the rest is in force anyway).
    virtual bool Configure(const RestConfiguration& configuration) = 0;
    // `protocol3` 1: protocol 3 on `path`; else protocol 1 on "/1". The caller deletes it.
    // Throws std::runtime_error when no request number can be drawn.
    virtual IKtnRestRequest* CreateRequest(std::uint8_t protocol3, const std::u16string& path) = 0;
    virtual void NoOp() = 0;
};

// What the API object needs of its HTTP connection besides a request's needs.
class IApiConnection : public IRestConnection {
public:
    virtual void Bind(IHTTP* http) = 0;
    virtual std::uint32_t Initialize(const RestConfiguration& configuration, const std::u16string& host,
                                     std::shared_ptr<SimpleLogger::SimpleLog> log) = 0;
};

// The connection over the transport's HttpConnection.
std::unique_ptr<IApiConnection> MakeHttpConnection();

// HMAC-SHA1 through CryptoAPI, the key imported by `import` (CryptImportKey's shape).
using KeyImport = std::function<BOOL(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*)>;
bool KtnHmacSha1(const KeyImport& import, const std::string& key, const std::string& data, std::uint8_t out[20]);

// Configure builds a new configured state (configuration, connection, error log) and
// swaps it in; a request holds the state it was made with until it is destroyed, so a
// Configure never waits for an exchange and never changes one under way. The duplicate
// filter is the object's own, kept across configurations.
class CKtnRestAPI final : public IKtnRestAPI {
public:
    using ConnectionFactory = std::function<std::unique_ptr<IApiConnection>()>;
    // One connection for the object's life, initialised again by every Configure.
    // Throws std::runtime_error "CryptAcquireContext failed" without a random source.
    explicit CKtnRestAPI(std::unique_ptr<IApiConnection> connection, DuplicateFilter::Clock clock = nullptr);
    // A new connection for every Configure; the one an exchange uses lives until it ends.
    explicit CKtnRestAPI(ConnectionFactory make_connection, DuplicateFilter::Clock clock = nullptr);
    ~CKtnRestAPI() override;

    void SetHttpInterface(IHTTP* http) override;
    bool Configure(const RestConfiguration& configuration) override;
    IKtnRestRequest* CreateRequest(std::uint8_t protocol3, const std::u16string& path) override;
    void NoOp() override;

    const std::string& client_id() const { return client_id_; }
    DuplicateFilter& filter() { return filter_; }

    // MD5 of the machine's GUID text as 32 lower-case hex digits. Without a usable
    // "MachineGuid" the text is a random GUID made once and kept in a key only root
    // (and the product's administrators) may read.
    static std::string MachineClientId();
    static std::string ClientIdOfText(const std::string& text);

private:
    struct State {
        RestConfiguration configuration;
        std::shared_ptr<IApiConnection> connection;
        std::shared_ptr<SimpleLogger::DiskLogger> disk;
        std::shared_ptr<SimpleLogger::SimpleLog> log;
    };
    std::shared_ptr<const State> Current() const;

    std::string client_id_;
    HCRYPTPROV random_ = 0;
    DuplicateFilter filter_;
    ConnectionFactory make_connection_;
    IHTTP* http_ = nullptr;
    mutable std::mutex state_mutex_;
    std::shared_ptr<const State> state_;
};

}  // namespace halvo::rest

extern "C" {
// Null when the object cannot be made (no random source).
__attribute__((visibility("default"))) halvo::rest::IKtnRestAPI* CreateRestAPIInterface();
__attribute__((visibility("default"))) void DestroyRestAPIInterface(halvo::rest::IKtnRestAPI* api);
}
