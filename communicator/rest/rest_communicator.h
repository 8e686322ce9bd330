// The cloud reputation client of the communicator library: one RestCommunicator per
// back-end (cloud, behaviour). It decides whether an exchange may go out at all
// (configured, online, not backing off), runs the file, certificate, URL, IP and
// content-signature lookups, sends behaviour reports and file telemetry, and keeps the
// lookup statistics. An exchange takes a snapshot of the configured state (the API object
// and the configuration) under the communicator lock, shared, and runs without any lock;
// Configure and Shutdown hold it exclusively and swap in new state, so a slow answer never
// holds them or the lookups behind them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "communicator/records/stats.h"
#include "reputation/engine/config/records.h"
#include "reputation/engine/values.h"
#include "reputation/interfaces/attribute_provider.h"

namespace Rvn {
class IRvnReputationMap;
}  // namespace Rvn

class IConnectivityMonitor;
class IHTTP;
class RetryBackoff;

namespace halvo::rest {

// Result codes of the client.
inline constexpr std::uint32_t kRestOk = 0;
inline constexpr std::uint32_t kRestNotReady = 2;        // offline or backing off
inline constexpr std::uint32_t kRestNotConfigured = 10;  // never configured, or shut down
inline constexpr std::uint32_t kRestFailure = 11;
inline constexpr std::uint32_t kRestNoHash = 16;         // the file has no value for the chosen hash

// Attribute id -> value; ids absent from the map read as an empty value.
class AttributeMap {
public:
    using Map = std::map<std::uint32_t, const Rvn::RvnComplexItem*>;
    AttributeMap() = default;
    explicit AttributeMap(Map values) : values_(std::move(values)) {}
    // The value is the caller's and must outlive the map.
    void Set(std::uint32_t id, const Rvn::RvnComplexItem* value) { values_[id] = value; }
    const Rvn::RvnComplexItem& Find(std::uint32_t id) const;
    bool Contains(std::uint32_t id) const { return values_.count(id) != 0; }
    std::size_t Size() const { return values_.size(); }

private:
    Map values_;
    Rvn::RvnComplexItem empty_;
};

// The attribute source the lookups' records read: the map's values, nothing to copy.
class AttributeSource final : public Rvn::IRvnAttributeProvider {
public:
    explicit AttributeSource(const AttributeMap& map) : map_(map) {}
    Rvn::RvnComplexItem GetAttribute(std::uint32_t id) override { return map_.Find(id); }
    std::uint64_t GetAttributeCount() override { return map_.Size(); }
    void Clear() override {}
    std::uint32_t GetAttributes(std::uint64_t& count, Rvn::RvnItem*& array) override {
        count = 0;
        array = nullptr;
        return 0;
    }

private:
    const AttributeMap& map_;
};

// The configuration of the REST API object, filled by RestCommunicator::Configure from
// the provider's records and copied whole by the API object. The texts are copies: the
// provider frees a replaced record set once the client was handed its successor, also
// when the client refused it.
struct RestConfiguration {
    std::uint8_t read_only = 0;                     // "ro"
    std::array<std::uint32_t, 4> timeouts{};        // resolve, connect, send, receive (ms)
    std::uint32_t max_resends = 0;
    std::uint8_t compress = 0;
    std::uint64_t max_report_size = 0;              // 0: no limit
    Rvn::ScrambledText host;
    std::uint8_t client_switch = 0;                 // copied, unused
    std::u16string product_name;                    // "prn"
    std::uint32_t product_id = 0;
    std::u16string product_version;                 // "pv"
    Rvn::ScrambledText authorization_id;
    Rvn::ScrambledText signing_key;
    std::u16string user_agent;
    Rvn::ConnectionSettings connection;             // the proxy settings, as the provider keeps them
    std::string affiliate_id = "0";                 // "affid"
    std::uint8_t send_file_names = 0;
    std::u16string log_folder;                      // empty: no error log
    std::vector<std::uint32_t> attribute_ids;       // telemetry record "8"
    std::uint32_t duplicate_window = 86400;         // seconds; 0 switches the filter off
    std::uint32_t duplicate_capacity = 10000;       // entries; 0 switches the filter off
    std::uint8_t prefer_sha256 = 0;
    std::string cid = "0";                          // "cid"
    std::string client_identity;                    // "cliid" when not empty
    std::string management_server_id = "0";         // "uloid"
};

// The prevalence of a file reply. A value counts only while its flag is set.
struct FilePrevalence {
    bool fseen_present = false;
    std::uint64_t fseen = 0;
    bool lseen_present = false;
    std::uint64_t lseen = 0;
    bool lprev_present = false;
    std::uint32_t lprev = 0;
    bool pprev_present = false;
    std::uint32_t pprev = 0;
    bool regions_present = false;
    std::array<std::uint32_t, 22> regions{};  // "EEU", "OTH", ... in the region table's order
    bool aprev_present = false;
    std::uint32_t aprev = 0;
};

class IKtnRestRequest;

// What a lookup reaches of the client that runs it.
class ILookupServices {
public:
    virtual ~ILookupServices() = default;
    // Flag 1: protocol 3 on `path`; other flags: protocol 1 on its own path. The caller
    // deletes the request.
    virtual IKtnRestRequest* CreateRequest(std::uint8_t protocol3, const std::u16string& path) = 0;
    virtual void ReportConnectionResult(std::int32_t state) = 0;
    virtual std::uint32_t GetProductId() = 0;
    virtual const char16_t* GetProductVersion() = 0;
    virtual Rvn::LookupStatistics* GetStatistics() = 0;
};

class CKtnRestAPI;
class RestComposer;

class RestCommunicator final : public ILookupServices {
public:
    using ConnectionCallback = void (*)(void* context, std::int32_t state);

    // Over the transport (the composer's HTTP interface).
    explicit RestCommunicator(RestComposer& composer);
    // Over the API object given (tests give one on a connection double).
    RestCommunicator(RestComposer& composer, std::unique_ptr<CKtnRestAPI> api);
    ~RestCommunicator() override;
    RestCommunicator(const RestCommunicator&) = delete;
    RestCommunicator& operator=(const RestCommunicator&) = delete;

    // Set right after construction (cloud back-end only).
    void SetConnectionCallback(ConnectionCallback callback, void* context);

    // `configuration` is the provider's five pointers; `cache_front` the provider's cache
    // front as the communicator's Init receives it (an rvn_provider::ICacheControl; may be
    // null), whose reputation map answers the known-hash query; selector 0 cloud, 1
    // behaviour. True when configured (a configured client is kept).
    bool Initialize(const void* const* configuration, void* cache_front, std::uint32_t selector);
    // 0, or 11 (shut down, invalid or refused configuration: the previous one stays).
    std::uint32_t Configure(const void* const* configuration, std::uint32_t selector);
    void Shutdown();

    bool IsConfigured() const { return configured_.load(); }
    // 0 ready, 2 offline or backing off, 10 not configured.
    std::uint32_t CheckReady();
    // 1 connected, 0 not.
    std::int32_t GetConnectionState();

    std::uint32_t LookupFile(const AttributeMap& attributes, std::uint16_t* reputation, FilePrevalence* prevalence,
                             std::int32_t* raw_reputation);
    std::uint32_t LookupCertificate(const AttributeMap& attributes, std::uint16_t* reputation,
                                    std::uint8_t* cleared, bool* revoked, std::uint64_t* file_count,
                                    std::uint64_t* first_seen, std::uint32_t* certificate_flags);
    // `categories` holds 10 entries.
    std::uint32_t LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* status, std::string* geography,
                            std::int32_t* categories);
    std::uint32_t LookupIp(const char* address, std::uint16_t* reputation, std::string* geography);
    std::uint32_t LookupContentSignature(const char* signature, const AttributeMap& attributes,
                                         std::uint16_t* reputation, std::int32_t* reputation_flags,
                                         std::int32_t* ttl, std::string* geography);
    // 0 sent (or dropped for its size), 2/10 not ready, 11 the server did not take it.
    std::uint32_t SendReport(const char* report);
    // The provider is the telemetry item's. 0 sent, 2/10 not ready (2 also without a
    // provider), 11 the exchange failed.
    std::uint32_t SendFileTelemetry(Rvn::IRvnAttributeProvider* provider);

    // ILookupServices
    IKtnRestRequest* CreateRequest(std::uint8_t protocol3, const std::u16string& path) override;
    void ReportConnectionResult(std::int32_t state) override;
    std::uint32_t GetProductId() override;
    // Valid until the next Configure.
    const char16_t* GetProductVersion() override;
    Rvn::LookupStatistics* GetStatistics() override { return &statistics_; }

    // Tests: the clock in seconds since 1970 (back-off, statistics period, "rstat"), and
    // the process-wide "rstat" interval (1200 at start).
    static void SetClockForTesting(std::int64_t (*now)());
    static void SetReportIntervalForTesting(std::uint64_t seconds);
    static std::int64_t NowSeconds();

    // A reader/writer lock that one thread may take again while it holds it. Writers go
    // first once they wait, so a steady stream of lookups cannot starve Configure.
    class RecursiveSharedLock {
    public:
        RecursiveSharedLock();
        ~RecursiveSharedLock();
        RecursiveSharedLock(const RecursiveSharedLock&) = delete;
        RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;
        void lock();
        // The exclusive hold when it can be had at once.
        bool try_lock();
        void unlock();
        void lock_shared();
        void unlock_shared();

    private:
        std::mutex mutex_;
        pthread_rwlock_t slim_;
        std::map<std::thread::id, std::int32_t> shared_;
        std::int32_t recursion_ = 0;
        std::thread::id owner_;
    };

private:
    // What one exchange uses, taken under the lock; no api when not configured.
    struct Snapshot {
        std::shared_ptr<CKtnRestAPI> api;
        std::shared_ptr<const RestConfiguration> configuration;
    };
    class Exchange;
    Snapshot Take();
    bool IsHashNew(const Rvn::RvnComplexItem& hash) const;

    RestComposer& composer_;
    std::shared_ptr<CKtnRestAPI> api_;
    IHTTP* http_ = nullptr;
    // Read on the monitor's thread too.
    std::atomic<ConnectionCallback> callback_{nullptr};
    std::atomic<void*> callback_context_{nullptr};
    std::atomic<bool> configured_{false};
    std::shared_ptr<const RestConfiguration> configuration_ = std::make_shared<RestConfiguration>();
    std::unique_ptr<RetryBackoff> backoff_;
    IConnectivityMonitor* monitor_ = nullptr;
    std::int32_t registration_ = -1;
    Rvn::IRvnReputationMap* reputation_map_ = nullptr;
    RecursiveSharedLock lock_;
    Rvn::LookupStatistics statistics_;
};

// What a client takes from the process: the HTTP interface and the connectivity monitor.
class RestComposer {
public:
    virtual ~RestComposer() = default;
    // The process-wide HTTP interface (never freed by its users).
    virtual IHTTP* GetHttp() = 0;
    // A new client; the caller owns it. Null when it cannot be made.
    virtual RestCommunicator* CreateCommunicator() = 0;
    // The process's connectivity monitor, shared by count (null: always online).
    virtual IConnectivityMonitor* AcquireMonitor() = 0;
    virtual void ReleaseMonitor() = 0;

    // The composer of the back-ends: the transport's HTTP interface and the process's monitor.
    static RestComposer& Instance();
};

}  // namespace halvo::rest
