// The event model through the provider's slots, in-process over doubles of the engine
// host and the story graph.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "reputation/provider/factory.h"
#include "reputation/provider/model/passthru/model.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"
#include "testing/testing.h"

namespace {

using namespace rvn_provider;
using rvn_provider::testing::Controls;
using rvn_provider::testing::Step;
using namespace NReputation;

// Process ids of the two processes in the tests. SetUp makes only the actor live and gives them
// the reputations 70 and 30.
constexpr std::uint32_t kActor = 100, kChild = 200;

Controls& ctl() { return rvn_provider::testing::controls(); }

// Both tables step over their ends: status 16 is the last with its own code and 17 the first
// without, and the scanner codes just below and just above the range fall back as well.
TEST(ResultCodes, EngineStatusesAndScannerCodes) {
    const std::pair<std::uint32_t, std::uint32_t> statuses[] = {
        {0, 0},           {1, 0xC0300021},  {2, 0xC0300022},  {3, 0xC0300023},  {4, 0xC0300024},
        {5, 0xC0300025},  {6, 0xC0300026},  {7, 0xC0300027},  {8, 0xC0300028},  {9, 0xC0300029},
        {10, 0xC030002D}, {11, 0x40300001}, {12, 0xC030002F}, {13, 0xC0300035}, {14, 0xC0300036},
        {15, 0xC0300038}, {16, 0xC0300039}, {17, 0xC0300020}, {0xFFFFFFFF, 0xC0300020}};
    for (auto [status, code] : statuses) EXPECT_EQ(to_result_code(status), code) << status;
    const std::pair<std::uint32_t, std::uint32_t> scanner[] = {
        {0, 0}, {0xC0310020, 0xC030003E}, {0xC0310029, 0xC0300047}, {0xC0310037, 0xC0300055},
        {0xC0310038, 0xC0300020}, {0xC031001F, 0xC0300020}, {5, 0xC0300020}};
    for (auto [from, code] : scanner) EXPECT_EQ(scanner_result_code(from), code) << std::hex << from;
}

// A full event record with its own texts.
struct Record {
    // The parameter hides the member of the same name and has been moved from by the time the body
    // runs, hence this->path below.
    Record(std::uint32_t object_kind, std::uint64_t operation, std::u16string path = u"C:\\bin\\child.exe") : path(std::move(path)) {
        r.size = sizeof r;
        r.kind = 1;
        r.context = this;
        // Points into this object. The strings are declared after r, but they are built before the
        // constructor's body runs.
        r.first_text = actor_image.c_str();
        // These keys match the ones SetUp enters in the graph, so the events find nodes 1001 and
        // 1002.
        r.initiator = {kActor, 0, 11};
        r.target = {kChild, 0, 22};
        r.object_kind = object_kind;
        r.operation = operation;
        r.object_path = this->path.c_str();
    }
    // A copy would still point at the texts and context of the record it was made from.
    Record(const Record&) = delete;
    Rvn::FullEventRecord r{};
    std::u16string actor_image = u"C:\\bin\\parent.exe";
    std::u16string path;
};

// A zeroed record apart from these fields, so its content id is null and its name empty unless a
// test sets them.
Rvn::ReputationUpdateRecord update(std::uint32_t reputation, std::uint64_t flags = 0) {
    Rvn::ReputationUpdateRecord u{};
    u.size = sizeof u;
    u.scanner_id = 0x1021;
    u.reputation = reputation;
    u.first_fraction = u.second_fraction = 1.0;
    u.flags = flags;
    return u;
}

// Builds a fresh provider for each test through the real factory, over doubles steered by ctl().
// Tests act through the provider's slots and then read what reached the in-memory graph, or look
// at the registries for keys still held.
class EventModel : public ::testing::Test {
protected:
    void SetUp() override {
        // The controls are shared by the tests, so what an earlier test switched on must go before
        // anything is built.
        ctl().reset();
        ctl().story_graph = true;
        // In place before the factory makes the provider, so that Initialize already meets the
        // doubles.
        rvn_provider::testing::install_doubles(&platform);
        module_state().initialised = false;
        factory = create_factory();
        ASSERT_EQ(factory->CreateObject(3, 1, reinterpret_cast<void**>(&bag)), 0u);
        void* out = nullptr;
        ASSERT_EQ(factory->CreateObject(1, 207, &out), 0u);
        provider = static_cast<IRvnProvider_Internal*>(out);
        Rvn::ConfigBlock block{64, 16037, 0, rvn_provider::testing::kSettings, u"2.5.0.17",
                               rvn_provider::testing::kEventIds, 6, 0, bag, 0};
        ASSERT_EQ(provider->Initialize(&block), 0u);
        // A second view of the same object, for the registries. It holds no reference of its own
        // and must not be released.
        second = dynamic_cast<RvnScanner2*>(provider);
        ASSERT_NE(second, nullptr);
        // The doubles use the model too, possibly on another thread, so it is touched under the
        // lock.
        std::lock_guard lock(ctl().mutex);
        // The child is left out on purpose: a process create for a child that is already live is
        // refused with 0xC030005E.
        ctl().model.live = {kActor};
        ctl().model.reputations = {{kActor, 70}, {kChild, 30}};
        graph = ctl().model.graph;
        ASSERT_NE(graph, nullptr);
        // Gives both process keys their graph nodes; tests that look at pending reports ask for
        // these numbers.
        graph->store().PutProcessKey({kActor, 0, 11}, 1001);
        graph->store().PutProcessKey({kChild, 0, 22}, 1002);
    }
    void TearDown() override {
        if (provider) provider->Release();
        bag->Release();
        factory->Release();
        // The platform double is a member of the fixture, so no pointer to it may stay behind once
        // the fixture is gone.
        neighbours().platform = nullptr;
    }
    // AddRef returns the raised count, so one less is the count before: with 3 references it
    // returns 4, n is 3, and Release goes back to 3. Taken before and after a call, it shows a
    // reference that was not given back.
    std::uint32_t provider_count() {
        std::uint32_t n = provider->AddRef() - 1;
        provider->Release();
        return n;
    }
    // Gives null for a null object or a version the object doesn't have. It takes no reference, so
    // the object is still released once, through either pointer.
    template <class I>
    static I* as(IObject* o) {
        return o ? static_cast<I*>(o->QueryVersion(1)) : nullptr;
    }
    // The caller owns the list and mostly wraps it in Counted. The check inside is an EXPECT
    // because ASSERT can't be used in a function that returns a value.
    IUpdateInfoList* list_of(std::initializer_list<Rvn::ReputationUpdateRecord> records) {
        auto made = provider->CreateUpdateInfoList();
        EXPECT_EQ(made.code, 0u);
        auto* list = as<IUpdateInfoList>(made.object);
        // Add copies each record, so the temporaries in the braces may go after this call.
        for (const auto& r : records) list->Add(&r);
        return list;
    }

    rvn_provider::testing::AcceptingPlatform platform;
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* bag = nullptr;
    IRvnProvider_Internal* provider = nullptr;
    RvnScanner2* second = nullptr;
    std::shared_ptr<NSystemGraph::InMemorySystemGraph> graph;
};

// Follows one event from creation to the graph: reputations are read at creation, changed by an
// update, and recorded again at submission.
TEST_F(EventModel, ProcessCreateRecordsReputationsAtCreationAndSubmission) {
    Record rec(4, 1);
    std::uint32_t flags = 0;
    auto made = provider->CreateProcessCreateEvent(&rec.r, &flags);
    ASSERT_EQ(made.code, 0u);
    auto* event = as<IEventProcessCreate>(made.object);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->QueryVersion(2), nullptr);
    Counted<IEntityProcess> target(event->GetTarget());
    ASSERT_NE(target, nullptr);
    Counted<IReputation> before(target->GetReputation());
    EXPECT_EQ(before->reputation, 30u);
    EXPECT_EQ(before->flags, 0x1000000u);
    // Taken while the event is open, as the event hands out no entities after Submit.
    Counted<IEventViewer> viewer(event->GetViewer());

    // The lowest value decides, wherever it stands: of 60, 20 and 45 the recorded reputation is
    // 20.
    auto u1 = update(60), u2 = update(20), u3 = update(45);
    Counted<IUpdateInfoList> list(list_of({u1, u2, u3}));
    std::uint32_t caller_flags = 0xFFFFFFFF;  // only bit 0 goes on, as a 32-bit word
    Counted<IReputation> updated(target->UpdateReputation(list.get(), nullptr, &caller_flags, 7));
    EXPECT_EQ(updated->code, 0u);
    {
        std::lock_guard lock(ctl().mutex);
        EXPECT_EQ(ctl().model.update_flags, std::vector<std::uint32_t>{1});
        EXPECT_EQ(ctl().model.update_bits, std::vector<std::uint32_t>{7});
        EXPECT_EQ(ctl().model.update_counts, std::vector<std::uint64_t>{3});
    }
    // The first Submit closes the event; the second is refused with a code and must not add
    // another record.
    EXPECT_EQ(event->Submit(), 0u);
    EXPECT_EQ(event->Submit(), 0xC0300058u);
    EXPECT_EQ(event->GetTarget(), nullptr);
    Counted<IObject> late(viewer->GetTargetReputation());  // the viewer keeps its entities
    EXPECT_EQ(as<IReputation>(late.get())->reputation, 20u);
    // The viewer and the target entity are still held here and outlive the test's reference to the
    // event.
    event->Release();

    auto records = graph->processes();
    ASSERT_EQ(records.size(), 1u);  // the second Submit reached nothing
    const auto& r = *records[0];
    EXPECT_EQ(r.kind, 3u);
    EXPECT_EQ(r.actor.key.pid, kActor);
    EXPECT_EQ(r.target.key.pid, kChild);
    EXPECT_EQ(r.target.path, u"C:\\bin\\child.exe");
    // 70 and 30 are the model's values from before the update; only the submission value below
    // shows the 20.
    EXPECT_EQ(r.actor.reputation_at_creation, 70u);
    EXPECT_EQ(r.target.reputation_at_creation, 30u);
    EXPECT_EQ(r.target.reputation_at_submission, 20u);
    ASSERT_EQ(r.target.scanners.size(), 3u);
    // In source order: the most decisive first.
    EXPECT_EQ(r.target.scanners[0].reputation, 20u);
    // The controls hold the generator weakly, so the lock also proves that the provider still
    // keeps it alive.
    auto generator = ctl().model.generator.lock();
    ASSERT_NE(generator, nullptr);
    EXPECT_FALSE(generator->IsNotPending(1001));  // both nodes handed on for a report
    EXPECT_FALSE(generator->IsNotPending(1002));
}

// Shows that the key is held from creation to Submit, and that Submit itself lets it go rather
// than the last Release.
TEST_F(EventModel, SecondProcessCreateForTheKeyWaitsUntilSubmit) {
    Record rec(4, 1);
    auto first = provider->CreateProcessCreateEvent(&rec.r, nullptr);
    ASSERT_EQ(first.code, 0u);
    auto registry = second->process_registry();
    // The same key as the record's target, so the count below is that of the thread's acquirer.
    Rvn::QPID key{kChild, 0, 22};
    RvnObjectAnswer later{};
    // The thread writes the answer and the test reads it only after join, so it needs no lock.
    std::thread t([&] { later = provider->CreateProcessCreateEvent(&rec.r, nullptr); });
    // Submitting before the thread has asked for the key would let it through without a wait, and
    // the test would show nothing.
    ASSERT_TRUE(halvo::testing::eventually([&] { return registry->waiting(key) == 1; }));
    EXPECT_EQ(as<IEvent>(first.object)->Submit(), 0u);
    t.join();
    // Let through once the first was submitted; by then the launch made the child live.
    EXPECT_EQ(later.code, 0xC030005Eu);
    // The refused creation had got the key by then and must have given it back as well.
    EXPECT_EQ(registry->size(), 0u);
    first.object->Release();
}

// Three events of one path are open at once on one thread. The registry is not re-entrant, so if
// these events kept the path's key, the second creation would wait for itself.
TEST_F(EventModel, FileReadAndWrittenEventsTakeNoLock) {
    Record read1(1, 2, u"C:\\data\\a.txt"), read2(1, 2, u"C:\\data\\a.txt"), written(1, 4, u"C:\\data\\a.txt");
    auto a = provider->CreateFileReadEvent(&read1.r, nullptr);
    auto b = provider->CreateFileReadEvent(&read2.r, nullptr);
    auto w = provider->CreateFileWrittenEvent(&written.r, nullptr);
    ASSERT_EQ(a.code, 0u);
    ASSERT_EQ(b.code, 0u);
    ASSERT_EQ(w.code, 0u);
    EXPECT_EQ(second->process_registry()->size(), 0u);
    EXPECT_EQ(second->file_registry()->size(), 0u);
    EXPECT_EQ(as<IEvent>(w.object)->Submit(), 0u);  // never linked: nothing reaches the graph
    EXPECT_EQ(as<IEvent>(a.object)->Submit(), 0u);
    for (auto* o : {a.object, b.object, w.object}) o->Release();
    // Only the first read counts: the second was released without Submit, and the written event
    // was never linked.
    EXPECT_EQ(graph->files().size(), 1u);
}

// Each creator gets a record of a kind it doesn't take. Besides the code, the test looks for what
// a refusal halfway could leave behind: a provider reference, a call depth, a key.
TEST_F(EventModel, WrongObjectKindAnswersItsCodeAndLeavesNothingHeld) {
    struct Case {
        const char* what;
        std::uint32_t object_kind;
        // A pointer to a member function, so one loop can drive creators that share this
        // signature.
        RvnObjectAnswer (IRvnProvider_Internal::*slot)(const Rvn::FullEventRecord*, const std::uint32_t*);
        std::uint32_t code;
    };
    const Case cases[] = {
        {"process create of a file", 1, &IRvnProvider_Internal::CreateProcessCreateEvent, 0xC030003C},
        {"process terminate of a file", 1, &IRvnProvider_Internal::CreateProcessTerminateEvent, 0xC030003C},
        {"file read of a process", 4, &IRvnProvider_Internal::CreateFileReadEvent, 0xC030003D},
        {"section execute of a file", 1, &IRvnProvider_Internal::CreateSectionExecuteEvent, 0xC030003D},
    };
    std::uint32_t count = provider_count();
    for (const Case& c : cases) {
        Record rec(c.object_kind, 1);
        auto made = (provider->*c.slot)(&rec.r, nullptr);
        EXPECT_EQ(made.code, c.code) << c.what;
        EXPECT_EQ(made.object, nullptr) << c.what;
        // Any reference taken for the refused event must be back, or the provider would outlive
        // its last owner.
        EXPECT_EQ(provider_count(), count) << c.what;
        EXPECT_EQ(call_depth(), 0u) << c.what;
    }
    EXPECT_EQ(second->process_registry()->size(), 0u);
    EXPECT_EQ(second->file_registry()->size(), 0u);
}

// Publishing happens inside the creation of a process event but as a separate call on a section
// event, so both ways are made to throw, once with std::bad_alloc and once with another exception.
TEST_F(EventModel, ExceptionsOfThePublishStayInsideAsCodes) {
    for (bool bad_alloc : {true, false}) {
        ctl().throws = Step::Publish;
        ctl().throw_bad_alloc = bad_alloc;
        std::uint32_t count = provider_count();
        Record rec(4, 1);
        auto made = provider->CreateProcessCreateEvent(&rec.r, nullptr);
        EXPECT_EQ(made.code, bad_alloc ? 0xC0300027u : 0xC0300020u);
        EXPECT_EQ(made.object, nullptr);
        EXPECT_EQ(provider_count(), count);
        EXPECT_EQ(second->process_registry()->size(), 0u);

        // The section event has to be created without a throw; the double throws again only around
        // the Publish call itself.
        ctl().throws = Step::None;
        Record section(6, 0x10);
        auto event = provider->CreateSectionExecuteEvent(&section.r, nullptr);
        ASSERT_EQ(event.code, 0u);
        ctl().throws = Step::Publish;
        EXPECT_EQ(as<IEventSectionExecute>(event.object)->Publish(), bad_alloc ? 0xC0300027u : 0xC0300020u);
        ctl().throws = Step::None;
        // Released without Submit, which alone must leave no file key held.
        event.object->Release();
        EXPECT_EQ(second->file_registry()->size(), 0u);
    }
}

// The texts are longer than their fields or lack a terminator, and have to be cut at the field's
// end both in the list's copy and on the way to the graph.
TEST_F(EventModel, UpdateRecordTextsAreReadWithinTheirFields) {
    auto u = update(40);
    for (auto& unit : u.malware_name) unit = u'N';  // no terminator within its 520 units
    u.source_version = {16, {0x41, 0x41, 0x41, 0x41}};
    // 300 characters, of which 255 are left in the graph's record below.
    std::string long_id(300, 'c');
    u.content_id = long_id.c_str();
    Counted<IUpdateInfoList> list(list_of({u}));
    // The field's length: the copy is refused wherever the caller's record would be.
    EXPECT_EQ(std::strlen(list->GetAt(0)->content_id), Rvn::kContentIdLimit);

    Record rec(4, 1);
    auto made = provider->CreateProcessCreateEvent(&rec.r, nullptr);
    ASSERT_EQ(made.code, 0u);
    auto* event = as<IEventProcessCreate>(made.object);
    Counted<IEntityProcess> target(event->GetTarget());
    // The answer is released at once; this test looks only at the texts that reach the graph.
    Counted<IReputation>(target->UpdateReputation(list.get(), nullptr, nullptr, 0));
    EXPECT_EQ(event->Submit(), 0u);
    event->Release();
    const auto& entry = graph->processes().at(0)->target.scanners.at(0);
    // The name fills its field completely, so reading must stop after 520 units without finding a
    // zero.
    EXPECT_EQ(entry.name, std::string(520, 'N'));
    EXPECT_EQ(entry.detail, std::string(255, 'c'));
}

TEST_F(EventModel, AmsiBufferKeepsItsLowestReputation) {
    Rvn::QPID key{kActor, 0, 11};
    // 32 bytes, which the graph shows as 64 hex digits, both as the first text and as the end of
    // the object path.
    std::uint8_t digest[32] = {0xab};
    char buffer[4] = {};
    auto made = provider->CreateAmsiBufferScanEventForName(&key, buffer, digest, nullptr, nullptr, nullptr);
    ASSERT_EQ(made.code, 0u);
    auto* event = static_cast<IEventAmsiBufferScan2*>(made.object->QueryVersion(2));
    ASSERT_NE(event, nullptr);
    // The holder is given back at the end of construction.
    EXPECT_EQ(second->process_registry()->size(), 0u);
    // Refused while no reputation has been recorded; the same call succeeds after the updates.
    EXPECT_EQ(event->ApplyToActor(), 0xC030005Cu);
    Counted<IEntityAmsiBuffer> target(event->GetTarget());
    // The 30 carries flag 0x8 and is passed over, so the first list gives 40, the lower of 70 and
    // 40. The later 85 can't raise it again.
    auto a = update(70), b = update(30, 0x8), c = update(40), d = update(85);
    Counted<IUpdateInfoList> first(list_of({a, b, c})), later(list_of({d}));
    EXPECT_EQ(Counted<IReputation>(target->UpdateReputation(first.get(), nullptr))->reputation, 40u);
    EXPECT_EQ(Counted<IReputation>(target->UpdateReputation(later.get(), nullptr))->reputation, 40u);
    EXPECT_EQ(event->ApplyToActor(), 0u);
    EXPECT_EQ(event->Submit(), 0u);
    event->Release();
    EXPECT_EQ(second->process_registry()->size(), 0u);
    const auto& r = *graph->buffers().at(0);
    EXPECT_EQ(r.target.reputation_at_submission, 40u);
    EXPECT_EQ(r.target.first_text.size(), 64u);
    EXPECT_EQ(r.target.object_path, u"process0_" + r.target.first_text);
}

TEST_F(EventModel, OnDemandScanKindFollowsTheCallerValue) {
    Rvn::QPID key{kActor, 0, 11};
    // The values 0, 1 and 2 have kinds of their own; 5 stands for a value outside them and gives
    // 9.
    for (auto [value, kind] : {std::pair{0u, 11u}, {1u, 12u}, {2u, 13u}, {5u, 9u}}) {
        auto made = provider->CreateOnDemandFileScanEventForPath(value, &key, u"C:\\data\\scan.bin", nullptr, nullptr);
        ASSERT_EQ(made.code, 0u);
        EXPECT_EQ(made.object->QueryVersion(2), made.object);
        EXPECT_EQ(as<IEvent>(made.object)->Submit(), 0u);
        made.object->Release();
        // Each round submits one event, so the last file record is the one just made.
        EXPECT_EQ(graph->files().back()->kind, kind) << value;
    }
}

TEST_F(EventModel, UpdateListCopiesItsRecords) {
    auto a = update(10), b = update(20), c = update(30);
    b.content_id = "Win.Test";
    Counted<IUpdateInfoList> list(list_of({a, b, c}));
    EXPECT_EQ(list->GetCount(), 3u);
    EXPECT_EQ(list->GetAt(2)->reputation, 30u);
    // With three records the last index is 2, and one past it gives null.
    EXPECT_EQ(list->GetAt(3), nullptr);
    // A null content id stays null in the copy and doesn't turn into an empty text.
    EXPECT_EQ(list->GetAt(0)->content_id, nullptr);
    EXPECT_STREQ(list->GetAt(1)->content_id, "Win.Test");
    // Equal text at another address: the list has its own copy and doesn't depend on the caller's
    // string.
    EXPECT_NE(list->GetAt(1)->content_id, b.content_id);
    // The source lies inside the list that is growing, so Add must not lose it or its text while
    // making room.
    EXPECT_EQ(list->Add(list->GetAt(1)), 0u);  // one of its own
    EXPECT_STREQ(list->GetAt(3)->content_id, "Win.Test");
}

TEST_F(EventModel, StoryGraphSlots) {
    // Process 42 and file C:\a, each with a story of one event.
    graph->store().PutProcessKey({42, 0, 1}, 42);
    graph->store().PutPath(u"C:\\a", 43);
    graph->store().PutEntity(42, NSystemGraph::entity_image(0, 0, 0));
    graph->store().PutEntity(43, NSystemGraph::entity_image(1, 0, 0));
    // Event 7 joins nodes 42 and 43, which gives the process and the file the same single event.
    graph->store().PutEvent(7, NSystemGraph::event_image(42, 43, 8));
    Rvn::QPID key{42, 0, 1};
    // A depth of 0 is refused while the story graph is on; the last line of this test asks the
    // same with it off.
    EXPECT_EQ(provider->StoryGraphOfProcessWithDepth(&key, 0).code, 0xC0300021u);
    auto shortform = provider->StoryGraphOfProcess(&key);
    ASSERT_EQ(shortform.code, 0u);
    auto* story = as<IStoryGraph>(shortform.object);
    // rfind from position 0 finds the text only at the start, so this compares the beginning and
    // leaves the rest of the document open.
    EXPECT_EQ(std::string(story->GetText()).rfind("{\"version\":\"2.0\",\"context\":{\"target\":42,\"rand\":1,", 0), 0u)
        << story->GetText();
    EXPECT_EQ(story->GetLength(), std::strlen(story->GetText()));
    shortform.object->Release();
    auto deep = provider->StoryGraphOfFileWithDepth(u"C:\\a", 3);
    ASSERT_EQ(deep.code, 0u);
    EXPECT_EQ(std::string(as<IStoryGraph>(deep.object)->GetText()).rfind("{\"version\":\"2.0\",\"context\":{\"target\":43,", 0),
              0u);
    deep.object->Release();
    // A path the graph doesn't know is a success with an object whose text is empty, not an error.
    auto none = provider->StoryGraphOfFileWithDepth(u"C:\\b", 3);
    ASSERT_EQ(none.code, 0u);
    EXPECT_STREQ(as<IStoryGraph>(none.object)->GetText(), "") << "no story, no document";
    none.object->Release();

    ctl().story_graph = false;  // switched off by a new configuration
    Rvn::ConfigBlock block{64, 16037, 0, rvn_provider::testing::kSettings, u"2.5.0.17",
                           rvn_provider::testing::kEventIds, 6, 0, bag, 0};
    // The running provider takes the change over without another Initialize.
    EXPECT_EQ(provider->ApplyConfiguration(&block), 0u);
    EXPECT_EQ(provider->StoryGraphOfProcess(&key).code, 0xC030005Fu);
    // The switch is checked before the depth: the call that gave 0xC0300021 above now gives
    // 0xC030005F.
    EXPECT_EQ(provider->StoryGraphOfProcessWithDepth(&key, 0).code, 0xC030005Fu);
}

// Switches the model under one open event, which shows that the entity looks for the running
// program at each call and doesn't settle it at creation.
TEST_F(EventModel, FileEntityReadsTheRunningProgramOrTheCache) {
    Record section(6, 0x10, u"C:\\bin\\lib.so");
    auto made = provider->CreateSectionExecuteEvent(&section.r, nullptr);
    ASSERT_EQ(made.code, 0u);
    auto* event = as<IEventSectionExecute>(made.object);
    Counted<IEntityFile> file(event->GetTarget());
    {
        std::lock_guard lock(ctl().mutex);
        ctl().model.image_program = true;
    }
    // While the image is the running program, the cached reading and Evaluate are refused and only
    // the live reading answers.
    EXPECT_EQ(Counted<IFileReputation>(file->GetCachedReputation())->code, 0xC030005Au);
    EXPECT_EQ(Counted<IFileReputation>(file->Evaluate(nullptr))->code, 0xC030005Au);
    Counted<IFileReputation> live(file->GetLiveReputation());
    EXPECT_EQ(live->code, 0u);
    EXPECT_EQ(live->reputation, 85u);
    EXPECT_EQ(live->flags, 0x1000000u | 0x2000000u);  // from the cache, final
    EXPECT_EQ(Counted<IZtkResult>(event->GetZtkResult(0))->code, 0xC030003Fu);  // no reputation scanner
    {
        std::lock_guard lock(ctl().mutex);
        ctl().model.image_program = false;
    }
    Counted<IFileReputation> cached(file->GetCachedReputation());
    EXPECT_EQ(cached->reputation, 85u);
    // The code differs from the one above because the image is no longer the running program.
    EXPECT_EQ(Counted<IZtkResult>(event->GetZtkResult(0))->code, 0xC0300059u);
    EXPECT_EQ(event->Publish(), 0u);  // the cache knows the image
    EXPECT_EQ(event->Submit(), 0u);
    // The test still holds the entity, but once its event is submitted it takes no more changes.
    EXPECT_EQ(file->SetAttributes(nullptr), 0xC0300058u);
    EXPECT_EQ(Counted<IZtkResult>(event->GetZtkResult(0))->code, 0xC0300058u);
    event->Release();
    EXPECT_EQ(second->file_registry()->size(), 0u);
    ASSERT_EQ(graph->files().size(), 1u);
    // No update was made, so the 85 comes from the reputation the entity read itself.
    EXPECT_EQ(graph->files()[0]->target.reputation_at_submission, 85u);
}

TEST_F(EventModel, TerminateViewerReadsOneEntityAndBagAttributesReachThePart) {
    Record rec(4, 4);
    {
        std::lock_guard lock(ctl().mutex);
        // SetUp leaves the child out of the live processes, so it is entered before its
        // termination is reported.
        ctl().model.live.insert(kChild);
    }
    auto made = provider->CreateProcessTerminateEvent(&rec.r, nullptr);
    ASSERT_EQ(made.code, 0u);
    auto* event = static_cast<IEventProcessTerminate2*>(made.object->QueryVersion(2));
    ASSERT_NE(event, nullptr);
    Counted<IEventViewer> viewer(event->GetViewer());
    Counted<IObject> a(viewer->GetActorReputation()), t(viewer->GetTargetReputation());
    // The record names the actor process as initiator, whose value would be 70; a terminate event
    // uses the target for both parts.
    EXPECT_EQ(as<IReputation>(a.get())->reputation, 30u);  // the child, as actor and target
    EXPECT_EQ(as<IReputation>(t.get())->reputation, 30u);
    EXPECT_EQ(event->Submit(), 0u);
    event->Release();
    auto r = graph->processes().at(0);
    EXPECT_EQ(r->kind, 4u);
    EXPECT_EQ(r->actor.reputation_at_submission, 30u);
    EXPECT_EQ(r->target.reputation_at_submission, 30u);

    Record create(4, 1);
    {
        std::lock_guard lock(ctl().mutex);
        // Taken out again because creating a process that is already live would be refused.
        ctl().model.live.erase(kChild);
    }
    auto next = provider->CreateProcessCreateEvent(&create.r, nullptr);
    ASSERT_EQ(next.code, 0u);
    Counted<IEntityProcess> target(as<IEventProcessCreate>(next.object)->GetTarget());
    // Hides the fixture's bag in the rest of this test; it is released here, not in TearDown.
    auto* bag = Rvn::AttributeBagComplexWrapper::create();
    Rvn::RvnItem item;
    item.id = 0x200A;
    item.value.set_uint32(77);
    ASSERT_EQ(bag->copy_items(&item, 1), 0u);
    {
        std::lock_guard lock(ctl().mutex);
        ctl().model.live.insert(kChild);  // launched: the update may go on
    }
    // A null list with a bag is accepted: the call then carries attributes and no scanner records.
    EXPECT_EQ(Counted<IReputation>(target->UpdateReputation(nullptr, bag, nullptr, 0))->code, 0u);
    // Given back before Submit, so the attribute has to reach the graph without the test's
    // reference.
    bag->Release();
    EXPECT_EQ(as<IEvent>(next.object)->Submit(), 0u);
    next.object->Release();
    // Index 1, since the terminate event above left the first process record.
    auto& attributes = graph->processes().at(1)->target.attributes;
    ASSERT_EQ(attributes.count(0x200A), 1u);
    EXPECT_EQ(attributes.at(0x200A).get_uint32(), 77u);
}

// The event is raised through a static function with no provider passed in and no Submit to call,
// and still has to reach this fixture's graph.
TEST_F(EventModel, RescannedProcessEventCarriesTheThreeReputations) {
    graph->store().PutPath(u"C:\\lib\\m.so", 3003);
    // 70 and 40 become the actor's reputations at creation and at submission; 20 is the module's
    // and fills both of its fields.
    RvnScanner2::raise_process_pe_rescanned({kActor, 0, 11}, 70, 40, u"C:\\lib\\m.so", 20, nullptr);
    auto files = graph->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->kind, 14u);
    EXPECT_EQ(files[0]->actor.reputation_at_creation, 70u);
    EXPECT_EQ(files[0]->actor.reputation_at_submission, 40u);
    EXPECT_EQ(files[0]->target.reputation_at_creation, 20u);
    EXPECT_EQ(files[0]->target.reputation_at_submission, 20u);
    auto generator = ctl().model.generator.lock();
    ASSERT_NE(generator, nullptr);
    // Both nodes of the event wait for a report: 1001 is the actor's, 3003 the path entered above.
    EXPECT_FALSE(generator->IsNotPending(1001));
    EXPECT_FALSE(generator->IsNotPending(3003));
    EXPECT_EQ(call_depth(), 0u);
}

TEST_F(EventModel, QueriesAnswerObjectsOfTheirVersions) {
    auto file = provider->CreateFileQuery();
    ASSERT_EQ(file.code, 0u);
    EXPECT_EQ(file.object->QueryVersion(3), file.object);
    // Versions outside 1 to 3 give null on either side, so a caller can probe for the highest one.
    EXPECT_EQ(file.object->QueryVersion(4), nullptr);
    EXPECT_EQ(file.object->QueryVersion(0), nullptr);
    file.object->Release();

    auto process = provider->CreateProcessQuery();
    ASSERT_EQ(process.code, 0u);
    EXPECT_EQ(process.object->QueryVersion(1), process.object);
    // Process 7 is not in the model, so it stands for a process without a reputation.
    Rvn::QPID child{kChild, 0, 22}, unknown{7, 0, 0};
    Counted<IReputation> known(as<IQueryProcess>(process.object)->GetReputation(&child));
    EXPECT_EQ(known->code, 0u);
    EXPECT_EQ(known->reputation, 30u);
    Counted<IReputation> none(as<IQueryProcess>(process.object)->GetReputation(&unknown));
    EXPECT_EQ(none->code, 0u);  // no reputation found is a success
    EXPECT_EQ(none->reputation, 0u);
    process.object->Release();
}

// A file lookup answers the cloud's reputation under the item id the engine stores it
// with, never the engine's own verdict; a cached query answers the verdict.
TEST_F(EventModel, FileLookupAnswersTheCloudReputationTheEngineStores) {
    auto files = provider->CreateFileQuery();
    ASSERT_EQ(files.code, 0u);
    auto* query = static_cast<IQueryFile3*>(files.object->QueryVersion(3));
    // 66 shows that the item's value is passed on, and 0 that the answer doesn't fall back to the
    // verdict.
    for (std::uint32_t item : {0u, 66u}) {
        {
            std::lock_guard lock(ctl().mutex);
            ctl().model.evaluated_item = item;
        }
        // Flags of 0 and a null context make this the same request as the plain LookupReputation.
        std::uint32_t flags = 0;
        Counted<IReputation> looked(query->LookupReputationWithContext(u"C:\\data\\x.bin", nullptr, &flags));
        EXPECT_EQ(looked->code, 0u) << item;
        EXPECT_EQ(looked->reputation, item) << item;  // not the engine's 85
        EXPECT_EQ(looked->flags, 0x1000000u) << item;
        // The bag the item was read from is dropped before the answer is made.
        EXPECT_EQ(looked->attributes, nullptr) << item;
    }
    Counted<IFileReputation> cached(query->GetReputation(u"C:\\data\\x.bin"));
    EXPECT_EQ(cached->reputation, 85u);
    // The cached way goes past the lookup's mask, so the second flag is still there.
    EXPECT_EQ(cached->flags, 0x1000000u | 0x2000000u);
    files.object->Release();
}

}  // namespace
