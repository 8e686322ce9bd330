// The "Ztk L2bl Scanner Component": its control of the background scanner (doubles that
// record the calls), and its scan callback over a scan queue double and real files.
#include <gtest/gtest.h>

#include "service/reputation/ztk/ztk_installer.h"

#include <condition_variable>
#include <deque>

#include "service/reputation/bgscan/tests/scanner_support.h"
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "host/paths/shell.h"
#include "service/ondemandscan/ods_events.h"
#include "service/onaccess/scan_types.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/reputation/bgscan/sets/history_readers.h"
#include "service/reputation/bgscan/ztk_l2bl_scanner.h"
#include "service/reputation/tests/fakes.h"

namespace bgscan_component_test {

using bgscan_test::KolLines;
using bgscan_test::SixSets;

// Records the calls; its scan runs until Cancel or `finish`.
struct ScannerLog {
    // Guards the fields below while a scan is running, since the scan's thread and the test's
    // thread both reach them. The fake scanner's own flags are under it too.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<std::uint32_t> init_args;  // pid, busy factor, mask, estimate, age
    // Stays set once finish has run, so every later scan over this log also ends at once, until a
    // test clears it.
    bool ended = false;
    std::uint32_t init_result = 0;
    int made = 0;

    void add(std::string c) {
        std::lock_guard g(mutex);
        calls.push_back(std::move(c));
        changed.notify_all();
    }
    void finish() {
        std::lock_guard g(mutex);
        ended = true;
        changed.notify_all();
    }
    // Searches the whole history, so a call made before the wait began is found and no wake-up can
    // be missed. For the same reason it cannot wait for a second call of the same name. It has no
    // time limit.
    void wait_for_call(const std::string& c) {
        std::unique_lock g(mutex);
        changed.wait(g, [&] { return std::find(calls.begin(), calls.end(), c) != calls.end(); });
    }
    std::vector<std::string> seen() {
        std::lock_guard g(mutex);
        return calls;
    }
};

class FakeScanner final : public rvn::RvnL2blScannerInterface {
public:
    explicit FakeScanner(ScannerLog& log) : log_(log) {}
    // The call and its arguments are recorded even when init_result makes the start fail; only a
    // zero result marks the scanner as started. The callback is ignored, so this double never
    // offers a file.
    std::uint32_t Initialize(std::uint32_t pid, std::uint32_t busy, bool, rvn::L2blScanCallback, void*,
                             std::uint32_t mask, bool estimate, std::uint32_t age) override {
        std::lock_guard g(log_.mutex);
        log_.calls.push_back("Initialize");
        log_.init_args = {pid, busy, mask, estimate ? 1u : 0u, age};
        started_ = log_.init_result == 0;
        cancelled_ = false;  // each start is a new scan
        log_.changed.notify_all();
        return log_.init_result;
    }
    // True means the scan ended or was cancelled, false that the time ran out first. 0xFFFFFFFF
    // waits without limit, and 0 gives the present state at once: false for a scan still running.
    bool WaitForCompletion(std::uint32_t ms) override {
        std::unique_lock g(log_.mutex);
        auto done = [&] { return log_.ended || cancelled_; };
        if (ms == 0xFFFFFFFF)
            log_.changed.wait(g, done);
        else
            log_.changed.wait_for(g, std::chrono::milliseconds(ms), done);
        return done();
    }
    std::uint32_t Resume() override { return step("Resume"); }
    std::uint32_t Pause() override { return step("Pause"); }
    // Recorded before the started check, so the log also shows a cancel that was refused. Setting
    // the flag wakes WaitForCompletion, which shares the log's mutex and condition.
    std::uint32_t Cancel() override {
        std::lock_guard g(log_.mutex);
        log_.calls.push_back("Cancel");
        if (!started_) return rvn::kL2blEventState;  // as the real one: nothing to stop yet
        cancelled_ = true;
        log_.changed.notify_all();
        return 0;
    }
    std::uint64_t GetTotalItems() override { return 0; }
    std::uint32_t GetScannedCount() override { return 0; }

private:
    // Before a successful start nothing is recorded, so a "Pause" or "Resume" in the log proves
    // that the scanner had been started by then.
    std::uint32_t step(const char* name) {
        std::lock_guard g(log_.mutex);
        if (!started_) return rvn::kL2blNotReady;
        log_.calls.push_back(name);
        return 0;
    }
    ScannerLog& log_;
    bool started_ = false;
    bool cancelled_ = false;
};

// Every message the progress object publishes, by type.
class RecordingPublisher final : public halvo::IMessageBusPublisher {
public:
    std::u16string GetName() const override { return u"Message Bus Publisher Component"; }
    void Shutdown() override {}
    bool Publish(const std::u16string& topic, const std::u16string& payload) override {
        std::lock_guard g(mutex);
        messages.push_back(topic + u" " + payload);
        return true;
    }
    // Counts messages that contain the text, not its occurrences: a message that has it twice adds
    // one. Topic and payload are searched as one string.
    std::size_t count(std::u16string_view part) {
        std::lock_guard g(mutex);
        std::size_t n = 0;
        for (auto& m : messages) n += m.find(part) != std::u16string::npos;
        return n;
    }
    std::mutex mutex;
    std::vector<std::u16string> messages;
};

class Texts final : public halvo::shared::KolRuntimeMui {
public:
    Texts() : KolRuntimeMui(halvo::shared::module_handle{}) {}
    // Only the last digit of the id survives: 2002 % 10 is 2, which gives "text2". Ids that differ
    // by ten share a text, so tests can tell 2000, 2001 and 2002 apart but not 2000 from 2010.
    std::u16string LoadString(UINT id, DWORD) override { return u"text" + std::u16string(1, u'0' + id % 10); }
};

// A scan queue that completes each request with `result`, or keeps it (stalled).
class QueueDouble final : public halvo::IScanQueue {
public:
    std::u16string GetName() const override { return u"Scan Queue Component"; }
    void Shutdown() override {}
    std::uint32_t Start() override { return 0; }
    // The request is stored first and then completed on the caller's own thread, with the mutex
    // held. A judge function must therefore not lock this queue. A stalled request is only stored,
    // which leaves whoever waits for its result waiting.
    bool HandleFileEvent(std::shared_ptr<halvo::IFileSensorEvent> e, bool) override {
        std::lock_guard g(mutex);
        requests.push_back(e);
        if (!stalled) e->OnFinalScanResult(judge ? judge(*e) : result);
        changed.notify_all();
        return true;
    }
    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent>) override {}
    void SetCompletionCallback(std::function<void(std::shared_ptr<halvo::IFileSensorEvent>)>) override {}
    bool Initialize(halvo::ManagerRef) override { return true; }
    bool IsStarted() override { return true; }

    void wait_for_requests(std::size_t n) {
        std::unique_lock g(mutex);
        changed.wait(g, [&] { return requests.size() >= n; });
    }
    // Completes what it kept (so nothing stays blocked once a test is over).
    void complete_all() {
        std::lock_guard g(mutex);
        for (auto& r : requests) r->OnFinalScanResult(result);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<halvo::IFileSensorEvent>> requests;
    halvo::ScanResult result;
    // Chooses each request's result instead of `result`.
    std::function<halvo::ScanResult(halvo::IFileSensorEvent&)> judge;
    bool stalled = false;
};

// Must outlive the component built from it: the functions handed out by deps refer back to this
// object, and each fake scanner keeps a reference to its log.
struct Harness {
    ScannerLog log;
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<halvo::CODSScanProgress> progress;
    std::shared_ptr<rvn_test::MapSettings> settings = std::make_shared<rvn_test::MapSettings>();
    bool with_settings = true;

    // Each call makes a new progress object, and before the first call there is none. A test that
    // reads progress sees the one made for its latest deps.
    halvo::ZtkL2blDeps deps(halvo::ZtkLb2lApi::Maker maker = {}) {
        halvo::ZtkL2blDeps d;
        d.make_scanner = maker ? maker : halvo::ZtkLb2lApi::Maker([this] {
            {
                std::lock_guard g(log.mutex);
                ++log.made;
            }
            return std::make_unique<FakeScanner>(log);
        });
        d.settings = [this] { return with_settings ? settings : nullptr; };
        progress = std::make_shared<halvo::CODSScanProgress>(std::make_shared<halvo::CMessageBusHelper>(publisher));
        d.make_progress = [this] { return progress; };
        d.make_texts = [] { return std::make_unique<Texts>(); };
        d.parent_pid = [] { return 4242u; };
        return d;
    }
};

TEST(BgscanComponent, RegisteredByName) {
    EXPECT_TRUE(halvo::ComponentFactory::Instance().IsRegistered(u"Ztk L2bl Scanner Component"));
}

TEST(BgscanComponent, InitializeFindsTheScanQueueSingleton) {
    KolLines log;
    auto& factory = halvo::ComponentFactory::Instance();
    // The factory is shared by the whole process, so its registrations are saved here and put back
    // at the end. The checks between are EXPECTs, which do not leave the test early and skip the
    // restore.
    auto saved = factory.Save();
    // Static because the registered function captures nothing and hands out a plain pointer to it.
    static QueueDouble queue;
    Harness h;
    {
        // Without this, a queue registered elsewhere in the program could be found and the failing
        // half of the test would not fail.
        factory.UnregisterSingleton(u"Scan Queue Component");
        halvo::ZtkL2blScannerComponent component(h.deps());
        EXPECT_FALSE(component.Initialize(halvo::ComponentManager::Instance()));
        EXPECT_EQ(log.count(u"Could not get scanqueue component."), 1u);
    }
    factory.RegisterSingleton(u"Scan Queue Component", [](halvo::ManagerRef) -> halvo::IComponent* { return &queue; });
    {
        halvo::ZtkL2blScannerComponent component(h.deps());
        EXPECT_TRUE(component.Initialize(halvo::ComponentManager::Instance()));
    }
    factory.Restore(std::move(saved));
}

TEST(BgscanComponent, FullAndPreinstallArgumentsAndTheBusyFactorSetting) {
    struct Case {
        bool with_settings;
        std::optional<halvo::setting_value> stored;
        std::uint32_t busy;
    } cases[] = {
        {true, halvo::setting_value::of_long(40), 40},
        {true, std::nullopt, 0},  // missing: no throttling
        {false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        h.with_settings = c.with_settings;
        if (c.stored) h.settings->values[u"CpuBusyFactor"] = *c.stored;
        halvo::ZtkL2blScannerComponent component(h.deps());
        // DoFullScan returns only when its scan is over. With the end set beforehand it can run on
        // the test's own thread; without it, the call below would block for good.
        h.log.finish();
        KolLines lines;
        component.DoFullScan(77, 1);
        // In the order of init_args: the caller's pid 77, the busy factor, a mask with the seven
        // low bits set, the estimate asked for, and the age limit.
        EXPECT_EQ(h.log.init_args, (std::vector<std::uint32_t>{77, c.busy, 127, 1, 3653}));
        EXPECT_EQ(lines.count_at(4), 0u) << lines.text();  // unset is the default, not an error
    }
    Harness h;
    halvo::ZtkL2blScannerComponent component(h.deps());
    h.log.finish();
    EXPECT_TRUE(component.DoPreinstallScan(0xFFFFFFFF));
    // The pre-install scan takes its pid from parent_pid, uses the narrower mask 9, asks for no
    // estimate and has a shorter age limit.
    EXPECT_EQ(h.log.init_args, (std::vector<std::uint32_t>{4242, 0, 9, 0, 30}));
}

TEST(BgscanComponent, RememberedPauseIsAppliedAtStartAndAResumeForgetsIt) {
    for (bool resume_first : {false, true}) {
        Harness h;
        halvo::ZtkL2blScannerComponent component(h.deps());
        // No scan runs yet, so the component itself has to keep the pause. The fake would leave a
        // pause before its start out of the log, so the expected order shows it applied after
        // Initialize.
        EXPECT_TRUE(component.PauseScan());
        if (resume_first) {
            EXPECT_TRUE(component.ResumeScan());
        }
        EXPECT_EQ(component.pause_remembered(), !resume_first);
        h.log.finish();
        component.DoFullScan(1, 1);
        auto calls = h.log.seen();
        const std::vector<std::string> expected =
            resume_first ? std::vector<std::string>{"Initialize"} : std::vector<std::string>{"Initialize", "Pause"};
        EXPECT_EQ(calls, expected);
        // Applying the pause uses it up, just as a resume does, so it is not carried over to the
        // scan after this one.
        EXPECT_FALSE(component.pause_remembered());
    }
}

TEST(BgscanComponent, CancelEndsTheScanAsCancelledAndTheNextScanFinishes) {
    Harness h;
    halvo::ZtkL2blScannerComponent component(h.deps());
    // Runs on its own thread because nothing has ended the log yet: this call blocks until the
    // cancel below.
    auto scan = std::async(std::launch::async, [&] { component.DoFullScan(1, 1); });
    // Without this wait the second start could come first and be the one that is accepted.
    h.log.wait_for_call("Initialize");
    // A second start while one runs is refused: no second scanner, no second start, and
    // it says so.
    component.DoFullScan(2, 2);
    EXPECT_EQ(h.log.made, 1);
    EXPECT_EQ(h.publisher->count(u"scan_stopped"), 1u);
    EXPECT_EQ(h.publisher->count(u"text0"), 1u);  // text 2000
    // The running scan has number 1, and a cancel with a higher number still stops it. Only a
    // cancel numbered below the running scan counts as late, as the next test shows with 2 against
    // 3.
    component.CancelScan(2);
    // Joins the scan's thread first, since the closing message is published before DoFullScan
    // returns there.
    scan.get();
    EXPECT_EQ(h.publisher->count(u"scan_cancelled"), 1u);
    EXPECT_EQ(h.publisher->count(u"text2"), 1u);  // text 2002

    // Set only now: earlier, it would have let the first scan end by itself and never be
    // cancelled.
    h.log.finish();
    component.DoFullScan(1, 3);
    EXPECT_EQ(h.publisher->count(u"scan_finished"), 1u);
    EXPECT_EQ(h.publisher->count(u"text1"), 1u);  // text 2001
}

// A cancel that arrives after its scan ended (the stop and the end crossed) is spent on
// that scan: the next scan runs and finishes. One for an earlier scan that arrives while
// a later one runs leaves that one running.
TEST(BgscanComponent, ACancelOfAnEndedScanLeavesTheNextOneAlone) {
    Harness h;
    halvo::ZtkL2blScannerComponent component(h.deps());
    h.log.finish();
    component.DoFullScan(1, 1);
    ASSERT_EQ(h.publisher->count(u"scan_finished"), 1u);
    // The first scan ran on this thread and is over, so there is nothing left for this cancel to
    // stop. Were it remembered, the next scan would end as cancelled.
    component.CancelScan(1);
    component.DoFullScan(1, 2);
    EXPECT_EQ(h.publisher->count(u"scan_cancelled"), 0u);
    EXPECT_EQ(h.publisher->count(u"scan_finished"), 2u);
    auto calls = h.log.seen();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Initialize"), 2) << "the next scan was never started";

    {
        std::lock_guard g(h.log.mutex);
        h.log.ended = false;  // the third runs until cancelled
    }
    auto scan = std::async(std::launch::async, [&] { component.DoFullScan(1, 3); });
    bool started;
    {
        std::unique_lock g(h.log.mutex);
        // Waits for the third "Initialize" because two are already in the log, which would satisfy
        // wait_for_call at once. The time limit turns a scan that never starts into a failure
        // instead of a hang.
        started = h.log.changed.wait_for(g, std::chrono::seconds(30), [&] {
            return std::count(h.log.calls.begin(), h.log.calls.end(), "Initialize") == 3;
        });
    }
    // Has to come before the ASSERT. A failed ASSERT leaves the test, and the future's destructor
    // then waits for the scan's thread, which would never end without a cancel.
    if (!started) component.CancelScan(3);  // lets the scan end
    ASSERT_TRUE(started);
    calls = h.log.seen();
    // Compared with a count taken here rather than with zero, so the test does not depend on
    // whether the first cancel, sent after its scan ended, reached a scanner.
    const auto cancels = std::count(calls.begin(), calls.end(), "Cancel");
    component.CancelScan(2);
    calls = h.log.seen();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Cancel"), cancels) << "a later scan was cancelled";
    component.CancelScan(3);
    scan.get();
    EXPECT_EQ(h.publisher->count(u"scan_cancelled"), 1u);
}

// The scan queue may run a cancel before the launch it follows reaches the scan (both are
// jobs of its pool). Held just before it starts the scanner, the launch finds the cancel
// there: the scan ends cancelled without starting, and the next one runs.
TEST(BgscanComponent, ACancelBeforeTheStartEndsTheScanBeforeItStarts) {
    Harness h;
    std::mutex m;
    std::condition_variable cv;
    bool at_start = false, go = false;
    auto deps = h.deps();
    // A handshake in two steps: the scan's thread reports that it has arrived, then stays here
    // until the test sets go. That fixes an order which would otherwise depend on timing.
    deps.before_start = [&] {
        std::unique_lock g(m);
        at_start = true;
        cv.notify_all();
        cv.wait(g, [&] { return go; });
    };
    halvo::ZtkL2blScannerComponent component(std::move(deps));
    auto scan = std::async(std::launch::async, [&] { component.DoFullScan(1, 1); });
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return at_start; });
    }
    // Called on the test's own thread while the launch is still held, so it must return without
    // waiting for that launch; otherwise go would never be set.
    component.CancelScan(1);
    {
        std::lock_guard g(m);
        go = true;
        cv.notify_all();
    }
    // The log has not been ended, so a scan that started in spite of the cancel would run on and
    // show up here as a time-out.
    const bool ended = scan.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) component.CancelScan(1);  // lets the scan that should not have started end
    scan.get();
    EXPECT_TRUE(ended) << "the cancel was forgotten: the scan ran on";
    auto calls = h.log.seen();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Initialize"), 0) << "the scanner was started";
    EXPECT_EQ(h.publisher->count(u"scan_cancelled"), 1u);

    // The cancel is spent: the next scan runs and finishes.
    h.log.finish();
    // The log is ended just before this call and not sooner, or a first scan that wrongly started
    // would have finished by itself and hidden the mistake.
    component.DoFullScan(1, 2);
    calls = h.log.seen();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Initialize"), 1);
    EXPECT_EQ(h.publisher->count(u"scan_finished"), 1u);
}

TEST(BgscanComponent, AScanThatCannotStartReportsStoppedAndAPreinstallTimeOutCancels) {
    Harness h;
    // Any result other than zero makes the fake refuse to start. It stays set, so the pre-install
    // scan at the end of this half fails for the same reason.
    h.log.init_result = rvn::kL2blNoCallback;
    halvo::ZtkL2blScannerComponent component(h.deps());
    component.DoFullScan(1, 1);
    EXPECT_EQ(h.publisher->count(u"scan_stopped"), 1u);
    EXPECT_EQ(h.publisher->count(u"text0"), 1u);  // text 2000
    EXPECT_FALSE(component.DoPreinstallScan(0xFFFFFFFF));

    // A second harness, because this half needs a scanner that does start. With a limit of 0 the
    // fake's wait reports false at once, and the component must then cancel what it started.
    Harness t;
    halvo::ZtkL2blScannerComponent timing_out(t.deps());
    EXPECT_FALSE(timing_out.DoPreinstallScan(0));
    EXPECT_EQ(t.log.seen(), (std::vector<std::string>{"Initialize", "Cancel"}));
}

// The real scanner over our own sets, feeding the queue double.
struct RealScan {
    sets_test::Root root;
    SixSets six;
    Harness h;
    QueueDouble* queue = nullptr;
    std::shared_ptr<QueueDouble> queue_ptr = std::make_shared<QueueDouble>();
    std::unique_ptr<halvo::ZtkL2blScannerComponent> component;
    RealScan() {
        queue = queue_ptr.get();
        // The maker refers to the sets in this object, so the object must stay where it was built.
        component = std::make_unique<halvo::ZtkL2blScannerComponent>(
            h.deps([this] { return std::make_unique<rvn::L2blScanner>(six.factory()); }));
        // Hands the queue over directly, so Initialize and its search for the registered singleton
        // are not needed.
        component->set_scan_queue(queue_ptr);
    }
    ~RealScan() {
        // Requests are completed before the component goes, so nothing is left waiting on the
        // queue while the component is destroyed. The remaining members follow in reverse order.
        queue->complete_all();
        component.reset();
    }
};

TEST(BgscanComponent, CancelWithAStalledQueueReturnsAndTheAbandonedRequestCountsNothing) {
    RealScan s;
    // Two files, so that the test can tell whether the scan moved on: the first is left without a
    // result, and the second must never be offered after the cancel.
    s.six.scripts[0]->paths = bgscan_test::elf_files(s.root, {"s1", "s2"});
    s.queue->stalled = true;
    auto scan = std::async(std::launch::async, [&] { s.component->DoFullScan(1, 1); });
    s.queue->wait_for_requests(1);
    // On a thread of its own, so that a cancel that hangs is seen as a time-out. Completing the
    // request then frees both threads, and the get calls can return.
    auto cancel = std::async(std::launch::async, [&] { s.component->CancelScan(1); });
    const bool returned = cancel.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "cancel hangs on a request the queue never completes";
    if (!returned) s.queue->complete_all();
    cancel.get();
    scan.get();
    EXPECT_EQ(s.h.progress->scanned.load(), 0u);
    EXPECT_EQ(s.h.publisher->count(u"scan_cancelled"), 1u);
    // Declared after the fixture and so released before its destructor, which locks the same mutex
    // in complete_all and would otherwise deadlock.
    std::lock_guard g(s.queue->mutex);
    EXPECT_EQ(s.queue->requests.size(), 1u);
}

// Each request only reports (no repair bit), judges the file as the scan opened it (its
// descriptor), and carries the not-an-image flag for a text file; a vanished file is
// skipped.
TEST(BgscanComponent, RequestsReportOnlyOnTheOpenedFileAndVanishedFilesAreSkipped) {
    sets_test::Root root;
    Harness h;
    auto queue = std::make_shared<QueueDouble>();
    queue->result.reputation = 1;  // a detection
    halvo::ZtkL2blScannerComponent component(h.deps());
    component.set_scan_queue(queue);
    h.log.finish();
    component.DoFullScan(1, 1);  // leaves a loaded scanner and the progress object
    const std::u16string elf = bgscan_test::elf_files(root, {"prog"})[0];
    sets_test::write_file(root.files / "notes.txt", "just text");
    const std::u16string text = sets_test::win(root.files / "notes.txt");
    const std::u16string gone = sets_test::win(root.files / "gone");
    // The callback is static and finds its component through the context pointer. It is called
    // here without any scan, and the queue's mutex is taken only afterwards because the queue
    // locks it for each request.
    for (const auto& p : {elf, text, gone}) halvo::ZtkL2blScannerComponent::ScanCallback(p.c_str(), &component);
    std::lock_guard g(queue->mutex);
    // An ASSERT because the lines below index both requests. They are in calling order, program
    // first and text file second, and the files array further down relies on that.
    ASSERT_EQ(queue->requests.size(), 2u);
    EXPECT_EQ(std::u16string(queue->requests[0]->GetObjectPath()), elf);
    EXPECT_EQ(queue->requests[0]->GetRequestFlags() & halvo::kNotPeFileFlag, 0u);
    EXPECT_EQ(queue->requests[0]->GetSource(), 1u);  // on-demand
    EXPECT_EQ(queue->requests[1]->GetRequestFlags() & halvo::kNotPeFileFlag, halvo::kNotPeFileFlag);
    const std::filesystem::path files[] = {root.files / "prog", root.files / "notes.txt"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i].string());
        const auto& request = queue->requests[i];
        EXPECT_EQ(request->GetActionMask() & (halvo::action_bits::block_or_first_repair | halvo::action_bits::second_repair),
                  0u)
            << "a detection is reported, never repaired";
        // The queue double still holds the request after its completion, so the descriptor can be
        // examined here.
        const auto* held = dynamic_cast<const halvo::IObjectDescriptor*>(request.get());
        ASSERT_TRUE(held);
        struct stat by_fd{}, by_name{};
        ASSERT_EQ(::fstat(held->GetObjectDescriptor(), &by_fd), 0);
        ASSERT_EQ(::stat(files[i].c_str(), &by_name), 0);
        // Equal inode numbers show that the descriptor and the name lead to the same file. The
        // comparison is enough because both are in one temporary folder.
        EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    }
    EXPECT_EQ(h.progress->scanned.load(), 2u);
    EXPECT_EQ(h.publisher->count(u"scan_infected"), 2u);
}

TEST(BgscanComponent, PreinstallScanWithoutAQueueOnlyLogsThePaths) {
    sets_test::Root root;
    KolLines log;
    SixSets six;
    auto f = bgscan_test::elf_files(root, {"i1", "i2", "i3"});
    // The script's index is its bit in the mask. Mask 9 is 1 + 8, bits 0 and 3, so these first two
    // files are scanned; the one in script 4 would need bit 16. That gives the two results
    // expected in the log.
    six.scripts[0]->paths = {f[0]};
    six.scripts[3]->paths = {f[1]};
    six.scripts[4]->paths = {f[2]};  // program folders: not in the pre-install mask
    Harness h;
    halvo::ZtkL2blScannerComponent component(h.deps([&] { return std::make_unique<rvn::L2blScanner>(six.factory()); }));
    EXPECT_TRUE(component.DoPreinstallScan(0xFFFFFFFF));
    EXPECT_EQ(log.count(u"Received LB2BL scan result for"), 2u);
    EXPECT_EQ(log.count(u"L2BL scan completed, files scanned = 2"), 1u);
    // The parent's pid must come through the component and the real scanner to the sets.
    EXPECT_EQ(six.last_pid.load(), 4242u);
}

}  // namespace bgscan_component_test

namespace bgscan_component_test {

// A full scan over the service's sets, with a desktop, a Run key and a user's run history
// planted: each planted program reaches the queue once, the test file is reported
// infected, and the scan ends once.
TEST(BgscanComponent, FullScanFindsEachPlantedItemOnce) {
    sets_test::Root root;
    const std::u16string desk = sets_test::win(root.files / "Desktop");
    auto planted = bgscan_test::elf_files(root, {"Desktop/tool", "history/recent"});
    // A Run key's program in a folder named in capitals: the set hands out its own path.
    sets_test::copy_elf(root.files / "Run Agents" / "Agent");
    const std::u16string agent = sets_test::win(root.files / "Run Agents" / "Agent");
    // Inserted in the middle, so the order becomes tool, agent, recent. The run history below
    // relies on this when it takes planted[2].
    planted.insert(planted.begin() + 1, agent);
    sets_test::write_file(root.files / "Desktop" / "eicar.exe",
                          "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    const std::u16string eicar = sets_test::win(root.files / "Desktop" / "eicar.exe");
    // The path has a space in it, so the quotes are what separates the program from its argument.
    sets_test::set_text(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"agent",
                        u"\"" + agent + u"\" --quiet");
    std::u16string name = planted[2];
    // UserAssist stores its value names in ROT13. Only letters change, so the drive's colon, the
    // backslashes and the digits stay as they are.
    rvn::rot13(name);
    std::vector<std::uint8_t> data(72, 0);
    const std::uint64_t now = host::win::to_u64(host::win::filetime_from_system_clock(std::chrono::system_clock::now()));
    // The record is zero except for the time of the last run, in bytes 60 to 67 of 72. The present
    // time keeps the entry within the scan's age limit.
    std::memcpy(data.data() + 60, &now, 8);
    sets_test::set_bytes(HKEY_USERS,
                         u"S-1-22-1-4101\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist\\{G}\\Count",
                         name.c_str(), REG_BINARY, data.data(), data.size());

    rvn::SetSources sources = rvn::default_set_sources();
    // The folder sources are narrowed to the planted desktop, so the walk does not depend on what
    // the machine has in its real folders. The other sources keep their defaults.
    sources.common_folder = [](const GUID&) { return std::u16string(); };
    sources.users_folder = [desk](const GUID& id) {
        return id == FOLDERID_Desktop ? std::vector<std::u16string>{desk} : std::vector<std::u16string>{};
    };
    sources.walk_limits = [] { return std::pair<int, int>(4, 100); };
    Harness h;
    auto queue = std::make_shared<QueueDouble>();
    // The queue convicts the test file only.
    queue->judge = [&](halvo::IFileSensorEvent& e) {
        halvo::ScanResult r;
        // Decided by path alone; the double does not read the file.
        if (std::u16string(e.GetObjectPath()) == eicar) r.reputation = 1;
        return r;
    };
    halvo::ZtkL2blScannerComponent component(h.deps([&] {
        return std::make_unique<rvn::L2blScanner>([&](std::uint32_t pid, std::uint64_t age) {
            return rvn::make_scan_set_populators(sources, pid, age);
        });
    }));
    component.set_scan_queue(queue);
    component.DoFullScan(1, 1);

    std::lock_guard g(queue->mutex);
    std::vector<std::u16string> seen;
    for (auto& r : queue->requests) seen.emplace_back(r->GetObjectPath());
    for (const auto& item : {planted[0], planted[1], planted[2], eicar})
        EXPECT_EQ(std::count(seen.begin(), seen.end(), item), 1) << std::string(item.begin(), item.end());
    // Covers everything that was queued, planted or not. The default sources may add items of
    // their own, which is why the totals are compared with seen.size() and not with a fixed
    // number.
    EXPECT_EQ(std::set<std::u16string>(seen.begin(), seen.end()).size(), seen.size());
    EXPECT_EQ(h.publisher->count(u"scan_infected"), 1u);
    EXPECT_EQ(h.publisher->count(u"scan_finished"), 1u);
    EXPECT_EQ(h.progress->scanned.load(), seen.size());
}

// Linked into a program, the background scan is what the install step's pre-install
// scan runs.
TEST(ZtkL2blPreinstall, TheInstallStepGetsThisComponent) {
    // The setter returns the maker it replaces, so passing null is how the registered one is read.
    // It is put back at the end for whatever runs later in this process.
    halvo::preinstall_scan_maker maker = halvo::set_preinstall_scan_maker(nullptr);
    ASSERT_TRUE(maker);
    EXPECT_NE(maker(), nullptr);
    halvo::set_preinstall_scan_maker(std::move(maker));
}

}  // namespace bgscan_component_test
