// Releasing the provider while everything it started is busy: report tasks running and
// waiting, file scan programs in their rule runs, an observer holding a notification
// with more queued. Nothing hangs, nothing reaches freed memory (AddressSanitizer,
// ThreadSanitizer). Every wait is on an event the code under test raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/sync/sync.h"
#include "reputation/interfaces/records.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/scan_program_table.h"
#include "reputation/provider/tests/event_fixture.h"
#include "reputation/provider/tests/model_fixture.h"
#include "testing/testing.h"

namespace rvn_provider::testing {
namespace {

// A latch the test opens; `wait_entered` sees how many callers reached it (`arrive`
// counts one without waiting).
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void arrive() {
        std::lock_guard lock(mutex_);
        ++entered_;
        changed_.notify_all();
    }
    bool wait_entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        entered_ = 0;
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// The doubles' engine host owning a scan program table over the provider's pool, as the
// engine host does: a file create gets its file program, whose rule run lasts until the
// engine stops; the table goes with the host.
class ProgramHost final : public ForwardingHost {
public:
    ProgramHost(std::unique_ptr<IEngineHost> inner, std::shared_ptr<Rvn::IThreadPool> pool)
        : ForwardingHost(std::move(inner)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        table_ = std::make_unique<ScanProgramTable>(this, std::move(pool));
    }
    ~ProgramHost() override {
        SetEvent(stop_);
        table_.reset();
        CloseHandle(stop_);
    }
    void signal_stop() override {
        inner_->signal_stop();
        SetEvent(stop_);
    }
    std::int32_t on_process_launched(const EventRecordCopy& r) override { return inner_->on_process_launched(r); }
    std::shared_ptr<Rvn::IRvnBaseObject> get_live_process_object(const Rvn::ProcessObjectRequest& r) override {
        return inner_->get_live_process_object(r);
    }
    std::shared_ptr<Rvn::IRvnBaseObject> find_process_for_request(const Rvn::ProcessObjectRequest& r) override {
        return inner_->find_process_for_request(r);
    }
    std::int32_t query_reputation(const Rvn::QPID& key, const char16_t* image, RvnResultImpl& result, bool cache_only,
                                  bool launching, const void* context) override {
        return inner_->query_reputation(key, image, result, cache_only, launching, context);
    }
    bool image_cache_usable(const EventRecordCopy& r) override { return inner_->image_cache_usable(r); }
    bool compute_file_reputation_from_cache(const EventRecordCopy& r, const TargetEx& t, FileRepEntry& e,
                                            RvnResultImpl& result) override {
        return inner_->compute_file_reputation_from_cache(r, t, e, result);
    }

    std::int32_t on_file_create(const EventRecordCopy& record) override {
        TargetEx target(record.object_path, nullptr);
        ScanProgramTable::Program program;
        bool created = false;
        return static_cast<std::int32_t>(table_->get_or_create_program(target, record, program, 0, 0, created, 0));
    }
    HANDLE engine_stop_event() override { return stop_; }
    ScanProgramTable* scan_program_table() override { return table_.get(); }
    std::shared_ptr<Rvn::IRvnBaseObject> create_file_object(const char16_t* path, const void*,
                                                            const Rvn::QPID& actor) override {
        return std::make_shared<Rvn::RvnFileObject>(path, nullptr, 0, actor);
    }
    std::int32_t RunRulesForEvent(Rvn::RuleRunRecord&, Rvn::IRvnBaseObject*, Rvn::IRvnBaseObject&,
                                  std::int32_t*) override {
        rules.arrive();
        WaitForSingleObject(stop_, INFINITE);
        return 5;
    }

    static inline Gate rules;  // counts the rule runs; the engine's stop ends them

private:
    HANDLE stop_;
    std::unique_ptr<ScanProgramTable> table_;
};

// The recording seam, its engine hosts owning scan programs.
class ProgramSeam final : public RecordingSeam {
protected:
    std::unique_ptr<IEngineHost> wrap(std::unique_ptr<IEngineHost> made, SampleCallback cb, void* ctx,
                                      std::shared_ptr<Rvn::IThreadPool> p) override {
        sample = cb;
        sample_context = ctx;
        return made ? std::make_unique<ProgramHost>(std::move(made), std::move(p)) : nullptr;
    }
};

// An observer whose notifications wait at the gate.
class HeldObserver final : public IReputationObserverV3 {
public:
    HeldObserver() { version = 3; }
    void AddRef() override {}
    void Release() override {}
    bool Notify(const Rvn::Target*, NotifyReason) override { return seen(); }
    bool NotifyContentSigRep(const Rvn::Target*, Rvn::ReputationValue) override { return seen(); }
    bool NotifyReputationChange(const Rvn::Target*, const Rvn::ReputationChangeRecord*) override { return seen(); }
    Gate gate;
    std::atomic<int> returned{0};

private:
    bool seen() {
        gate.pass();
        ++returned;
        return true;
    }
};

// The teardown's steps as they begin.
struct Steps {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TeardownStep> seen;
    bool wait_for(TeardownStep step) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return std::find(seen.begin(), seen.end(), step) != seen.end(); });
    }
};
Steps steps;
void note_step(TeardownStep step) {
    std::lock_guard lock(steps.mutex);
    steps.seen.push_back(step);
    steps.changed.notify_all();
}

class BusyRelease : public OwnEventModelProvider {
protected:
    void SetUp() override {
        OwnEventModelProvider::SetUp();
        ProgramHost::rules.reset();
        seam.inner = neighbours().engine;
        neighbours().engine = &seam;
    }
    void TearDown() override {
        teardown_observer = nullptr;
        OwnEventModelProvider::TearDown();
        neighbours().engine = seam.inner;
    }
    ProgramSeam seam;
};

TEST_F(BusyRelease, ReleaseWhileReportsProgramsAndObserversAreBusy) {
    // Outlives the provider, whatever its pool still runs.
    static HeldObserver observer;
    selection.hold();
    ASSERT_EQ(start(), 0u);
    ASSERT_EQ(provider->RegisterObserver(&observer), 0u);

    // Reports: the generator's three workers hold one entity each, the rest wait.
    for (std::uint32_t child = 201; child <= 206; ++child) ASSERT_EQ(submit_create(child), 0u) << child;
    ASSERT_TRUE(selection.wait_selected(3));

    // File programs: three in their rule runs on the provider's pool.
    const char16_t* paths[] = {u"C:\\data\\a.bin", u"C:\\data\\b.bin", u"C:\\data\\c.bin"};
    for (const char16_t* path : paths) {
        Rvn::CompactEventRecord create{};
        create.size = 104;
        create.kind = 1;
        create.context = u"sensor";
        create.first_text = u"C:\\bin\\writer.exe";
        create.object_kind = 1;
        create.operation = 0x1;
        create.object_path = path;
        ASSERT_EQ(provider->PublishSystemEvent(&create, 0), 0u);
    }
    ASSERT_TRUE(ProgramHost::rules.wait_entered(3));

    // Notifications held by the observer.
    for (int i = 0; i < 8; ++i) seam.sample(seam.sample_context, u"C:\\data\\sampled.bin");
    ASSERT_TRUE(observer.gate.wait_entered(1));

    {
        std::lock_guard lock(steps.mutex);
        steps.seen.clear();
    }
    teardown_observer = note_step;
    auto releasing = std::async(std::launch::async, [&] { return provider->Release(); });
    // The generator goes while its reports run: they finish with what they hold.
    ASSERT_TRUE(steps.wait_for(TeardownStep::DropStoryGraph));
    selection.let_go();
    // The observers are shut down while one of them still holds a notification.
    ASSERT_TRUE(steps.wait_for(TeardownStep::ShutDownObservers));
    observer.gate.open();
    ASSERT_EQ(releasing.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the release hangs";
    EXPECT_EQ(releasing.get(), 0u);
    provider = nullptr;
    teardown_observer = nullptr;
    // Waiting reports were dropped with the generator: only the three that ran were built.
    EXPECT_EQ(selection.selected(), 3u);
    auto log = controls().take_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("report ", 0) == 0; }),
              3);
    EXPECT_TRUE(halvo::testing::eventually([&] { return observer.returned.load() >= 1; }));
}

}  // namespace
}  // namespace rvn_provider::testing
