// The library as the service meets it: loaded through host/loader's verified load, bound
// by name, over doubles of the unbuilt neighbours and the real platform libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "host/loader/loader.h"
#include "host/process/ntprocess.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "host/trust/system_path.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/provider/tests/doubles.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using rvn_provider::testing::Controls;
using rvn_provider::testing::Step;

// Both folders come from the build: the fixtures hold the library over doubles, the stage holds
// the shipped libraries.
const fs::path kFixtures = HALVO_PROVIDER_FIXTURES;
const fs::path kStage = HALVO_PROVIDER_STAGE;
using rvn_provider::testing::kSettings;
using rvn_provider::testing::kEventIds;

// A folder holding the library, its runtime and the three platform libraries, signed.
class LibraryFolder {
public:
    // Each library is copied together with its .sig file, since the verified load needs both. The
    // private copies let a test remove a signature or change a byte without touching the build's
    // files.
    LibraryFolder() {
        auto copy = [&](const fs::path& from) {
            fs::copy_file(from, dir_.path() / from.filename());
            fs::copy_file(from.string() + ".sig", dir_.path() / (from.filename().string() + ".sig"));
        };
        copy(kFixtures / "libRvnProviderDoubles.so");
        for (const char* lib : {"libRvnRts.so", "libvyravfa.so", "libvyrhida.so", "libvyrdwta.so"}) copy(kStage / lib);
        // The system core's folder: where the platform libraries are looked for first.
        std::u16string folder = host::trust::system_path_from_linux(dir_.path()).value();
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        // REG_SZ data is measured in bytes with its terminator, hence (size + 1) * 2: a folder
        // name of 10 units is written as 22 bytes.
        EXPECT_EQ(RegSetValueExW(key, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))),
                  0);
        RegCloseKey(key);
    }
    fs::path path(const char* name) const { return dir_.path() / name; }

private:
    halvo::testing::TempDir dir_;
};

// One verified load with its exports bound by name. After a refused load module is null and error
// holds the reason; when an export is missing the module is set but factory and ctl stay null.
// Tests therefore check factory, or module for a refusal, before using anything else.
struct Loaded {
    explicit Loaded(const fs::path& library) {
        auto r = host::loader::load_library(library);
        module = r.module;
        error = r.error;
        if (!module) return;
        auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(module, "CreateFactory"));
        auto doubles = reinterpret_cast<RvnProviderDoublesFn>(GetProcAddress(module, "RvnProviderDoubles"));
        // NewFileVersionInfo is only checked for presence and never called. A missing export
        // leaves factory null, which is what the tests assert on.
        if (!create || !doubles || !GetProcAddress(module, "NewFileVersionInfo")) return;
        factory = create();
        ctl = doubles();
    }
    ~Loaded() {
        if (factory) factory->Release();
        // Left loaded, as the service leaves it (unloading libRvnRts.so leaves 64 bytes
        // behind, with or without the provider).
    }
    HMODULE module = nullptr;
    DWORD error = 0;
    Rvn::IFactory* factory = nullptr;
    Controls* ctl = nullptr;
};

// The bag is kept in the fixture because the provider's block refers to it and it has to outlast
// the provider; tests release the provider themselves. start() overwrites the member, so a bag
// from an earlier start must be released first.
class IntegrationProviderLibrary : public ::testing::Test {
protected:
    // Makes the provider (at version 204 unless told) and initialises it with the service's block.
    std::uint32_t start(Loaded& lib, IRvnProvider_Internal*& provider, std::uint32_t version = 204) {
        void* out = nullptr;
        EXPECT_EQ(lib.factory->CreateObject(3, 1, &out), 0u);
        bag = static_cast<Rvn::IAttributeBag*>(out);
        EXPECT_EQ(lib.factory->CreateObject(1, version, &out), 0u);
        provider = static_cast<IRvnProvider_Internal*>(out);
        Rvn::ConfigBlock block{64, 16037, 0, kSettings, u"2.5.0.17", kEventIds, 6, 0, bag, 0};
        return provider->Initialize(&block);
    }
    // The call returns the phase and writes the start's result through the pointer, so {2, 0} is a
    // finished start that succeeded and {2, code} one that failed.
    std::pair<std::uint32_t, std::uint32_t> status(IRvnProvider_Internal* provider) {
        std::uint32_t result = 0;
        std::uint32_t phase = provider->GetInitStatus(&result);
        return {phase, result};
    }
    // Tests that release the bag themselves set the member to null, which keeps this from
    // releasing it a second time.
    void TearDown() override {
        if (bag) bag->Release();
    }

    // Members are built in order of declaration, so the private root is in place before the folder
    // writes its registry value, and it is the last of the three to go.
    halvo::testing::PrivateRoot root;
    LibraryFolder folder;
    Rvn::IAttributeBag* bag = nullptr;
};

TEST_F(IntegrationProviderLibrary, StartsOverRealPlatformLibrariesAndTearsDownInOrder) {
    Loaded lib(folder.path("libRvnProviderDoubles.so"));
    ASSERT_NE(lib.factory, nullptr) << lib.error;
    IRvnProvider_Internal* provider = nullptr;
    ASSERT_EQ(start(lib, provider), 0u);
    EXPECT_EQ(status(provider), std::make_pair(2u, 0u));
    // Starts as a non-null value, so the check below proves that the refused call cleared the
    // pointer rather than leaving it alone. One provider is alive already, which is why the second
    // is refused.
    void* second = reinterpret_cast<void*>(1);
    EXPECT_EQ(lib.factory->CreateObject(1, 204, &second), 0xC0300027u);
    EXPECT_EQ(second, nullptr);
    // Throws away what start-up logged, so the lines read below come from the release alone.
    lib.ctl->take_log();
    EXPECT_EQ(provider->Release(), 0u);
    std::vector<std::string> steps;
    for (auto& line : lib.ctl->take_log())
        if (line.rfind("teardown ", 0) == 0) steps.push_back(line.substr(9));
    // The cache is saved (4) once the engine host stopped (5).
    std::vector<std::string> expected;
    // The observer logs "teardown " and the step's number, and substr(9) cuts that prefix:
    // "teardown 16" becomes "16". All sixteen steps must appear once, in this order.
    for (int s : {1, 2, 3, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) expected.push_back(std::to_string(s));
    EXPECT_EQ(steps, expected);
    // Released here and not in TearDown, so the test's last reference is gone before the live
    // count is read.
    bag->Release();
    bag = nullptr;
    EXPECT_EQ(lib.ctl->live.load(), 0);
}

// Flips bits in one byte in the middle of the file and leaves its signature as it was. The load
// must then give no module and a non-zero error.
TEST_F(IntegrationProviderLibrary, TamperedLibraryIsRefused) {
    fs::path lib = folder.path("libRvnProviderDoubles.so");
    {
        std::fstream f(lib, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(lib) / 2));
        char byte = 0;
        f.read(&byte, 1);
        // The read moved the position on by one, so it is set back to change the same byte. The
        // seek is also what a file stream needs between a read and a write.
        f.seekp(static_cast<std::streamoff>(fs::file_size(lib) / 2));
        // XOR with a non-zero value always changes the byte, whatever it was: 0x00 becomes 0x5A
        // and 0x5A becomes 0x00.
        byte = static_cast<char>(byte ^ 0x5A);
        f.write(&byte, 1);
    }
    Loaded loaded(lib);
    EXPECT_EQ(loaded.module, nullptr);
    EXPECT_NE(loaded.error, 0u);
}

// The shipped library, without the doubles: its own engine-host seam makes the bags and
// copies them.
TEST_F(IntegrationProviderLibrary, ShippedLibraryMakesTheEnginesBags) {
    // LibraryFolder copies only the library over doubles, so the shipped one and its signature are
    // added next to the runtime and the platform libraries.
    for (const char* name : {"libRvnProvider.so", "libRvnProvider.so.sig"})
        fs::copy_file(kStage / name, folder.path(name));
    auto loaded = host::loader::load_library(folder.path("libRvnProvider.so"));
    ASSERT_NE(loaded.module, nullptr) << loaded.error;
    // The doubles' export must be absent; this shows that the bags below are made by the library's
    // own seam.
    EXPECT_EQ(GetProcAddress(loaded.module, "RvnProviderDoubles"), nullptr);
    auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(loaded.module, "CreateFactory"));
    ASSERT_NE(create, nullptr);
    Rvn::IFactory* factory = create();
    ASSERT_NE(factory, nullptr);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateObject(3, 1, &out), 0u);
    bag = static_cast<Rvn::IAttributeBag*>(out);
    // The value 85 is stored under id 0x123; the lookup by that id and GetUInt32 below must give
    // 85 back.
    Rvn::RvnAttributeDesc desc{85, 0, 0x123, 4, 0, 0};
    ASSERT_EQ(bag->SetAttributes(&desc, 1), 0u);
    Rvn::IAttribute* attribute = bag->FindAttribute(0x123);
    ASSERT_NE(attribute, nullptr);
    EXPECT_EQ(attribute->GetUInt32(), 85u);
    // Object 3 exists at version 1 only as far as this test asks: version 2 is refused with a
    // code, and out must not be used after it.
    EXPECT_EQ(factory->CreateObject(3, 2, &out), 0xC0300021u);
    factory->Release();
}

// An unsigned filter library, or a neighbour that fails or throws at start: phase 2 with
// the code, nothing left behind, no second start.
TEST_F(IntegrationProviderLibrary, FailedStartsLeaveNothing) {
    // One way to fail a start. Step::None in fail or throws leaves that kind of failure switched
    // off, so each case has a single cause.
    struct Case {
        bool unsigned_filter;
        Step fail, throws;
    };
    int round = 0;
    for (Case k : {Case{true, Step::None, Step::None}, Case{false, Step::EngineStart, Step::None},
                   Case{false, Step::None, Step::CacheFrontStart}}) {
        // A folder of its own for each round: its constructor points the registry value at itself,
        // so the signature removed in round 0 is present again in rounds 1 and 2.
        LibraryFolder own;
        if (k.unsigned_filter) fs::remove(own.path("libvyravfa.so.sig"));
        Loaded lib(own.path("libRvnProviderDoubles.so"));
        ASSERT_NE(lib.factory, nullptr) << round;
        // Reset comes before the steering, as it would otherwise wipe the failure just set.
        lib.ctl->reset();
        lib.ctl->fail = k.fail;
        lib.ctl->throws = k.throws;
        IRvnProvider_Internal* provider = nullptr;
        // Initialize answers a general code, 0xC0300020, while GetInitStatus keeps a different
        // one, 0xC0300027. All three causes, the thrown one included, end in the same pair.
        EXPECT_EQ(start(lib, provider), 0xC0300020u) << round;
        EXPECT_EQ(status(provider), std::make_pair(2u, 0xC0300027u)) << round;
        // The block is checked before the state: null gives 0xC0300021 even after a failed start,
        // and only a valid block gets as far as 0xC030002B, the refusal of a second start.
        EXPECT_EQ(provider->Initialize(nullptr), 0xC0300021u);
        Rvn::ConfigBlock block{64, 16037, 0, kSettings, u"2.5.0.17", kEventIds, 6, 0, bag, 0};
        EXPECT_EQ(provider->Initialize(&block), 0xC030002Bu) << round;
        // Taken before Release, so the teardown seen here was run by the failed Initialize itself
        // and not by the last reference going away.
        auto log = lib.ctl->take_log();
        // The engine is made only in the round where its own start fails. The missing signature
        // and the throwing cache front stop start-up before it, so those rounds count 0.
        EXPECT_EQ(std::count(log.begin(), log.end(), "make engine"), k.fail == Step::EngineStart ? 1 : 0) << round;
        EXPECT_EQ(std::count(log.begin(), log.end(), "teardown 16"), 1) << round;
        EXPECT_EQ(provider->Release(), 0u);
        // Each start() makes a new bag, so this round's is released before the next one overwrites
        // the member, and before the live count is read.
        bag->Release();
        bag = nullptr;
        EXPECT_EQ(lib.ctl->live.load(), 0) << round;
        ++round;
    }
}

// The failure reaches the trace; the cloud client's settings text never does.
TEST_F(IntegrationProviderLibrary, StartFailureIsTracedWithoutTheClientSettings) {
    const GUID control{0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}};
    const fs::path dir = host::trace::trace_dir();
    // The session is running before the library is loaded, so there is an enable for the library
    // to pick up.
    ASSERT_EQ(host::trace::start_session(dir, "provider", {control, 6, 0xFFFFFFFF, 0}), 0u);
    // Without this signature the filter library cannot be bound, which makes each Initialize below
    // fail.
    fs::remove(folder.path("libvyravfa.so.sig"));
    Loaded lib(folder.path("libRvnProviderDoubles.so"));
    ASSERT_NE(lib.factory, nullptr);
    const char16_t secret[] = u"client-secret-7f3a";
    // Reads the ring file afresh on each call and looks for the bytes in every field of every
    // event. A ring that cannot be read counts as not holding the text, so the caller simply tries
    // again.
    auto ring_holds = [&](const std::string& needle) {
        auto ring = host::trace::read_ring(host::trace::ring_path(dir, "provider"), nullptr);
        if (!ring) return false;
        for (const auto& e : ring->events)
            for (const auto& f : e.fields)
                if (std::string(f.begin(), f.end()).find(needle) != std::string::npos) return true;
        return false;
    };
    void* out = nullptr;
    ASSERT_EQ(lib.factory->CreateObject(3, 1, &out), 0u);
    bag = static_cast<Rvn::IAttributeBag*>(out);
    // The enable reaches the library on the tracing thread: start providers until one is traced.
    EXPECT_TRUE(halvo::testing::eventually([&] {
        void* made = nullptr;
        // Only one provider may be alive at a time, so each attempt releases its own before the
        // next. A creation that fails ends the attempt, and it is repeated.
        if (lib.factory->CreateObject(1, 204, &made) != 0) return false;
        auto* provider = static_cast<IRvnProvider_Internal*>(made);
        Rvn::ConfigBlock block{64, 16037, 0, secret, u"2.5.0.17", kEventIds, 6, 0, bag, 0};
        // The answer is not checked: the start is meant to fail, and what matters is what it
        // traces.
        provider->Initialize(&block);
        provider->Release();
        return ring_holds("filter library not bound") && ring_holds("start-up failed");
    }));
    // Checked only after both failure messages were found, so the ring is known to hold a traced
    // start and an empty ring cannot make these checks pass.
    EXPECT_FALSE(ring_holds("client-secret"));
    // The same text as raw UTF-16 bytes, since a field may carry it unconverted. sizeof counts the
    // terminator, and taking off 2 leaves the 36 bytes of the 18 units.
    EXPECT_FALSE(ring_holds(std::string(reinterpret_cast<const char*>(secret), sizeof secret - 2)));
    host::trace::stop_session(dir, "provider");
    bag->Release();
    bag = nullptr;
}

// A process's key: its id and its creation time.
Rvn::QPID key_of(DWORD pid) {
    // The creation time stays 0 when the process cannot be opened or its times cannot be read, so
    // a caller that needs a real key has to check value.
    Rvn::QPID key{pid, 0, 0};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    FILETIME created{}, exited{}, kernel{}, user{};
    // FILETIME comes in two 32-bit halves, and the high one is widened before the shift so that no
    // bits are lost: high 1 and low 2 give 0x100000002.
    if (process && GetProcessTimes(process, &created, &exited, &kernel, &user))
        key.value = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    if (process) CloseHandle(process);
    return key;
}

// A full event record of `actor` on `target` (texts borrowed).
Rvn::FullEventRecord event_record(const Rvn::QPID& actor, const Rvn::QPID& target, const std::u16string& actor_image,
                                  std::uint32_t object_kind, std::uint64_t operation, const std::u16string& path,
                                  const void* context) {
    // Fields not set below stay zero. The strings are held by pointer, so the caller's strings
    // must outlive the record; passing a temporary would leave it dangling.
    Rvn::FullEventRecord r{};
    r.size = sizeof r;
    r.kind = 1;
    r.context = context;
    r.first_text = actor_image.c_str();
    r.initiator = {actor.pid, 0, actor.value};
    r.target = {target.pid, 0, target.value};
    r.object_kind = object_kind;
    r.operation = operation;
    r.object_path = path.c_str();
    return r;
}

// Versions 205 to 207: for a child the test started, a process-create event with its
// entities, an update list and Submit put the reputations at creation and at submission
// into what the story graph receives; events of that key wait for the open one; file
// read and written events take no lock; wrong kinds are refused with the count restored.
TEST_F(IntegrationProviderLibrary, ProcessCreateEventOfAChildThroughVersion207) {
    halvo::testing::ChildProcess child({"/bin/sleep", "60"});  // killed when the test ends
    Loaded lib(folder.path("libRvnProviderDoubles.so"));
    ASSERT_NE(lib.factory, nullptr) << lib.error;
    lib.ctl->reset();
    lib.ctl->story_graph = true;
    void* out = nullptr;
    ASSERT_EQ(lib.factory->CreateObject(3, 1, &out), 0u);
    bag = static_cast<Rvn::IAttributeBag*>(out);
    ASSERT_EQ(lib.factory->CreateObject(1, 207, &out), 0u);
    auto* provider = static_cast<IRvnProvider_Internal*>(out);
    Rvn::ConfigBlock block{64, 16037, 0, kSettings, u"2.5.0.17", kEventIds, 6, 0, bag, 0};
    ASSERT_EQ(provider->Initialize(&block), 0u);
    // The same object comes back for version 207, but with a reference added, which is paid back
    // at once so that the final Release can reach 0.
    void* v207 = provider->GetInterface(207);
    ASSERT_EQ(v207, provider);
    provider->Release();  // the interface's reference

    const Rvn::QPID self = key_of(GetCurrentProcessId()), kid = key_of(static_cast<DWORD>(child.pid()));
    ASSERT_NE(kid.value, 0u);
    // Shared with the doubles' model, so the test can read the graph's records after the event is
    // submitted.
    std::shared_ptr<NSystemGraph::InMemorySystemGraph> graph;
    {
        std::lock_guard lock(lib.ctl->mutex);
        // Only the test's own process is listed as live. The child is left out so that its first
        // create is accepted as a launch; once it is known, another create is refused.
        lib.ctl->model.live = {self.pid};
        // These are the values the event should pick up at creation: 80 for the parent, 30 for the
        // child.
        lib.ctl->model.reputations = {{self.pid, 80}, {kid.pid, 30}};
        graph = lib.ctl->model.graph;
    }
    ASSERT_NE(graph, nullptr);
    const std::u16string parent_image = u"C:\\usr\\bin\\tests", child_image = u"C:\\bin\\sleep";
    auto record = [&](std::uint32_t object_kind, std::uint64_t operation, const std::u16string& path) {
        return event_record(self, kid, parent_image, object_kind, operation, path, &child);
    };
    // The count has no getter, so AddRef is used to read it: with 3 references it returns 4, the
    // lambda gives 3, and Release restores the count.
    auto count = [&] {
        std::uint32_t n = provider->AddRef() - 1;
        provider->Release();
        return n;
    };

    const Rvn::FullEventRecord create = record(4, 1, child_image);
    auto made = provider->CreateProcessCreateEvent(&create, nullptr);
    ASSERT_EQ(made.code, 0u);
    // QueryVersion hands back no reference of its own: the answer's single reference is given up
    // later through event, and made.object is not released as well.
    auto* event = static_cast<NReputation::IEventProcessCreate*>(made.object->QueryVersion(1));
    ASSERT_NE(event, nullptr);
    auto* actor = event->GetActor();
    auto* target = event->GetTarget();
    ASSERT_NE(actor, nullptr);
    ASSERT_NE(target, nullptr);
    auto* before = static_cast<NReputation::IReputation*>(target->GetReputation()->QueryVersion(1));
    EXPECT_EQ(before->reputation, 30u);
    before->Release();

    auto list_made = provider->CreateUpdateInfoList();
    ASSERT_EQ(list_made.code, 0u);
    auto* list = static_cast<NReputation::IUpdateInfoList*>(list_made.object->QueryVersion(1));
    // The lowest value stands in the middle, so the 25 expected at submission could not come from
    // taking the first, the last or the average of the three.
    for (std::uint32_t reputation : {60u, 25u, 45u}) {
        Rvn::ReputationUpdateRecord u{};
        u.size = sizeof u;
        u.scanner_id = 0x1021;
        u.reputation = reputation;
        u.first_fraction = u.second_fraction = 1.0;
        EXPECT_EQ(list->Add(&u), 0u);
    }
    // A second create for the key waits for the open event.
    std::atomic<bool> second_done{false};
    // Written by the waiter thread and read only after join(), which is what makes the plain
    // struct usable across the two threads.
    RvnObjectAnswer second{};
    std::thread waiter([&] {
        second = provider->CreateProcessCreateEvent(&create, nullptr);
        second_done = true;
    });

    // All bits are set on purpose; further down the model is expected to have received only 1.
    std::uint32_t flags = 0xFFFFFFFF;
    auto* updated = target->UpdateReputation(list, nullptr, &flags, 3);
    EXPECT_EQ(updated->code, 0u);
    updated->Release();
    list->Release();
    // The event for this key is still open, so the waiter must not be through yet. The check has
    // to stand before Submit, which lets the waiter go on.
    EXPECT_FALSE(second_done.load());
    // Submitting ends the wait. Joining the thread before this line would hang, as the waiter
    // cannot finish while the event is open.
    EXPECT_EQ(event->Submit(), 0u);
    waiter.join();
    EXPECT_EQ(second.code, 0xC030005Eu);  // by then the launch made the child known
    // An event can be submitted once; the second try gets its own code and adds no record, as the
    // single record below shows.
    EXPECT_EQ(event->Submit(), 0xC0300058u);
    actor->Release();
    target->Release();
    event->Release();

    {
        std::lock_guard lock(lib.ctl->mutex);
        EXPECT_EQ(lib.ctl->model.update_flags, std::vector<std::uint32_t>{1});
        EXPECT_EQ(lib.ctl->model.update_counts, std::vector<std::uint64_t>{3});
        auto records = graph->processes();
        // One record for two create calls: the refused second one left nothing in the graph.
        ASSERT_EQ(records.size(), 1u);
        const auto& r = *records[0];
        EXPECT_EQ(r.actor.key.pid, self.pid);
        EXPECT_EQ(r.target.key.pid, kid.pid);
        EXPECT_EQ(r.target.key.value, kid.value);
        EXPECT_EQ(r.actor.reputation_at_creation, 80u);
        EXPECT_EQ(r.target.reputation_at_creation, 30u);
        // The values at creation stay 80 and 30; the updates change only the value at submission,
        // here the lowest of 60, 25 and 45.
        EXPECT_EQ(r.target.reputation_at_submission, 25u);
        // The three updates carry the same scanner id and still count as three entries, so they
        // are not merged by id.
        EXPECT_EQ(r.target.scanners.size(), 3u);
    }

    // File read and written events for one file take no lock: all open at once on one thread.
    const std::u16string file = u"C:\\tmp\\data.bin";
    // Object kind 1 is a file here; operation 2 goes with the read event and 4 with the written
    // one.
    const Rvn::FullEventRecord read = record(1, 2, file), written = record(1, 4, file);
    std::vector<RvnObjectAnswer> open;
    // Four events for the same key are open together. If they took the key's lock, the next call
    // would wait for an event that this same thread holds, and the test would never end.
    for (int i = 0; i < 2; ++i) {
        open.push_back(provider->CreateFileReadEvent(&read, nullptr));
        open.push_back(provider->CreateFileWrittenEvent(&written, nullptr));
    }
    for (auto& a : open) {
        EXPECT_EQ(a.code, 0u);
        if (a.object) a.object->Release();
    }

    // Wrong kinds: refused, nothing kept of the provider.
    std::uint32_t refs = count();
    // Each record is wrong only in its object kind: a file where a process is needed, and a
    // process where a file is needed.
    const Rvn::FullEventRecord not_a_process = record(1, 1, child_image), not_a_file = record(4, 2, file);
    auto refused = provider->CreateProcessTerminateEvent(&not_a_process, nullptr);
    EXPECT_EQ(refused.code, 0xC030003Cu);
    EXPECT_EQ(refused.object, nullptr);
    refused = provider->CreateFileReadEvent(&not_a_file, nullptr);
    EXPECT_EQ(refused.code, 0xC030003Du);
    EXPECT_EQ(refused.object, nullptr);
    EXPECT_EQ(count(), refs);

    // 0 means that this was the last reference, so the released events and entities kept none.
    EXPECT_EQ(provider->Release(), 0u);
    bag->Release();
    bag = nullptr;
    EXPECT_EQ(lib.ctl->live.load(), 0);
}

// After an event and query cycle at version 207 the runtime's allocator is back where it
// was: the blocks of what the provider handed out (an evaluation's bag: its counted item
// array and the name's text) the test frees itself, through RvnRts, not the provider.
TEST_F(IntegrationProviderLibrary, EventAndQueryCycleLeavesTheRuntimeAllocatorAtItsBaseline) {
    Loaded lib(folder.path("libRvnProviderDoubles.so"));
    ASSERT_NE(lib.factory, nullptr) << lib.error;
    // Finds the runtime already loaded with the provider and takes no new reference. The counter
    // read through it is therefore the one the provider's allocations change.
    HMODULE rts = GetModuleHandleW(u"RvnRts.dll");
    ASSERT_NE(rts, nullptr);
    // Looked up by their mangled C++ names: Rvn::RvnAllocCount() here and Rvn::RvnFree(void*)
    // below. A change of either signature changes the name and makes the lookup give null.
    auto alloc_count = reinterpret_cast<std::uint64_t (*)()>(GetProcAddress(rts, "_ZN3Rvn13RvnAllocCountEv"));
    auto rvn_free = reinterpret_cast<void (*)(void*)>(GetProcAddress(rts, "_ZN3Rvn7RvnFreeEPv"));
    ASSERT_NE(alloc_count, nullptr);
    ASSERT_NE(rvn_free, nullptr);
    lib.ctl->reset();
    lib.ctl->story_graph = true;
    IRvnProvider_Internal* provider = nullptr;
    ASSERT_EQ(start(lib, provider, 207), 0u);
    // Made-up keys: the doubles' model answers for both ids, so this test needs no child process.
    const Rvn::QPID actor{GetCurrentProcessId(), 0, 11}, child{0x7FFF0001, 0, 22};
    {
        std::lock_guard lock(lib.ctl->mutex);
        lib.ctl->model.live = {actor.pid};
        lib.ctl->model.reputations = {{actor.pid, 80}, {child.pid, 30}};
        // Steers the evaluation further down, which answers a bag of two items whose second is
        // this name.
        lib.ctl->model.evaluated_item = 66;
        lib.ctl->model.evaluated_name = u"C:\\bin\\lib.so";
    }
    // Taken after the start, so what start-up allocated is part of the baseline and only the
    // cycle's own blocks are measured.
    const std::uint64_t baseline = alloc_count();
    const std::u16string actor_image = u"C:\\bin\\parent.exe", image = u"C:\\bin\\child.exe",
                         library = u"C:\\bin\\lib.so";
    auto record = [&](std::uint32_t object_kind, std::uint64_t operation, const std::u16string& path) {
        return event_record(actor, child, actor_image, object_kind, operation, path, &baseline);
    };
    // Takes any of the object types and accepts null, so answers can be released in the same line
    // that asks for them.
    auto release = [](auto* object) {
        if (object) object->Release();
    };

    // A process create with both reputations, an update list and the viewer.
    const Rvn::FullEventRecord create = record(4, 1, image);
    auto made = provider->CreateProcessCreateEvent(&create, nullptr);
    ASSERT_EQ(made.code, 0u);
    auto* event = static_cast<NReputation::IEventProcessCreate*>(made.object->QueryVersion(1));
    auto* target = event->GetTarget();
    ASSERT_NE(target, nullptr);
    auto* viewer = event->GetViewer();
    auto* actor_entity = event->GetActor();
    ASSERT_NE(actor_entity, nullptr);
    release(actor_entity->GetReputation());
    auto* list = static_cast<NReputation::IUpdateInfoList*>(provider->CreateUpdateInfoList().object->QueryVersion(1));
    static const char content_id[] = "sig.7";
    for (std::uint32_t reputation : {60u, 25u, 45u}) {
        Rvn::ReputationUpdateRecord u{};
        u.size = sizeof u;
        u.scanner_id = 0x1021;
        u.reputation = reputation;
        u.first_fraction = u.second_fraction = 1.0;
        u.content_id = content_id;
        // The size includes the terminator: 8 characters and the zero make 9 units, 18 bytes.
        std::memcpy(u.malware_name, u"Win.Test", sizeof u"Win.Test");
        EXPECT_EQ(list->Add(&u), 0u);
    }
    std::uint32_t flags = 1;
    auto* updated = target->UpdateReputation(list, nullptr, &flags, 3);
    EXPECT_EQ(updated->code, 0u);
    EXPECT_EQ(event->Submit(), 0u);
    // Asked after Submit: the viewer holds its own reference and can still be used then.
    release(viewer->GetTargetReputation());
    // Each object carries one reference for the test; leaving out a single one would show as a
    // higher count at the end.
    for (auto* o : std::initializer_list<NReputation::IObject*>{updated, list, viewer, actor_entity, target, event}) release(o);

    // A section of the child's library: its evaluation answers a bag whose blocks the
    // test takes over and frees through RvnRts.
    const Rvn::FullEventRecord section = record(6, 0x10, library);
    made = provider->CreateSectionExecuteEvent(&section, nullptr);
    ASSERT_EQ(made.code, 0u);
    auto* executed = static_cast<NReputation::IEventSectionExecute*>(made.object->QueryVersion(1));
    auto* file = executed->GetTarget();
    ASSERT_NE(file, nullptr);
    auto* evaluated = file->Evaluate(nullptr);
    ASSERT_EQ(evaluated->code, 0u);
    ASSERT_NE(evaluated->attributes, nullptr);
    auto* array = static_cast<Rvn::ComplexItemArray*>(evaluated->attributes->Unwrap());
    ASSERT_EQ(array->count, 2u);
    // Takes the items out of the bag's array. With items null and count 0, releasing the bag later
    // finds nothing to free, so the blocks are not freed twice.
    Rvn::RvnItem* items = std::exchange(array->items, nullptr);
    array->count = 0;
    EXPECT_EQ(items[1].value.type, Rvn::ATTR_TYPE_WSTRING);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(items[1].value.payload)), library);
    // Read just before the two frees, so the difference measures these alone.
    const std::uint64_t held = alloc_count();
    // The payload goes first, because its pointer is stored inside the item block that the next
    // line frees.
    rvn_free(items[1].value.payload);
    // The block starts 8 bytes before the first item, where the counted array keeps its header, so
    // the allocator must be given that address and not the one of the items.
    rvn_free(reinterpret_cast<char*>(items) - 8);
    EXPECT_EQ(alloc_count(), held - 2);
    EXPECT_EQ(executed->Submit(), 0u);
    for (auto* o : std::initializer_list<NReputation::IObject*>{evaluated, file, executed}) release(o);

    // Queries of a file and of the child.
    auto files = provider->CreateFileQuery();
    ASSERT_EQ(files.code, 0u);
    // The queried pointer is the same object under another version and is not released by itself;
    // files.object gives the reference back.
    auto* query = static_cast<NReputation::IQueryFile3*>(files.object->QueryVersion(3));
    release(query->GetReputation(library.c_str()));
    release(query->LookupReputation(library.c_str()));
    files.object->Release();
    auto processes = provider->CreateProcessQuery();
    ASSERT_EQ(processes.code, 0u);
    release(static_cast<NReputation::IQueryProcess*>(processes.object->QueryVersion(1))->GetReputation(&child));
    processes.object->Release();

    // Beyond the baseline only what the story graph keeps: the section's record, whose
    // file carries the name the evaluation found.
    std::shared_ptr<NSystemGraph::InMemorySystemGraph> graph;
    {
        std::lock_guard lock(lib.ctl->mutex);
        graph = lib.ctl->model.graph;
    }
    ASSERT_NE(graph, nullptr);
    auto sections = graph->files();
    // Only the section appears under files; the process create went to the graph's process
    // records.
    ASSERT_EQ(sections.size(), 1u);
    auto name = sections[0]->target.attributes.find(0x2005A6);
    ASSERT_NE(name, sections[0]->target.attributes.end());
    EXPECT_EQ(std::u16string(name->second.get_wstring()), library);
    // Drops the test's hold on the record, so the count that follows sees only what the graph
    // itself keeps.
    sections.clear();
    // The one extra block is the name's text kept in the graph's record. A count of baseline + 2
    // or more would mean that the cycle left something else behind.
    EXPECT_EQ(alloc_count(), baseline + 1);
    EXPECT_EQ(provider->Release(), 0u);
    // The test and the doubles' model both hold the graph. Both must let go before its record, and
    // with it the last block, is freed.
    graph.reset();
    lib.ctl->reset();
    EXPECT_EQ(alloc_count(), baseline);
    // Released after the last count, since the bag was already alive when the baseline was taken;
    // releasing it earlier could lower the count below the baseline.
    bag->Release();
    bag = nullptr;
}

}  // namespace
