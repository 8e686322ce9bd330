// The communicator's one interface: routes each call to the back-ends that serve its
// capability (cloud 0x101, enterprise server 0x201, behaviour 0x301), relays their
// notifications to the provider and merges their connectivity.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "reputation/engine/config/records.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/interfaces/communicator_interface.h"

namespace Rvn {

class IRvnAttributeProvider;

inline constexpr std::uint32_t kCommunicatorNoItems = 11;
inline constexpr std::uint32_t kCommunicatorNotServed = 14;

// The telemetry attribute provider a lookup item carries (null when none).
inline IRvnAttributeProvider* TelemetryProviderOf(const ZtkLookupRequest& item) {
    return reinterpret_cast<IRvnAttributeProvider*>(static_cast<std::uintptr_t>(item.reserved));
}

// The five configuration records as the communicator reads them.
struct CommunicatorConfiguration {
    const EngineConfiguration* provider = nullptr;
    const EnterpriseSettings* enterpriseServer = nullptr;
    const EngineSettings* cloudService = nullptr;
    const EngineSettings* behaviourService = nullptr;
    const CapabilityRoutes* capabilities = nullptr;

    // Null when the pointer array or any of the five is null.
    static const CommunicatorConfiguration* From(const void* const* pointers, CommunicatorConfiguration& out);
};

// A counted reference to a back-end.
class BackendRef {
public:
    BackendRef() = default;
    explicit BackendRef(IZtkServerCommunication* adopted) : p_(adopted) {}
    BackendRef(const BackendRef& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    BackendRef(BackendRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    BackendRef& operator=(BackendRef o) noexcept { std::swap(p_, o.p_); return *this; }
    ~BackendRef() { if (p_) p_->Release(); }
    IZtkServerCommunication* get() const { return p_; }
    IZtkServerCommunication* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    IZtkServerCommunication* p_ = nullptr;
};

// What makes a back-end: a new one with reference count 1.
using BackendCreator = std::function<IZtkServerCommunication*()>;
using BackendFactories = std::map<std::int32_t, BackendCreator>;

// The library's table: the built-in cloud (0x101) and behaviour (0x301) back-ends, and
// what was registered: the enterprise server back-end registers its creator for 0x201.
BackendFactories DefaultBackendFactories();
BackendFactories BuiltInBackendFactories();
void RegisterBackendFactory(std::int32_t id, BackendCreator creator);
BackendFactories RegisteredBackendFactories();

// Capability of a request type: 2 URL, 3 IP address, 8 -> 4 certificate, 9, 10 -> 6
// reports and statistics, any other 1.
std::int32_t CapabilityOfRequest(std::uint32_t request_type);

// A back-end whose look-ups (Lookup) leave the process only when it is ready. The facade
// first makes such a look-up as its caller, keeping the caller's impersonation: the
// back-end reads its readiness once and, when ready, calls DeferredToProcess() and returns
// at once; the facade then drops the impersonation and makes the call again, as it always
// did. A back-end that is not ready answers at once and sends nothing, whoever it runs as.
class LookupsSentOnlyWhenReady {
public:
    // True inside a look-up the facade made as its caller: the back-end, ready to send,
    // returns at once without doing anything. False in every other call.
    static bool DeferredToProcess();

protected:
    ~LookupsSentOnlyWhenReady() = default;
};

class CommunicatorFacade final : public IZtkServerCommunication {
public:
    explicit CommunicatorFacade(BackendFactories factories);

    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    std::uint32_t Init(const void* const* configuration, void* cache_front) override { return Initialize(configuration, cache_front); }
    std::uint32_t Update(const void* const* configuration) override { return Reconfigure(configuration, cache_front_.load()); }
    std::uint32_t SetLastChangeTime(std::uint64_t time, bool force) override;
    std::uint32_t Lookup(std::uint32_t count, ZtkLookupRequest* items, std::uint32_t flags, std::uint32_t* status) override;
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord* record) override;
    std::uint32_t SetPathCallback(const ZtkCallbackRecord* record) override { return SetSubmissionCallback(record); }
    std::uint32_t SendStatistics(const ZtkStatisticEntry* entries, std::uint64_t count) override;
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord* record) override { return SetReputationChangeCallback(record); }
    std::uint32_t CallBackend(std::uint32_t backend, const void* payload) override;
    std::uint32_t LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) override;
    std::uint32_t SendReport(const char* report) override;
    std::uint64_t GetLastReputationChangeTime() override;
    std::uint32_t GetReputationChanges(std::uint64_t since, ComplexItemArray* files, ComplexItemArray* certificates,
                                       std::uint64_t* new_time, std::uint8_t* truncated) override;
    std::uint32_t GetStatus() override;
    void Stop() override;

    std::uint32_t Initialize(const void* const* configuration, void* cache_front);
    std::uint32_t Reconfigure(const void* const* configuration, void* cache_front);
    std::uint32_t SetSubmissionCallback(const ZtkCallbackRecord* record);
    std::uint32_t SetReputationChangeCallback(const ZtkCallbackRecord* record);
    std::uint32_t SetLastReputationChangeTime(std::uint64_t time, bool force) { return SetLastChangeTime(time, force); }

private:
    ~CommunicatorFacade();
    std::uint32_t StartUp(const void* const* configuration, void* cache_front, bool reconfigure);
    // The back-ends of the capability in order (empty: not served).
    std::vector<std::int32_t> RouteOf(std::int32_t capability) const;
    BackendRef BackendOf(std::int32_t id) const;
    // Every present back-end in ascending id order.
    std::vector<BackendRef> AllBackends() const;
    // `lookup`: back-ends that send look-ups only when ready are asked first as the caller.
    template <class Op>
    std::uint32_t Route(std::uint32_t request_type, bool stop_at_success, bool lookup, Op op);

    void Store(ZtkCallbackRecord& which, const ZtkCallbackRecord* record);
    ZtkCallbackRecord Load(const ZtkCallbackRecord& which) const;
    static void ConnectivityRelay(void* context, std::uint32_t state);
    static void SubmissionRelay(void* context, const char16_t* path);
    static void ChangeRelay(void* context, const void* notice);

    std::atomic<std::uint32_t> references_{1};
    // Routing reads the tables under the shared lock; start-up changes them under the
    // exclusive one, never while calling a back-end.
    mutable std::shared_mutex tables_lock_;
    CapabilityRoutes capabilities_;
    std::map<std::int32_t, BackendRef> backends_;
    const BackendFactories factories_;
    std::mutex startup_lock_;  // one start-up at a time
    std::atomic<void*> cache_front_{nullptr};

    mutable std::mutex callbacks_lock_;
    ZtkCallbackRecord connectivity_callback_;
    ZtkCallbackRecord change_callback_;
    ZtkCallbackRecord submission_callback_;
};

}  // namespace Rvn
