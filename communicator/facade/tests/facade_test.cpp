/*
 * Tests the facade's routing, state merging, callbacks and identity switching with scripted
 * back-ends in place of real ones. The fixture's factories build a double for each id from the
 * script held for that id, and the doubles log their calls in one shared journal. A test writes
 * the scripts, makes the facade, starts it with chosen services enabled, and compares results and
 * journal entries. Scripts must be set before the start-up or update that creates the double,
 * because each double keeps its own copy. In the journal 257 is the cloud back-end (0x101), 513
 * the enterprise server (0x201) and 769 the behaviour one (0x301).
 */
#include "communicator/facade/facade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/process/impersonation.h"
#include "host/process/token.h"
#include "reputation/runtime/rvn_rts.h"

namespace Rvn {
namespace {

// What the doubles were asked, in order: "<id>:<operation>".
struct Journal {
    // Needed because the reconfiguration test has 32 threads logging here at once.
    std::mutex lock;
    std::vector<std::string> calls;
    void add(std::int32_t id, const char* op) {
        std::lock_guard g(lock);
        calls.push_back(std::to_string(id) + ":" + op);
    }
    std::vector<std::string> take() {
        std::lock_guard g(lock);
        // Empties the journal as it returns it, so each check sees only what happened since the
        // last take. Tests call it after Init to discard the start-up entries.
        return std::exchange(calls, {});
    }
};

// The script of one double, copied when the double is made. A later change reaches only doubles
// made after it.
struct Behaviour {
    bool sends_only_when_ready = false;  // a LookupsSentOnlyWhenReady back-end
    bool ready = true;
    std::uint32_t init = 0;
    std::uint32_t lookup = 0;
    std::uint32_t status = 0;
    // All bits set stands for no known change time.
    std::uint64_t change_time = ~std::uint64_t{0};
};

class DoubleBackend : public IZtkServerCommunication {
public:
    DoubleBackend(std::int32_t id, const Behaviour& b, Journal* journal) : id_(id), b_(b), journal_(journal) {}
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    std::uint32_t Init(const void* const*, void*) override { return note("init", b_.init); }
    std::uint32_t Update(const void* const*) override { return note("update", 0); }
    std::uint32_t SetLastChangeTime(std::uint64_t, bool) override { return note("set-time", 14); }
    std::uint32_t Lookup(std::uint32_t, ZtkLookupRequest*, std::uint32_t, std::uint32_t*) override {
        return note("lookup", b_.lookup);
    }
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord* r) override {
        // Read without a null check, so the facade has to pass a real record. The copy is what
        // Report calls later.
        connectivity_ = *r;
        return 0;
    }
    std::uint32_t SetPathCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SendStatistics(const ZtkStatisticEntry*, std::uint64_t) override { return note("statistics", 0); }
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t LookupUrl(const char*, std::uint16_t*, std::int32_t*) override { return note("url", b_.lookup); }
    // Neither this nor GetStatus is logged, so state queries do not disturb the journal
    // comparisons.
    std::uint64_t GetLastReputationChangeTime() override { return b_.change_time; }
    std::uint32_t GetStatus() override { return b_.status; }
    // Reports a state as a back-end's thread would.
    void Report(std::uint32_t state) {
        // Works only after the facade has registered its callback during start-up; before that the
        // function pointer is null.
        reinterpret_cast<ZtkConnectivityCallback>(connectivity_.function)(connectivity_.context, state);
    }

protected:
    std::uint32_t note(const char* op, std::uint32_t r) {
        if (journal_) journal_->add(id_, op);
        return r;
    }
    std::atomic<std::uint32_t> refs_{1};
    std::int32_t id_;
    Behaviour b_;
    Journal* journal_;

private:
    ZtkCallbackRecord connectivity_{};
};

// Not ready, it answers 2 and sends nothing, as the cloud back-end does.
class ReadyGatedBackend final : public DoubleBackend, public LookupsSentOnlyWhenReady {
public:
    using DoubleBackend::DoubleBackend;
    std::uint32_t Lookup(std::uint32_t, ZtkLookupRequest*, std::uint32_t, std::uint32_t*) override {
        // When the facade asks first as its caller, a ready double returns here without logging.
        // The facade's second call is the one logged, so a ready look-up shows up once. A double
        // that is not ready goes past this line, logs its refusal and answers 2 on the first call.
        if (b_.ready && DeferredToProcess()) return 0;
        return note(b_.ready ? "lookup" : "lookup not ready", b_.ready ? b_.lookup : 2);
    }
};

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::int32_t id : {kCloudBackEnd, kEnterpriseBackEnd, kStoryGraphBackEnd})
            factories[id] = [this, id] {
                // The script is read when the facade calls the factory, not in SetUp, so a test
                // can still change it after Make.
                auto* b = behaviour[id].sends_only_when_ready
                              ? new ReadyGatedBackend(id, behaviour[id], &journal)
                              : new DoubleBackend(id, behaviour[id], &journal);
                // A raw pointer to the newest double of this id. The facade owns the reference, so
                // it must not be used once the facade has let that double go.
                made[id] = b;
                return b;
            };
    }
    void TearDown() override {
        if (facade) facade->Release();
    }
    CommunicatorFacade& Make() {
        facade = new CommunicatorFacade(factories);
        return *facade;
    }
    std::uint32_t Init(bool enterprise, bool cloud, bool behaviour_on) {
        records.engine.enterprise_server = enterprise;
        records.engine.cloud = cloud;
        records.engine.story_graph = behaviour_on;
        const auto p = records.communicator_pointers();
        return facade->Init(p.data(), nullptr);
    }
    std::uint32_t LookupOf(std::uint32_t kind) {
        ZtkLookupRequest item;
        item.kind = kind;
        std::uint32_t status = 0;
        return facade->Lookup(1, &item, 8, &status);
    }

    Journal journal;
    std::map<std::int32_t, Behaviour> behaviour;
    std::map<std::int32_t, DoubleBackend*> made;
    BackendFactories factories;
    ConfigurationRecords records;
    CommunicatorFacade* facade = nullptr;
};

// With every service off the start-up still succeeds, and requests are answered with 14 without a
// back-end being made or asked.
TEST_F(FacadeTest, NothingEnabledServesNothing) {
    Make();
    EXPECT_EQ(Init(false, false, false), 0u);
    EXPECT_EQ(LookupOf(1), 14u);
    EXPECT_EQ(facade->LookupUrl("http://a", nullptr, nullptr), 14u);
    EXPECT_EQ(facade->SendReport("{}"), 14u);
    EXPECT_EQ(facade->GetStatus(), 0u);
    EXPECT_EQ(facade->GetLastReputationChangeTime(), ~std::uint64_t{0});
    EXPECT_EQ(facade->CallBackend(0x201, nullptr), 14u);
    EXPECT_TRUE(journal.take().empty());
}

// Here the enterprise server's Init fails with 5 while the facade's own start-up returns 0, and
// file look-ups go to the cloud alone. After an Update in which Init works it is asked first; its
// answer 9 is a failure, so the cloud is asked next and its 0 is the result.
TEST_F(FacadeTest, DefaultRoutingTriesEnterpriseServerThenCloud) {
    behaviour[kEnterpriseBackEnd].init = 5;  // its client library did not load
    behaviour[kEnterpriseBackEnd].lookup = 9;
    Make();
    EXPECT_EQ(Init(true, true, false), 0u) << "the enterprise server back-end never fails the start-up";
    journal.take();
    EXPECT_EQ(LookupOf(1), 0u) << "its failed entry is skipped; the cloud back-end answers";
    EXPECT_EQ(journal.take(), std::vector<std::string>{"257:lookup"});

    // Once running, it is asked first and a failure falls through.
    const auto p = records.communicator_pointers();
    // The first double copied init = 5, so this value can only reach a double that the Update
    // creates.
    behaviour[kEnterpriseBackEnd].init = 0;
    EXPECT_EQ(facade->Update(p.data()), 0u);
    journal.take();
    EXPECT_EQ(LookupOf(1), 0u);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"513:lookup", "257:lookup"}));
}

TEST_F(FacadeTest, ConfiguredCapabilitiesChooseTheBackEnds) {
    // Capability 2 (URL) gets the cloud alone. A table that is not empty replaces the default
    // routes: the enterprise server is enabled but not asked for the URL, and capability 1, which
    // has no entry, is not served.
    records.routes[2] = {kCloudBackEnd};
    Make();
    ASSERT_EQ(Init(true, true, false), 0u);
    journal.take();
    EXPECT_EQ(facade->LookupUrl("http://a", nullptr, nullptr), 0u);
    EXPECT_EQ(journal.take(), std::vector<std::string>{"257:url"});
    EXPECT_EQ(LookupOf(1), 14u) << "the table names no back-end for files";
}

TEST_F(FacadeTest, ItemArrays) {
    Make();
    ASSERT_EQ(Init(false, false, false), 0u);
    std::uint32_t status = 0;
    EXPECT_EQ(facade->Lookup(1, nullptr, 8, &status), 11u);
    // A count of 0 asks for nothing: the item is not read (its type would find no back-end).
    ZtkLookupRequest unread;
    unread.kind = 1;
    EXPECT_EQ(facade->Lookup(0, &unread, 8, &status), 0u);
    EXPECT_TRUE(journal.take().empty());
}

// In the first round the enterprise server has state 0 and the cloud's 1 is the answer. In the
// second it has state 2, which wins over the 1.
TEST_F(FacadeTest, StateAndChangeTimePreferTheEnterpriseServer) {
    behaviour[kCloudBackEnd].status = 1;
    Make();
    ASSERT_EQ(Init(true, true, false), 0u);
    EXPECT_EQ(facade->GetStatus(), 1u);
    EXPECT_EQ(facade->GetLastReputationChangeTime(), ~std::uint64_t{0});

    behaviour[kEnterpriseBackEnd].status = 2;
    behaviour[kEnterpriseBackEnd].change_time = 1234;
    // Fresh doubles are made from the changed scripts, which is how the new state and time take
    // effect.
    ASSERT_EQ(Init(true, true, false), 0u);  // a second Initialize starts from scratch
    EXPECT_EQ(facade->GetStatus(), 2u);
    EXPECT_EQ(facade->GetLastReputationChangeTime(), 1234u);
}

struct Seen {
    std::vector<std::uint32_t> states;
    static void On(void* context, std::uint32_t state) { static_cast<Seen*>(context)->states.push_back(state); }
};

// The cloud reports 1, yet the provider is told 2: the relay does not pass on the reported value
// but the merged state, in which the enterprise server's 2 comes first.
TEST_F(FacadeTest, ConnectivityRelayReportsTheMergedState) {
    behaviour[kEnterpriseBackEnd].status = 2;
    Make();
    ASSERT_EQ(Init(true, true, false), 0u);
    Seen seen;
    const ZtkCallbackRecord record{reinterpret_cast<void*>(&Seen::On), &seen};
    facade->SetConnectivityCallback(&record);
    EXPECT_TRUE(seen.states.empty()) << "only the next report calls it";
    made[kCloudBackEnd]->Report(1);
    EXPECT_EQ(seen.states, std::vector<std::uint32_t>{2});
}

// The result is that of the last id in the route. The cloud accepts the statistics, but the
// behaviour service is off and has no back-end, so the call returns 14.
TEST_F(FacadeTest, StatisticsGoToEveryBackEndOfTheCapability) {
    records.routes[6] = {kCloudBackEnd, kStoryGraphBackEnd};
    Make();
    ASSERT_EQ(Init(false, true, false), 0u);
    journal.take();
    EXPECT_EQ(facade->SendStatistics(nullptr, 0), 14u) << "the last id's back-end is absent";
    EXPECT_EQ(journal.take(), std::vector<std::string>{"257:statistics"});
}

// Looks for torn routing tables: 32 threads keep looking files up and reading the state during 200
// updates. A look-up may end in 0 or 14 and nothing else, and the state has to stay 0 because each
// double reports 0.
TEST_F(FacadeTest, LookupsRunWhileTheTablesAreReconfigured) {
    Make();
    ASSERT_EQ(Init(true, true, true), 0u);
    CapabilityRoutes narrow{{1, {kCloudBackEnd}}};
    CapabilityRoutes wide;
    std::atomic<bool> done{false};
    std::vector<std::thread> lookers;
    std::atomic<int> bad{0};
    for (int i = 0; i < 32; ++i)
        lookers.emplace_back([&] {
            while (!done) {
                const std::uint32_t r = LookupOf(1);
                if (r != 0 && r != 14) ++bad;
                if (facade->GetStatus() != 0) ++bad;
            }
        });
    ConfigurationRecords other = records;
    for (int round = 0; round < 200; ++round) {
        // Even rounds use the empty table, odd ones the single cloud route, while the behaviour
        // service is off in every third round. Within six rounds all four combinations occur.
        other.routes = round % 2 ? narrow : wide;
        other.engine.story_graph = round % 3 != 0;
        const auto p = other.communicator_pointers();
        EXPECT_EQ(facade->Update(p.data()), 0u);
    }
    // Set before the joins, since the threads loop until they see it.
    done = true;
    for (auto& t : lookers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// A scanner's look-up runs impersonating the file's opener. The facade drops that
// impersonation for a back-end that may send and takes it again afterwards (one more take
// and one drop of the opener's scope); a back-end not ready answers without that switch.
TEST_F(FacadeTest, TheCallersIdentityIsDroppedOnlyForALookupThatMaySend) {
    using Counts = std::pair<std::uint64_t, std::uint64_t>;
    struct Case {
        const char* name;
        bool enterprise;
        bool gated;
        bool ready;
        // A plain function pointer is enough because the lambdas below capture nothing.
        std::uint32_t (*call)(CommunicatorFacade&);
        std::uint32_t result;
        Counts opener;  // (takes, drops) of the opener's scope
        std::vector<std::string> calls;
    };
    auto lookup = [](CommunicatorFacade& f) {
        ZtkLookupRequest item;
        item.kind = 1;
        std::uint32_t status = 0;
        return f.Lookup(1, &item, 8, &status);
    };
    auto url = [](CommunicatorFacade& f) { return f.LookupUrl("http://a", nullptr, nullptr); };
    const Case cases[] = {
        {"not ready: answered as the opener", false, true, false, lookup, 2, {1, 0}, {"257:lookup not ready"}},
        {"ready: asked again as the process", false, true, true, lookup, 0, {2, 1}, {"257:lookup"}},
        {"a back-end that may always send", false, false, true, lookup, 0, {2, 1}, {"257:lookup"}},
        {"after a back-end that may send, the rest as the process", true, true, false, lookup, 2, {2, 1},
         {"513:lookup", "257:lookup not ready"}},
        {"other calls as before", false, true, false, url, 0, {2, 1}, {"257:url"}},
    };
    for (const Case& c : cases) {
        behaviour.clear();
        // The enterprise server fails, so in the case that enables it the facade goes on to the
        // cloud back-end. There the identity is already dropped and stays so for the second
        // back-end, hence one drop in total and {2, 1}.
        behaviour[kEnterpriseBackEnd].lookup = 9;
        behaviour[kCloudBackEnd].sends_only_when_ready = c.gated;
        behaviour[kCloudBackEnd].ready = c.ready;
        // Each case starts with a new facade; the last one is left for TearDown to release.
        if (facade) facade->Release();
        Make();
        ASSERT_EQ(Init(c.enterprise, true, false), 0u) << c.name;
        journal.take();
        Counts opener;
        std::uint32_t result = 0;
        {
            // The token is made from the thread's own credentials: the test needs the thread to be
            // impersonating, not another user.
            ImpersonateToken scope(host::process::make_token(host::process::thread_credentials()), true);
            ASSERT_TRUE(host::process::thread_is_impersonating()) << c.name;
            result = c.call(*facade);
            EXPECT_TRUE(host::process::thread_is_impersonating()) << c.name << ": the opener's identity is back";
            // Read inside the block, so the count covers the scope's start and the facade's
            // switches but not the scope's end.
            opener = scope.GetTransitionCount();
        }
        EXPECT_FALSE(host::process::thread_is_impersonating()) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(opener, c.opener) << c.name;
        EXPECT_EQ(journal.take(), c.calls) << c.name;
    }
}

}  // namespace
}  // namespace Rvn
