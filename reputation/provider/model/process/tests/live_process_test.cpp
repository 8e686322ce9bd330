// The live-process table and process objects over real child processes, with an engine
// host double that knows the reputations of some paths.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "host/hida/process_names.h"
#include "host/process/ntprocess.h"
#include "host/process/psapi.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/time.h"
#include "reputation/provider/model/process/engine_worker.h"
#include "reputation/provider/model/objects/tests/doubles.h"
#include "reputation/provider/model/process/process_object.h"
#include "reputation/provider/tests/unready_host.h"
#include "testing/testing.h"

namespace live_process_test {

using Rvn::EngineWorker;
using Rvn::ProcessEventRecord;
using Rvn::QPID;
using Rvn::RvnProcessObjectEx;

// Ready at once, with locks that do nothing. The only knowledge it has is the map of cached paths,
// so a test decides each image's reputation by filling that map before it creates a process.
class Host final : public rvn_provider::testing::UnreadyHost {
public:
    bool start(void*, void*) override { return true; }
    bool is_ready() override { return true; }
    void lock_exclusive() override {}
    void unlock_exclusive() override {}
    void signal_stop() override {}
    std::uint64_t last_change_time() override { return 0; }
    rvn_provider::IServerCommunication* server_communication() override { return nullptr; }
    void set_change_sink(Rvn::IReputationChangeEvent*) override {}
    void set_story_graph(std::shared_ptr<void>) override {}
    void data_provider_host(void*) override {}
    void lock_shared() override {}
    void unlock_shared() override {}

    bool resolve_cached_path(const std::u16string& path, std::uintptr_t, const QPID&, std::uint16_t& reputation,
                             std::uint32_t& flags, Rvn::IAttributeBag**) override {
        // Look-ups can come from the worker thread as well as from the test's own.
        std::lock_guard lock(mutex);
        auto it = cached.find(path);
        if (it == cached.end()) return false;
        reputation = it->second;
        flags = 0x8000;
        return true;
    }
    void process_evaluation_started() override { ++evaluations; }

    std::mutex mutex;
    std::map<std::u16string, std::uint16_t> cached;
    // Lets a test prove that a process got its reputation without an evaluation being started.
    std::atomic<int> evaluations{0};
};

using Observers = objects_test::Observers;

// The changes the observers heard of for one process, in order.
std::vector<objects_test::Notice> of(Observers& observers, std::uint32_t pid) {
    // Notices may still arrive from the worker thread, so the matching ones are copied out under
    // the lock.
    std::lock_guard lock(observers.mutex);
    std::vector<objects_test::Notice> out;
    // Only the process id is compared, not the start: notices for two processes that used one id
    // would come out mixed.
    for (const auto& n : observers.notices)
        if (n.key.pid == pid) out.push_back(n);
    return out;
}

// The process key of a live process: its id and its start.
QPID qpid_of(pid_t pid) {
    host::sync::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    FILETIME created{}, exit{}, kernel{}, user{};
    // Not an ASSERT, as the function returns a value: after a failed open the test is marked
    // failed and goes on with a key whose start is 0.
    EXPECT_TRUE(h.get() && GetProcessTimes(h.get(), &created, &exit, &kernel, &user));
    // The start is the creation time in FILETIME units of 100 ns, which is why the tests can name
    // an earlier or later process by changing it by 1.
    return QPID{static_cast<std::uint32_t>(pid), 0, host::win::to_u64(created)};
}

// True once the sleep child sleeps: through exec and done loading what it maps.
bool sleeping(pid_t pid) {
    // An unreadable or empty wchan leaves the string empty, which counts as not yet sleeping, and
    // the file is read again.
    return halvo::testing::eventually([&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::string wchan;
        in >> wchan;
        return wchan.find("nanosleep") != std::string::npos;
    });
}

// An engine worker with its host and observers. The worker is the last member, so it is destroyed
// first, while the host, the mutex and the list its callback writes to still exist.
struct Fixture {
    Host host;
    std::shared_ptr<Observers> observers = std::make_shared<Observers>();
    std::mutex mutex;
    std::vector<Rvn::ProcessRescan> rescans;
    std::unique_ptr<EngineWorker> worker;

    explicit Fixture(bool event_model = false) {
        Rvn::ProcessServices services;
        services.host = &host;
        services.event_model = event_model;
        // May be called on the worker thread, so a test must hold the mutex when it reads the
        // rescans.
        services.rescanned = [this](const Rvn::ProcessRescan& r) {
            std::lock_guard lock(mutex);
            rescans.push_back(r);
        };
        worker = std::make_unique<EngineWorker>(services, observers, nullptr);
    }
    // Asks for an object to be made for the key if there is none. An all-zero parent means no
    // parent link; flags of 1 ask for a quiet creation, the only kind the event model accepts
    // here.
    std::shared_ptr<RvnProcessObjectEx> create(const QPID& key, const char16_t* path, const QPID& parent = {},
                                               std::uint32_t flags = 0) {
        ProcessEventRecord r;
        r.qpid = key;
        r.image_path = path;
        r.create = 1;
        r.compute = 1;
        r.flags = flags;
        return worker->register_process_object(r, parent);
    }
    // Goes through the same entry point as create but does not ask for creation, so it answers
    // null when no object is listed under the key.
    std::shared_ptr<RvnProcessObjectEx> find(const QPID& key) {
        ProcessEventRecord r;
        r.qpid = key;
        return worker->register_process_object(r, QPID{});
    }
};

TEST(LiveProcessIntegration, UntrustedParentCapsItsChildTrustedParentDoesNot) {
    halvo::testing::ChildProcess bad({"/bin/sleep", "30"}), good({"/bin/sleep", "30"});
    halvo::testing::ChildProcess child_of_bad({"/bin/sleep", "30"}), child_of_good({"/bin/sleep", "30"});
    Fixture f;
    f.host.cached = {{u"C:\\bad", 30}, {u"C:\\fair", 70}, {u"C:\\clean", 85}};
    auto p30 = f.create(qpid_of(bad.pid()), u"C:\\bad");
    auto p70 = f.create(qpid_of(good.pid()), u"C:\\fair");
    ASSERT_TRUE(p30 && p70);
    EXPECT_EQ(p30->GetReputation(), 30);
    EXPECT_EQ(p70->GetReputation(), 70);

    // All four sleepers are started by this test; the parent link comes only from the key handed
    // to create. Both children have an image of 85, so any difference between them is due to the
    // parent.
    auto c1 = f.create(qpid_of(child_of_bad.pid()), u"C:\\clean", p30->qpid());
    auto c2 = f.create(qpid_of(child_of_good.pid()), u"C:\\clean", p70->qpid());
    ASSERT_TRUE(c1 && c2);
    // The parent's 30 caps the image's 85, and the cap is kept as the inherited reputation. A
    // parent of 70 caps nothing, so the other child keeps 85.
    EXPECT_EQ(c1->GetReputation(), 30);
    EXPECT_EQ(c1->inherited_reputation(), 30);
    EXPECT_EQ(c2->GetReputation(), 85);
    // Creation is announced to the observers (discovered, then the image's verdict).
    auto changes = of(*f.observers, c2->qpid().pid);
    // Must stop the test here, since the next lines index the first two notices.
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[0].reason, 8);
    EXPECT_EQ(changes[1].reason, 10);
    EXPECT_EQ(changes[1].reputation, 85u);
}

TEST(LiveProcessIntegration, ModulesLandInTheMapAndALaterModuleReputationReRatesTheProcess) {
    halvo::testing::ChildProcess child({"/bin/sleep", "30"});
    // Before exec is through and the libraries are mapped, the worker and this test could each see
    // a different list of modules.
    ASSERT_TRUE(sleeping(child.pid()));
    Fixture f;
    f.host.cached = {{u"C:\\clean", 85}};
    auto process = f.create(qpid_of(child.pid()), u"C:\\clean");
    ASSERT_TRUE(process);
    EXPECT_EQ(process->GetReputation(), 85);
    // Queued for the worker thread, which lists the modules.
    ASSERT_TRUE(halvo::testing::eventually([&] { return (process->state() & Rvn::kModulesExamined) != 0; }));

    // Listing the modules of another process needs both the query and the memory-read right.
    host::sync::UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child.pid()));
    HMODULE modules[64];
    DWORD needed = 0;
    ASSERT_TRUE(K32EnumProcessModulesEx(h.get(), modules, sizeof modules, &needed, LIST_MODULES_ALL));
    // The size comes back in bytes: with 8-byte handles, 24 bytes are 3 modules. Two are the least
    // that gives the image and one library.
    ASSERT_GE(needed / sizeof(HMODULE), 2u);
    std::u16string library;
    // Entry 0 is the program's own image, so the libraries start at 1. The last one's path stays
    // in library for the steps below.
    for (DWORD i = 1; i < needed / sizeof(HMODULE); ++i) {
        char16_t name[1024];
        DWORD n = K32GetModuleFileNameExW(h.get(), modules[i], name, 1024);
        ASSERT_GT(n, 0u);
        library.assign(name, n);
        EXPECT_TRUE(process->has_module(library)) << host::text::to_utf8(library);
    }

    // A bad file that this process has not loaded must not touch it.
    f.worker->notify_file_reputation_all(u"C:\\not\\loaded.so", 10);
    EXPECT_EQ(process->GetReputation(), 85);
    // The worker finds the process through its module map and lowers it from 85 to the module's
    // 40.
    f.worker->notify_file_reputation_all(library, 40);
    EXPECT_EQ(process->GetReputation(), 40);
    std::lock_guard lock(f.mutex);
    // One entry only: the notice about the file that was not loaded caused no rescan.
    ASSERT_EQ(f.rescans.size(), 1u);
    EXPECT_EQ(f.rescans[0].before, 85);
    EXPECT_EQ(f.rescans[0].after, 40);
    EXPECT_EQ(f.rescans[0].module, library);
    EXPECT_EQ(of(*f.observers, child.pid()).back().reason, 16);
}

TEST(LiveProcessIntegration, EndedProcessIsDroppedAndAnOlderKeyFindsNothing) {
    Fixture f;
    f.host.cached = {{u"C:\\clean", 85}};
    QPID gone;
    {
        halvo::testing::ChildProcess child({"/bin/sleep", "30"});
        // The key has to be read while the child lives, as its start time is taken from the live
        // process.
        gone = qpid_of(child.pid());
        child.signal(SIGKILL);
        // Waiting reaps the child. Until then it would remain as a zombie and its id would still
        // be taken.
        child.wait();
    }
    EXPECT_FALSE(f.create(gone, u"C:\\clean"));
    // The refused creation must not leave an entry in the table either.
    EXPECT_TRUE(f.worker->collect_process_objects_if([&](std::uint32_t pid, const auto&) { return pid == gone.pid; })
                    .empty());

    halvo::testing::ChildProcess child({"/bin/sleep", "30"});
    QPID key = qpid_of(child.pid());
    auto live = f.create(key, u"C:\\clean");
    ASSERT_TRUE(live);
    QPID older = key;
    // The same id with a start 100 ns earlier: the key of a process that had the id before this
    // one.
    older.value -= 1;
    EXPECT_FALSE(f.find(older)) << "a key of a process started before this one names another process";
    // Compares pointers: the very object that create returned, not an equal one.
    EXPECT_EQ(f.find(key), live);
    // A late create record of that earlier process, of either image, neither replaces nor
    // drops the live one.
    for (const char16_t* path : {u"C:\\clean", u"C:\\elsewhere"}) {
        EXPECT_FALSE(f.create(older, path)) << "late record of an earlier process";
        EXPECT_EQ(f.find(key), live) << "the live process kept its object";
    }
}

TEST(LiveProcessIntegration, ReusedIdReplacesTheObjectAndCutsItsChildrensParentLinks) {
    halvo::testing::ChildProcess parent({"/bin/sleep", "30"}), child({"/bin/sleep", "30"}),
        other({"/bin/sleep", "30"});
    Fixture f;
    f.host.cached = {{u"C:\\first", 85}, {u"C:\\second", 70}};
    QPID pk = qpid_of(parent.pid());
    auto first = f.create(pk, u"C:\\first");
    auto kid = f.create(qpid_of(child.pid()), u"C:\\first", pk);
    ASSERT_TRUE(first && kid);
    QPID link{};
    // The link is there first, so that the zeros checked further down show it was cut and not that
    // it was never made.
    EXPECT_EQ(kid->GetActor(link).pid, pk.pid);

    // Another image under the id.
    auto second = f.create(pk, u"C:\\second");
    ASSERT_TRUE(second);
    // The test still holds the first object, so the new one cannot have been given its address by
    // chance.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->GetReputation(), 70);
    EXPECT_EQ(kid->GetActor(link).pid, 0u);

    // A later start under the id (an exit was missed): the listed object goes and its
    // children lose their link; that key names no live process, so nothing takes its place.
    auto kid2 = f.create(qpid_of(other.pid()), u"C:\\first", pk);
    ASSERT_TRUE(kid2);
    EXPECT_EQ(kid2->GetActor(link).pid, pk.pid);
    QPID later = pk;
    // One unit after the real start. The table must take it that the listed process has ended, yet
    // no live process matches the new key.
    later.value += 1;
    EXPECT_FALSE(f.create(later, u"C:\\second"));
    EXPECT_EQ(kid2->GetActor(link).pid, 0u);
    // The listed object went although the real process still runs, and a mere look-up does not
    // bring it back.
    EXPECT_FALSE(f.find(pk));
}

// In a pid namespace of its own (this test program run again under unshare), id 4 is an
// ordinary program: it is judged by its image, never given 99.
TEST(LiveProcessIntegration, IdFourInAPidNamespaceIsAnOrdinaryProgram) {
    // Set only for the inner run. Without this branch the inner program would start unshare again
    // instead of testing.
    if (std::getenv("HALVO_TEST_IN_PID_NAMESPACE")) {
        std::vector<std::unique_ptr<halvo::testing::ChildProcess>> children;
        // Ids are handed out in rising order, so sleepers are started until one gets 4. The limit
        // of 8 ends the loop if the numbering begins beyond that or never reaches it.
        while (children.size() < 8 && (children.empty() || children.back()->pid() < 4))
            children.push_back(std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"}));
        ASSERT_EQ(children.back()->pid(), 4);
        // With a real kernel thread at id 4 the answer would be true; here the id belongs to a
        // sleeper.
        EXPECT_FALSE(Rvn::is_system_process(4));
        Fixture f;
        f.host.cached = {{u"C:\\clean", 85}};
        auto four = f.create(qpid_of(4), u"C:\\clean");
        ASSERT_TRUE(four);
        EXPECT_EQ(four->GetReputation(), 85);
        return;
    }
    // The link names this test program, whatever path or working directory it was started with.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    halvo::testing::ChildProcess::Options options;
    options.env["HALVO_TEST_IN_PID_NAMESPACE"] = "1";
    // A new pid namespace applies only to children of unshare, hence the fork, and /proc must be
    // mounted anew to show the new ids. The filter keeps the inner run to this one test.
    halvo::testing::ChildProcess inner(
        {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc", self,
         "--gtest_filter=LiveProcessIntegration.IdFourInAPidNamespaceIsAnOrdinaryProgram"},
        options);
    auto result = inner.wait(std::chrono::seconds(60));
    std::string out = result.out + result.err;
    // Making a namespace may need rights that the machine does not grant; that says nothing about
    // the code under test.
    if (out.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no pid namespace here: " << out;
    EXPECT_EQ(result.exit_code, 0) << out;
    // The exit code is not enough: a filter that matches no test also ends with 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(LiveProcess, EventModelCreatesOnlyQuietlyAndSystemProcessesAreKnownByKind) {
    Fixture f(true);
    f.host.cached = {{u"C:\\clean", 85}};
    QPID self = qpid_of(::getpid());
    // Under the event model an ordinary create record is refused, even for a live process.
    EXPECT_FALSE(f.create(self, u"C:\\clean"));
    auto quiet = f.create(self, u"C:\\clean", {}, 1);
    ASSERT_TRUE(quiet);
    // This service's own process is 99 without a look-up, and nobody heard of its discovery.
    EXPECT_EQ(quiet->GetReputation(), 99);
    // The host knows the path as 85, so 99 together with no evaluation shows that the process was
    // judged by being this service itself.
    EXPECT_EQ(f.host.evaluations.load(), 0);
    for (const auto& c : of(*f.observers, self.pid)) EXPECT_NE(c.reason, 8);
    EXPECT_TRUE(Rvn::is_system_process(0));
    // What id 4 is depends on the machine the test runs on, so the two answers are compared
    // instead of expecting a fixed one.
    EXPECT_EQ(Rvn::is_system_process(4), host::process::is_kernel_thread(4));
}

TEST(LiveProcess, QueueHoldsAnIdentityOnceAndTheStopEventEndsTheThread) {
    // Manual-reset and already set: the worker's thread ends at once and cannot empty the queue
    // before it is counted.
    host::sync::UniqueHandle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    Host host;
    Rvn::ProcessServices services;
    services.host = &host;
    EngineWorker worker(services, std::make_shared<Observers>(), stop.get());
    worker.enqueue({42, 0, 7});
    worker.enqueue({42, 0, 7});
    // The same id with another start is another process, so it gets an entry of its own: two in
    // all.
    worker.enqueue({42, 0, 8});
    EXPECT_EQ(worker.queued(), 2u);
    EXPECT_EQ(host.evaluations.load(), 0);
}

// Each row gives an event, the process's reputation and the module's, then the reason and the
// reputation expected afterwards.
TEST(LiveProcess, ModuleEventsFollowTheirTable) {
    struct Case {
        std::uint32_t event;
        std::uint16_t process, module;
        std::int32_t reason;  // 0: no change
        std::uint16_t after;
    };
    // Opening a bad file lowers a process by a step: with a file of 40, 85 becomes 70 and 99
    // becomes 85, while 50 stays. Loading, writing and rescanning hand down the module's own
    // value, so 100 with a module of 30 becomes 30. A file of reputation 0 and the event id 4096
    // change nothing.
    const Case cases[] = {
        {Rvn::RVN_EVENT_FILE_OPEN, 85, 0, 0, 85},    {Rvn::RVN_EVENT_FILE_OPEN, 85, 85, 0, 85},
        {Rvn::RVN_EVENT_FILE_OPEN, 85, 40, 14, 70},  {Rvn::RVN_EVENT_FILE_OPEN, 50, 40, 0, 50},
        {Rvn::RVN_EVENT_FILE_OPEN, 99, 40, 14, 85},  {Rvn::RVN_EVENT_LOAD_LIBRARY_POST, 100, 80, 0, 100},
        {Rvn::RVN_EVENT_LOAD_LIBRARY_POST, 100, 30, 9, 30}, {Rvn::RVN_EVENT_LOAD_LIBRARY_PRE, 85, 20, 9, 20},
        {Rvn::RVN_EVENT_PROCESS_WRITTEN, 60, 60, 0, 60}, {Rvn::RVN_EVENT_PROCESS_WRITTEN, 60, 40, 15, 40},
        {Rvn::RVN_EVENT_SECTION_RESCAN, 85, 30, 17, 30}, {4096, 85, 10, 0, 85},
    };
    for (const auto& c : cases) {
        auto observers = std::make_shared<Observers>();
        QPID key{7777, 0, 1};
        auto image = std::make_unique<Rvn::RvnFileObject>(u"C:\\p", nullptr, 0, key);
        // Built without a worker or a live process behind the key, so only the event handling is
        // tested.
        RvnProcessObjectEx process(key, QPID{}, std::move(image), nullptr, observers, 0);
        Rvn::ReputationChangeRecord start;
        start.reputation = c.process;
        // The starting value goes through the ordinary change path, so the observers may hear of
        // it too; that is why only the last notice is checked below.
        ASSERT_TRUE(Rvn::apply_reputation_change(process, start));
        Rvn::ProcessServices services;
        Rvn::ModuleEventRecord event;
        event.event_id = c.event;
        bool changed = process.handle_module_event(services, event, c.module, u"C:\\m.dll");
        EXPECT_EQ(changed, c.reason != 0) << c.event << " " << c.process << " " << c.module;
        EXPECT_EQ(process.GetReputation(), c.after) << c.event << " " << c.process << " " << c.module;
        if (c.reason) EXPECT_EQ(of(*observers, 7777).back().reason, c.reason) << c.event;
        // The pre-load event puts the module in the map; the other events, the post-load one
        // included, leave it out.
        EXPECT_EQ(process.has_module(u"C:\\m.dll"), c.event == Rvn::RVN_EVENT_LOAD_LIBRARY_PRE) << c.event;
    }
}

}  // namespace live_process_test
