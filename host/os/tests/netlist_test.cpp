// The Network List Manager over rtnetlink, in a private network namespace: loopback
// alone is disconnected; a link up and running with a global address connects; each
// change reaches every advised sink once, from the manager's own thread; an unadvised
// sink hears nothing more.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/os/netlist.h"
#include "testing/netns.h"

namespace {

using halvo::testing::sh;

struct Sink final : INetworkListManagerEvents {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_INetworkListManagerEvents) {
            *ppv = static_cast<INetworkListManagerEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY value) override {
        if (on_change) on_change();
        std::lock_guard g(mutex);
        values.push_back(value);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        return S_OK;
    }
    // The values heard, once `count` arrived (or what arrived in 10 s).
    std::vector<NLM_CONNECTIVITY> wait_for(std::size_t count) {
        std::unique_lock g(mutex);
        changed.wait_for(g, std::chrono::seconds(10), [&] { return values.size() >= count; });
        return values;
    }
    std::function<void()> on_change;
    std::atomic<ULONG> refs{1};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NLM_CONNECTIVITY> values;
    std::vector<std::thread::id> threads;
};

NLM_CONNECTIVITY connectivity(INetworkListManager* m) {
    NLM_CONNECTIVITY v = -1;
    EXPECT_EQ(m->GetConnectivity(&v), S_OK);
    return v;
}

TEST(RootNetlist, FollowsLinksAndAddressesInAPrivateNamespace) {
    halvo::testing::run_in_network_namespace("DISABLED_NetlistInNamespace.Changes");
}

TEST(DISABLED_NetlistInNamespace, Changes) {
    ASSERT_TRUE(sh("ip link set lo up"));
    INetworkListManager* m = host::os::new_network_list_manager();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(connectivity(m), NLM_CONNECTIVITY_DISCONNECTED) << "loopback alone";
    ASSERT_TRUE(sh("ip link add v0 type veth peer name v1 && ip addr add 10.20.30.1/24 dev v0 && "
                   "ip addr add fe80::1/64 dev v1 nodad && ip link set v1 up && ip link set v0 up"));
    // The kernel marks a link running a moment after it is set up.
    EXPECT_TRUE(halvo::testing::eventually([&] { return connectivity(m) == NLM_CONNECTIVITY_IPV4_INTERNET; }));
    VARIANT_BOOL connected = VARIANT_FALSE;
    EXPECT_EQ(m->IsConnected(&connected), S_OK);
    EXPECT_EQ(connected, VARIANT_TRUE);

    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(m->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(container->FindConnectionPoint(IID_IUnknown, &point), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(IID_INetworkListManagerEvents, &point), S_OK);
    Sink a, b;
    DWORD cookie_a = 0, cookie_b = 0;
    ASSERT_EQ(point->Advise(&a, &cookie_a), S_OK);
    ASSERT_EQ(point->Advise(&b, &cookie_b), S_OK);
    EXPECT_NE(cookie_a, cookie_b);

    // Each change is awaited before the next: the manager reports states, and a state
    // undone before it was read is no change.
    ASSERT_TRUE(sh("ip link set v0 down"));
    EXPECT_EQ(a.wait_for(1).size(), 1u);
    ASSERT_TRUE(sh("ip link set v0 up"));
    EXPECT_EQ(a.wait_for(2).size(), 2u);
    // A link-local address on the other end changes nothing; a global IPv6 one does.
    ASSERT_TRUE(sh("ip addr add 2001:db8::1/64 dev v0 nodad"));
    const std::vector<NLM_CONNECTIVITY> expected{0, NLM_CONNECTIVITY_IPV4_INTERNET,
                                                 NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET};
    EXPECT_EQ(a.wait_for(3), expected);
    EXPECT_EQ(b.wait_for(3), expected);
    EXPECT_NE(a.threads.front(), std::this_thread::get_id());

    EXPECT_EQ(point->Unadvise(cookie_a), S_OK);
    EXPECT_EQ(point->Unadvise(cookie_a), CONNECT_E_NOCONNECTION);
    ASSERT_TRUE(sh("ip link set v0 down"));
    EXPECT_EQ(b.wait_for(4).back(), NLM_CONNECTIVITY_DISCONNECTED);
    EXPECT_EQ(a.wait_for(3).size(), 3u) << "heard after its Unadvise";
    EXPECT_EQ(point->Unadvise(cookie_b), S_OK);
    EXPECT_EQ(a.refs.load(), 1u);
    EXPECT_EQ(b.refs.load(), 1u);

    // The only sink unadvises itself from inside its call: the event thread ends; the
    // next Advise starts it again.
    Sink c, d;
    DWORD cookie_c = 0, cookie_d = 0;
    c.on_change = [&] { EXPECT_EQ(point->Unadvise(cookie_c), S_OK); };
    ASSERT_EQ(point->Advise(&c, &cookie_c), S_OK);
    ASSERT_TRUE(sh("ip link set v0 up"));
    EXPECT_EQ(c.wait_for(1).size(), 1u);
    ASSERT_EQ(point->Advise(&d, &cookie_d), S_OK);
    ASSERT_TRUE(sh("ip link set v0 down"));
    EXPECT_EQ(d.wait_for(1), std::vector<NLM_CONNECTIVITY>{NLM_CONNECTIVITY_DISCONNECTED});
    EXPECT_EQ(c.wait_for(1).size(), 1u);
    EXPECT_EQ(point->Unadvise(cookie_d), S_OK);
    EXPECT_EQ(c.refs.load(), 1u);

    point->Release();
    container->Release();
    EXPECT_EQ(m->Release(), 0u);
}

}  // namespace
