// The scan program of one file path: what the cache knows of the file and its parent, one
// local rule run on the provider's pool, outside reputations added by list updates, and
// the store of the verdict when it finishes.
#pragma once

#include <atomic>
#include <future>
#include <memory>

#include "reputation/provider/base/thread_pool.h"
#include "reputation/provider/model/programs/scan_program.h"

class FileScanProgram final : public ScanProgram {
public:
    // Queues the local run on the pool unless the cache holds its verdict already. A pool
    // that refuses or drops the run leaves the program verdict-ready without one.
    FileScanProgram(std::shared_ptr<Rvn::IRvnBaseObject> object, const Rvn::FullEventRecord& event,
                    Rvn::IAttributeBag* bag, rvn_provider::IEngineHost* owner, std::u16string key,
                    std::uint8_t rule_run_flag, std::uint8_t find_actor_only,
                    const std::shared_ptr<Rvn::IThreadPool>& pool, std::uint32_t event_id, ProgramClock clock,
                    const void* file_key);
    // Waits until the local run has ended or was dropped.
    ~FileScanProgram() override;

    bool await_verdict(Result& result) override;
    std::uint32_t apply_reputation_list(const Rvn::ReputationUpdateRecord* const* list, std::uint64_t count,
                                        std::uint32_t* flags, std::uint32_t option, Result* result,
                                        Result* previous) override;
    bool export_cache_entries(HashPaths::FileRepEntryBuilder& file, HashPaths::FileParentRepEntry& parent) override;
    void import_cache_entries(const HashPaths::FileRepEntry& file, const HashPaths::FileParentRepEntry* parent) override;
    void fill_result(Result& result, bool with_sources, bool with_attributes) override;
    bool finish(std::uint32_t* reason) override;
    std::pair<Rvn::IAttributeBag*, bool> finish_with_history(std::uint32_t* reason, bool with_history) override;

    // The task: the actor's object, then the local run.
    void run();
    bool verdict_ready() const;

private:
    class Task;

    bool stopping() const;
    // Waits for the local run or the engine's stop; false when stopping.
    bool wait_local_run();
    void task_ended(bool ran);
    bool run_local_rules(std::uint8_t flag, bool clear, bool complete);
    void record_local_verdict(Rvn::RuleRunRecord& record, std::uint32_t store_flags, bool complete);
    void publish_sources();
    void apply_parent_entry();
    void set_actor_attributes();
    // Whether the file lies on a network path as its actor sees it; asked once (acting as
    // the actor) for the program, whose path and actor never change.
    bool network_path(const Rvn::QPID& actor);
    std::vector<std::uint8_t> object_md5();

    HashPaths::FileRepEntryBuilder entry_;
    HashPaths::FileParentRepEntry parent_;
    HANDLE local_run_done_ = nullptr;
    std::promise<bool> promise_;
    std::future<bool> future_;
    std::atomic<bool> promise_set_{false};
    std::uint8_t rule_run_flag_;    // handed to the local rule run
    std::uint8_t find_actor_only_;  // set: the actor's process object is found, never made
    rvn_provider::FileCacheKey store_key_;
    // The sensor's file key (the target's context), 0 when none.
    std::uint64_t file_key_ = 0;
    std::atomic<int> network_{-1};  // network_path's answer, -1 before it was asked
};
