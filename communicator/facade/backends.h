// The cloud (0x101) and behaviour (0x301) back-ends of the facade. Neither does any
// networking: each drives one REST client through the port below, so that the mapping
// of requests and answers can be checked without a server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "communicator/facade/facade.h"
#include "communicator/rest/rest_communicator.h"

namespace Rvn {

// What the back-ends use of a REST client.
class IRestClientPort {
public:
    virtual ~IRestClientPort() = default;
    virtual void SetConnectionCallback(halvo::rest::RestCommunicator::ConnectionCallback callback, void* context) = 0;
    virtual bool Initialize(const void* const* configuration, void* cache_front, std::uint32_t selector) = 0;
    virtual std::uint32_t Configure(const void* const* configuration, std::uint32_t selector) = 0;
    virtual void Shutdown() = 0;
    virtual bool IsReady() = 0;
    virtual std::int32_t GetConnectionState() = 0;
    virtual std::uint32_t LookupFile(const halvo::rest::AttributeMap& attributes, std::uint16_t* reputation,
                                     halvo::rest::FilePrevalence* prevalence, std::int32_t* raw_reputation) = 0;
    virtual std::uint32_t LookupCertificate(const halvo::rest::AttributeMap& attributes, std::uint16_t* reputation,
                                            std::uint8_t* cleared, bool* revoked, std::uint64_t* file_count,
                                            std::uint64_t* first_seen, std::uint32_t* certificate_flags) = 0;
    virtual std::uint32_t LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) = 0;
    virtual std::uint32_t LookupIp(const char* address, std::uint16_t* reputation, std::string* text) = 0;
    virtual std::uint32_t LookupContentSignature(const char* signature, const halvo::rest::AttributeMap& attributes,
                                                 std::uint16_t* reputation, std::int32_t* reputation_flags,
                                                 std::int32_t* ttl, std::string* geography) = 0;
    virtual std::uint32_t SendReport(const char* report) = 0;
    virtual std::uint32_t SendFileTelemetry(IRvnAttributeProvider* provider) = 0;
};

// Makes a new REST client (the library's: through the process-wide composer).
using RestClientMaker = std::function<std::unique_ptr<IRestClientPort>()>;
RestClientMaker DefaultRestClientMaker();

// Reference counting and the answers of an operation a back-end does not serve.
class BackendBase : public IZtkServerCommunication {
public:
    std::uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    std::uint32_t Release() override {
        const std::uint32_t left = references_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    std::uint32_t Update(const void* const*) override { return 0; }
    std::uint32_t SetLastChangeTime(std::uint64_t, bool) override { return kCommunicatorNotServed; }
    std::uint32_t Lookup(std::uint32_t, ZtkLookupRequest*, std::uint32_t, std::uint32_t*) override {
        return kCommunicatorNotServed;
    }
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord*) override { return kCommunicatorNotServed; }
    std::uint32_t SetPathCallback(const ZtkCallbackRecord*) override { return kCommunicatorNotServed; }
    std::uint32_t SendStatistics(const ZtkStatisticEntry*, std::uint64_t) override { return 0; }
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord*) override { return kCommunicatorNotServed; }
    std::uint32_t GetReputationChanges(std::uint64_t, ComplexItemArray* files, ComplexItemArray* certificates,
                                       std::uint64_t* new_time, std::uint8_t* truncated) override;

protected:
    virtual ~BackendBase() = default;

private:
    std::atomic<std::uint32_t> references_{1};
};

inline constexpr std::uint32_t kBackendNoClient = 21;

// A back-end over one REST client in one mode (selector 0 cloud, 1 behaviour): the client
// is made at the first Init, kept while it is ready, reconfigured by Update and shut down
// with the back-end.
class RestBackend : public BackendBase {
public:
    std::uint32_t Init(const void* const* configuration, void* cache_front) override;
    std::uint32_t Update(const void* const* configuration) override;

protected:
    RestBackend(RestClientMaker maker, std::uint32_t selector,
                halvo::rest::RestCommunicator::ConnectionCallback relay = nullptr)
        : maker_(std::move(maker)), selector_(selector), relay_(relay) {}
    ~RestBackend() override;
    std::shared_ptr<IRestClientPort> Client() const;
    mutable std::mutex lock_;  // the client (and the derived class's callbacks)

private:
    RestClientMaker maker_;
    const std::uint32_t selector_;
    const halvo::rest::RestCommunicator::ConnectionCallback relay_;
    std::shared_ptr<IRestClientPort> client_;
};

class KtnCommunicator final : public RestBackend, public LookupsSentOnlyWhenReady {
public:
    explicit KtnCommunicator(RestClientMaker maker);

    std::uint32_t Init(const void* const* configuration, void* cache_front) override;
    std::uint32_t GetStatus() override;
    std::uint32_t Lookup(std::uint32_t count, ZtkLookupRequest* items, std::uint32_t flags, std::uint32_t* status) override;
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord* record) override;
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord* record) override;
    std::uint32_t LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) override;

private:
    // `ready`: the client's readiness as the look-up read it once.
    std::uint32_t LookupOne(IRestClientPort* client, bool ready, ZtkLookupRequest& item, std::uint32_t* status);
    std::uint32_t ReportOne(IRestClientPort* client, bool ready, ZtkLookupRequest& item);
    static void StateRelay(void* context, std::int32_t state);

    std::atomic<bool> enabled_{false};
    ZtkCallbackRecord connectivity_{};
    ZtkCallbackRecord change_{};
};

class QBTCommunicator final : public RestBackend {
public:
    explicit QBTCommunicator(RestClientMaker maker) : RestBackend(std::move(maker), 1) {}

    std::uint32_t SendReport(const char* report) override;
};

}  // namespace Rvn
