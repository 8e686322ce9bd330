/*
 * Spreads each call over the back-ends switched on in the configuration. StartUp fills two tables
 * under tables_lock_: routes from capability to back-end ids, and back-ends by id. Route turns a
 * request type into a capability, walks its ids and calls each back-end with no table lock held,
 * while the calls without a route go to the back-ends in the table. Callbacks come back through
 * static relays that pass them on to the records set by the facade's user.
 */
#include "communicator/facade/facade.h"

#include <optional>
#include <string>

#include "communicator/facade/facade_trace.h"
#include "communicator/records/telemetry_records.h"
#include "reputation/runtime/rvn_rts.h"

namespace Rvn {

namespace {

// A function-local static is built at first use, so a factory can be registered even from another
// file's static initialiser.
std::mutex& extra_factories_lock() {
    static std::mutex m;
    return m;
}
BackendFactories& extra_factories() {
    static BackendFactories f;
    return f;
}

// The look-up the facade is making as its caller on this thread, if any.
struct AsCallerCall {
    bool active = false;
    // Set by the back-end through DeferredToProcess; it tells AnsweredAsCaller to ignore the
    // return value of that call.
    bool deferred = false;
};
// Per thread, so look-ups running side by side do not see each other's mark. A back-end must
// therefore ask DeferredToProcess on the thread that called it.
thread_local AsCallerCall as_caller_call;

// One look-up made as the caller: true when the back-end answered; false when it is ready
// to send and the call must be made again as the process.
template <class Op>
bool AnsweredAsCaller(IZtkServerCommunication& backend, Op& op, std::uint32_t& result) {
    // The destructor clears the mark on every way out, an exception from op included; a mark left
    // behind would make a later call on this thread defer when it should send.
    struct Scope {
        Scope() { as_caller_call = {true, false}; }
        ~Scope() { as_caller_call = {}; }
    } scope;
    const std::uint32_t r = op(backend);
    // When deferred, result keeps its old value, because r is not an answer. The flag is read here
    // while scope is still alive.
    if (as_caller_call.deferred) return false;
    result = r;
    return true;
}

}  // namespace

// A back-end asks this when it is about to send. True means return at once without sending, since
// Route calls it again; in that second call active is false, so the answer is false and it sends.
bool LookupsSentOnlyWhenReady::DeferredToProcess() {
    if (!as_caller_call.active) return false;
    as_caller_call.deferred = true;
    return true;
}

void RegisterBackendFactory(std::int32_t id, BackendCreator creator) {
    std::lock_guard lock(extra_factories_lock());
    // A second registration under the same id replaces the first, so registering the same back-end
    // repeatedly leaves one entry.
    extra_factories()[id] = std::move(creator);
}

BackendFactories RegisteredBackendFactories() {
    std::lock_guard lock(extra_factories_lock());
    return extra_factories();
}

// Request types and capabilities are numbered separately: type 8 is routed by capability 4 and
// type 10 by capability 6, while a type without a case, such as 5, uses capability 1.
std::int32_t CapabilityOfRequest(std::uint32_t request_type) {
    switch (request_type) {
        case 2: return 2;
        case 3: return 3;
        case 8: return 4;
        case 9: return 9;
        case 10: return 6;
        default: return 1;
    }
}

const CommunicatorConfiguration* CommunicatorConfiguration::From(const void* const* p, CommunicatorConfiguration& out) {
    if (!p) return nullptr;
    // All five pointers are checked before out is written, so a refused configuration leaves it
    // untouched.
    for (int i = 0; i < 5; ++i)
        if (!p[i]) return nullptr;
    out.provider = static_cast<const EngineConfiguration*>(p[0]);
    out.enterpriseServer = static_cast<const EnterpriseSettings*>(p[1]);
    out.cloudService = static_cast<const EngineSettings*>(p[2]);
    out.behaviourService = static_cast<const EngineSettings*>(p[3]);
    out.capabilities = static_cast<const CapabilityRoutes*>(p[4]);
    return &out;
}

CommunicatorFacade::CommunicatorFacade(BackendFactories factories) : factories_(std::move(factories)) {}

CommunicatorFacade::~CommunicatorFacade() {
    // Stop comes first because it finds the back-ends through the table that is emptied next.
    Stop();
    std::map<std::int32_t, BackendRef> backends;
    {
        std::unique_lock lock(tables_lock_);
        // Swapped into a local that outlives the lock, so the references are released with
        // tables_lock_ free. A back-end that reports its state while closing ends up in GetStatus,
        // which takes the same lock.
        backends.swap(backends_);
        capabilities_.clear();
    }
}

std::uint32_t CommunicatorFacade::AddRef() { return references_.fetch_add(1) + 1; }

std::uint32_t CommunicatorFacade::Release() {
    // The count comes from the subtraction itself, so of two racing releases just one sees 0. It
    // is kept in a local because the object may be gone by the return.
    const std::uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

std::uint32_t CommunicatorFacade::Initialize(const void* const* configuration, void* cache_front) {
    return StartUp(configuration, cache_front, false);
}

std::uint32_t CommunicatorFacade::Reconfigure(const void* const* configuration, void* cache_front) {
    return StartUp(configuration, cache_front, true);
}

std::uint32_t CommunicatorFacade::StartUp(const void* const* configuration, void* cache_front, bool reconfigure) {
    CommunicatorConfiguration records;
    // The provider always passes all five; anything less is refused rather than read.
    const CommunicatorConfiguration* c = CommunicatorConfiguration::From(configuration, records);
    if (!c) return kCommunicatorNotServed;
    // Start-ups run one at a time for their whole length, while look-ups need only tables_lock_
    // and carry on in between.
    std::lock_guard startup(startup_lock_);
    cache_front_ = cache_front;
    ResetContentVersionText();

    // The order here is the order of wanted, and so both the start order and the default route
    // order. With cloud and story_graph on and enterprise_server 0, wanted holds the cloud id,
    // then the story graph id.
    const std::pair<std::int32_t, bool> flags[] = {{kEnterpriseBackEnd, c->provider->enterprise_server != 0},
                                                   {kCloudBackEnd, c->provider->cloud != 0},
                                                   {kStoryGraphBackEnd, c->provider->story_graph != 0}};
    std::vector<std::int32_t> wanted, unwanted;
    for (const auto& [id, on] : flags) (on ? wanted : unwanted).push_back(id);

    std::vector<BackendRef> dropped;  // released after the lock
    {
        std::unique_lock lock(tables_lock_);
        // Initialize starts again from an empty table; Reconfigure keeps the back-ends that are
        // still wanted, so that they are updated below instead of created anew.
        if (!reconfigure) {
            for (auto& [id, b] : backends_) dropped.push_back(std::move(b));
            backends_.clear();
        }
        capabilities_.clear();
        // Without configured routes, capabilities 0 to 9 all lead to every wanted back-end.
        // Configured routes are taken as they are and may name an id that is switched off; Route
        // passes over it.
        if (c->capabilities->empty()) {
            for (std::int32_t cap = 0; cap <= 9; ++cap) capabilities_[cap] = wanted;
        } else {
            capabilities_ = *c->capabilities;
        }
        for (std::int32_t id : unwanted) {
            auto it = backends_.find(id);
            if (it == backends_.end()) continue;
            dropped.push_back(std::move(it->second));
            backends_.erase(it);
        }
    }
    // Released before any replacement is created. A call still running on one of these holds its
    // own BackendRef.
    dropped.clear();

    // With no back-end switched on the loop does not run and the start-up succeeds with 0.
    std::uint32_t result = 0;
    for (std::int32_t id : wanted) {
        // An entry left empty by a failed Init counts as absent here, so a reconfiguration creates
        // that back-end again.
        if (BackendRef present = BackendOf(id)) {
            if (reconfigure) result = present->Update(configuration);
        } else {
            auto creator = factories_.find(id);
            if (creator == factories_.end() || !creator->second) {
                Trace::Point(Trace::Unit::Facade, facade_trace::kNoBackend, Trace::kError, static_cast<std::uint32_t>(id));
                return kCommunicatorNotServed;
            }
            BackendRef fresh(creator->second());
            if (!fresh) {
                Trace::Point(Trace::Unit::Facade, facade_trace::kNoBackend, Trace::kError, static_cast<std::uint32_t>(id));
                return kCommunicatorNotServed;
            }
            const ZtkCallbackRecord connectivity{reinterpret_cast<void*>(&ConnectivityRelay), this};
            // Set before Init, so that a state change during Init already reaches the relay.
            fresh->SetConnectivityCallback(&connectivity);
            {
                std::unique_lock lock(tables_lock_);
                // Entered before Init, because the relay asks GetStatus, which sees only back-ends
                // in the table. The lock ends before Init for the same reason: GetStatus would
                // wait for it.
                backends_[id] = fresh;
            }
            result = fresh->Init(configuration, cache_front);
            Trace::Point(Trace::Unit::Facade, facade_trace::kBackendCreated, Trace::kInfo, static_cast<std::uint32_t>(id),
                         result);
            if (result == 0) {
                const ZtkCallbackRecord change{reinterpret_cast<void*>(&ChangeRelay), this};
                const ZtkCallbackRecord submission{reinterpret_cast<void*>(&SubmissionRelay), this};
                fresh->SetChangeCallback(&change);
                fresh->SetPathCallback(&submission);
            } else {
                BackendRef failed;
                {
                    std::unique_lock lock(tables_lock_);
                    // The entry stays, empty, until the next reconfiguration starts it again.
                    failed = std::move(backends_[id]);
                    backends_[id] = BackendRef();
                }
            }
            // The enterprise server back-end never fails the start-up.
            if (id == kEnterpriseBackEnd) result = 0;
        }
        // The first failure ends the start-up: if the cloud back-end's Init returns 21, the caller
        // gets 21 and the story graph back-end is not started. Those started earlier stay in the
        // table.
        if (result != 0) return result;
    }
    return result;
}

std::vector<std::int32_t> CommunicatorFacade::RouteOf(std::int32_t capability) const {
    // Returns a copy, so the route can be walked without the lock while a reconfiguration replaces
    // the table.
    std::shared_lock lock(tables_lock_);
    auto it = capabilities_.find(capability);
    return it == capabilities_.end() ? std::vector<std::int32_t>() : it->second;
}

BackendRef CommunicatorFacade::BackendOf(std::int32_t id) const {
    std::shared_lock lock(tables_lock_);
    auto it = backends_.find(id);
    return it == backends_.end() ? BackendRef() : it->second;
}

std::vector<BackendRef> CommunicatorFacade::AllBackends() const {
    std::shared_lock lock(tables_lock_);
    std::vector<BackendRef> all;
    // The map gives ascending ids, 0x101 before 0x201, whatever order the routes have. The calls
    // that stop at the first good answer depend on this order.
    for (const auto& [id, b] : backends_)
        if (b) all.push_back(b);
    return all;
}

template <class Op>
std::uint32_t CommunicatorFacade::Route(std::uint32_t request_type, bool stop_at_success, bool lookup, Op op) {
    // Only the ids are fixed here; each back-end is looked up when its turn comes, so one dropped
    // meanwhile is skipped.
    const std::vector<std::int32_t> ids = RouteOf(CapabilityOfRequest(request_type));
    if (ids.empty()) return kCommunicatorNotServed;
    // Dropping the caller's impersonation and taking it again afterwards costs more than a
    // look-up that a back-end not ready answers at once: it is dropped only for a call
    // that may send, and then kept for the rest of the route.
    std::optional<ImpersonateNone> own_context;
    std::uint32_t result = kCommunicatorNotServed;
    for (std::int32_t id : ids) {
        BackendRef b = BackendOf(id);
        if (!b) {
            result = kCommunicatorNotServed;
            continue;
        }
        // Tried as the caller only while the impersonation is still in place and the back-end
        // promises to defer before it sends. If it defers, op runs a second time on the same
        // back-end below.
        const bool answered = lookup && !own_context && dynamic_cast<LookupsSentOnlyWhenReady*>(b.get()) &&
                              AnsweredAsCaller(*b.get(), op, result);
        if (!answered) {
            if (!own_context) own_context.emplace();
            result = op(*b.get());
        }
        // With stop_at_success the first 0 ends the route; otherwise the first non-zero does. The
        // result is that of the last id tried: if the first back-end returns 7 and the second is
        // absent, the caller gets kCommunicatorNotServed.
        if (stop_at_success ? result == 0 : result != 0) break;
    }
    return result;
}

std::uint32_t CommunicatorFacade::Lookup(std::uint32_t count, ZtkLookupRequest* items, std::uint32_t flags,
                                         std::uint32_t* status) {
    if (!items) return kCommunicatorNoItems;
    // Nothing asked: nothing is read, not even the first item's type.
    if (count == 0) return 0;
    // The first item's kind picks the route for the whole batch; a batch starting with kind 8 goes
    // by capability 4 even if other kinds follow.
    return Route(static_cast<std::uint32_t>(items[0].kind), true, true,
                 [&](IZtkServerCommunication& b) { return b.Lookup(count, items, flags, status); });
}

std::uint32_t CommunicatorFacade::LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) {
    // Passed with lookup false, so the impersonation is dropped before the first back-end present
    // is called.
    return Route(2, true, false, [&](IZtkServerCommunication& b) { return b.LookupUrl(url, reputation, ttl); });
}

std::uint32_t CommunicatorFacade::SendReport(const char* report) {
    const std::string copy = report ? report : "";
    // A null report reaches the back-end as null, not as the empty text held in copy.
    return Route(10, true, false, [&](IZtkServerCommunication& b) { return b.SendReport(report ? copy.c_str() : nullptr); });
}

std::uint32_t CommunicatorFacade::SendStatistics(const ZtkStatisticEntry* entries, std::uint64_t count) {
    return Route(10, false, false, [&](IZtkServerCommunication& b) {
        // The back-end's answer is dropped and 0 returned, so one that fails does not keep the
        // statistics from the next.
        b.SendStatistics(entries, count);
        return 0u;
    });
}

std::uint32_t CommunicatorFacade::GetStatus() {
    const std::vector<BackendRef> all = AllBackends();
    ImpersonateNone own_context;
    std::uint32_t state = 0;
    // The highest state wins: 1 and 3 give 3, and no back-end at all gives 0.
    for (const BackendRef& b : all) state = std::max(state, b->GetStatus());
    return state;
}

void CommunicatorFacade::Stop() {
    const std::vector<BackendRef> all = AllBackends();
    ImpersonateNone own_context;
    // The back-ends stay in the table after this; only StartUp and the destructor take them out.
    for (const BackendRef& b : all) b->Stop();
}

std::uint64_t CommunicatorFacade::GetLastReputationChangeTime() {
    const std::vector<BackendRef> all = AllBackends();
    ImpersonateNone own_context;
    for (const BackendRef& b : all) {
        const std::uint64_t t = b->GetLastReputationChangeTime();
        // All bits set means no time known: if the first back-end gives that and the second 500,
        // the answer is 500.
        if (t != ~std::uint64_t{0}) return t;
    }
    return ~std::uint64_t{0};
}

std::uint32_t CommunicatorFacade::SetLastChangeTime(std::uint64_t time, bool force) {
    const std::vector<BackendRef> all = AllBackends();
    ImpersonateNone own_context;
    std::uint32_t result = kCommunicatorNotServed;
    for (const BackendRef& b : all)
        if ((result = b->SetLastChangeTime(time, force)) == 0) break;
    return result;
}

std::uint32_t CommunicatorFacade::GetReputationChanges(std::uint64_t since, ComplexItemArray* files,
                                                       ComplexItemArray* certificates, std::uint64_t* new_time,
                                                       std::uint8_t* truncated) {
    const std::vector<BackendRef> all = AllBackends();
    ImpersonateNone own_context;
    std::uint32_t result = kCommunicatorNotServed;
    for (const BackendRef& b : all)
        if ((result = b->GetReputationChanges(since, files, certificates, new_time, truncated)) == 0) break;
    return result;
}

std::uint32_t CommunicatorFacade::CallBackend(std::uint32_t backend, const void* payload) {
    // Addressed by id alone, so the capability routes play no part.
    BackendRef b = BackendOf(static_cast<std::int32_t>(backend));
    if (!b) return kCommunicatorNotServed;
    ImpersonateNone own_context;
    return b->CallBackend(backend, payload);
}

void CommunicatorFacade::Store(ZtkCallbackRecord& which, const ZtkCallbackRecord* record) {
    std::lock_guard lock(callbacks_lock_);
    // Function and context are replaced together under the lock, so a relay cannot pair one
    // record's function with another's context. Null clears the record.
    which = record ? *record : ZtkCallbackRecord{};
}

ZtkCallbackRecord CommunicatorFacade::Load(const ZtkCallbackRecord& which) const {
    std::lock_guard lock(callbacks_lock_);
    // The relays call the function from this copy after the lock is gone, so a callback may itself
    // set or clear a callback without deadlock.
    return which;
}

std::uint32_t CommunicatorFacade::SetConnectivityCallback(const ZtkCallbackRecord* record) {
    Store(connectivity_callback_, record);
    return 0;
}

std::uint32_t CommunicatorFacade::SetSubmissionCallback(const ZtkCallbackRecord* record) {
    Store(submission_callback_, record);
    return 0;
}

std::uint32_t CommunicatorFacade::SetReputationChangeCallback(const ZtkCallbackRecord* record) {
    Store(change_callback_, record);
    return 0;
}

void CommunicatorFacade::ConnectivityRelay(void* context, std::uint32_t) {
    auto* self = static_cast<CommunicatorFacade*>(context);
    // The reported state is ignored and all back-ends are asked again: if one reports 1 while
    // another stands at 3, the user is told 3.
    const std::uint32_t merged = self->GetStatus();
    const ZtkCallbackRecord cb = self->Load(self->connectivity_callback_);
    if (cb.function) reinterpret_cast<ZtkConnectivityCallback>(cb.function)(cb.context, merged);
}

void CommunicatorFacade::SubmissionRelay(void* context, const char16_t* path) {
    auto* self = static_cast<CommunicatorFacade*>(context);
    const ZtkCallbackRecord cb = self->Load(self->submission_callback_);
    if (cb.function) reinterpret_cast<ZtkPathCallback>(cb.function)(cb.context, path);
}

void CommunicatorFacade::ChangeRelay(void* context, const void* notice) {
    auto* self = static_cast<CommunicatorFacade*>(context);
    const ZtkCallbackRecord cb = self->Load(self->change_callback_);
    if (cb.function) reinterpret_cast<ZtkChangeCallback>(cb.function)(cb.context, notice);
}

}  // namespace Rvn
