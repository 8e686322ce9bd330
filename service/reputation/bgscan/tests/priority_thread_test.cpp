#include "service/reputation/bgscan/priority_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "service/reputation/tests/fakes.h"
#include "testing/testing.h"

namespace priority_thread_test {

using rvn::SystemTimes;

TEST(CpuLoad, PercentOfOneProcessorSummedOverAll) {
    struct Case {
        SystemTimes before, after;
        std::uint32_t processors;
        std::uint32_t load;
    } cases[] = {
        {{10, 20, 30}, {10, 20, 30}, 4, 400},     // times did not advance: fully busy
        {{0, 0, 0}, {500, 100, 100}, 2, 0},       // more idle than total
        {{0, 0, 0}, {1400, 1000, 1000}, 2, 60},   // two processors 30 % busy each
        {{0, 0, 0}, {0, 500, 500}, 4, 400},       // four processors fully busy
        {{100, 200, 300}, {100, 200, 300 + 10}, 1, 100},
    };
    for (const auto& c : cases) EXPECT_EQ(rvn::cpu_load(c.before, c.after, c.processors), c.load);
}

TEST(CpuLoad, BackoffDoublesFrom200To3000) {
    std::vector<std::uint32_t> seen;
    std::uint32_t b = 0;
    for (int i = 0; i < 7; ++i) seen.push_back(b = rvn::next_backoff(b));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{200, 400, 800, 1600, 3000, 3000, 3000}));
}

// Tokens from a list; runs `on_empty` (on the producer thread) when it runs dry.
struct ListCollector : rvn::ITokenCollector<std::u16string> {
    std::deque<std::u16string> tokens;
    std::function<void()> on_empty;
    std::function<void()> on_next;
    bool Next(std::u16string& t) override {
        if (on_next) on_next();
        if (tokens.empty()) {
            if (on_empty) on_empty();
            return false;
        }
        t = tokens.front();
        tokens.pop_front();
        return true;
    }
};

struct RecordingWorker : rvn::ITokenWorker<std::u16string> {
    std::mutex mutex;
    std::vector<std::u16string> seen;
    std::function<void(const std::u16string&)> on_work;
    bool Work(const std::u16string& t) override {
        {
            std::lock_guard g(mutex);
            seen.push_back(t);
        }
        if (on_work) on_work(t);
        return true;
    }
    std::vector<std::u16string> tokens() {
        std::lock_guard g(mutex);
        return seen;
    }
};

// A clock driven by the producer's own waits: every reading advances it by D (about
// 100 ms on two processors, so a slice takes one token), a sampling window adds busy or
// idle time as scripted.
struct ScriptedClock {
    static constexpr std::uint64_t D = 2'020'000;
    std::mutex mutex;
    SystemTimes now;
    std::deque<bool> busy_samples;  // beyond the script: not busy
    std::vector<std::uint32_t> backoffs;

    rvn::PriorityThreadHooks hooks() {
        rvn::PriorityThreadHooks h;
        h.processors = 2;
        h.system_times = [this] {
            std::lock_guard g(mutex);
            now.kernel += D;
            return now;
        };
        h.timed_wait = [this](HANDLE, HANDLE stop, std::uint32_t ms) {
            std::lock_guard g(mutex);
            if (ms == rvn::ManagedPriorityThreadBase::kSamplingWindow) {
                bool busy = !busy_samples.empty() && busy_samples.front();
                if (!busy_samples.empty()) busy_samples.pop_front();
                if (!busy) {
                    now.idle += 10 * D;
                    now.kernel += 10 * D;
                }
            } else {
                backoffs.push_back(ms);
            }
            return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
        };
        return h;
    }
};

struct Pipeline {
    std::shared_ptr<rvn::TDropBox<std::u16string>> box = std::make_shared<rvn::TDropBox<std::u16string>>();
    ListCollector collector;
    RecordingWorker worker;
    std::unique_ptr<rvn::TManagedPriorityThread<std::u16string>> producer;
    std::unique_ptr<rvn::TConsumerThread<std::u16string>> consumer;

    void start(std::uint32_t busy_factor, rvn::PriorityThreadHooks hooks = {}) {
        producer = std::make_unique<rvn::TManagedPriorityThread<std::u16string>>(&collector, box, busy_factor, 0,
                                                                                 std::move(hooks));
        consumer = std::make_unique<rvn::TConsumerThread<std::u16string>>(box, &worker);
    }
    ~Pipeline() {
        if (producer) producer->Resume();
        producer.reset();
        consumer.reset();
    }
};


TEST(ManagedPriorityThread, BusyReadingsBackOffAndANonBusyOneResetsTheBackoff) {
    rvn_test::LogLines log;
    ScriptedClock clock;
    clock.busy_samples = {true, true, true, true, true, true, false, true, false};
    Pipeline p;
    p.collector.tokens = {u"a", u"b"};
    p.start(50, clock.hooks());
    ASSERT_TRUE(p.producer->WaitEnded(INFINITE));
    EXPECT_EQ(p.worker.tokens(), (std::vector<std::u16string>{u"a", u"b"}));
    std::lock_guard g(clock.mutex);
    EXPECT_EQ(clock.backoffs, (std::vector<std::uint32_t>{200, 400, 800, 1600, 3000, 3000, 200}));
    EXPECT_EQ(log.count(u"Waiting as a result of busy factor"), 7u);
}

TEST(ManagedPriorityThread, BusyFactorZeroSamplesNothing) {
    ScriptedClock clock;
    Pipeline p;
    std::atomic<int> samples{0};
    auto hooks = clock.hooks();
    hooks.timed_wait = [&](HANDLE, HANDLE, std::uint32_t) {
        ++samples;
        return false;
    };
    p.collector.tokens = {u"a", u"b", u"c"};
    p.start(0, hooks);
    ASSERT_TRUE(p.producer->WaitEnded(INFINITE));
    EXPECT_EQ(p.worker.tokens().size(), 3u);
    EXPECT_EQ(samples.load(), 0);
}

struct Mode {
    int nice = -100;
    int io_class = -1;
};
Mode mode_here() {
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return {nice, static_cast<int>(syscall(SYS_ioprio_get, 1, tid) >> 13)};
}

TEST(ManagedPriorityThread, ProducerRunsInBackgroundModeTheWorkerAtNormalPriority) {
    const Mode normal = mode_here();
    ASSERT_NE(normal.nice, 19);
    Pipeline p;
    Mode producer, worker;
    p.collector.tokens = {u"a"};
    p.collector.on_next = [&] { producer = mode_here(); };
    p.worker.on_work = [&](const std::u16string&) { worker = mode_here(); };
    p.start(0);
    ASSERT_TRUE(p.producer->WaitEnded(INFINITE));
    p.consumer->Stop();
    EXPECT_EQ(producer.nice, 19);
    EXPECT_EQ(producer.io_class, 3);
    EXPECT_EQ(worker.nice, normal.nice);
    EXPECT_EQ(worker.io_class, normal.io_class);
}

// State letter of this process's one thread in background mode (nice 19), 0 while there
// is none.
char background_thread_state() {
    char found = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, field;
        fields >> state;
        for (int i = 4; i <= 19 && fields >> field; ++i) {
        }
        if (field == "19") found = state[0];
    }
    return found;
}

// The owner pauses right after the start (a pause it remembered): the thread coming up
// must not undo it. (Had the thread won the race, it took its first token before the
// pause, which then holds before the next.) No consumer: a token taken waits in the box.
TEST(ManagedPriorityThread, APauseRightAfterTheStartIsNotUndoneByTheThread) {
    std::atomic<int> taken{0};  // outlives the producer, whose thread counts in it
    Pipeline p;
    // Closed before the producer goes, also on failure: lets a token in the box go.
    struct CloseBox {
        std::shared_ptr<rvn::TDropBox<std::u16string>> box;
        ~CloseBox() { box->Close(); }
    } close_box{p.box};
    p.collector.tokens = {u"a"};
    p.collector.on_next = [&] { ++taken; };
    p.producer = std::make_unique<rvn::TManagedPriorityThread<std::u16string>>(&p.collector, p.box, 0, 0);
    EXPECT_TRUE(p.producer->Pause());
    // Up and asleep in background mode: waiting to run, or in the box.
    ASSERT_TRUE(halvo::testing::eventually([] { return background_thread_state() == 'S'; }));
    EXPECT_FALSE(p.producer->running());
    EXPECT_LE(taken.load(), 1);
    EXPECT_TRUE(p.producer->Resume());
    EXPECT_TRUE(halvo::testing::eventually([&] { return taken.load() == 1; }));
}

TEST(ManagedPriorityThread, RunningDryWhilePausedWaitsForResumeBeforeClosingTheBox) {
    Pipeline p;
    std::promise<void> dry;
    p.collector.tokens = {u"a"};
    p.collector.on_empty = [&] {
        p.producer->Pause();
        dry.set_value();
    };
    p.start(0);
    dry.get_future().wait();
    // Paused: the thread cannot have ended, nor closed the box.
    EXPECT_FALSE(p.producer->WaitEnded(0));
    EXPECT_FALSE(p.box->closed());
    EXPECT_TRUE(p.producer->Resume());
    EXPECT_TRUE(p.producer->WaitEnded(INFINITE));
    EXPECT_TRUE(p.box->closed());
}

TEST(ManagedPriorityThread, StoppingTheConsumerReleasesAProducerWaitingForItsToken) {
    Pipeline p;
    std::promise<void> working, release;
    auto released = release.get_future().share();
    p.collector.tokens = {u"a", u"b"};
    p.worker.on_work = [&](const std::u16string& t) {
        if (t != u"a") return;
        working.set_value();
        released.wait();
    };
    p.start(0);
    working.get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { p.consumer->Stop(); });
    // The box closed by the consumer lets the producer go while the worker still runs.
    EXPECT_TRUE(p.producer->WaitEnded(INFINITE));
    release.set_value();
    stopping.get();
    EXPECT_EQ(p.worker.tokens(), (std::vector<std::u16string>{u"a"}));
}

TEST(ManagedPriorityThread, AStoppedProducerHandsOnNoFurtherToken) {
    Pipeline p;
    std::future<void> stopping;
    p.collector.tokens = {u"a", u"b", u"c"};
    p.worker.on_work = [&](const std::u16string& t) {
        if (t != u"a") return;
        stopping = std::async(std::launch::async, [&] { p.producer->Stop(); });
        while (!p.producer->stop_requested()) std::this_thread::yield();
    };
    p.start(0);
    EXPECT_TRUE(p.producer->WaitEnded(INFINITE));
    stopping.get();
    p.consumer->Stop();
    // The slice had time left and tokens were waiting: a cancelled scan stops at once.
    EXPECT_EQ(p.worker.tokens(), (std::vector<std::u16string>{u"a"}));
}

TEST(ManagedPriorityThread, AnEmptyCollectorEndsBothThreads) {
    Pipeline p;
    p.start(0);
    EXPECT_TRUE(p.producer->WaitEnded(INFINITE));
    EXPECT_TRUE(p.box->closed());
    p.consumer->Stop();
    EXPECT_TRUE(p.worker.tokens().empty());
}

}  // namespace priority_thread_test
