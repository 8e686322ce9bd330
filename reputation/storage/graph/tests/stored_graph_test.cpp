// The story graph on a real store: scripted events, snapshots, delayed deletion,
// pruning, full maps and disks, and a store left by a killed process.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "reputation/provider/model/passthru/model.h"
#include "reputation/provider/model/story/story_events.h"
#include "reputation/storage/graph/stored_graph.h"
#include "testing/testing.h"

namespace NSystemGraph {
namespace {

namespace fs = std::filesystem;
using halvo::testing::PrivateRoot;
using NEventCollector::EventAmsiBuffer;
using NEventCollector::EventFile;
using NEventCollector::EventProcess;

// The two groups are not interchangeable: a kind sent to the wrong call, such as kFileRead to
// AddBufferEvent, is answered with 0xC0300021.
constexpr std::uint32_t kExisting = 2, kCreate = 3, kTerminate = 4, kAsyncUpdate = 5, kFileCreate = 6, kFileRead = 8,
                        kBuffer = 10;

// Time moves only when a test calls advance_ms, and moving it wakes nobody, so a test that waits
// for a delay must call WakeDeleter afterwards. The value is atomic so that another thread may
// read it while a test moves it.
class FakeClock final : public Rvn::TaskQueue::Clock {
public:
    std::int64_t now_ns() override { return now.load(); }
    void advance_ms(std::int64_t ms) { now += ms * 1000000; }
    std::atomic<std::int64_t> now{1000000000};
};

// The key depends on the pid alone, so a test finds a process again by its number: pid 2 gives {2,
// 0, 1002}.
Rvn::QPID key_of(std::uint32_t pid) { return {pid, 0, 1000u + pid}; }

NEventCollector::ScannerReputation scanner(std::uint16_t kind, std::uint16_t reputation, std::uint32_t flags) {
    NEventCollector::ScannerReputation s;
    s.kind = kind;
    s.reputation = reputation;
    s.flags = flags;
    return s;
}

// The two trust values differ so that a test can tell which side a record was filled from: 40 is
// the target's, 60 the actor's.
std::shared_ptr<EventProcess> process_event(std::uint32_t kind, std::uint32_t actor, std::uint32_t target,
                                            std::u16string image = {}) {
    auto e = std::make_shared<EventProcess>();
    e->kind = kind;
    e->actor.key = key_of(actor);
    e->target.key = key_of(target);
    e->target.path = std::move(image);
    e->target.reputation_at_submission = 40;
    e->actor.reputation_at_submission = 60;
    return e;
}

std::shared_ptr<EventFile> file_event(std::uint32_t kind, std::uint32_t actor, std::u16string path) {
    auto e = std::make_shared<EventFile>();
    e->kind = kind;
    e->actor.key = key_of(actor);
    e->target.path = std::move(path);
    return e;
}

// The target's object_path is the script file; value, first_text and second_text come back from
// the graph as the buffer component's size, sha256 and name. An empty file is used where the event
// is to be refused.
std::shared_ptr<EventAmsiBuffer> buffer_event(std::uint32_t kind, std::uint32_t actor, std::u16string file) {
    auto e = std::make_shared<EventAmsiBuffer>();
    e->kind = kind;
    e->actor.key = key_of(actor);
    e->target.object_path = std::move(file);
    e->target.value = 512;
    e->target.first_text = u"AB12";
    e->target.second_text = u"script-block";
    return e;
}

// Lists read separately are compared by event id and order, not by pointer.
std::vector<std::uint64_t> ids(const EventList& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e->Id());
    return out;
}

// Is the test program run again as a child for `mode`?
bool child_mode(const char* mode) {
    const char* m = std::getenv("HALVO_GRAPH_CHILD");
    return m && std::string(m) == mode;
}

// /proc/self/exe links to the running test program, so the child is this same binary. The filter
// picks one StoredGraphChild test, and the mode in the environment keeps that test from skipping
// itself, as it does in an ordinary run.
halvo::testing::ChildProcess run_child(const char* mode, const char* test) {
    std::string self = fs::read_symlink("/proc/self/exe");
    halvo::testing::ChildProcess::Options options;
    options.env["HALVO_GRAPH_CHILD"] = mode;
    return halvo::testing::ChildProcess({self, std::string("--gtest_filter=StoredGraphChild.") + test}, options);
}

class StoredGraphTest : public ::testing::Test {
protected:
    // The water marks follow the map size: a map of 1 << 20 bytes gets a high mark of 524288 and a
    // low mark of 419430. The now callback captures the fixture, so a graph made from these
    // settings must not outlive it; a graph local to the test body is gone before the fixture is.
    GraphSettings settings(std::uint64_t map = 64ull << 20) {
        GraphSettings s;
        s.map_size = map;
        s.high_water = map / 2;
        s.low_water = map * 2 / 5;
        s.delete_delay_ms = 5000;
        s.clock = clock;
        s.now = [this] { return ++time; };
        return s;
    }

    PrivateRoot root;
    // Shared with the graph through its settings, so that a test moves the very clock the graph
    // reads.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Counted up before it is returned: the first stamp is 1, each call gets a new one, and load()
    // gives the last one handed out.
    std::atomic<std::uint64_t> time{0};
};

TEST_F(StoredGraphTest, ScriptedProcessFileAndBufferEvents) {
    CStoredGraph g(settings());
    // An existing process is its own actor: one event on both of its lists, one record.
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 99, 1, u"C:\\w\\shell.exe")), 0u);
    auto s = g.Snapshot();
    // A lookup that finds nothing gives id 0 instead of failing, so every id has to be checked
    // before it is used.
    std::uint64_t p1 = s->LookupProcess(key_of(1)).id;
    ASSERT_NE(p1, 0u);
    ASSERT_EQ(s->EventsByActor(p1).size(), 1u);
    EXPECT_EQ(ids(s->EventsByActor(p1)), ids(s->EventsByTarget(p1)));
    auto own = s->EventsByActor(p1)[0];
    EXPECT_EQ(own->Actor(), p1);
    EXPECT_EQ(own->Target(), p1);
    EXPECT_EQ(own->Type(), kExisting);
    TelemetryRecord rec = g.GetTelemetryRecord(p1);
    EXPECT_EQ(rec[0], 40) << "the target's final trust, written once";

    // Process 1 writes a file and starts it as process 2.
    ASSERT_EQ(g.AddFileEvent(file_event(kFileCreate, 1, u"C:\\t\\a.exe")), 0u);
    ASSERT_EQ(g.AddProcessEvent(process_event(kCreate, 1, 2, u"C:\\t\\a.exe")), 0u);
    // Process 2 reads a file nobody recorded, and runs a script from another.
    ASSERT_EQ(g.AddFileEvent(file_event(kFileRead, 2, u"C:\\t\\b.txt")), 0u);
    ASSERT_EQ(g.AddBufferEvent(buffer_event(kBuffer, 2, u"C:\\t\\s.ps1")), 0u);
    // Answers without recording.
    struct Case {
        // The calls are kept as lambdas so that they run in the loop below, after the snapshot
        // they are measured against. An unknown actor and an unknown target have different codes,
        // and an end reported by an unknown actor is answered with 0, not as an error.
        const char* what;
        std::function<std::uint32_t()> call;
        std::uint32_t code;
    } cases[] = {
        {"create by an unknown actor", [&] { return g.AddProcessEvent(process_event(kCreate, 7, 8)); }, 0xC0300056},
        {"update of an unknown target", [&] { return g.AddProcessEvent(process_event(kAsyncUpdate, 1, 8)); }, 0xC030005B},
        {"end seen by an unknown actor", [&] { return g.AddProcessEvent(process_event(kTerminate, 7, 2)); }, 0},
        {"end of an unknown target", [&] { return g.AddProcessEvent(process_event(kTerminate, 1, 8)); }, 0xC030005B},
        {"buffer of an unknown actor", [&] { return g.AddBufferEvent(buffer_event(kBuffer, 7, u"")); }, 0xC0300056},
        {"buffer event of another kind", [&] { return g.AddBufferEvent(buffer_event(kFileRead, 2, u"")); }, 0xC0300021},
        {"live entry of another kind", [&] { return g.RemoveLive(0, u"C:\\t\\b.txt"); }, 0xC0300021},
    };
    // Taken after the accepted events and before the refused ones, so it gives the last ids that
    // were rightly handed out.
    auto before = g.Snapshot();
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;

    s = g.Snapshot();
    EXPECT_EQ(s->LookupProcess(key_of(8)).id, 0u);
    // The test counts on the buffer entity following its script file at id + 1. The next id, id +
    // 2, would be filled if a refused event had still made an entity.
    EXPECT_FALSE(s->GetEntity(before->LookupPath(u"C:\\t\\s.ps1").id + 2)) << "no entity past the last recorded";
    EXPECT_TRUE(g.IsLiveProcess(key_of(2)));
    EXPECT_FALSE(g.IsLiveProcess(key_of(8)));

    std::uint64_t a = s->LookupPath(u"C:\\t\\a.exe").id, p2 = s->LookupProcess(key_of(2)).id;
    std::uint64_t b = s->LookupPath(u"C:\\t\\b.txt").id, script = s->LookupPath(u"C:\\t\\s.ps1").id;
    ASSERT_TRUE(a && p2 && b && script);
    auto p2_entity = s->GetEntity(p2);
    // Process 1 wrote a.exe before starting it, so the create event has to find that file entity
    // by its path and not make a second one.
    EXPECT_EQ(p2_entity->MainFile(), a);
    EXPECT_EQ(p2_entity->GetMainComponent().process.pid, 2u);
    EXPECT_EQ(s->GetEvent(p2_entity->CreationEvent())->Actor(), p1);
    EXPECT_NE(s->GetEntity(a)->CreationEvent(), 0u) << "made by a live process";
    EXPECT_EQ(s->GetEntity(b)->CreationEvent(), 0u) << "only read: no creating event";
    EXPECT_EQ(s->GetEntity(a)->GetMainComponent().path, u"C:\\t\\a.exe");

    // The script file got its own event from process 2, which is not on 2's list; the
    // buffer entity names the file as its main file.
    auto script_events = s->EventsByTarget(script);
    ASSERT_EQ(script_events.size(), 1u);
    EXPECT_EQ(script_events[0]->Actor(), p2);
    std::vector<std::uint64_t> p2_targets;
    for (const auto& e : s->EventsByActor(p2)) p2_targets.push_back(e->Target());
    // Two targets only, in the order recorded: the file that was read and then the buffer. A third
    // would mean that the script file's own event had been put on the actor's list too.
    ASSERT_EQ(p2_targets.size(), 2u);
    EXPECT_EQ(p2_targets[0], b);
    auto buffer = s->GetEntity(p2_targets[1]);
    EXPECT_EQ(buffer->Type(), static_cast<std::uint32_t>(MainComponentType::AMSI_BUFFER));
    EXPECT_EQ(buffer->MainFile(), script);
    AmsiBufferComponent component = buffer->GetAmsiBufferComponent();
    EXPECT_EQ(component.name, u"script-block");
    EXPECT_EQ(component.size, 512u);
    EXPECT_EQ(component.sha256, u"AB12");

    // The story of process 2, walked over the snapshot: its creation and what it did.
    auto story = NStoryGraph::CFilter(s, 0).CollectByProcess(key_of(2));
    std::set<std::uint64_t> told;
    for (const auto& e : story.events) told.insert(e->Id());
    EXPECT_TRUE(told.count(p2_entity->CreationEvent()));
    for (const auto& e : s->EventsByActor(p2)) EXPECT_TRUE(told.count(e->Id())) << e->Id();

    // Kind 1 stands for a path entry here; the same path with kind 0 was refused above.
    EXPECT_EQ(g.RemoveLive(1, u"C:\\t\\b.txt"), 0u);
    EXPECT_EQ(g.Snapshot()->LookupPath(u"C:\\t\\b.txt").id, 0u);
    EXPECT_EQ(s->LookupPath(u"C:\\t\\b.txt").id, b) << "an older snapshot keeps its view";
}

TEST_F(StoredGraphTest, EventsWithoutALiveActorKeepNoActorList) {
    CStoredGraph g(settings());
    // Unlike process and buffer events, a file event from an actor that was never recorded is
    // accepted, with actor id 0. Repeated reads of one path also share one file entity, so all 20
    // events land on a single target list.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(g.AddFileEvent(file_event(kFileRead, 7, u"C:\\t\\x.txt")), 0u);
    auto s = g.Snapshot();
    std::uint64_t x = s->LookupPath(u"C:\\t\\x.txt").id;
    auto events = s->EventsByTarget(x);
    ASSERT_EQ(events.size(), 20u);
    EXPECT_EQ(events[0]->Actor(), 0u);
    // If such events were filed under id 0, that one list would gather the events of every unknown
    // actor.
    EXPECT_TRUE(s->EventsByActor(0).empty());
}

TEST_F(StoredGraphTest, DeletingAnEntityLeavesANewerEntitysLiveEntries) {
    CStoredGraph g(settings());
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);
    ASSERT_EQ(g.AddFileEvent(file_event(kFileCreate, 1, u"C:\\t\\a.exe")), 0u);
    std::uint64_t old_file = g.Snapshot()->LookupPath(u"C:\\t\\a.exe").id;
    // Creating a path that is already known makes a new entity and points the path at it, whereas
    // reading it again reuses the entity. The old entity stays in the store, reachable by its id
    // only.
    ASSERT_EQ(g.AddFileEvent(file_event(kFileCreate, 1, u"C:\\t\\a.exe")), 0u);
    std::uint64_t new_file = g.Snapshot()->LookupPath(u"C:\\t\\a.exe").id;
    ASSERT_NE(old_file, new_file);
    std::uint64_t old_process = g.Snapshot()->LookupProcess(key_of(1)).id;
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);  // the same key again
    std::uint64_t new_process = g.Snapshot()->LookupProcess(key_of(1)).id;

    // The old entities carry the same path and key as the newer ones. Deletion must therefore
    // compare the id in the live entry with the one being deleted, and leave the entry alone when
    // they differ.
    g.DeleteEntityNow(old_file);
    g.DeleteEntityNow(old_process);
    auto s = g.Snapshot();
    EXPECT_FALSE(s->GetEntity(old_file));
    EXPECT_EQ(s->LookupPath(u"C:\\t\\a.exe").id, new_file);
    EXPECT_EQ(s->LookupProcess(key_of(1)).id, new_process);
    g.DeleteEntityNow(new_file);
    EXPECT_EQ(g.Snapshot()->LookupPath(u"C:\\t\\a.exe").id, 0u) << "its own entry goes";
}

// An end event only marks the process and schedules its deletion. Until the delay of 5000 ms has
// passed, its key must still lead to it, so that late events are recorded.
TEST_F(StoredGraphTest, AnEndedProcessGoesWithItsEventsAfterTheDelay) {
    CStoredGraph g(settings());
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);
    ASSERT_EQ(g.AddProcessEvent(process_event(kCreate, 1, 2)), 0u);
    ASSERT_EQ(g.AddProcessEvent(process_event(kTerminate, 1, 2)), 0u);
    auto s = g.Snapshot();
    std::uint64_t p2 = s->LookupProcess(key_of(2)).id;
    ASSERT_NE(p2, 0u) << "still found after its end";
    EXPECT_TRUE(s->GetEntity(p2)->Terminated());
    // Read before the late update is added, so the list holds just the create and the end. It is
    // kept to check by id, in a later snapshot, that the events went with the process.
    auto events = s->EventsByTarget(p2);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(g.AddProcessEvent(process_event(kAsyncUpdate, 1, 2)), 0u) << "later events still find it";

    // One millisecond short of the 5000 ms delay: the wake must find the deletion not yet due and
    // keep it pending. One more millisecond makes it due.
    clock->advance_ms(4999);
    g.WakeDeleter();
    EXPECT_EQ(g.PendingDeletions(), 1u);
    clock->advance_ms(1);
    g.WakeDeleter();
    // Polled, because the deletion need not be finished when WakeDeleter returns.
    ASSERT_TRUE(halvo::testing::eventually([&] { return !g.IsLiveProcess(key_of(2)); }));
    s = g.Snapshot();
    EXPECT_FALSE(s->GetEntity(p2));
    for (const auto& e : events) EXPECT_FALSE(s->GetEvent(e->Id()));
    EXPECT_TRUE(s->EventsByTarget(p2).empty());
    EXPECT_NE(s->LookupProcess(key_of(1)).id, 0u);
}

TEST_F(StoredGraphTest, AboveHighWaterTheOldestGoFirstAndImportantProcessesStay) {
    GraphSettings s = settings();
    // Both marks lie far below the 64 MiB map, so it is the high water mark that starts the
    // pruning here, not a full map.
    s.high_water = 256 * 1024;
    s.low_water = 128 * 1024;
    s.important_processes = {u"Svc.exe"};
    CStoredGraph g(std::move(s));
    // Both processes are recorded before any file, so pruning from the oldest end meets them
    // first. Process 1 can then be left only because its name is on the list; process 2 differs
    // from it by one letter's case.
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1, u"C:\\w\\Svc.exe")), 0u);
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 2, u"C:\\w\\svc.exe")), 0u);
    std::u16string padding(400, u'p');
    // Gives a distinct path for each i: the length of the tail tells i / 26 and its letter i % 26,
    // so 0 ends in \"a\", 26 in \"aa\" and 27 in \"bb\". With at least 406 characters, or 812
    // bytes of UTF-16, to a path, the high mark is within reach of far fewer than 5000 files.
    auto path_of = [&](int i) { return u"C:\\f\\" + padding + std::u16string(i / 26 + 1, u'a' + i % 26); };
    int n = 0;
    // Stops at the first recording after which file 0 is gone. Each round looks through a fresh
    // snapshot, since one held from earlier would go on showing the file.
    do {
        ASSERT_EQ(g.AddFileEvent(file_event(kFileRead, 1, path_of(n))), 0u);
        ++n;
    } while (n < 5000 && g.Snapshot()->LookupPath(path_of(0)).id != 0);
    ASSERT_LT(n, 5000) << "never pruned";
    auto snap = g.Snapshot();
    EXPECT_NE(snap->LookupProcess(key_of(1)).id, 0u) << "important: never pruned";
    EXPECT_EQ(snap->LookupProcess(key_of(2)).id, 0u) << "letter case counts";
    // What is left is the newest: every file before the oldest one left is gone.
    int first_left = n - 1;
    while (first_left > 0 && snap->LookupPath(path_of(first_left - 1)).id != 0) --first_left;
    EXPECT_GT(first_left, 0);
    // At least two files must be left: pruning stops at the low water mark and does not empty the
    // store.
    EXPECT_LT(first_left, n - 1);
    for (int i = 0; i < first_left; ++i) EXPECT_EQ(snap->LookupPath(path_of(i)).id, 0u) << i;
}

// What is compared is the part after the last slash of either kind, as a whole and with its letter
// case. The path with a folder of 300 characters is not important although its last part matches.
TEST(StoredGraphImportant, NamesMatchExactly) {
    PrivateRoot root;
    GraphSettings s;
    s.map_size = 1 << 20;
    s.important_processes = {u"Svc.exe", u"noext"};
    CStoredGraph g(std::move(s));
    const std::pair<std::u16string, bool> cases[] = {
        {u"C:\\w\\Svc.exe", true},         {u"Svc.exe", true},
        {u"C:\\w\\svc.exe", false},        {u"C:\\w\\Svc.exe.bak", false},
        {u"D:/x/noext", true},             {u"C:\\" + std::u16string(300, u'a') + u"\\Svc.exe", false},
        {u"", false},
    };
    for (const auto& [path, important] : cases) EXPECT_EQ(g.IsImportantProcess(path), important);
}

TEST_F(StoredGraphTest, SnapshotsCrossThreadsAndRecordingGoesOnBesideThem) {
    CStoredGraph g(settings());
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);
    // Two snapshots are open on one thread, and are later used and let go on others, so a snapshot
    // must not depend on the thread that opened it.
    auto held = g.Snapshot();
    auto second = g.Snapshot();
    ASSERT_EQ(g.AddFileEvent(file_event(kFileCreate, 1, u"C:\\t\\a.exe")), 0u) << "recording while holding two";
    EXPECT_EQ(held->LookupPath(u"C:\\t\\a.exe").id, 0u);
    std::shared_ptr<CEntity> view = held->GetEntity(held->LookupProcess(key_of(1)).id);
    // The lambda takes over this thread's pointer to the first snapshot, so that pointer is
    // dropped elsewhere. The snapshot itself lives on, as the entity view still holds it; the
    // second one has no view and ends at its reset.
    std::thread([moved = std::move(held), &second] {
        EXPECT_NE(moved->LookupProcess(key_of(1)).id, 0u);
        second.reset();
    }).join();
    // The view keeps its snapshot, and the bytes under it, after every other holder went.
    std::thread([&] {
        EXPECT_EQ(view->GetMainComponent().process.pid, 1u);
        view.reset();
    }).join();
    ASSERT_EQ(g.AddFileEvent(file_event(kFileCreate, 1, u"C:\\t\\b.exe")), 0u);
    EXPECT_NE(g.Snapshot()->LookupPath(u"C:\\t\\b.exe").id, 0u);

    // One snapshot read by several threads at once while recording goes on.
    auto shared = g.Snapshot();
    // Readers only count what is wrong; the one check is made after all of them have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::uint64_t a = shared->LookupPath(u"C:\\t\\a.exe").id;
                auto events = shared->EventsByTarget(a);
                // The snapshot was taken when a.exe had its creating event and no other. The reads
                // recorded meanwhile go onto the same target list, so a second event seen here
                // would mean that the snapshot had moved.
                if (a == 0 || events.size() != 1 || !shared->GetEntity(events[0]->Actor())) ++wrong;
            }
        });
    for (int i = 0; i < 50; ++i) g.AddFileEvent(file_event(kFileRead, 1, u"C:\\t\\a.exe"));
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StoredGraphTest, TelemetryRecordsAndMarks) {
    CStoredGraph g(settings());
    auto e = process_event(kExisting, 0, 1);
    // The third scanner has the lowest reputation but no flags, and must not count: if it did,
    // byte 2 of the record would be 20 and not 25.
    e->target.scanners = {scanner(1, 70, 0x08), scanner(2, 30, 0x40), scanner(3, 20, 0)};
    Rvn::RvnComplexItem prevalence;
    prevalence.set_uint32(1234);
    e->target.attributes[0x408094] = prevalence;
    // Two pairs, of which the second number is the trust: 45 and 25. Read as a flat list, the
    // lowest would be 9.
    std::uint32_t pairs[] = {9, 45, 9, 25};
    Rvn::RvnComplexItem trusts;
    trusts.set_payload(pairs, sizeof pairs, Rvn::ATTR_TYPE_BUFFER);
    e->target.attributes[0x3000A8] = trusts;
    ASSERT_EQ(g.AddProcessEvent(e), 0u);
    std::uint64_t p = g.Snapshot()->LookupProcess(key_of(1)).id;
    TelemetryRecord r = g.GetTelemetryRecord(p);
    EXPECT_EQ(r[0], 40);
    EXPECT_EQ(r[2], 25) << "the lowest of the scanned providers and the trust pairs";
    EXPECT_EQ(r[4], 1);
    std::uint32_t prev;
    // The record is an array of bytes; copying the number out of it avoids reading through a
    // pointer of the wrong type or alignment.
    std::memcpy(&prev, r.data() + 8, 4);
    EXPECT_EQ(prev, 1234u);

    // The two marks act on different bytes: 1 clears byte 2 and keeps byte 4, while 0 clears byte
    // 4 and leaves the time of the mark at offset 16.
    g.MarkTelemetry(p, 1);
    r = g.GetTelemetryRecord(p);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[4], 1) << "kept";
    g.MarkTelemetry(p, 0);
    r = g.GetTelemetryRecord(p);
    EXPECT_EQ(r[4], 0);
    std::uint64_t reported;
    std::memcpy(&reported, r.data() + 16, 8);
    // Equal to the last stamp handed out, so the time written comes from the now callback in the
    // settings and not from the fake clock.
    EXPECT_EQ(reported, time.load());
    // An unknown id gives a record of zeros, not an error.
    EXPECT_EQ(g.GetTelemetryRecord(999), TelemetryRecord{});

    // A trust list of another type fails the recording as a whole.
    auto bad = process_event(kExisting, 0, 3);
    // The attribute that held a buffer of pairs above now holds text. The failure must take back
    // the process as well, or its key would lead to an entity whose event was never completed.
    Rvn::RvnComplexItem text;
    text.set_wstring(u"x");
    bad->target.attributes[0x3000A8] = text;
    EXPECT_EQ(g.AddProcessEvent(bad), 0xC0300027u);
    EXPECT_FALSE(g.IsLiveProcess(key_of(3)));
}

TEST_F(StoredGraphTest, ARecordingThatOverfillsTheMapFailsAloneAndRecordingGoesOn) {
    CStoredGraph g(settings(1 << 20));  // water marks at half and 0.4 of the map
    std::u16string padding(1000, u'p');
    auto path_of = [&](int i) { return u"C:\\f\\" + padding + std::u16string(i / 26 + 1, u'a' + i % 26); };
    // The paths alone come to more than 600 * 2012 = 1207200 bytes of UTF-16, above the 1048576
    // bytes of the map, so these recordings depend on older files being pruned along the way.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(g.AddFileEvent(file_event(kFileRead, 1, path_of(i))), 0u) << i;

    auto huge = file_event(kFileRead, 1, u"C:\\t\\huge.bin");
    // 24 attributes of 65535 bytes make 1572840 bytes in one event. Even an empty map could not
    // hold that, so no pruning can make this recording succeed.
    std::vector<std::uint8_t> payload(0xFFFF, 0x5A);
    for (std::uint32_t id = 0x100008; id < 0x100008 + 0x10 * 24; id += 0x10)
        huge->target.attributes[id].set_payload(payload.data(), payload.size(), Rvn::ATTR_TYPE_BUFFER);
    EXPECT_EQ(g.AddFileEvent(huge), 0xC0300027u);
    auto snap = g.Snapshot();
    EXPECT_EQ(snap->LookupPath(u"C:\\t\\huge.bin").id, 0u) << "absent";
    EXPECT_NE(snap->LookupPath(path_of(599)).id, 0u) << "the last commit reads back";
    // Let go before more is recorded, because an open snapshot keeps freed pages from being used
    // again.
    snap.reset();
    for (int i = 600; i < 620; ++i) EXPECT_EQ(g.AddFileEvent(file_event(kFileRead, 1, path_of(i))), 0u) << i;
    EXPECT_NE(g.Snapshot()->LookupPath(path_of(619)).id, 0u);
}

TEST_F(StoredGraphTest, AHeldSnapshotGoesWhenThePagesItKeepsFillTheMap) {
    CStoredGraph g(settings(1 << 20));  // water marks at half and 0.4 of the map
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);
    auto held = g.Snapshot();
    std::shared_ptr<CEntity> kept = held->GetEntity(held->LookupProcess(key_of(1)).id);
    ASSERT_NE(kept, nullptr);
    // Pruning keeps the data below the high water mark, but the pages it frees stay
    // taken while an older reader could still see them.
    std::u16string padding(1000, u'p');
    auto path_of = [&](int i) { return u"C:\\f\\" + padding + std::u16string(i / 26 + 1, u'a' + i % 26); };
    // Each recording must succeed although a reader is open: when space runs out, it is the old
    // snapshot that is given up, not the new event.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(g.AddFileEvent(file_event(kFileRead, 1, path_of(i))), 0u) << i;
    // A released snapshot throws when read. An id of 0 would be wrong here, as the caller would
    // take it to mean that the path was never recorded.
    try {
        held->LookupPath(path_of(0));
        ADD_FAILURE() << "the held snapshot still reads";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("snapshot released"), std::string::npos) << e.what();
    }
    EXPECT_EQ(kept->GetMainComponent().process.pid, 1u) << "a view read before keeps its bytes";
    EXPECT_NE(g.Snapshot()->LookupPath(path_of(599)).id, 0u);
}

TEST_F(StoredGraphTest, SnapshotsBeyondTheCapAreRefusedAndRecordingsStillRead) {
    CStoredGraph g(settings());
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);
    std::vector<std::shared_ptr<CSnapshot>> held;
    // Takes every ordinary place. The pointers must be kept, as a place is free again once its
    // snapshot is dropped.
    for (std::size_t i = 0; i < CStoredGraph::kMaxSnapshots; ++i) held.push_back(g.Snapshot());
    try {
        g.Snapshot();
        ADD_FAILURE() << "one snapshot past the cap";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("snapshots are open"), std::string::npos) << e.what();
    }
    // What a submission reads after its recording (its story nodes) and the telemetry
    // task's reads take the slots kept for them, all at once.
    std::vector<std::shared_ptr<CSnapshot>> brief;
    for (std::size_t i = 0; i < CStoredGraph::kBriefReaders; ++i) brief.push_back(g.BriefSnapshot());
    EXPECT_NE(brief.back()->LookupProcess(key_of(1)).id, 0u);
    // One of the kept slots is given back first, because the next two calls read the store
    // themselves while all ordinary places are still taken.
    brief.pop_back();
    EXPECT_TRUE(g.IsLiveProcess(key_of(1)));
    // The first entity recorded in a new store has id 1.
    EXPECT_EQ(g.GetTelemetryRecord(1)[0], 40);
    brief.clear();
    EXPECT_EQ(g.AddFileEvent(file_event(kFileCreate, 1, u"C:\\t\\a.exe")), 0u);
    EXPECT_NE(g.BriefSnapshot()->LookupPath(u"C:\\t\\a.exe").id, 0u);
    held.pop_back();
    EXPECT_NE(g.Snapshot()->LookupPath(u"C:\\t\\a.exe").id, 0u) << "a freed place is taken again";
}

// ---- across processes ----

// A child records without end; the next start in the same root replaces its store.
TEST(StoredGraphChild, RecordForever) {
    if (!child_mode("forever")) GTEST_SKIP() << "run by StoredGraphIntegration";
    // Default settings here and in the parent test make both open the store at the same place
    // under the parent's root.
    CStoredGraph g(GraphSettings{});
    g.AddProcessEvent(process_event(kExisting, 0, 1));
    for (std::uint64_t i = 0;; ++i) {
        // The names run through 200 lengths and then repeat, so events keep coming while the
        // number of files stays at 200.
        g.AddFileEvent(file_event(kFileRead, 1, u"C:\\f\\" + std::u16string(1 + i % 200, u'x')));
        // By i == 200 each name has been recorded once. The flush is needed because output to a
        // pipe is buffered in blocks, and the parent would wait in vain for the word.
        if (i == 200) std::printf("recording\n"), std::fflush(stdout);
    }
}

TEST(StoredGraphIntegration, AStoreLeftByAKilledProcessIsReplaced) {
    PrivateRoot root;
    auto child = run_child("forever", "RecordForever");
    ASSERT_TRUE(child.wait_for_output("recording", std::chrono::seconds(30))) << child.stderr_so_far();
    // SIGKILL cannot be caught, so no destructor runs and the store stays as it was in the middle
    // of recording.
    child.signal(SIGKILL);
    auto result = child.wait();
    EXPECT_EQ(result.signal, SIGKILL);
    // Without a store left behind, the checks below would pass on an empty directory and prove
    // nothing.
    ASSERT_TRUE(fs::exists(root.data() / "Tarvex/Rvn/db/sg/data.mdb"));

    CStoredGraph g(GraphSettings{});
    auto s = g.Snapshot();
    // The child recorded this very key first, so finding it, or an entity with id 1, would mean
    // that the old data was opened again.
    EXPECT_EQ(s->LookupProcess(key_of(1)).id, 0u);
    EXPECT_FALSE(s->GetEntity(1));
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);
    EXPECT_NE(g.Snapshot()->LookupProcess(key_of(1)).id, 0u);
}

// Records until the disk refuses (a file size limit, or a small file system as root):
// that recording fails, the process lives on, earlier commits read back, and recording
// resumes once there is room again.
void fill_until_refused(const std::function<void()>& refuse, const std::function<void()>& allow) {
    CStoredGraph g(GraphSettings{});
    ASSERT_EQ(g.AddProcessEvent(process_event(kExisting, 0, 1)), 0u);
    std::u16string padding(1000, u'p');
    auto path_of = [&](int i) { return u"C:\\f\\" + padding + std::u16string(i / 26 + 1, u'a' + i % 26); };
    // Called only after the graph is open and has one commit, so that the refusal hits a recording
    // and not the creation of the store.
    refuse();
    int n = 0;
    std::uint32_t code = 0;
    // Leaves n at the index of the refused file, with files 0 to n - 1 recorded. If nothing is
    // refused in 20000 tries, code is still 0 and the check below fails.
    for (; n < 20000 && (code = g.AddFileEvent(file_event(kFileRead, 1, path_of(n)))) == 0; ++n) {
    }
    ASSERT_EQ(code, 0xC0300027u) << n;
    auto s = g.Snapshot();
    EXPECT_EQ(s->LookupPath(path_of(n)).id, 0u);
    EXPECT_NE(s->LookupPath(path_of(0)).id, 0u);
    EXPECT_NE(s->LookupPath(path_of(n - 1)).id, 0u);
    // The reader is closed before recording resumes, so that it holds on to no pages.
    s.reset();
    allow();
    // The same path that was refused, which shows that the failed try left nothing in its way.
    EXPECT_EQ(g.AddFileEvent(file_event(kFileRead, 1, path_of(n))), 0u);
    EXPECT_NE(g.Snapshot()->LookupPath(path_of(n)).id, 0u);
    // The parent test searches the output for \"and resumed\"; a failed ASSERT above returns
    // before it is printed.
    std::printf("refused at %d and resumed\n", n);
}

// SIGXFSZ ends a process by default when it writes past its file size limit. Ignored, it lets the
// write fail with EFBIG instead, and the graph can then answer with an error code.
TEST(StoredGraphChild, FileSizeLimit) {
    if (!child_mode("fsize")) GTEST_SKIP() << "run by StoredGraphIntegration";
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    fill_until_refused(
        [] {
            // Only the soft limit drops, to 4 MiB. An unprivileged process could not raise a
            // lowered hard limit again, and the second callback has to restore the old value.
            rlimit small{4 << 20, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &small);
        },
        [&] { ::setrlimit(RLIMIT_FSIZE, &old); });
}

TEST(StoredGraphChild, SmallFileSystem) {
    if (!child_mode("tmpfs")) GTEST_SKIP() << "run by StoredGraphIntegration";
    std::string data = std::getenv("HALVO_GRAPH_DATA");
    // The child gets a mount namespace of its own and makes its mounts private before mounting, so
    // the tmpfs never shows outside it and goes when the child ends.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
        // The test then ends without a failure, so this text is how the parent learns that it has
        // to skip.
        std::printf("no private tmpfs here\n");
        return;
    }
    // The store is already open on the 64 MiB tmpfs when it shrinks to 4 MiB. A remount refuses a
    // size below what is in use, which is why its result is checked.
    fill_until_refused(
        [&] { ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT, "size=4m"), 0) << errno; },
        [&] { ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0) << errno; });
}

// Passes only if the child ended by itself, with no failed check, and got as far as recording
// again after the refusal.
void expect_child_refused_and_resumed(const char* mode, const char* test, std::map<std::string, std::string> env = {}) {
    std::string self = fs::read_symlink("/proc/self/exe");
    halvo::testing::ChildProcess::Options options;
    options.env = std::move(env);
    options.env["HALVO_GRAPH_CHILD"] = mode;
    halvo::testing::ChildProcess child({self, std::string("--gtest_filter=StoredGraphChild.") + test}, options);
    auto result = child.wait(std::chrono::seconds(120));
    // Must come before the other checks: a child without a tmpfs exits with 0 but never prints
    // that it resumed.
    if (result.out.find("no private tmpfs here") != std::string::npos) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(result.signal, 0) << "no signal ends it";
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("and resumed"), std::string::npos) << result.out;
}

TEST(StoredGraphIntegration, AFileSizeLimitFailsOneRecording) {
    PrivateRoot root;
    expect_child_refused_and_resumed("fsize", "FileSizeLimit");
}

TEST(StoredGraphRootIntegration, AFullFileSystemFailsOneRecording) {
    // Checked first, since a new mount namespace and a tmpfs mount need privileges.
    HALVO_REQUIRE_ROOT();
    PrivateRoot root;
    expect_child_refused_and_resumed("tmpfs", "SmallFileSystem", {{"HALVO_GRAPH_DATA", root.data().string()}});
}

}  // namespace
}  // namespace NSystemGraph
