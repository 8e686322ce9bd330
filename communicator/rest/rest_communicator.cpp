/*
 * Runs the reputation client's cloud lookups and reports. Each of them asks CheckReady first, then
 * takes a snapshot of the API object and configuration under a shared lock, and does its exchange
 * on that snapshot with the lock released. Configure and Shutdown can therefore go ahead while an
 * exchange is under way. Connection results pass through ReportConnectionResult, which steers the
 * back-off that CheckReady consults before the next call, and tells the registered callback.
 * Nothing is sent until a Configure has been accepted.
 */
#include "communicator/rest/rest_communicator.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "communicator/backoff/retry_backoff.h"
#include "communicator/monitor/connectivity_monitor.h"
#include "communicator/records/value_helpers.h"
#include "communicator/rest/lookups.h"
#include "communicator/rest/rest_api.h"
#include "communicator/rest/rest_keys.h"
#include "communicator/rest/rest_trace.h"
#include "reputation/engine/item_ids.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/hashpaths/reputation_map.h"

namespace halvo::rest {
namespace {

constexpr std::uint32_t kCertificateHash = 0x2021A8;

std::int64_t system_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }
// One clock for all communicators of the process; atomic because it can be replaced while other
// threads read it.
std::atomic<std::int64_t (*)()> g_clock{system_seconds};

std::int64_t now_seconds() { return g_clock.load()(); }

// The seed stays 0 when no provider can be acquired.
std::uint32_t random_seed() {
    std::uint32_t seed = 0;
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        CryptGenRandom(provider, sizeof seed, reinterpret_cast<BYTE*>(&seed));
        CryptReleaseContext(provider, 0);
    }
    return seed;
}

}  // namespace

// An id that is absent and one stored with a null pointer both give the same empty item, so
// callers test has_value and need no null check.
const Rvn::RvnComplexItem& AttributeMap::Find(std::uint32_t id) const {
    auto it = values_.find(id);
    return it != values_.end() && it->second ? *it->second : empty_;
}

// ---- lock ------------------------------------------------------------------------------

RestCommunicator::RecursiveSharedLock::RecursiveSharedLock() {
    // Waiting writers go before new readers, so a steady flow of lookups cannot hold off a
    // Configure. glibc gives writers this preference only with the non-recursive kind, which is
    // why repeated takes by one thread must be caught before they reach the rwlock.
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // Our own bookkeeping keeps a thread from taking the lock twice.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&slim_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

RestCommunicator::RecursiveSharedLock::~RecursiveSharedLock() { pthread_rwlock_destroy(&slim_); }

// `mutex_` guards the bookkeeping and is released before the wait on `slim_`; held during the
// wait, it would keep the owner from unlocking. The answer in `owned` cannot go stale, since only
// this thread can make itself owner or end that. A thread with a shared hold must not call this:
// it would wait for itself.
void RestCommunicator::RecursiveSharedLock::lock() {
    const auto self = std::this_thread::get_id();
    bool owned = false;
    {
        std::lock_guard guard(mutex_);
        owned = recursion_ > 0 && owner_ == self;
    }
    if (!owned) pthread_rwlock_wrlock(&slim_);
    std::lock_guard guard(mutex_);
    owner_ = self;
    ++recursion_;
}

bool RestCommunicator::RecursiveSharedLock::try_lock() {
    const auto self = std::this_thread::get_id();
    bool owned = false;
    {
        std::lock_guard guard(mutex_);
        owned = recursion_ > 0 && owner_ == self;
    }
    // Fails at once when another thread holds either side, and also when this thread has a shared
    // hold. The bookkeeping is touched only after success.
    if (!owned && pthread_rwlock_trywrlock(&slim_) != 0) return false;
    std::lock_guard guard(mutex_);
    owner_ = self;
    ++recursion_;
    return true;
}

void RestCommunicator::RecursiveSharedLock::unlock() {
    std::lock_guard guard(mutex_);
    // An unlock by a thread that is not the owner changes nothing, so it cannot release somebody
    // else's hold.
    if (owner_ != std::this_thread::get_id() || recursion_ <= 0) return;
    // Only the outermost unlock frees the rwlock: after two calls of lock the count is 2, the
    // first unlock leaves 1 and the second reaches 0.
    if (--recursion_ == 0) {
        owner_ = std::thread::id();
        pthread_rwlock_unlock(&slim_);
    }
}

void RestCommunicator::RecursiveSharedLock::lock_shared() {
    const auto self = std::this_thread::get_id();
    bool held = false;
    {
        std::lock_guard guard(mutex_);
        auto it = shared_.find(self);
        held = it != shared_.end() && it->second > 0;
    }
    // A thread that already reads skips the rwlock. With writers preferred, a second read lock
    // would queue behind a waiting writer, which in turn waits for this thread's first hold to
    // end.
    if (!held) pthread_rwlock_rdlock(&slim_);
    std::lock_guard guard(mutex_);
    ++shared_[self];
}

void RestCommunicator::RecursiveSharedLock::unlock_shared() {
    std::lock_guard guard(mutex_);
    auto it = shared_.find(std::this_thread::get_id());
    // A thread that holds nothing releases nothing (another thread's hold stays).
    if (it == shared_.end()) return;
    // The entry goes away at zero, so the map lists only threads with a hold and does not grow
    // with each thread that ever read.
    if (--it->second <= 0) {
        shared_.erase(it);
        pthread_rwlock_unlock(&slim_);
    }
}

// ---- construction --------------------------------------------------------------------------

RestCommunicator::RestCommunicator(RestComposer& composer, std::unique_ptr<CKtnRestAPI> api)
    : composer_(composer),
      api_(std::move(api)),
      backoff_(std::make_unique<RetryBackoff>(now_seconds, random_seed)),
      statistics_() {
    statistics_.Reset(now_seconds());
    http_ = composer_.GetHttp();
    api_->SetHttpInterface(http_);
    monitor_ = composer_.AcquireMonitor();
    // The callback ignores its argument and asks GetConnectionState, which also weighs the
    // configuration and the back-off. It captures `this`, so it has to be unregistered before the
    // object goes.
    if (monitor_)
        registration_ = monitor_->RegisterCallback([this](bool) { ReportConnectionResult(GetConnectionState()); });
}

RestCommunicator::~RestCommunicator() {
    // Comes first, so a monitor callback that still arrives finds the client unconfigured and
    // reports state 0. The callback is then unregistered while the monitor is still held, and only
    // after that is the monitor released.
    Shutdown();
    if (monitor_ && registration_ >= 0) monitor_->UnregisterCallback(registration_);
    if (monitor_) composer_.ReleaseMonitor();
}

void RestCommunicator::SetConnectionCallback(ConnectionCallback callback, void* context) {
    // The context is stored before the callback, and ReportConnectionResult loads them in the
    // opposite order, so a thread that sees a first callback also sees its context.
    callback_context_ = context;
    callback_ = callback;
}

std::int64_t RestCommunicator::NowSeconds() { return now_seconds(); }

void RestCommunicator::SetClockForTesting(std::int64_t (*now)()) { g_clock = now ? now : system_seconds; }

// ---- configuration ---------------------------------------------------------------------------

bool RestCommunicator::Initialize(const void* const* configuration, void* cache_front, std::uint32_t selector) {
    // A call on a configured client succeeds without looking at its arguments; new settings go
    // through Configure.
    if (configured_) return true;
    // The pointer must have been an ICacheControl pointer when it became void*, because a cast
    // from void* cannot adjust the address of another base class.
    reputation_map_ = cache_front ? static_cast<rvn_provider::ICacheControl*>(cache_front)->reputation_map() : nullptr;
    return Configure(configuration, selector) == 0;
}

std::uint32_t RestCommunicator::Configure(const void* const* block, std::uint32_t selector) {
    {
        std::lock_guard hold(lock_);
        // Shutdown resets `api_`, so a client that was shut down cannot be configured again.
        if (!api_ || !block || selector > 1) return kRestFailure;
        const auto* engine = static_cast<const Rvn::EngineConfiguration*>(block[0]);
        // Selector 0 reads the settings from block[2] and selector 1 from block[3], so the block
        // needs three or four entries.
        const auto* settings = static_cast<const Rvn::EngineSettings*>(block[selector == 0 ? 2 : 3]);
        // These checks come before the first change, so a block refused here leaves the earlier
        // configuration in force.
        if (!engine || !settings || settings->client_id.empty() || settings->client_key.empty() ||
            engine->client_name.empty() || engine->client_version.empty() || engine->client_key_name.empty() ||
            settings->server.empty()) {
            RestTraceError(kTraceConfigureRefused, selector);
            return kRestFailure;
        }
        RestConfiguration c;
        c.read_only = engine->setting47;
        for (std::size_t i = 0; i < 4; ++i) c.timeouts[i] = static_cast<std::uint32_t>(settings->timeouts[i]);
        // A negative count would read as four billion resends.
        c.max_resends = static_cast<std::uint32_t>(std::clamp<std::int32_t>(settings->max_retries, 0, kMaxResends));
        c.compress = settings->compression;
        c.max_report_size = static_cast<std::uint32_t>(settings->size_limit);
        // The wiping call gets a local copy, so the caller's settings keep their host text.
        std::u16string host = settings->server;
        c.host.assign_and_wipe(host);
        c.client_switch = engine->client_switch;
        c.product_name = engine->client_name;
        c.product_id = engine->product_id;
        c.product_version = engine->client_version;
        c.authorization_id = settings->client_id;
        c.signing_key = settings->client_key;
        c.user_agent = engine->client_key_name;
        c.connection = settings->connection;
        c.affiliate_id = engine->client_level_text;
        c.send_file_names = engine->telemetry;
        c.log_folder = engine->setting51;
        c.attribute_ids = settings->telemetry.attribute_ids;
        c.duplicate_window = static_cast<std::uint32_t>(engine->telemetry_history_lifetime);
        c.duplicate_capacity = static_cast<std::uint32_t>(engine->telemetry_history_capacity);
        c.prefer_sha256 = settings->query_by_sha256 != 0;
        c.cid = engine->setting70;
        c.client_identity = engine->setting79;
        c.management_server_id = engine->setting106;

        backoff_->Init(settings->initial_backoff, settings->max_backoff);
        const bool accepted = api_->Configure(c);
        // `c` is moved from here, so the API object has to receive it first. It is stored even
        // when the connection was not accepted, in step with the API object, which keeps the new
        // state as well.
        configuration_ = std::make_shared<const RestConfiguration>(std::move(c));
        if (!accepted) {
            RestTraceError(kTraceConfigureRefused, selector);
            return kRestFailure;
        }
        configured_ = true;
    }
    // Done after the exclusive lock is released. The callback may start a lookup, which takes the
    // shared side, and lock_shared does not recognise a thread's own exclusive hold.
    ReportConnectionResult(monitor_ && monitor_->IsOffline() ? 0 : 1);
    return kRestOk;
}

void RestCommunicator::Shutdown() {
    std::lock_guard hold(lock_);
    configured_ = false;
    // Drops this client's share only. An exchange under way has its own in the snapshot and can
    // finish; the API object is destroyed with the last share.
    api_.reset();
}

// ---- state -----------------------------------------------------------------------------------

std::uint32_t RestCommunicator::CheckReady() {
    // Callers return any nonzero code as it is, so kRestOk has to be 0. Being offline and waiting
    // out a back-off give the same code.
    if (!configured_) return kRestNotConfigured;
    if (monitor_ && monitor_->IsOffline()) return kRestNotReady;
    return backoff_->AttemptAllowed() ? kRestOk : kRestNotReady;
}

std::int32_t RestCommunicator::GetConnectionState() {
    // An unconfigured client reaches nobody.
    if (!configured_) return 0;
    if (monitor_ && monitor_->IsOffline()) return 0;
    // Any back-off delay counts as not connected, until a positive result reported to
    // ReportConnectionResult clears it.
    return backoff_->CurrentDelay() == 0 ? 1 : 0;
}

void RestCommunicator::ReportConnectionResult(std::int32_t state) {
    // A failure while the monitor says offline does not lengthen the back-off, since it tells
    // nothing about the service. The callback is told the state either way.
    if (state > 0)
        backoff_->Clear();
    else if (!(monitor_ && monitor_->IsOffline()))
        backoff_->Next();
    if (ConnectionCallback callback = callback_.load()) callback(callback_context_.load(), state);
}

RestCommunicator::Snapshot RestCommunicator::Take() {
    // Both pointers are copied under one hold, so Configure or Shutdown cannot change one of them
    // between the two copies.
    std::shared_lock hold(lock_);
    return Snapshot{api_, configuration_};
}

// The services one lookup reaches: the state it started with, the client's connection
// state and statistics.
class RestCommunicator::Exchange final : public ILookupServices {
public:
    Exchange(RestCommunicator& client, Snapshot snapshot) : client_(client), snapshot_(std::move(snapshot)) {}
    IKtnRestRequest* CreateRequest(std::uint8_t protocol3, const std::u16string& path) override {
        return snapshot_.api->CreateRequest(protocol3 == 1 ? 1 : 0, path);
    }
    void ReportConnectionResult(std::int32_t state) override { client_.ReportConnectionResult(state); }
    std::uint32_t GetProductId() override { return snapshot_.configuration->product_id; }
    // The snapshot keeps the configuration alive, so this pointer is good as long as the Exchange,
    // even when Configure installs another configuration.
    const char16_t* GetProductVersion() override { return snapshot_.configuration->product_version.c_str(); }
    Rvn::LookupStatistics* GetStatistics() override { return client_.GetStatistics(); }
    // Shutdown may run between CheckReady and Take, so each lookup tests this again before it uses
    // the API object.
    bool configured() const { return snapshot_.api != nullptr; }
    const RestConfiguration& configuration() const { return *snapshot_.configuration; }

private:
    RestCommunicator& client_;
    Snapshot snapshot_;
};

IKtnRestRequest* RestCommunicator::CreateRequest(std::uint8_t protocol3, const std::u16string& path) {
    const Snapshot s = Take();
    // Null after Shutdown; otherwise the caller owns the request.
    if (!s.api) return nullptr;
    return Exchange(*this, s).CreateRequest(protocol3, path);
}

std::uint32_t RestCommunicator::GetProductId() { return Take().configuration->product_id; }

const char16_t* RestCommunicator::GetProductVersion() {
    std::shared_lock hold(lock_);
    return configuration_->product_version.c_str();
}

// True only when there is a reputation map and it has no entry for the hash. False also stands for
// "cannot tell": no bytes, a length of 0, nothing but zero bytes, or no map.
bool RestCommunicator::IsHashNew(const Rvn::RvnComplexItem& hash) const {
    const auto* bytes = static_cast<const std::uint8_t*>(hash.payload_bytes());
    if (!bytes) return false;
    bool all_zero = true;
    for (std::uint16_t i = 0; i < hash.length && all_zero; ++i) all_zero = bytes[i] == 0;
    if (all_zero || !reputation_map_) return false;
    return !reputation_map_->HasHashReputation(std::span<const std::uint8_t>(bytes, hash.length));
}

// ---- lookups -----------------------------------------------------------------------------------

std::uint32_t RestCommunicator::LookupFile(const AttributeMap& attributes, std::uint16_t* reputation,
                                           FilePrevalence* prevalence, std::int32_t* raw_reputation) {
    if (std::uint32_t ready = CheckReady()) return ready;
    Exchange exchange(*this, Take());
    if (!exchange.configured()) return kRestNotConfigured;
    const Rvn::RvnComplexItem& sha256 = attributes.Find(RVN_ITEM_ID_FILE_SHA256);
    const Rvn::RvnComplexItem& md5 = attributes.Find(RVN_ITEM_ID_FILE_MD5);
    // With the preference set, MD5 is used only when it is present and SHA-256 is not. When both
    // are missing SHA-256 is chosen, and the next test answers kRestNoHash. Without the preference
    // only MD5 is considered, so a file with just a SHA-256 also gives kRestNoHash.
    const bool by_sha256 = exchange.configuration().prefer_sha256 && !(!sha256.has_value && md5.has_value);
    const Rvn::RvnComplexItem& hash = by_sha256 ? sha256 : md5;
    if (!hash.has_value) return kRestNoHash;
    LookupQuery query{1, Rvn::Image(hash, 2).str(), 1};
    // Offline clients were turned away by CheckReady, so 1 here normally means that a back-off
    // delay is on record although an attempt is allowed.
    const std::uint8_t selector = GetConnectionState() == 0 ? 1 : 0;
    // SHA-256 goes with protocol 3 and MD5 with protocol 1. The two must stay paired, because the
    // protocol 1 query sends its value under the MD5 key.
    FileLookup lookup(by_sha256 ? 1 : 0, by_sha256 ? keys::kPathFileSha256 : u"", exchange, attributes, selector,
                      IsHashNew(hash), reputation, prevalence, raw_reputation);
    return lookup.Run(query);
}

std::uint32_t RestCommunicator::LookupCertificate(const AttributeMap& attributes, std::uint16_t* reputation,
                                                  std::uint8_t* cleared, bool* revoked, std::uint64_t* file_count,
                                                  std::uint64_t* first_seen, std::uint32_t* certificate_flags) {
    if (std::uint32_t ready = CheckReady()) return ready;
    Exchange exchange(*this, Take());
    if (!exchange.configured()) return kRestNotConfigured;
    // The certificate's hash comes from the attributes and not from a parameter, so the caller has
    // to put it there under kCertificateHash.
    LookupQuery query{2, Rvn::Image(attributes.Find(kCertificateHash), 2).str(), 0};
    CertLookup lookup(exchange, attributes, reputation, cleared, revoked, file_count, first_seen, certificate_flags);
    return lookup.Run(query);
}

std::uint32_t RestCommunicator::LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* status,
                                          std::string* geography, std::int32_t* categories) {
    if (std::uint32_t ready = CheckReady()) return ready;
    if (!url) return kRestFailure;
    Exchange exchange(*this, Take());
    if (!exchange.configured()) return kRestNotConfigured;
    AttributeMap none;
    // A non-null `categories` must have room for 10 integers; null passes a capacity of 0.
    UrlLookup lookup(exchange, none, 0, reputation, status, geography, categories, categories ? 10 : 0);
    return lookup.Run(LookupQuery{3, url, 0});
}

std::uint32_t RestCommunicator::LookupIp(const char* address, std::uint16_t* reputation, std::string* geography) {
    if (std::uint32_t ready = CheckReady()) return ready;
    // Readiness is tested before the argument, so a null address on an unconfigured client gives
    // kRestNotConfigured and not kRestFailure.
    if (!address) return kRestFailure;
    Exchange exchange(*this, Take());
    if (!exchange.configured()) return kRestNotConfigured;
    AttributeMap none;
    IpLookup lookup(exchange, none, reputation, geography);
    return lookup.Run(LookupQuery{4, address, 0});
}

std::uint32_t RestCommunicator::LookupContentSignature(const char* signature, const AttributeMap& attributes,
                                                       std::uint16_t* reputation, std::int32_t* reputation_flags,
                                                       std::int32_t* ttl, std::string* geography) {
    if (std::uint32_t ready = CheckReady()) return ready;
    if (!signature) return kRestFailure;
    Exchange exchange(*this, Take());
    if (!exchange.configured()) return kRestNotConfigured;
    // The attributes are passed on along with the signature, unlike the URL and IP lookups, which
    // hand over an empty map.
    ContentSignatureLookup lookup(exchange, attributes, reputation, reputation_flags, ttl, geography);
    return lookup.Run(LookupQuery{5, signature, 0});
}

// ---- reports -----------------------------------------------------------------------------------

std::uint32_t RestCommunicator::SendReport(const char* report) {
    if (std::uint32_t ready = CheckReady()) return ready;
    if (!report) return kRestFailure;
    Exchange exchange(*this, Take());
    if (!exchange.configured()) return kRestNotConfigured;
    const std::uint64_t limit = exchange.configuration().max_report_size;
    // A report over the limit is dropped and answered as a success. With a limit of 1000, a report
    // of 1000 bytes is sent and one of 1001 is not; 0 means no limit.
    if (limit != 0 && limit < std::strlen(report)) return kRestOk;
    try {
        // Reports use protocol 1, whose path is fixed, so the path given here is empty.
        std::unique_ptr<IKtnRestRequest> request(exchange.CreateRequest(0, u""));
        if (!request) return kRestFailure;
        request->AddReportJson("rvn", report);
        IKtnRestResponse* response = request->Send();
        // A report held back as a repeat was no exchange: the connection state stays.
        if (!response->IsDuplicate()) ReportConnectionResult(response->GetStatus() == 0 ? 1 : 0);
        return response->GetStatus() == 0 ? kRestOk : kRestFailure;
    } catch (const std::exception&) {
        // A failed draw of the request number ends here too. The connection state is left alone,
        // so an exception does not lengthen the back-off from this place.
        RestTraceError(kTraceSendFailed);
        return kRestFailure;
    }
}

}  // namespace halvo::rest
