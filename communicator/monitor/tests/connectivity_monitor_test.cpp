// The connectivity monitor: the offline flag from the manager's first answer and its
// events, callbacks once per change in id order, a failed subscription counting as
// online; and, in a private network namespace, the real manager through COM.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "communicator/monitor/connectivity_monitor.h"
#include "host/com/com.h"
#include "testing/netns.h"

namespace {

using Network::ConnectivityMonitor;

// A manager double: answers a fixed connectivity, records the sink it was advised.
struct FakeManager final : INetworkListManager, IConnectionPointContainer, IConnectionPoint {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // Each base has its own IUnknown part, so the cast must pick the base asked for before the
        // address becomes a void pointer; IUnknown is answered with the manager base.
        if (riid == IID_IUnknown || riid == IID_INetworkListManager) *ppv = static_cast<INetworkListManager*>(this);
        else if (riid == IID_IConnectionPointContainer) *ppv = static_cast<IConnectionPointContainer*>(this);
        else return *ppv = nullptr, E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never deletes, because the double is a member of the fixture; the count only shows whether
    // references were given back.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* v) override { return *v = value, S_OK; }
    HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsConnectedToInternet(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override {
        if (riid != IID_INetworkListManagerEvents) return CONNECT_E_NOCONNECTION;
        // The caller gets a reference of its own, which the monitor's holder releases.
        AddRef();
        *cp = this;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* s, DWORD* cookie) override {
        // The sink's own counts are constants, so the reference gained here needs no Release.
        EXPECT_EQ(s->QueryInterface(IID_INetworkListManagerEvents, reinterpret_cast<void**>(&sink)), S_OK);
        advise_thread = std::this_thread::get_id();
        *cookie = 7;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        // Keeps the cookie: 7 shows that the value from Advise came back, 0 that no Unadvise was
        // made.
        unadvised = cookie;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    std::atomic<ULONG> refs{0};
    NLM_CONNECTIVITY value = NLM_CONNECTIVITY_IPV4_INTERNET;
    // Written on the monitor's thread without a lock of its own; the start handshake orders the
    // write before the constructor returns, so a test may read it from then on.
    INetworkListManagerEvents* sink = nullptr;
    std::thread::id advise_thread;
    DWORD unadvised = 0;
};

// The offline flag outlives each monitor, so it is cleared on both sides of a test to keep one
// test's state out of the next.
struct Monitor : ::testing::Test {
    void SetUp() override { ConnectivityMonitor::ResetOfflineForTesting(false); }
    void TearDown() override { ConnectivityMonitor::ResetOfflineForTesting(false); }
    ConnectivityMonitor::ManagerFactory factory() {
        return [this](INetworkListManager** out) {
            // The reference handed out with the pointer, as a COM creation call does; the monitor
            // releases it when its subscription ends.
            manager.AddRef();
            *out = &manager;
            return S_OK;
        };
    }
    FakeManager manager;
};

TEST_F(Monitor, OfflineAtStartAndEachChangeCallsEveryCallbackOnceInIdOrder) {
    manager.value = NLM_CONNECTIVITY_DISCONNECTED;
    // Declared outside the inner scope, as the callbacks write to it and it is checked after the
    // monitor is gone.
    std::vector<std::pair<int, bool>> calls;
    {
        ConnectivityMonitor monitor(factory());
        EXPECT_TRUE(monitor.IsOffline()) << "known as soon as the constructor returns";
        ASSERT_NE(manager.sink, nullptr);
        EXPECT_NE(manager.advise_thread, std::this_thread::get_id());
        const std::int32_t first = monitor.RegisterCallback([&](bool offline) {
            calls.emplace_back(1, offline);
            EXPECT_EQ(monitor.IsOffline(), offline) << "the new state is stored before the calls";
        });
        // Throws after recording, so the entries of the third callback prove that the round goes
        // on past an exception.
        const std::int32_t second = monitor.RegisterCallback([&](bool offline) {
            calls.emplace_back(2, offline);
            throw std::runtime_error("ignored");
        });
        const std::int32_t third = monitor.RegisterCallback([&](bool offline) { calls.emplace_back(3, offline); });
        const std::int32_t dropped = monitor.RegisterCallback([&](bool offline) { calls.emplace_back(4, offline); });
        monitor.RegisterCallback(nullptr);  // holds no target: skipped
        EXPECT_LT(first, second);
        EXPECT_LT(second, third);
        monitor.UnregisterCallback(dropped);
        monitor.UnregisterCallback(12345);  // unknown: nothing
        // If dropped is n, the empty callable took n + 1 and this one gets n + 2, although n is
        // free again.
        EXPECT_GT(monitor.RegisterCallback([](bool) {}), dropped + 1) << "ids are never handed out again";

        // Called directly on the test's thread, so the callbacks have finished when it returns.
        // The flag goes from offline to online here, stays online at the next event and goes
        // offline at the last: two rounds of three calls, six entries.
        EXPECT_EQ(manager.sink->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET), S_OK);
        EXPECT_EQ(manager.sink->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_LOCALNETWORK), S_OK);  // still online
        EXPECT_FALSE(monitor.IsOffline());
        EXPECT_EQ(manager.sink->ConnectivityChanged(NLM_CONNECTIVITY_DISCONNECTED), S_OK);
        EXPECT_TRUE(monitor.IsOffline());
    }
    const std::vector<std::pair<int, bool>> expected{{1, false}, {2, false}, {3, false},
                                                     {1, true},  {2, true},  {3, true}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(manager.unadvised, 7u);
    // The factory, the container query and FindConnectionPoint added one reference each; the three
    // holders gave them back before the destructor's join returned.
    EXPECT_EQ(manager.refs.load(), 0u) << "the manager and its container and point are released";
}

TEST_F(Monitor, OnlineValuesOtherThanZeroChangeNothing) {
    ConnectivityMonitor::ResetOfflineForTesting(true);  // left by an earlier monitor
    ConnectivityMonitor monitor(factory());
    EXPECT_FALSE(monitor.IsOffline()) << "the first answer decides, both ways";
    int calls = 0;
    monitor.RegisterCallback([&](bool) { ++calls; });
    // Both values are nonzero and the flag is already online, so ConnectivityChanged returns
    // before it reaches the callbacks.
    manager.sink->ConnectivityChanged(1);
    manager.sink->ConnectivityChanged(8);
    EXPECT_EQ(calls, 0);
}

TEST_F(Monitor, AFailedSubscriptionCountsAsOnlineAndStillStopsCleanly) {
    // The first code makes the monitor's thread throw a runtime_error, the second a system_error,
    // and both must end the same way. The flag starts as true, so reading false shows that the
    // failure path wrote it. Each pass also destroys a monitor whose thread never waited for the
    // stop signal.
    for (HRESULT failure : {REGDB_E_CLASSNOTREG, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)}) {
        ConnectivityMonitor::ResetOfflineForTesting(true);
        ConnectivityMonitor monitor([failure](INetworkListManager** out) {
            *out = nullptr;
            return failure;
        });
        EXPECT_FALSE(monitor.IsOffline());
    }
}

TEST_F(Monitor, TheSinkAnswersOnlyItsOwnInterfaces) {
    ConnectivityMonitor monitor(factory());
    // Starts non-null so that the null check below proves the refusal cleared it.
    void* p = &manager;
    EXPECT_EQ(monitor.QueryInterface(IID_IConnectionPoint, &p), E_NOTIMPL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(monitor.QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<INetworkListManagerEvents*>(&monitor));
    EXPECT_EQ(monitor.AddRef(), 2u);
    EXPECT_EQ(monitor.Release(), 1u);
}

// Callers register and unregister on their threads while changes arrive on another.
TEST_F(Monitor, RegistrationsRaceChangesSafely) {
    ConnectivityMonitor monitor(factory());
    std::atomic<bool> done{false};
    std::atomic<int> heard{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t)
        users.emplace_back([&] {
            while (!done) {
                const std::int32_t id = monitor.RegisterCallback([&](bool) { ++heard; });
                monitor.IsOffline();
                monitor.UnregisterCallback(id);
            }
        });
    // Registered before the first event, so it is present for every round while the other threads'
    // callables come and go.
    const std::int32_t kept = monitor.RegisterCallback([&](bool) { ++heard; });
    // Even i sends disconnected and odd i online. The flag starts online, so already i = 0 is a
    // change and all 200 events run a round; the short-lived callables can only add to that.
    for (int i = 0; i < 200; ++i) manager.sink->ConnectivityChanged(i % 2 ? NLM_CONNECTIVITY_IPV4_INTERNET : 0);
    done = true;
    for (auto& u : users) u.join();
    monitor.UnregisterCallback(kept);
    EXPECT_GE(heard.load(), 200) << "the kept callback heard every change";
}

// ---- the real manager, through COM, in a network namespace of the test's own ----

struct Heard {
    // Runs on whichever thread delivers the event, while the test waits on its own; the mutex
    // guards the list between them.
    void operator()(bool offline) {
        std::lock_guard g(mutex);
        values.push_back(offline);
        changed.notify_all();
    }
    std::vector<bool> wait_for(std::size_t count) {
        std::unique_lock g(mutex);
        // Gives up after ten seconds and returns what has arrived, so a missing change fails the
        // comparison instead of hanging the test.
        changed.wait_for(g, std::chrono::seconds(10), [&] { return values.size() >= count; });
        return values;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> values;
};

// The DISABLED_ prefix keeps the inner test out of a normal run, where its link commands would act
// on the namespace the test process is in; it is named here to run in a private one.
TEST(RootMonitor, FollowsTheLinkInAPrivateNamespace) {
    halvo::testing::run_in_network_namespace("DISABLED_MonitorInNamespace.LinkDownAndUp");
}

TEST(DISABLED_MonitorInNamespace, LinkDownAndUp) {
    using halvo::testing::sh;
    ASSERT_TRUE(sh("ip link set lo up"));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Loopback alone: offline from the start.
    IConnectivityMonitor* monitor = AcquireConnectivityMonitor();
    EXPECT_TRUE(monitor->IsOffline());
    // The count falls to zero and the monitor is destroyed, so the next Acquire takes a fresh
    // first reading with the new link present.
    ReleaseConnectivityMonitor();

    ASSERT_TRUE(sh("ip link add v0 type veth peer name v1 && ip addr add 10.20.30.1/24 dev v0 && "
                   "ip link set v1 up && ip link set v0 up"));
    monitor = AcquireConnectivityMonitor();
    EXPECT_EQ(AcquireConnectivityMonitor(), monitor) << "one per process";
    // Takes the count from two back to one, so the monitor stays alive for the rest of the test.
    ReleaseConnectivityMonitor();
    // The kernel marks a link running a moment after it is set up (then an event).
    EXPECT_TRUE(halvo::testing::eventually([&] { return !monitor->IsOffline(); }));
    Heard a, b;
    // Passed by reference because Heard holds a mutex and cannot be copied, which std::function
    // requires; a and b must therefore stay alive until they are unregistered.
    const std::int32_t id_a = monitor->RegisterCallback(std::ref(a));
    const std::int32_t id_b = monitor->RegisterCallback(std::ref(b));
    ASSERT_TRUE(sh("ip link set v0 down"));
    EXPECT_EQ(a.wait_for(1), std::vector<bool>{true});
    EXPECT_TRUE(monitor->IsOffline());
    ASSERT_TRUE(sh("ip link set v0 up"));
    // The second change arriving proves the first was heard once.
    EXPECT_EQ(a.wait_for(2), (std::vector<bool>{true, false}));
    EXPECT_EQ(b.wait_for(2), (std::vector<bool>{true, false}));
    EXPECT_FALSE(monitor->IsOffline());
    monitor->UnregisterCallback(id_a);
    monitor->UnregisterCallback(id_b);
    ReleaseConnectivityMonitor();
    CoUninitialize();
}

}  // namespace
