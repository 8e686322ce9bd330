// A scan program: the reputation engine's work item for one file path or one running
// process, from its first event until its verdict is stored and it leaves the table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reputation/interfaces/neighbours.h"
#include "reputation/interfaces/records.h"
#include "reputation/storage/file_rep_entry.h"

namespace Rvn {
class IRvnBaseObject;
}

// Whole seconds of a monotonic clock: programs age by it, so a step of the wall clock
// neither keeps nor expires them. Tests give their own.
using ProgramClock = std::function<std::int64_t()>;
ProgramClock steady_program_clock();

// Finish reasons (bit set).
inline constexpr std::uint32_t kFinishStore = 0x01;
inline constexpr std::uint32_t kFinishComplete = 0x02;
inline constexpr std::uint32_t kFinishExpired = 0x08;
inline constexpr std::uint32_t kFinishStopping = 0x10;
inline constexpr std::uint32_t kFinishSecondVersion = 0x20;
inline constexpr std::uint32_t kFinishNoTelemetry = 0x40;

// Event ids of rule runs.
inline constexpr std::uint32_t kEventFileCreate = 0x1000;
inline constexpr std::uint32_t kEventFileOpen = 0x1002;
inline constexpr std::uint32_t kEventProcessLaunched = 0x2021;
inline constexpr std::uint32_t kEventProcessDestroyed = 0x2040;
inline constexpr std::uint32_t kEventProcessWritten = 0x2030;
inline constexpr std::uint32_t kEventListUpdate = 0x2080;
inline constexpr std::uint32_t kEventEvaluation = 0x2081;
inline constexpr std::uint32_t kEventDefault = 0x9030;

class IScanProgram {
public:
    using Result = IRvnProviderV1::Result;

    virtual ~IScanProgram() = default;
    virtual bool await_verdict(Result& result) = 0;
    virtual std::uint32_t apply_reputation_list(const Rvn::ReputationUpdateRecord* const* list, std::uint64_t count,
                                                std::uint32_t* flags, std::uint32_t option, Result* result,
                                                Result* previous) = 0;
    virtual bool export_cache_entries(HashPaths::FileRepEntryBuilder& file, HashPaths::FileParentRepEntry& parent) = 0;
    virtual void import_cache_entries(const HashPaths::FileRepEntry& file, const HashPaths::FileParentRepEntry* parent) = 0;
    virtual void fill_result(Result& result, bool with_sources, bool with_attributes) = 0;
    virtual void attach_attributes(Rvn::IAttributeBag* bag) = 0;
    virtual bool is_finished() = 0;
    virtual bool is_expired(std::uint16_t seconds) = 0;
    virtual bool finish(std::uint32_t* reason) = 0;
    virtual std::pair<Rvn::IAttributeBag*, bool> finish_with_history(std::uint32_t* reason, bool with_history) = 0;
    virtual void abandon() = 0;
    virtual std::uint64_t get_id() = 0;
    virtual std::u16string get_key() = 0;
    virtual bool has_sha1(const std::vector<std::uint8_t>& bytes) = 0;
    virtual std::u16string get_path() = 0;
};

// The state and operations both kinds share.
class ScanProgram : public IScanProgram {
public:
    // `event_id` 0 takes the id from the event (`event_id_of`).
    ScanProgram(std::shared_ptr<Rvn::IRvnBaseObject> object, const Rvn::FullEventRecord& event, Rvn::IAttributeBag* bag,
                rvn_provider::IEngineHost* owner, std::u16string key, std::uint32_t event_id, ProgramClock clock);

    void attach_attributes(Rvn::IAttributeBag* bag) override;
    bool is_finished() override { return finished_.load(); }
    bool is_expired(std::uint16_t seconds) override;
    std::pair<Rvn::IAttributeBag*, bool> finish_with_history(std::uint32_t* reason, bool with_history) override;
    void abandon() override;
    std::uint64_t get_id() override { return id_; }
    std::u16string get_key() override { return key_; }
    bool has_sha1(const std::vector<std::uint8_t>& bytes) override;
    std::u16string get_path() override { return path_; }

    // The event id of an event record and a file type mask, first match wins.
    static std::uint32_t event_id_of(const Rvn::FullEventRecord& event, std::uint64_t file_type_mask);

    std::uint32_t event_id() const { return event_id_; }
    const Rvn::QPID& identity() const { return identity_; }
    const std::shared_ptr<Rvn::IRvnBaseObject>& object() const { return object_; }
    std::recursive_mutex& program_lock() { return program_lock_; }

protected:
    // Closes the object's stream; the first time also marks the program finished and asks
    // the table to drop its key.
    void retire();
    // Retires when the reason has 0x10 or `extra` holds.
    bool finish_if_forced(std::uint32_t reason, bool extra);
    const EventRecordCopy& event() const { return event_; }
    Rvn::QPID actor_identity() const;

    std::atomic<bool> finished_{false};
    const std::uint64_t id_;
    std::int64_t start_ = 0;
    std::uint32_t event_id_ = 0;
    Rvn::QPID identity_{};
    std::recursive_mutex program_lock_;
    std::recursive_mutex state_lock_;
    EventRecordCopy event_;
    std::u16string path_;  // the object's name
    std::u16string key_;
    rvn_provider::IEngineHost* owner_;
    std::shared_ptr<Rvn::IRvnBaseObject> object_;
    std::shared_ptr<Rvn::IRvnBaseObject> actor_object_;
    std::atomic<std::int32_t> connectivity_{0};  // of the last rule run
    bool sensor_event_ = false;
    ProgramClock clock_;
};

// Copies an event record with private copies of its texts.
void copy_event_record(EventRecordCopy& out, const Rvn::FullEventRecord& event);

// Result helpers: the detection text and the scanner ids go into blocks the result frees.
void set_result_detection(IRvnProviderV1::Result& result, const std::string& text);
void set_result_scanner_ids(IRvnProviderV1::Result& result, const std::vector<std::uint32_t>& ids);
