/*
 * Answers reputation look-ups and passes on telemetry by turning request items into calls on a
 * REST client, then packing what comes back into attribute arrays on the same items. The client is
 * shared state: it is swapped under a lock during initialization, and each operation takes its own
 * reference first, so a swap cannot destroy it in mid-call. Init has to run before anything useful
 * can be sent; without a client, operations return an error code or do nothing. Connection changes
 * travel the other way, from the client through a static relay to the callback the host
 * registered.
 */
#include "communicator/facade/backends.h"

#include <string>
#include <utility>
#include <vector>

#include "communicator/facade/facade_trace.h"
#include "communicator/records/value_helpers.h"
#include "host/text/utf.h"
#include "reputation/interfaces/attribute_provider.h"

namespace Rvn {

namespace {

constexpr std::uint32_t kNetworkStatus = 0x2010A2;
constexpr std::uint32_t kMissingInput = 7;
// Tells a client that cannot serve yet apart from kBackendDisabled, where configuration has
// switched the cloud off.
constexpr std::uint32_t kBackendNotReady = 2;
constexpr std::uint32_t kBackendDisabled = 3;
constexpr std::uint32_t kReportNotReady = 10;

// Answer attributes as they are built: each a typed value, with or without one.
class Answer {
public:
    // The returned reference points into the vector, so it is good only until the next Add, which
    // may reallocate. Setting the type first means that an attribute whose value is never set
    // still tells the reader what it would have held.
    RvnComplexItem& Add(std::uint32_t id, std::uint8_t type) {
        items_.push_back({});
        items_.back().id = id;
        items_.back().value.set_type(type);
        return items_.back().value;
    }
    void U32(std::uint32_t id, std::uint32_t v) { Add(id, ATTR_TYPE_UINT32).set_uint32(v); }
    void U64(std::uint32_t id, std::uint64_t v) { Add(id, ATTR_TYPE_UINT64).set_uint64(v); }
    // The attribute is added even when present is false, so the reader finds the id with its type
    // but no value and can tell "unknown" from a real 0.
    void U32If(std::uint32_t id, bool present, std::uint32_t v) {
        RvnComplexItem& value = Add(id, ATTR_TYPE_UINT32);
        if (present) value.set_uint32(v);
    }
    void U64If(std::uint32_t id, bool present, std::uint64_t v) {
        RvnComplexItem& value = Add(id, ATTR_TYPE_UINT64);
        if (present) value.set_uint64(v);
    }
    void Text(std::uint32_t id, const std::string& text) {
        // The size counts the terminating NUL, so "EU" is stored as 3 bytes and an empty string as
        // 1.
        Add(id, ATTR_TYPE_CSTRING).set_payload(text.c_str(), text.size() + 1, ATTR_TYPE_CSTRING);
    }
    void Status() { Add(kNetworkStatus, ATTR_TYPE_INT32).set_int32(2); }
    // Into the item's answer fields (an allocator block the caller releases).
    void Store(ZtkLookupRequest& item) {
        RvnItem* block = ComplexItemArray::allocate(items_.size());
        RvnComplexItem::copy_items(block, items_.data(), items_.size());
        // Overwrites the pointer without looking at what it held, so a caller reusing an item must
        // already have released the previous answer.
        item.answer = block;
        item.answer_count = static_cast<std::uint32_t>(items_.size());
    }

private:
    std::vector<RvnItem> items_;
};

// The item's attributes and the telemetry provider's, the item's first.
class LookupInputs {
public:
    explicit LookupInputs(const ZtkLookupRequest& item) {
        // A null items pointer counts as an empty list whatever count says. Since emplace never
        // replaces an existing entry, adding these first keeps the provider from overriding what
        // the item states.
        for (std::uint64_t i = 0; item.items && i < item.count; ++i) map_.emplace(item.items[i].id, &item.items[i].value);
        if (IRvnAttributeProvider* provider = TelemetryProviderOf(item)) {
            std::uint64_t n = 0;
            RvnItem* entries = nullptr;
            if (provider->GetAttributes(n, entries) == 0 && entries) {
                // The provider hands over ownership of the array; it is kept until the destructor
                // because map_ points into it.
                telemetry_ = entries;
                for (std::uint64_t i = 0; i < n; ++i) map_.emplace(entries[i].id, &entries[i].value);
            }
        }
    }
    ~LookupInputs() { ComplexItemArray::release(telemetry_); }
    halvo::rest::AttributeMap Map() const { return halvo::rest::AttributeMap(map_); }

private:
    halvo::rest::AttributeMap::Map map_;
    RvnItem* telemetry_ = nullptr;
};

// The item's name attribute as UTF-8; false when absent.
bool NameOf(const ZtkLookupRequest& item, std::string& out) {
    const char16_t* name = FindTextAttribute(RVN_ITEM_ID_NAME, item.items, item.items ? item.count : 0);
    if (!name) return false;
    out = host::text::to_utf8(name);
    return true;
}

// An id alone is not enough: the attribute must also hold a value and be of buffer type.
bool HasBuffer(const ZtkLookupRequest& item, std::uint32_t id) {
    for (std::uint64_t i = 0; item.items && i < item.count; ++i)
        if (item.items[i].id == id && item.items[i].value.has_value && item.items[i].value.type == ATTR_TYPE_BUFFER)
            return true;
    return false;
}

}  // namespace

// Default for back-ends with no change feed. Each output that was supplied is emptied before
// returning, so a caller that ignores the code does not read stale entries.
std::uint32_t BackendBase::GetReputationChanges(std::uint64_t, ComplexItemArray* files, ComplexItemArray* certificates,
                                                std::uint64_t* new_time, std::uint8_t* truncated) {
    if (files) files->clear();
    if (certificates) certificates->clear();
    if (new_time) *new_time = 0;
    if (truncated) *truncated = 0;
    return kCommunicatorNotServed;
}

// ---- a back-end over one REST client ----

RestBackend::~RestBackend() {
    Trace::Point(Trace::Unit::CloudBackend, facade_trace::kCloudGone, Trace::kInfo);
    // The client is moved out under the lock but shut down after it is released, so a shutdown
    // that waits for or triggers other work needing lock_ does not block on this thread.
    std::shared_ptr<IRestClientPort> client;
    {
        std::lock_guard lock(lock_);
        client = std::move(client_);
    }
    if (client) client->Shutdown();
}

// Returns a counted reference rather than a raw pointer, so the caller's client survives even if
// Init replaces it a moment later. The lock covers just the copy, not the use.
std::shared_ptr<IRestClientPort> RestBackend::Client() const {
    std::lock_guard lock(lock_);
    return client_;
}

std::uint32_t RestBackend::Init(const void* const* configuration, void* cache_front) {
    // A client that is already ready is kept, and this configuration is not applied to it; Update
    // is the path for that.
    if (auto existing = Client(); existing && existing->IsReady()) return 0;
    std::shared_ptr<IRestClientPort> fresh = maker_ ? std::shared_ptr<IRestClientPort>(maker_()) : nullptr;
    if (!fresh) return 0;
    // The relay is attached before Initialize so that a state change raised while connecting is
    // not lost.
    if (relay_) fresh->SetConnectionCallback(relay_, this);
    std::shared_ptr<IRestClientPort> previous;
    {
        std::lock_guard lock(lock_);
        // The new client is published before it is initialized, so other threads can already
        // obtain it; that is why users test IsReady or the connection state. Shutdown and
        // Initialize run outside the lock, as the relay takes lock_ itself.
        previous = std::exchange(client_, fresh);
    }
    if (previous) previous->Shutdown();
    fresh->Initialize(configuration, cache_front, selector_);
    return 0;
}

std::uint32_t RestBackend::Update(const void* const* configuration) {
    if (auto client = Client()) client->Configure(configuration, selector_);
    return 0;
}

// ---- cloud ----

KtnCommunicator::KtnCommunicator(RestClientMaker maker) : RestBackend(std::move(maker), 0, &StateRelay) {}

std::uint32_t KtnCommunicator::Init(const void* const* configuration, void* cache_front) {
    CommunicatorConfiguration records;
    const CommunicatorConfiguration* c = CommunicatorConfiguration::From(configuration, records);
    // Set before the base Init so the flag is already right if connecting reports a state at once.
    // With no usable configuration the cloud counts as disabled.
    enabled_ = c && c->provider->cloud != 0;
    return RestBackend::Init(configuration, cache_front);
}

// Collapses the client's state to 1 or 0: a state of 2, for example, gives 0 here, although Lookup
// still accepts reports in it because it refuses only state 0.
std::uint32_t KtnCommunicator::GetStatus() {
    auto client = Client();
    if (!enabled_ || !client) return 0;
    return client->GetConnectionState() == 1 ? 1 : 0;
}

void KtnCommunicator::StateRelay(void* context, std::int32_t state) {
    // The context was passed as a RestBackend pointer, so it must be cast back to that type before
    // going down to the derived class.
    auto* self = static_cast<KtnCommunicator*>(static_cast<RestBackend*>(context));
    ZtkCallbackRecord cb;
    {
        std::lock_guard lock(self->lock_);
        // The record is copied under the lock and called after it, so function and context always
        // match and the callback may itself register another one without deadlocking.
        cb = self->connectivity_;
    }
    Trace::Point(Trace::Unit::CloudBackend, facade_trace::kCloudConnectivity, Trace::kInfo,
                 static_cast<std::uint32_t>(state), static_cast<std::uint32_t>(cb.function != nullptr));
    if (cb.function)
        reinterpret_cast<ZtkConnectivityCallback>(cb.function)(cb.context, static_cast<std::uint32_t>(state));
}

std::uint32_t KtnCommunicator::SetConnectivityCallback(const ZtkCallbackRecord* record) {
    {
        std::lock_guard lock(lock_);
        connectivity_ = record ? *record : ZtkCallbackRecord{};
    }
    // Reports the current status straight away, so a new listener need not wait for the next
    // change. This must stay outside the locked block, because both GetStatus and StateRelay take
    // lock_.
    StateRelay(this, static_cast<std::int32_t>(GetStatus()));
    return 0;
}

std::uint32_t KtnCommunicator::SetChangeCallback(const ZtkCallbackRecord* record) {
    std::lock_guard lock(lock_);
    change_ = record ? *record : ZtkCallbackRecord{};
    return 0;
}

// A missing client and a null URL give the same code; only the trace point tells them apart.
// Neither enabled_ nor readiness is tested here.
std::uint32_t KtnCommunicator::LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) {
    auto client = Client();
    if (!client) return kBackendNoClient;
    if (!url) {
        Trace::Point(Trace::Unit::CloudBackend, facade_trace::kCloudNoUrl, Trace::kError);
        return kBackendNoClient;
    }
    return client->LookupUrl(url, reputation, ttl);
}

std::uint32_t KtnCommunicator::Lookup(std::uint32_t count, ZtkLookupRequest* items, std::uint32_t flags,
                                      std::uint32_t* status) {
    auto client = Client();
    // Read once: a look-up that found the client not ready sends nothing, even if the
    // client becomes ready meanwhile (the facade made it as its caller).
    const bool ready = client && client->IsReady();
    // When the work is deferred, the call returns before status or any item is touched.
    if (ready && (flags & 12) && DeferredToProcess()) return 0;
    if (status) *status = 0;
    Trace::Point(Trace::Unit::CloudBackend, facade_trace::kCloudLookup, Trace::kEntry, count, flags);
    // Bit 8 asks for look-ups and bit 4 for reports. Look-ups win when both are set, so flags of
    // 12 send no report; with neither bit the call is refused.
    if (flags & 8) {
        std::uint32_t result = 0;
        for (std::uint32_t i = 0; items && i < count; ++i) result = LookupOne(client.get(), ready, items[i], status);
        return result;
    }
    if (!(flags & 4)) return kMissingInput;
    if (!enabled_ || !client || client->GetConnectionState() == 0) return kBackendNotReady;
    std::uint32_t first_failure = 0;
    for (std::uint32_t i = 0; items && i < count; ++i) {
        const std::uint32_t r = ReportOne(client.get(), ready, items[i]);
        // Later items are still sent after a failure, but the first error is the one kept: results
        // of 0, 7 and 10 return 7.
        if (r != 0 && first_failure == 0) first_failure = r;
    }
    return first_failure;
}

// The client may be null when ready is false, so the readiness test must come before any use of
// it. The item's answer fields are written only on full success; every early return leaves them
// alone.
std::uint32_t KtnCommunicator::LookupOne(IRestClientPort* client, bool ready, ZtkLookupRequest& item,
                                         std::uint32_t* status) {
    const std::uint32_t kind = static_cast<std::uint32_t>(item.kind);
    if (kind != 1 && kind != 2 && kind != 3 && kind != 8 && kind != 12) return kMissingInput;
    if (!ready) {
        Trace::Point(Trace::Unit::CloudBackend, facade_trace::kCloudNotReady, Trace::kError, kBackendNotReady);
        return kBackendNotReady;
    }
    if (!enabled_) return kBackendDisabled;

    Answer answer;
    std::uint32_t r = 0;
    std::uint16_t reputation = 0;
    switch (kind) {
        case 1: {
            const LookupInputs inputs(item);
            halvo::rest::FilePrevalence p;
            std::int32_t raw = 0;
            if ((r = client->LookupFile(inputs.Map(), &reputation, &p, &raw)) != 0) return r;
            answer.U32(0x200C94, reputation);
            answer.U32(0x200A94, reputation);
            // Derived from the same field as 0x407F94 below: a present lprev of 250 gives 1 here
            // and 250 there, while an absent one leaves both typed but without a value.
            answer.U32If(0x201294, p.lprev_present, p.lprev != 0 ? 1 : 0);
            answer.Status();
            answer.U32(0x205A94, static_cast<std::uint32_t>(raw));
            answer.U64If(0x407D95, p.fseen_present, p.fseen);
            answer.U32If(0x407F94, p.lprev_present, p.lprev);
            answer.U32If(0x408094, p.pprev_present, p.pprev);
            answer.U32If(0x408194, p.aprev_present, p.aprev);
            RvnComplexItem& regions = answer.Add(0x408298, ATTR_TYPE_BUFFER);
            // The reference from Add is used at once, before the next attribute can move the
            // vector's storage.
            if (p.regions_present) regions.set_payload(p.regions.data(), sizeof p.regions, ATTR_TYPE_BUFFER);
            answer.U64If(0x407E95, p.lseen_present, p.lseen);
            break;
        }
        case 2: {
            std::string url;
            if (!NameOf(item, url)) return kMissingInput;
            std::int32_t ttl = -1;
            if ((r = client->LookupUrl(url.c_str(), &reputation, &ttl)) != 0) return r;
            answer.U32(0x401994, reputation);
            answer.U32(0x401A94, reputation);
            answer.Status();
            break;
        }
        case 3: {
            std::string address, text;
            if (!NameOf(item, address)) return kMissingInput;
            if ((r = client->LookupIp(address.c_str(), &reputation, &text)) != 0) return r;
            answer.U32(0x404B94, reputation);
            answer.Text(0x404C97, text);
            answer.Status();
            break;
        }
        case 8: {
            // Both buffers are checked before the inputs are gathered, so an incomplete request
            // never reaches the client.
            if (!HasBuffer(item, 0x2020A8) || !HasBuffer(item, 0x2021A8)) return kMissingInput;
            const LookupInputs inputs(item);
            std::uint8_t cleared = 0;
            bool revoked = false;
            std::uint64_t file_count = 0, first_seen = 0;
            std::uint32_t certificate_flags = 0;
            if ((r = client->LookupCertificate(inputs.Map(), &reputation, &cleared, &revoked, &file_count, &first_seen,
                                               &certificate_flags)) != 0)
                return r;
            answer.U32(0x202694, reputation);
            answer.U32(0x200D94, reputation);
            answer.U64(0x202D95, cleared ? 1 : 0);
            answer.U32(0x204F94, revoked ? 1 : 0);
            // Zero from the client is treated as "not known" for the count and the first-seen
            // time, so those attributes are then left without a value.
            answer.U64If(0x205095, file_count != 0, file_count);
            answer.U64If(0x202E95, first_seen != 0, first_seen);
            answer.Status();
            answer.U64(0x206495, 0);
            answer.U32(0x205B94, certificate_flags);
            break;
        }
        case 12: {
            std::string signature, geography;
            if (!NameOf(item, signature)) return kMissingInput;
            const LookupInputs inputs(item);
            std::int32_t reputation_flags = 0, ttl = 0;
            if ((r = client->LookupContentSignature(signature.c_str(), inputs.Map(), &reputation, &reputation_flags,
                                                    &ttl, &geography)) != 0)
                return r;
            answer.U32(0x40EB94, reputation);
            answer.U32(0x40EC94, static_cast<std::uint32_t>(reputation_flags));
            answer.U32(0x40ED94, static_cast<std::uint32_t>(ttl));
            answer.Text(0x40EE97, geography);
            answer.Status();
            break;
        }
    }
    answer.Store(item);
    // The bit is OR-ed in, so one answered item in a batch is enough to set it and later failures
    // do not clear it.
    if (status) *status |= kAnsweredByServer;
    return 0;
}

std::uint32_t KtnCommunicator::ReportOne(IRestClientPort* client, bool ready, ZtkLookupRequest& item) {
    const std::uint32_t kind = static_cast<std::uint32_t>(item.kind);
    if (kind == 8) return 0;  // certificates are not reported here
    if (kind != 1) return kMissingInput;
    // Disabled is tested before readiness here, the reverse of LookupOne, so a client that is both
    // gives a different code in each.
    if (!enabled_) return kBackendDisabled;
    if (!ready) {
        Trace::Point(Trace::Unit::CloudBackend, facade_trace::kCloudReportNotReady, Trace::kError, kReportNotReady);
        return kReportNotReady;
    }
    IRvnAttributeProvider* provider = TelemetryProviderOf(item);
    if (!provider) return kMissingInput;
    // All four attributes must hold a value before anything is sent; one gap rejects the whole
    // report.
    for (std::uint32_t id : {0x200268u, 0x200168u, 0x200368u, 0x205925u})
        if (!provider->GetAttribute(id).has_value) return kMissingInput;
    return client->SendFileTelemetry(provider);
}

// ---- behaviour ----

std::uint32_t QBTCommunicator::SendReport(const char* report) {
    Trace::Point(Trace::Unit::BehaviourBackend, facade_trace::kReport, Trace::kEntry,
                 static_cast<std::uint64_t>(report ? std::char_traits<char>::length(report) : 0));
    auto client = Client();
    if (!client) {
        Trace::Point(Trace::Unit::BehaviourBackend, facade_trace::kReportNoClient, Trace::kError);
        return kBackendNoClient;
    }
    return client->SendReport(report);
}

}  // namespace Rvn
