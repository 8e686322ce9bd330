#include "service/suite_com/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "service/ComponentManager/tests/kol_test_support.h"
#include "testing/testing.h"

namespace worker_thread_test {

using halvo::suite::WorkerThread;
using halvo::suite::WorkItem;
using namespace std::chrono_literals;

struct Seen {
    std::atomic<int> items{0};
    std::atomic<int> timer_calls{0};
    std::atomic<int> items_gone{0};
};

// Arms a timer whose completion routine runs on the worker, between items.
class ArmTimer final : public WorkItem {
public:
    ArmTimer(Seen& seen, HANDLE timer) : seen_(seen), timer_(timer) {}
    void Execute(halvo::suite::thread_context&, HANDLE) override {
        ++seen_.items;
        LARGE_INTEGER due;
        due.QuadPart = -10 * 10000;  // 10 ms
        SetWaitableTimer(timer_, &due, 0, [](LPVOID s, DWORD, DWORD) { ++static_cast<Seen*>(s)->timer_calls; }, &seen_,
                         FALSE);
    }

private:
    ~ArmTimer() override { ++seen_.items_gone; }
    Seen& seen_;
    HANDLE timer_;
};

TEST(WorkerThread, ItemsRunAndTheirTimersCompleteOnTheWorker) {
    Seen seen;
    host::sync::UniqueHandle timer(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    auto* worker = new WorkerThread;
    worker->AddRef();
    auto* item = new ArmTimer(seen, timer.get());
    item->AddRef();
    // A check that fails answers false: nothing runs before Start, and no null item.
    EXPECT_FALSE(worker->QueueWorkItem(item));
    ASSERT_TRUE(worker->Start());
    EXPECT_FALSE(worker->QueueWorkItem(nullptr));
    EXPECT_TRUE(worker->QueueWorkItem(item));
    item->Release();
    ASSERT_TRUE(halvo::testing::eventually([&] { return seen.timer_calls == 1; }, 10s));
    EXPECT_EQ(seen.items, 1);
    EXPECT_EQ(seen.items_gone, 1);
    EXPECT_TRUE(worker->IsRunning());
    EXPECT_TRUE(worker->Stop(10000));
    EXPECT_TRUE(worker->Stop(0));  // ended: true at once
    EXPECT_TRUE(worker->Terminate());
    worker->Release();
}

// Holds the worker's loop until the test lets it go.
class Gate final : public WorkItem {
public:
    explicit Gate(HANDLE open) : open_(open) {}
    void Execute(halvo::suite::thread_context&, HANDLE) override { WaitForSingleObject(open_, 30000); }

private:
    HANDLE open_;
};

// Says where and when the worker is gone: a base listed before WorkerThread goes after it.
struct GoneNotice {
    GoneNotice(std::atomic<DWORD>& where, HANDLE gone) : where_(where), gone_(gone) {}
    ~GoneNotice() {
        where_ = GetCurrentThreadId();
        SetEvent(gone_);
    }
    std::atomic<DWORD>& where_;
    HANDLE gone_;
};
class Watched final : private GoneNotice, public WorkerThread {
public:
    Watched(std::atomic<DWORD>& where, HANDLE gone) : GoneNotice(where, gone) {}
};

// The owner lets go first: the thread's own last reference destroys the worker on the
// worker's thread, which neither waits for nor tries to kill itself.
TEST(WorkerThread, TheLastReferenceMayGoOnItsOwnThread) {
    kol_test_support::LogCapture log;
    host::sync::UniqueHandle open(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    host::sync::UniqueHandle gone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<DWORD> where{0};
    auto* worker = new Watched(where, gone.get());
    worker->AddRef();
    ASSERT_TRUE(worker->Start());
    auto* gate = new Gate(open.get());
    gate->AddRef();
    ASSERT_TRUE(worker->QueueWorkItem(gate));
    gate->Release();
    EXPECT_FALSE(worker->Stop(0));  // busy: asked to stop, not waited for
    worker->Release();
    SetEvent(open.get());
    ASSERT_EQ(WaitForSingleObject(gone.get(), 30000), WAIT_OBJECT_0);
    EXPECT_NE(where.load(), GetCurrentThreadId());
    EXPECT_EQ(log.count_level(2), 0);  // no "Timed out waiting for thread": it never waited
}

}  // namespace worker_thread_test
