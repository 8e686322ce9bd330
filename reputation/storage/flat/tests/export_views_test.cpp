/*
 * Checks the path from a stored event to exportable data. The fixture keeps three entities in an
 * in-memory snapshot, and each event gets its actor and target from there. Endpoint views are read
 * from such an event, then attributes are selected from a view, views are gathered into a
 * collection, and main files are merged into it last. Synthesised providers and story lookups are
 * tested on the same fixture. Every test must hand back its heap payloads, so the allocation count
 * is compared after the snapshot is dropped.
 */
#include "reputation/storage/flat/export_views.h"

#include <gtest/gtest.h>

#include "reputation/provider/base/globals.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/runtime/rvn_rts.h"
#include "reputation/storage/flat/tests/image_samples.h"

namespace {

using namespace NSystemGraph;
using flat_samples::bytes_of;
using NStoryGraph::CStoryGraphEvent;

// Keeps the slots' order, so comparing the result checks the order of a selection as well as its
// members.
std::vector<std::uint32_t> ids_of(const std::vector<SlotView>& slots) {
    std::vector<std::uint32_t> out;
    for (const auto& s : slots) out.push_back(s.Id());
    return out;
}

AttributeMap uint32_attributes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) {
    AttributeMap map;
    for (auto [id, v] : values) map[id].set_uint32(v);
    return map;
}

// A process (1) with image file 10 acted on file 11; the snapshot holds all three.
class ExportViews : public ::testing::Test {
protected:
    void SetUp() override {
        snapshot_ = std::make_shared<InMemorySnapshot>();
        put(CEntity(10, 0, MainComponentType::FILE, {.path = u"C:\\app.exe"}, 0, 0, {}));
        put(CEntity(11, 0, MainComponentType::FILE, {.path = u"C:\\doc.txt"}, 0, 0, {}));
        // The sixth argument is the main file: 10 here, while the two files carry 0 and bring no
        // main file when they are collected.
        put(CEntity(1, 0, MainComponentType::PROCESS, {.process = {7, 0, 1}}, 0, 10, {}));
    }
    void TearDown() override {
        // The snapshot goes first, so that nothing it still holds counts as a leak. Locals of the
        // test body are already destroyed at this point.
        snapshot_.reset();
        EXPECT_EQ(Rvn::RvnAllocCount(), baseline_);
    }

    void put(const CEntity& e) { snapshot_->PutEntity(e.Id(), bytes_of(e)); }
    // An entity read through the snapshot, as the store's reads hand them out.
    std::shared_ptr<CEntity> entity(std::uint64_t id) {
        auto stored = snapshot_->GetEntity(id);
        // An id that was never put gives null, so an event can also be built with a missing
        // endpoint.
        if (!stored) return nullptr;
        // The snapshot is set on a copy, which leaves the object returned by GetEntity as it was.
        // Without a snapshot an entity cannot reach its main file.
        auto e = std::make_shared<CEntity>(*stored);
        e->SetSnapshot(snapshot_);
        return e;
    }
    std::shared_ptr<CStoryGraphEvent> story_event(const CEvent& ev) {
        auto e = std::make_shared<CStoryGraphEvent>(*snapshot_, ev);
        e->actor = entity(ev.Actor());
        e->target = entity(ev.Target());
        return e;
    }

    // Initialised when the fixture object is constructed, before SetUp, so whatever SetUp
    // allocates must be given back too.
    std::uint64_t baseline_ = Rvn::RvnAllocCount();
    std::shared_ptr<InMemorySnapshot> snapshot_;
};

TEST_F(ExportViews, EndpointViewsReadEachSideAndKeepTheEventAlive) {
    // EntityContext holds the address of its map, so the maps have to live until the CEvent has
    // been built.
    auto actor_attrs = uint32_attributes({{0x100044, 1}});
    auto target_attrs = uint32_attributes({{0x100084, 2}, {0x2006A4, 70}});
    // The provider's values are id, trust, confidence, weight, flags, name and content. The last
    // two numbers of the context are the initial and the final trust.
    EntityContext actor{&actor_attrs, {{5, 30, 0.25, 3.0, 0, "engine", "detail"}}, 10, 20};
    EntityContext target{&target_attrs, {}, 30, 40};
    auto event = story_event(CEvent(100, 1, 11, {6, 9, nullptr}, actor, target));

    auto a = GetActorView(event);
    auto t = GetTargetView(event);
    event.reset();  // the views hold what they read

    ASSERT_TRUE(a.entity && t.entity);
    EXPECT_EQ(a.entity->Id(), 1u);
    EXPECT_EQ(t.entity->Id(), 11u);
    EXPECT_EQ(ids_of(a.attributes), (std::vector<std::uint32_t>{0x100044}));
    EXPECT_EQ(ids_of(t.attributes), (std::vector<std::uint32_t>{0x100084, 0x2006A4}));
    EXPECT_EQ(a.initial_trust, 10);
    EXPECT_EQ(a.final_trust, 20);
    EXPECT_EQ(t.initial_trust, 30);
    EXPECT_EQ(t.final_trust, 40);
    ASSERT_EQ(a.providers.size(), 1u);
    EXPECT_EQ(a.providers[0].record.ProviderId(), 5);
    EXPECT_EQ(a.providers[0].record.Name(), "engine");
    EXPECT_EQ(a.providers[0].record.Content(), "detail");
    EXPECT_TRUE(t.providers.empty());
}

TEST_F(ExportViews, AttributeSelectionByTableAndFlagBits) {
    // 0x2063A6 is in the process table and has bit 0x80; 0x1000C4 has both bits.
    auto attrs = uint32_attributes({{0x100004, 0}, {0x100044, 1}, {0x100084, 2}, {0x1000C4, 3}});
    // The low byte 0xA6 has bit 0x80 but not 0x40, so this id is exported through the process
    // table alone. Being in the table also keeps it out of the flagged selection, despite its
    // 0x80.
    attrs[0x2063A6] = flat_samples::item_wide(u"--x");
    AttributeMap file_attrs;
    // The low bytes 0x65 and 0x68 both have bit 0x40, and the low four bits give the value types 5
    // and 8.
    file_attrs[0x200465] = flat_samples::item_uint64(2);
    file_attrs[0x200168].set_payload("12345678901234567890", 20, Rvn::ATTR_TYPE_BUFFER);
    file_attrs[0x100084].set_uint32(1);
    EntityContext actor{&attrs, {}, 0, 0};
    EntityContext target{&file_attrs, {}, 0, 0};
    auto event = story_event(CEvent(100, 1, 11, {}, actor, target));
    auto process = GetActorView(event);
    auto file = GetTargetView(event);

    // Addresses are compared: the function must hand out the shared table itself, chosen by the
    // entity's type.
    EXPECT_EQ(&ExportAttributeTable(process), &Rvn::kCommandLineJsonNames);
    EXPECT_EQ(&ExportAttributeTable(file), &Rvn::kFileJsonNames);
    EXPECT_EQ(ids_of(SelectExportAttributes(process)), (std::vector<std::uint32_t>{0x100044, 0x1000C4, 0x2063A6}));
    EXPECT_EQ(ids_of(SelectFlaggedAttributes(process)), (std::vector<std::uint32_t>{0x100084, 0x1000C4}));
    EXPECT_EQ(ids_of(SelectExportAttributes(file)), (std::vector<std::uint32_t>{0x200168, 0x200465}));
    EXPECT_EQ(ids_of(SelectFlaggedAttributes(file)), (std::vector<std::uint32_t>{0x100084}));

    // AMSI buffers have an empty table; other types and a missing entity are refused.
    put(CEntity(12, 0, MainComponentType::AMSI_BUFFER, {.buffer = {u"b", 1, u"s"}}, 0, 1, {}));
    // Reuses the process's slots to show that the entity's type decides. With no table, 0x2063A6
    // drops out, and the two ids with bit 0x40 remain.
    EventEndpointView buffer{entity(12), process.attributes, 0, 0, {}};
    EXPECT_TRUE(ExportAttributeTable(buffer).empty());
    EXPECT_EQ(ids_of(SelectExportAttributes(buffer)), (std::vector<std::uint32_t>{0x100044, 0x1000C4}));
    auto odd_bytes = bytes_of(*entity(11));
    std::uint32_t odd_type = 3;
    // The type is overwritten in the image's bytes, so the entity looks like a stored one whose
    // type is 3.
    std::memcpy(odd_bytes.data() + entity_at::kType, &odd_type, 4);
    EventEndpointView odd{std::make_shared<CEntity>(13, std::make_shared<const std::vector<std::uint8_t>>(odd_bytes)),
                          {}, 0, 0, {}};
    for (const auto& view : {odd, EventEndpointView{}}) {
        try {
            SelectExportAttributes(view);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid entity type");
        }
    }
    ExportCollection collection;
    // Collecting refuses an unknown type as well, though a view without an entity is skipped there
    // without an error.
    EXPECT_THROW(CollectExportObject(collection, odd), std::invalid_argument);
}

TEST_F(ExportViews, CollectObjectsAndTheirMainFiles) {
    auto first = uint32_attributes({{0x100044, 1}});
    auto second = uint32_attributes({{0x100144, 2}, {0x100044, 9}});
    EntityContext a1{&first, {}, 0, 0}, a2{&second, {}, 0, 0}, none{nullptr, {}, 0, 0};
    auto e1 = story_event(CEvent(100, 1, 11, {}, a1, none));
    auto e2 = story_event(CEvent(101, 1, 11, {}, a2, none));

    ExportCollection c;
    // The order decides the result: e1 is collected first, so its 1 for 0x100044 wins over the 9
    // from e2.
    for (const auto& e : {e1, e2}) {
        CollectExportObject(c, GetActorView(e));
        CollectExportObject(c, GetTargetView(e));
    }
    CollectExportObject(c, EventEndpointView{});  // no entity: nothing
    ASSERT_EQ(c.processes.size(), 1u);
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_TRUE(c.buffers.empty());
    const auto& p = c.processes.at(1);
    EXPECT_EQ(p.entity->Id(), 1u);
    // Both events' attributes; for an id seen twice the first slot stays.
    ASSERT_EQ(p.attributes.size(), 2u);
    EXPECT_EQ(p.attributes.at(0x100044).Value(), 1u);
    EXPECT_EQ(p.attributes.at(0x100144).Value(), 2u);
    // Process 1 is collected twice, yet its image file 10 is held once, and apart from the files
    // until the merge.
    ASSERT_EQ(c.main_files.size(), 1u);
    EXPECT_EQ(c.main_files.at(10)->GetMainComponent().path, u"C:\\app.exe");

    std::vector<std::uint64_t> visited;
    // The callback runs for a main file that the merge newly adds to the files, here 10.
    MergeMainFiles(c, [&visited](const std::shared_ptr<CEntity>& f) { visited.push_back(f->Id()); });
    EXPECT_EQ(visited, (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(c.files.count(10), 1u);
    MergeMainFiles(c, [&visited](const std::shared_ptr<CEntity>& f) { visited.push_back(f->Id()); });
    EXPECT_EQ(visited.size(), 1u);  // already among the files
}

TEST_F(ExportViews, MainFileCases) {
    put(CEntity(2, 0, MainComponentType::PROCESS, {}, 0, 99, {}));  // image file pruned
    put(CEntity(3, 0, MainComponentType::PROCESS, {}, 0, 3, {}));   // its own main file
    put(CEntity(4, 0, MainComponentType::AMSI_BUFFER, {.buffer = {u"b", 1, u"s"}}, 0, 1, {}));  // a process
    ExportCollection c;
    // A main file that is missing, or that is the entity itself, is passed over without an error.
    // One of the wrong type throws.
    AddMainFileObject(c, entity(2));
    AddMainFileObject(c, entity(3));
    EXPECT_TRUE(c.main_files.empty());
    try {
        AddMainFileObject(c, entity(4));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid main component type, expected FILE only.");
    }
    EXPECT_TRUE(c.main_files.empty());
}

// Supplies the ids that steer Synthesise: the input items move into the new provider's content,
// and the reputation item becomes its trust.
class TestSynthesiser final : public CProviderSynthesiser {
public:
    std::vector<std::uint32_t> GetInputItems() const override { return {0x500004, 0x500104}; }
    std::uint32_t GetReputationItem() const override { return 0x500204; }
    std::uint32_t GetProviderId() const override { return 42; }
};

TEST_F(ExportViews, SynthesisedProviderStatusAndSlots) {
    // Trust must lie between 1 and 49 for a status other than 0. Then a local reputation above 50
    // gives 1, one below 50 gives 2, and exactly 50 gives 0. A missing local reputation counts
    // like a low one, so {30, -1} gives 2.
    struct Case {
        std::int32_t trust;  // -1: no trust attribute
        std::int32_t local;  // -1: no local reputation
        std::uint32_t status;
    } cases[] = {
        {30, 70, 1}, {30, 40, 2}, {30, 50, 0}, {60, 40, 0}, {50, 40, 0}, {0, 40, 0}, {30, -1, 2}, {-1, 40, 0},
    };
    const TestSynthesiser synthesiser;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.trust << " " << c.local);
        auto attrs = uint32_attributes({{0x500004, 1}, {0x500104, 2}, {0x600004, 3}});
        if (c.trust >= 0) attrs[0x500204].set_uint32(0x10000 | c.trust);  // only the low 16 bits count
        if (c.local >= 0) attrs[kLocalReputationAttribute].set_uint32(c.local);
        EntityContext side{&attrs, {}, 0, 0};
        auto event = story_event(CEvent(100, 1, 11, {}, side, side));
        auto view = GetTargetView(event);
        // Synthesise removes slots from the list it is given, so it works on a copy and the view's
        // own list stays whole.
        auto slots = view.attributes;
        auto before = ids_of(slots);

        synthesiser.Synthesise(view.providers, slots);
        // Without the reputation item there is no provider, and the input items stay where they
        // were.
        if (c.trust < 0) {
            EXPECT_TRUE(view.providers.empty());
            EXPECT_EQ(ids_of(slots), before);
            continue;
        }
        ASSERT_EQ(view.providers.size(), 1u);
        const auto& p = view.providers[0];
        EXPECT_EQ(p.record.ProviderId(), 42);
        EXPECT_EQ(p.record.Trust(), c.trust);
        EXPECT_EQ(p.record.Confidence(), 1.0);
        EXPECT_EQ(p.record.Weight(), 1.0);
        EXPECT_EQ(p.record.Status(), c.status);
        EXPECT_EQ(p.record.Name(), "");
        EXPECT_EQ(p.record.Content(), "");
        EXPECT_EQ(ids_of(p.content), (std::vector<std::uint32_t>{0x500004, 0x500104}));
        // The inputs and the reputation item are gone. The local reputation is only read, so it
        // stays, and it comes first because slots are ordered by id.
        std::vector<std::uint32_t> kept{0x600004};
        if (c.local >= 0) kept.insert(kept.begin(), kLocalReputationAttribute);
        EXPECT_EQ(ids_of(slots), kept);
    }
}

TEST_F(ExportViews, StoryLookupsNeedASnapshot) {
    // Lookups by process key and by path go through these registrations, while StoryById uses the
    // entity id directly.
    snapshot_->PutProcessKey({7, 0, 1}, 1);
    snapshot_->PutPath(u"C:\\doc.txt", 11);
    EXPECT_EQ(StoryByQpid(snapshot_, {7, 0, 1}).root->Id(), 1u);
    EXPECT_EQ(StoryByPath(snapshot_, u"C:\\doc.txt").root->Id(), 11u);
    EXPECT_EQ(StoryById(snapshot_, 10).root->Id(), 10u);
    // A null snapshot gives an empty story with no root, not an exception.
    for (const auto& story : {StoryByQpid(nullptr, {7, 0, 1}), StoryByPath(nullptr, u"C:\\doc.txt"), StoryById(nullptr, 1)}) {
        EXPECT_TRUE(story.events.empty());
        EXPECT_FALSE(story.root);
    }
}

}  // namespace
