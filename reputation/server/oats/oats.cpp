#include "reputation/server/oats/oats.h"

#include <condition_variable>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "reputation/engine/io/io_managers.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/provider_seam.h"
#include "reputation/interfaces/communicator_interface.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/process/file_telemetry_provider.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/storage/reputation_source.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kFileSha1 = RVN_ITEM_ID_FILE_SHA1;
constexpr std::uint32_t kCertificateHash = RVN_ITEM_ID_CERT_HASH;
// Set on the clone by the filters.
constexpr std::uint32_t kObjectTypeAttr = 0x2805A4;
constexpr std::uint32_t kLocalReputationRuleId = 0x2008A4;
constexpr std::uint32_t kAvEngineProductId = 0x20CDA5;
constexpr std::uint32_t kIsRuleConvicting = 0x20CFA4;
// The rule executor's mark of an evaluation-only match.
constexpr std::uint32_t kEvaluationRuleMatched = 0x2052A4;
// The scanner-id reputation list: {scanner id u32, reputation u32} items.
constexpr std::uint32_t kScannerIdReputations = 0x3000A8;
constexpr std::uint64_t kEnterpriseProductId = 28622;
constexpr std::uint32_t kTelemetryFlag = 4;

constexpr std::uint32_t kSelect = 0;
constexpr std::uint32_t kReject = 1;
constexpr std::uint32_t kUndecided = 2;

RuleRunRecord run_record(const CollectionContext& context) {
    RuleRunRecord run;
    run.program_id = context.program_id;
    run.actor = context.process;
    run.event_id = context.event;
    return run;
}

bool has_attribute(IRvnBaseObject& object, std::uint32_t id) {
    RvnItem item;
    item.id = id;
    return object.GetAttribute(item) == kObjectDone;
}

// The attribute's value when the object has it (false: absent).
bool read_attribute(IRvnBaseObject& object, std::uint32_t id, RvnItem& item) {
    item.id = id;
    return object.GetAttribute(item) == kObjectDone;
}

void set_u32(IRvnBaseObject& object, std::uint32_t id, std::uint32_t value) {
    RvnItem item;
    item.id = id;
    item.value.set_uint32(value);
    object.SetAttribute(item);
}

void set_u64(IRvnBaseObject& object, std::uint32_t id, std::uint64_t value) {
    RvnItem item;
    item.id = id;
    item.value.set_uint64(value);
    object.SetAttribute(item);
}

// The lowest-silent rule: the first value, then any smaller one.
void keep_lowest(std::uint32_t& m, std::uint32_t v) {
    if (m == 0 || v < m) m = v;
}

std::uint16_t clamp16(std::uint32_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v); }

bool is_file_or_process(std::uint64_t kind) { return kind == kObjectFile || kind == kObjectProcess; }

}  // namespace

TelemetrySelectionInfo TelemetrySelectionInfo::from_bytes(const std::array<std::uint8_t, 24>& image) {
    TelemetrySelectionInfo info;
    std::memcpy(&info.reputation, image.data(), 2);
    std::memcpy(&info.lowest_silent, image.data() + 2, 2);
    info.report_only = image[4];
    std::memcpy(&info.prevalence, image.data() + 8, 4);
    std::memcpy(&info.last_report, image.data() + 16, 8);
    return info;
}

std::uint32_t SampleGenerator::draw(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    if (!seeded_) {
        std::random_device device;
        engine_.seed(device());
        seeded_ = true;
    }
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(engine_);
}

SampleGenerator& shared_sample_generator() {
    static SampleGenerator generator;
    return generator;
}

bool telemetry_sample(std::uint16_t reputation, std::uint32_t prevalence, const TelemetryRates& table, float& rate,
                      SampleGenerator& generator) {
    if (reputation == 0) return false;
    const bool rare = static_cast<std::int64_t>(prevalence) < table.prevalence_threshold;
    std::int32_t n;
    int row;
    if (reputation >= 99)
        row = 0;
    else if (reputation >= 85)
        row = 1;
    else if (reputation >= 50)
        row = 2;
    else if (reputation >= 30)
        row = 3;
    else
        row = -1;
    if (row < 0) {
        n = 1000;
    } else {
        n = table.rates[static_cast<std::size_t>(row * 2 + (rare ? 1 : 0))];
        if (n <= 0) return false;
        if (n == 1) {
            rate = 1.0f;
            return true;
        }
    }
    rate = 1.0f / static_cast<float>(n);
    return generator.draw(static_cast<std::uint32_t>(n)) == 1;
}

TelemetryRates OatsSettings::default_cloud() { return TelemetryRates::fallback(false); }
TelemetryRates OatsSettings::default_enterprise() { return TelemetryRates::fallback(true); }

OatsSettings::OatsSettings() : cloud(default_cloud()), enterprise(default_enterprise()), story_graph(default_cloud()) {}

// ---- the queue and its messages ----

struct RvnOats::MessageForZtkServer {
    CollectionContext context;
    std::unique_ptr<IRvnBaseObject> object;
    std::shared_ptr<IRvnDataProviderHost> host;

    void send(IZtkServerCommunication& communicator, IRWLockable& engine_lock, IProviderStatistics* statistics);
};

void RvnOats::MessageForZtkServer::send(IZtkServerCommunication& communicator, IRWLockable& engine_lock,
                                        IProviderStatistics* statistics) {
    const std::uint64_t kind = object->GetObjectType();
    RuleRunRecord run = run_record(context);
    DataProvidersSeam collector(host);
    CRvnFileTelemetryAttributeProvider provider(&collector, *object, &run);

    RvnItem hash;
    if (is_file_or_process(kind)) {
        hash.id = kFileSha1;
    } else if (kind == kObjectCertificate) {
        hash.id = kCertificateHash;
    } else {
        return;
    }
    if (object->GetAttribute(hash) != kObjectDone || !hash.value.has_value) return;

    ZtkLookupRequest request;
    request.count = 1;
    request.items = &hash;
    request.kind = is_file_or_process(kind) ? 1 : kind;
    request.reserved = reinterpret_cast<std::uintptr_t>(static_cast<IRvnAttributeProvider*>(&provider));
    std::uint32_t answer_flags = 0;

    struct SharedHold {
        explicit SharedHold(IRWLockable& lock) : lock_(lock) { lock_.LockShared(); }
        ~SharedHold() { lock_.UnlockShared(); }
        IRWLockable& lock_;
    } hold(engine_lock);
    const std::uint32_t result = communicator.Lookup(1, &request, kTelemetryFlag, &answer_flags);
    // Telemetry takes no answer; one written anyway is the caller's to free.
    if (request.answer) ComplexItemArray::release(request.answer);
    if (statistics)
        statistics->add_ratio(is_file_or_process(kind) ? "OnlineServerFileExchange" : "OnlineServerCertExchange",
                              result == 0 ? 1 : 0, 1);
}

class RvnOats::QueueToZtkServer {
public:
    QueueToZtkServer(IZtkServerCommunication* communicator, IRWLockable* engine_lock, IProviderStatistics* statistics,
                     std::size_t max_pending, bool synchronous)
        : communicator_(communicator), engine_lock_(engine_lock), statistics_(statistics), max_pending_(max_pending) {
        if (!synchronous) thread_ = std::make_unique<std::thread>([this] { sender_loop(); });
    }
    ~QueueToZtkServer() { stop(); }

    bool threaded() const { return thread_ != nullptr; }

    // False when the queue is full and the message was dropped.
    bool post(std::shared_ptr<MessageForZtkServer> message, bool send_now) {
        if (thread_ && !send_now) {
            std::uint64_t dropped = 0;
            {
                std::lock_guard lock(mutex_);
                if (pending_.size() >= max_pending_) {
                    dropped = ++dropped_;
                } else {
                    pending_.push_back(std::move(message));
                    work_ = true;
                }
            }
            if (dropped) {
                if (dropped == 1 || dropped % 1000 == 0)
                    rvn_provider::trace(2, "telemetry queue full: %llu reports dropped",
                                        static_cast<unsigned long long>(dropped));
                return false;
            }
            wake_.notify_one();
            return true;
        }
        message->send(*communicator_, *engine_lock_, statistics_);
        return true;
    }

private:
    void sender_loop() {
        for (;;) {
            bool stopping;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return work_ || stop_; });
                work_ = false;
            }
            for (;;) {
                std::shared_ptr<MessageForZtkServer> message;
                {
                    std::lock_guard lock(mutex_);
                    if (pending_.empty()) break;
                    message = std::move(pending_.front());
                    pending_.pop_front();
                }
                try {
                    message->send(*communicator_, *engine_lock_, statistics_);
                } catch (const std::exception& e) {
                    rvn_provider::trace(2, "telemetry send failed: %s", e.what());
                } catch (...) {
                    rvn_provider::trace(2, "telemetry send failed");
                }
            }
            {
                std::lock_guard lock(mutex_);
                stopping = stop_;
            }
            if (stopping) return;
        }
    }

    // The sender drains once more before it sees the stop, so what was queued is sent.
    void stop() {
        if (thread_) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
                work_ = true;
            }
            wake_.notify_one();
            thread_->join();
            thread_.reset();
        }
        std::lock_guard lock(mutex_);
        pending_.clear();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<std::shared_ptr<MessageForZtkServer>> pending_;
    bool stop_ = false;
    bool work_ = false;
    std::uint64_t dropped_ = 0;
    std::unique_ptr<std::thread> thread_;
    IZtkServerCommunication* communicator_;
    IRWLockable* engine_lock_;
    IProviderStatistics* statistics_;
    std::size_t max_pending_;
};

// ---- the selection ----

RvnOats::RvnOats(std::shared_ptr<SampleGenerator> generator) : generator_(std::move(generator)) {}

RvnOats::~RvnOats() {
    host_.reset();
    queue_.reset();
}

void RvnOats::Configure(OatsSettings settings) { settings_ = std::move(settings); }

std::uint32_t RvnOats::Start(IZtkServerCommunication* communicator, std::shared_ptr<IRvnDataProviderHost> host,
                             IRWLockable* engine_lock, bool synchronous) {
    if (queue_ || !communicator || !host || !engine_lock) return 1;
    host_ = std::move(host);
    communicator_ = communicator;
    try {
        queue_ = std::make_unique<QueueToZtkServer>(communicator, engine_lock, settings_.statistics,
                                                    settings_.max_pending, synchronous);
    } catch (const std::system_error& e) {
        // No sender thread: the queue stays, synchronous.
        rvn_provider::trace(2, "telemetry sender thread: %s", e.what());
        queue_ = std::make_unique<QueueToZtkServer>(communicator, engine_lock, settings_.statistics,
                                                    settings_.max_pending, true);
    }
    return queue_->threaded() == !synchronous ? 0 : 7;
}

void RvnOats::collect_hash(const CollectionContext& context, IRvnBaseObject& object) {
    if (!host_ || !settings_.reputation_cache_present || !settings_.reputation_cache_present()) return;
    const std::uint64_t kind = object.GetObjectType();
    RvnItem item;
    if (is_file_or_process(kind))
        item.id = kFileSha1;
    else if (kind == kObjectCertificate)
        item.id = kCertificateHash;
    else
        return;
    item.value.set_type(ATTR_TYPE_BUFFER);
    RuleRunRecord run = run_record(context);
    host_->CollectRequired(&run, &object, &item, 1);
}

std::uint32_t RvnOats::Report(const CollectionContext& context, IRvnBaseObject& object, bool send_now,
                              bool include_process_actors) {
    collect_hash(context, object);
    return enqueue(context, object, send_now, include_process_actors);
}

std::uint32_t RvnOats::enqueue(const CollectionContext& context, IRvnBaseObject& object, bool send_now,
                               bool include_process_actors) {
    if (!queue_) return 5;
    std::unique_ptr<IRvnBaseObject> clone(object.Clone());
    if (!clone) return 7;
    if (apply_filters(*clone, context, include_process_actors)) return 0;
    std::shared_ptr<MessageForZtkServer> message;
    try {
        message = std::make_shared<MessageForZtkServer>();
    } catch (const std::bad_alloc&) {
        return 7;
    }
    message->context = context;
    message->object = std::move(clone);
    message->host = host_;
    return queue_->post(std::move(message), send_now) ? 0 : 7;
}

bool RvnOats::apply_filters(IRvnBaseObject& clone, const CollectionContext&, bool include_process_actors) {
    const std::uint64_t kind = clone.GetObjectType();
    const bool enterprise = settings_.enterprise_enabled;

    // FilterInsertActorAttr: the acting process's reputation and hashes.
    if (kind == kObjectFile || (kind == kObjectProcess && include_process_actors)) {
        QPID actor{};
        if (auto* ex = dynamic_cast<IRvnBaseObjectEx*>(&clone)) ex->GetActor(actor);
        if ((actor.pid != 0 || actor.value != 0) && host_) {
            CollectionContext actor_context;
            actor_context.process = actor;
            actor_context.event = kActorCollectionEvent;
            RuleRunRecord run = run_record(actor_context);
            RvnItem items[3];
            items[0].id = RVN_ITEM_ID_ACTOR_LOCAL_REPUTATION;
            items[0].value.set_type(ATTR_TYPE_UINT32);
            items[1].id = RVN_ITEM_ID_ACTOR_MD5;
            items[1].value.set_type(ATTR_TYPE_BUFFER);
            items[2].id = RVN_ITEM_ID_ACTOR_SHA1;
            items[2].value.set_type(ATTR_TYPE_BUFFER);
            host_->CollectRequired(&run, &clone, items, 3);
        }
    }
    if (is_file_or_process(kind)) {
        // FilterInsertObjectTypeAttr.
        set_u32(clone, kObjectTypeAttr, kind == kObjectFile ? 1 : 4);
        // FilterInsertLocalReputationRuleIdAttr: a present id of another type fails its check.
        RvnItem rule;
        if (read_attribute(clone, kLocalReputationRuleId, rule))
            rule.value.check_type(ATTR_TYPE_UINT32);
        else
            set_u32(clone, kLocalReputationRuleId, 0);
        // FilterQrxInsertAvEngineProductIdAttr.
        if (enterprise) set_u64(clone, kAvEngineProductId, kEnterpriseProductId);
    }
    if (enterprise) {
        // FilterQrxInsertIsRuleConvictingAttr.
        set_u32(clone, kIsRuleConvicting, has_attribute(clone, kEvaluationRuleMatched) ? 0 : 1);
        // FilterQrxProcessTelemetry: the enterprise server hears only of bad processes.
        if (kind == kObjectProcess && clone.GetReputation() >= 50) return true;
    }
    return false;
}

bool RvnOats::lowest_silent_reputation(IRvnBaseObject& object, std::uint16_t& out) {
    std::uint32_t m = 0;
    bool found = false;
    RvnItem records;
    if (read_attribute(object, RVN_ITEM_ID_REPUTATION_LIST, records) && records.value.has_value) {
        for (const ReputationSource& source : parse_reputation_buffer(records.value, &object)) {
            if (!(source.flags & kRepIsSilent)) continue;
            keep_lowest(m, source.reputation);
            found = true;
        }
    }
    if (!found) {
        RvnItem list;
        if (!read_attribute(object, kScannerIdReputations, list)) return false;
        list.value.check_type(ATTR_TYPE_BUFFER);
        const auto* bytes = static_cast<const std::uint8_t*>(list.value.payload_bytes());
        const std::size_t n = bytes ? list.value.length / 8 : 0;
        if (n == 0) return false;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t v;
            std::memcpy(&v, bytes + i * 8 + 4, 4);
            keep_lowest(m, v);
        }
    }
    out = clamp16(m);
    return true;
}

bool RvnOats::sample_for_object(std::uint16_t reputation, IRvnBaseObject& object) {
    std::uint32_t prevalence = 0;
    RvnItem item;
    if (read_attribute(object, RVN_ITEM_ID_FILE_PREVALANCE_PPREV, item)) prevalence = item.value.get_uint32();
    const TelemetryRates& table = settings_.enterprise_enabled ? settings_.enterprise : settings_.cloud;
    float rate = 0;
    return telemetry_sample(reputation, prevalence, table, rate,
                            generator_ ? *generator_ : shared_sample_generator());
}

bool RvnOats::select_object(std::uint16_t r, IRvnBaseObject& object) {
    // SelectorNoServerEnabled.
    if (!settings_.cloud_enabled && !settings_.enterprise_enabled) return false;
    // SelectorSendAllDirty.
    if (r >= 1 && r <= 15) return true;
    // SelectorSilent.
    std::uint16_t s = 0;
    if (lowest_silent_reputation(object, s)) {
        if (s >= 1 && s <= 49) return true;
        if (sample_for_object(s, object)) return true;
    }
    // SelectorRandomise.
    return sample_for_object(r, object);
}

bool RvnOats::select_record(const TelemetrySelectionInfo& record, float& rate) {
    SampleGenerator& generator = generator_ ? *generator_ : shared_sample_generator();
    // SelectorReportOnly.
    if (record.report_only != 0) return true;
    // SelectorSendAllDirty.
    if (record.reputation >= 1 && record.reputation <= 15) return true;
    // SelectorSilent.
    const std::uint16_t s = record.lowest_silent;
    if (s >= 1 && s <= 49) return true;
    if (s >= 50 && telemetry_sample(s, record.prevalence, settings_.story_graph, rate, generator)) return true;
    // SelectorRandomise.
    return telemetry_sample(record.reputation, record.prevalence, settings_.story_graph, rate, generator);
}

// ---- the process-wide holder ----

namespace {
std::mutex holder_mutex;
std::unique_ptr<RvnOats> holder;
}  // namespace

RvnOats& get_telemetry_selector() {
    std::lock_guard lock(holder_mutex);
    if (!holder) holder = std::make_unique<RvnOats>();
    return *holder;
}

void reset_telemetry_selector() {
    std::unique_ptr<RvnOats> gone;
    {
        std::lock_guard lock(holder_mutex);
        gone = std::move(holder);
    }
}

void SelectionReports::Report(RuleRunRecord* run, IRvnBaseObject& object) {
    CollectionContext context;
    if (run) {
        context.program_id = run->program_id;
        context.process = run->actor;
        context.event = run->event_id;
    }
    const std::uint32_t r = get_telemetry_selector().Report(context, object, false, true);
    if (r != 0) rvn_provider::trace(4, "telemetry: certificate not reported (%u)", r);
}

ITelemetrySelection& selection_reports() {
    static SelectionReports reports;
    return reports;
}

bool select_story_record(const std::array<std::uint8_t, 24>& record, double& rate) {
    float sampled = 1.0f;
    const bool selected = get_telemetry_selector().select_record(TelemetrySelectionInfo::from_bytes(record), sampled);
    rate = sampled;
    return selected;
}

std::uint32_t report_reputation_change(IRvnBaseObject& object, const CollectionContext& context, bool select_first) {
    RvnOats& selection = get_telemetry_selector();
    if (select_first && !selection.select_object(object.GetReputation(), object)) return 0;
    return selection.Report(context, object, false, false);
}

}  // namespace Rvn
