/*
 * Checks that posted power events reach each registered callback in posting order, and that
 * unregistering ends delivery. Callbacks run on a different thread from the test, so results are
 * gathered under a mutex or in atomics and polled for with a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "host/os/power.h"

namespace power_test {

// get() returns a copy taken under the lock, so a test can compare it while record() goes on
// appending.
struct Seen {
    std::mutex m;
    std::vector<ULONG> types;
    std::vector<ULONG> get() {
        std::lock_guard l(m);
        return types;
    }
};

ULONG record(PVOID ctx, ULONG type, PVOID) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard l(s->m);
    s->types.push_back(type);
    return 0;
}

// Polls every 10 ms for about 5 seconds, then tries once more after the last sleep.
bool wait_for(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

TEST(PowerNotifications, PostedEventsReachEveryRegistrationInOrder) {
    Seen a, b;
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS pa{record, &a}, pb{record, &b};
    HPOWERNOTIFY ha = nullptr, hb = nullptr;
    ASSERT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &pa, &ha), 0u);
    ASSERT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &pb, &hb), 0u);
    host::os::post_power_event(PBT_APMSUSPEND);
    host::os::post_power_event(PBT_APMRESUMESUSPEND);
    ASSERT_TRUE(wait_for([&] { return a.get().size() == 2 && b.get().size() == 2; }));
    EXPECT_EQ(a.get(), (std::vector<ULONG>{PBT_APMSUSPEND, PBT_APMRESUMESUSPEND}));
    EXPECT_EQ(PowerUnregisterSuspendResumeNotification(ha), 0u);
    host::os::post_power_event(PBT_APMSUSPEND);
    // b's third event shows that the post was delivered, which gives the check that a still has
    // two its meaning.
    ASSERT_TRUE(wait_for([&] { return b.get().size() == 3; }));
    EXPECT_EQ(a.get().size(), 2u);
    EXPECT_EQ(PowerUnregisterSuspendResumeNotification(hb), 0u);
    // A handle is spent after its first unregistration, and a flag value of 0 is refused at
    // registration.
    EXPECT_EQ(PowerUnregisterSuspendResumeNotification(hb), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(PowerRegisterSuspendResumeNotification(0, &pa, &ha), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Unregistering waits for a callback in progress; none starts afterwards.
TEST(PowerNotifications, UnregisterWaitsForARunningCallback) {
    struct Ctx {
        std::atomic<bool> inside{false}, release{false}, after{false};
        std::atomic<int> calls{0};
    } ctx;
    auto slow = [](PVOID c, ULONG, PVOID) -> ULONG {
        auto* x = static_cast<Ctx*>(c);
        x->calls++;
        x->inside = true;
        while (!x->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS p{slow, &ctx};
    HPOWERNOTIFY h = nullptr;
    ASSERT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &p, &h), 0u);
    host::os::post_power_event(PBT_APMSUSPEND);
    // Queued while the first callback is held up. It must be dropped by the unregistration, so
    // calls ends at 1.
    host::os::post_power_event(PBT_APMRESUMESUSPEND);
    ASSERT_TRUE(wait_for([&] { return ctx.inside.load(); }));
    std::thread t([&] {
        PowerUnregisterSuspendResumeNotification(h);
        ctx.after = true;
    });
    // Gives the other thread time to get into the unregistration, which must still be blocked.
    // release has to be set before the join, or both threads would wait forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ctx.after.load());
    ctx.release = true;
    t.join();
    EXPECT_EQ(ctx.calls.load(), 1);
}

}  // namespace power_test
