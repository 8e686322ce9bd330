// Telemetry selection: decides which judged files, processes and certificates go to the
// reputation servers and carries them there. Dirty objects always go, objects that only
// silent scanners called suspicious go, the rest are sampled by reputation class and
// prevalence. A selected object is cloned, enriched by a chain of filters, queued, and
// sent by one sender thread through the communicator's `Lookup` with the telemetry flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "reputation/engine/config/records.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/provider/base/records.h"
#include "reputation/provider/base/timed_lock.h"

namespace Rvn {

class IRvnBaseObject;
class IZtkServerCommunication;

// The context of a report and of the collections it makes: the scan's id (0 when none),
// the acting process, the event id. The data providers read it as a run record.
struct CollectionContext {
    std::uint64_t program_id = 0;
    QPID process{};
    std::uint32_t event = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

// Event ids of the reports.
inline constexpr std::uint32_t RVN_EVENT_FILE_REPUTATION_SCAN_ID = 36912;
inline constexpr std::uint32_t kTelemetryTargetEvent = 8336;
inline constexpr std::uint32_t kActorCollectionEvent = 8448;

// An entity's record in the story graph (24 bytes as the store keeps it).
struct TelemetrySelectionInfo {
    std::uint16_t reputation = 0;
    std::uint16_t lowest_silent = 0;  // 0: none
    std::uint8_t report_only = 0;
    std::uint32_t prevalence = 0;
    std::uint64_t last_report = 0;  // FILETIME

    // From the store's 24-byte image (reputation at 0, lowest silent at 2, flag at 4,
    // prevalence at 8, time at 16).
    static TelemetrySelectionInfo from_bytes(const std::array<std::uint8_t, 24>& image);
};

// The sampling generator: one MT19937 behind a mutex, shared by every thread.
class SampleGenerator {
public:
    // Seeded once, at its first draw, from the system's random device.
    SampleGenerator() = default;
    explicit SampleGenerator(std::uint32_t seed) : engine_(seed), seeded_(true) {}
    // Uniform in 0 .. n - 1 (n > 0).
    std::uint32_t draw(std::uint32_t n);

private:
    std::mutex mutex_;
    std::mt19937 engine_;
    bool seeded_ = false;
};
// The process-wide generator.
SampleGenerator& shared_sample_generator();

// True when an object of reputation r and prevalence p is sampled by the table; `rate`
// gets 1/N when the table's rate N applied (not written for r = 0 or a rate below 1).
bool telemetry_sample(std::uint16_t reputation, std::uint32_t prevalence, const TelemetryRates& table, float& rate,
                      SampleGenerator& generator = shared_sample_generator());

// What the engine host reads at configuration time: the server switches (host settings
// 1 and 12), the three rate tables, the statistics, and whether the reputation cache
// exists (the hash is collected only then; null: it does not).
struct OatsSettings {
    OatsSettings();
    bool cloud_enabled = false;
    bool enterprise_enabled = false;
    TelemetryRates cloud;
    TelemetryRates enterprise;
    TelemetryRates story_graph;
    IProviderStatistics* statistics = nullptr;
    bool (*reputation_cache_present)() = nullptr;
    // Messages waiting for the sender at most; a report beyond is dropped (traced) and
    // answers 7, so a stalled server cannot make the queue grow without end.
    std::size_t max_pending = 4096;
    // The tables start at their defaults: cloud and story graph 10000, 10000, 1000, 1000, 100, 100, 1, 1;
    // enterprise 1000, 1000, 1, 1, 1, 1, 1, 1; threshold 1000 each.
    static TelemetryRates default_cloud();
    static TelemetryRates default_enterprise();
};

class IRvnOats {
public:
    virtual ~IRvnOats() = default;
    // 0 started; 1 refused (started already, or a part missing); 7 the queue did not come
    // up in the asked mode.
    virtual std::uint32_t Start(IZtkServerCommunication* communicator, std::shared_ptr<IRvnDataProviderHost> host,
                                IRWLockable* engine_lock, bool synchronous) = 0;
    // 0 queued, sent, or dropped by a filter; 5 not started; 7 no message could be made
    // (or the queue is full).
    virtual std::uint32_t Report(const CollectionContext& context, IRvnBaseObject& object, bool send_now,
                                 bool include_process_actors) = 0;
};

class RvnOats final : public IRvnOats {
public:
    class QueueToZtkServer;
    struct MessageForZtkServer;

    // `generator` null: the process-wide one.
    explicit RvnOats(std::shared_ptr<SampleGenerator> generator = nullptr);
    ~RvnOats() override;
    RvnOats(const RvnOats&) = delete;
    RvnOats& operator=(const RvnOats&) = delete;

    // Before Start (read only afterwards).
    void Configure(OatsSettings settings);

    std::uint32_t Start(IZtkServerCommunication* communicator, std::shared_ptr<IRvnDataProviderHost> host,
                        IRWLockable* engine_lock, bool synchronous) override;
    std::uint32_t Report(const CollectionContext& context, IRvnBaseObject& object, bool send_now,
                         bool include_process_actors) override;

    // The selector chains. A value of another type than expected raises the value's
    // type-check error to the caller.
    bool select_object(std::uint16_t reputation, IRvnBaseObject& object);
    // `rate` is written only when the sampling decided (the caller gives it a start value).
    bool select_record(const TelemetrySelectionInfo& record, float& rate);
    bool sample_for_object(std::uint16_t reputation, IRvnBaseObject& object);

    // The lowest reputation silent scanners gave the object; false when none did.
    static bool lowest_silent_reputation(IRvnBaseObject& object, std::uint16_t& out);

private:
    bool apply_filters(IRvnBaseObject& clone, const CollectionContext& context, bool include_process_actors);
    void collect_hash(const CollectionContext& context, IRvnBaseObject& object);
    std::uint32_t enqueue(const CollectionContext& context, IRvnBaseObject& object, bool send_now,
                          bool include_process_actors);

    IZtkServerCommunication* communicator_ = nullptr;
    std::unique_ptr<QueueToZtkServer> queue_;
    std::shared_ptr<IRvnDataProviderHost> host_;
    OatsSettings settings_;
    std::shared_ptr<SampleGenerator> generator_;
};

// The process-wide selection: made (not started) on first use; after
// `reset_telemetry_selector` the next call makes a new one.
RvnOats& get_telemetry_selector();
// Clears the holder, then destroys the object (a last drain of its queue).
void reset_telemetry_selector();

// What the signature provider reports (the certificates it evaluated): to the process-wide
// selection of the moment, queued, process actors included, with the provider's run record
// as the context.
class SelectionReports final : public ITelemetrySelection {
public:
    void Report(RuleRunRecord* run, IRvnBaseObject& object) override;
};
ITelemetrySelection& selection_reports();

// For the story-graph report task: the process-wide selection's answer on an entity's
// 24-byte record; `rate` is 1 unless the sampling set it.
bool select_story_record(const std::array<std::uint8_t, 24>& record, double& rate);
// A reputation change of an object: reported (send now false, no process actors) by the
// process-wide selection, after its selector chain when `select_first` is set (declined:
// 0, nothing queued).
std::uint32_t report_reputation_change(IRvnBaseObject& object, const CollectionContext& context, bool select_first);

}  // namespace Rvn
