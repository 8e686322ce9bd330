// The active scan programs of the reputation engine, one per object under a key made from
// its target, and the worker that finishes programs that outlive their time-out and all
// of them when the table stops.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/win/types.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/thread_pool.h"
#include "reputation/provider/model/programs/scan_program.h"

// The calling thread's provider-call depth (the event-model interface raises it): above 0
// the table uses its second-generation keys. The interface installs its reader.
using CallDepthReader = std::uint32_t (*)();
void set_call_depth_reader(CallDepthReader reader);

class ScanProgramTable {
public:
    using Program = std::shared_ptr<IScanProgram>;
    using Result = IRvnProviderV1::Result;

    // Starts the worker thread; throws std::system_error when it cannot.
    ScanProgramTable(rvn_provider::IEngineHost* owner, std::shared_ptr<Rvn::IThreadPool> pool,
                     ProgramClock clock = {});
    ScanProgramTable(const ScanProgramTable&) = delete;
    ScanProgramTable& operator=(const ScanProgramTable&) = delete;
    virtual ~ScanProgramTable();

    // Slots 1 and 2: the program of a target kind (1 file, 9 process) and its object.
    virtual Program create_program(const std::u16string& key, std::shared_ptr<Rvn::IRvnBaseObject> object,
                                   const TargetEx& target, const Rvn::FullEventRecord& event,
                                   std::uint8_t rule_run_flag, std::uint8_t find_actor_only, std::uint32_t event_id);
    virtual std::shared_ptr<Rvn::IRvnBaseObject> create_object(const TargetEx& target, const Rvn::FullEventRecord& event);

    // "__F]" + path, "__P]" + pid "." creation time ("V2F]", "V2P]" inside an event-model
    // call); false when the target has none.
    static bool make_key(const TargetEx& target, std::u16string& key);

    // 0, 1 no key, 5 stopping, 7 no object or program.
    std::uint32_t get_or_create_program(const TargetEx& target, const Rvn::FullEventRecord& event, Program& out,
                                        std::uint8_t rule_run_flag, std::uint8_t find_actor_only, bool& created,
                                        std::uint32_t event_id);

    bool ensure_program(const TargetEx& target);
    bool evaluate_program(const TargetEx& target, const Rvn::FullEventRecord& event, std::uint8_t rule_run_flag,
                          bool evaluation, std::uint8_t find_actor_only, Result& result);
    std::uint32_t apply_reputation_list(const TargetEx& target, const Rvn::ReputationUpdateRecord* const* list,
                                        std::uint64_t count, std::uint32_t* flags, std::uint32_t option,
                                        Result* result, Result* previous);
    bool attach_attributes(const TargetEx& target);
    std::pair<Rvn::IAttributeBag*, bool> finish_program(const TargetEx& target, bool& answer, bool with_history);
    void finish_program_of(const TargetEx& target);
    bool forward_to_program(const TargetEx& target, HashPaths::FileRepEntryBuilder& file,
                            HashPaths::FileParentRepEntry& parent, Result& result);
    Program find_program(const TargetEx& target);
    Program find_key(const std::u16string& key);
    void remove_program(const TargetEx& target);
    void remove_key(const std::u16string& key);
    // Removes the key only while it holds that program (a program retiring itself).
    void remove_key(const std::u16string& key, const IScanProgram* only);
    void remove_all();
    std::set<std::u16string> paths_with_sha1(const std::vector<std::uint8_t>& bytes);
    void remove_process_programs_with_module(const std::u16string& module_path);

    // Sets the stop event, then waits for the worker, which finishes every program first.
    void stop();
    std::size_t size();

    static constexpr std::uint16_t kTimeout = 30;

protected:
    rvn_provider::IEngineHost* owner() const { return owner_; }
    const std::shared_ptr<Rvn::IThreadPool>& pool() const { return pool_; }
    const ProgramClock& clock() const { return clock_; }

private:
    void work();
    // The first program in map order (that `pick` accepts), taken under the mutex only.
    Program first_program(bool expired_only);

    HANDLE stop_event_ = nullptr;
    std::recursive_mutex creation_mutex_;
    std::recursive_mutex table_mutex_;
    std::unordered_map<std::u16string, Program> map_;
    HANDLE work_event_ = nullptr;
    std::thread worker_;
    std::mutex stop_mutex_;
    rvn_provider::IEngineHost* owner_;
    std::shared_ptr<Rvn::IThreadPool> pool_;
    ProgramClock clock_;
};
