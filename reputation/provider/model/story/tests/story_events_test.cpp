#include "reputation/provider/model/story/story_events.h"

#include <gtest/gtest.h>

#include "reputation/provider/model/story/tests/memory_graph.h"

namespace {

using NSystemGraph::entity_image;
using NSystemGraph::event_image;
using NSystemGraph::InMemorySnapshot;
using NStoryGraph::CFilter;
using NStoryGraph::StoryEvents;

constexpr std::uint32_t kProcess = 0, kFile = 1;

std::vector<std::uint64_t> ids(const StoryEvents& story) {
    std::vector<std::uint64_t> out;
    for (const auto& e : story.events) out.push_back(e->Id());
    return out;
}

// P1 (1) made P2 (2, image file 10); P2 acted on file 11.
std::shared_ptr<InMemorySnapshot> two_processes() {
    auto s = std::make_shared<InMemorySnapshot>();
    s->PutEntity(1, entity_image(kProcess, 100, 0));
    s->PutEntity(2, entity_image(kProcess, 101, 10));
    s->PutEntity(10, entity_image(kFile, 102, 0));
    s->PutEntity(11, entity_image(kFile, 103, 0));
    s->PutEvent(100, event_image(0, 1, 1));
    s->PutEvent(101, event_image(1, 2, 1));
    s->PutEvent(102, event_image(1, 10, 1));
    s->PutEvent(103, event_image(2, 11, 1));
    s->PutEvent(104, event_image(2, 11, 2));
    s->PutEvent(105, event_image(1, 10, 12));
    s->PutProcessKey({2, 0, 77}, 2);
    s->PutPath(u"C:\\f11", 11);
    return s;
}

TEST(StoryEvents, WithoutThresholdEveryEventOnceInWalkOrder) {
    CFilter filter(two_processes(), 0);
    auto story = filter.CollectByProcess({2, 0, 77});
    ASSERT_TRUE(story.root);
    EXPECT_EQ(story.root->Id(), 2u);
    // P2's own, its image's target event (reached twice, kept at its first place), then
    // its creator P1's and P1's creation without actor.
    EXPECT_EQ(ids(story), (std::vector<std::uint64_t>{103, 104, 105, 101, 102, 100}));
    ASSERT_TRUE(story.events[0]->actor && story.events[0]->target);
    EXPECT_EQ(story.events[0]->target->Id(), 11u);
    EXPECT_EQ(story.events[0]->Data(), filter.snapshot()->GetEvent(103)->Data());  // shared, not copied

    auto file = filter.CollectByPath(u"C:\\f11");
    EXPECT_EQ(file.root->Id(), 11u);
    EXPECT_FALSE(file.events.empty());
}

TEST(StoryEvents, UnknownStartGivesNothingAndNoRoot) {
    CFilter filter(two_processes(), 60);
    for (auto story : {filter.CollectByProcess({9, 0, 9}), filter.CollectByPath(u"C:\\none"), filter.CollectByEntity(0),
                       filter.CollectByEntity(555), CFilter(nullptr, 0).CollectByEntity(2)}) {
        EXPECT_TRUE(story.events.empty());
        EXPECT_FALSE(story.root);
    }
}

TEST(StoryEvents, CreatorCycleEndsTheAncestryWalk) {
    // 5 made 6 and 6 made 5 (a reused pid, a damaged store).
    auto s = std::make_shared<InMemorySnapshot>();
    s->PutEntity(5, entity_image(kProcess, 200, 0));
    s->PutEntity(6, entity_image(kProcess, 201, 0));
    s->PutEvent(200, event_image(6, 5, 1, 0, 90, 0));
    s->PutEvent(201, event_image(5, 6, 1, 0, 90, 0));
    auto story = CFilter(s, 60).CollectByEntity(5);
    EXPECT_EQ(ids(story), (std::vector<std::uint64_t>{201, 200}));
}

TEST(StoryEvents, EventsAppendedAtTheEndAreHandedOutAndTheWalkGoesOn) {
    // Process 1 acted in nothing: its creation (no actor) and its image's target event are
    // appended after the position reached the end of its empty list.
    auto a = std::make_shared<InMemorySnapshot>();
    a->PutEntity(1, entity_image(kProcess, 300, 10));
    a->PutEntity(10, entity_image(kFile, 0, 0));
    a->PutEntity(4, entity_image(kProcess, 0, 0));
    a->PutEvent(300, event_image(0, 1, 1));
    a->PutEvent(302, event_image(4, 10, 11));
    EXPECT_EQ(ids(CFilter(a, 0).CollectByEntity(1)), (std::vector<std::uint64_t>{300, 302}));

    // The files process 1 acted on were made by 77 (lost from the store) and by 4: the
    // walk skips 77 and goes on with 4.
    auto b = std::make_shared<InMemorySnapshot>();
    b->PutEntity(1, entity_image(kProcess, 0, 0));
    b->PutEntity(30, entity_image(kFile, 311, 0));
    b->PutEntity(31, entity_image(kFile, 312, 0));
    b->PutEntity(4, entity_image(kProcess, 0, 0));
    b->PutEvent(310, event_image(1, 30, 2));
    b->PutEvent(314, event_image(1, 31, 2));
    b->PutEvent(311, event_image(77, 30, 1));
    b->PutEvent(312, event_image(4, 31, 1));
    b->PutEvent(313, event_image(4, 31, 2));
    EXPECT_EQ(ids(CFilter(b, 0).CollectByEntity(1)), (std::vector<std::uint64_t>{310, 314, 312, 313}));
}

// Root 1 was made by 2 (made by nobody); 1 acted on file 10, made by 3. 3 is trusted (90).
std::shared_ptr<InMemorySnapshot> rule_graph() {
    auto s = std::make_shared<InMemorySnapshot>();
    s->PutEntity(1, entity_image(kProcess, 100, 0));
    s->PutEntity(2, entity_image(kProcess, 99, 0));
    s->PutEntity(3, entity_image(kProcess, 0, 0));
    for (std::uint64_t f : {20, 21, 22}) s->PutEntity(f, entity_image(kFile, 0, 0));
    s->PutEntity(10, entity_image(kFile, 110, 0));
    s->PutEvent(99, event_image(0, 2, 1));
    s->PutEvent(100, event_image(2, 1, 1));
    s->PutEvent(110, event_image(3, 10, 1, 90, 90));
    s->PutEvent(120, event_image(1, 10, 3));
    s->PutEvent(130, event_image(3, 20, 13, 90, 90));
    s->PutEvent(131, event_image(3, 21, 2, 90, 90));
    s->PutEvent(132, event_image(3, 10, 3, 90, 90));
    s->PutEvent(133, event_image(3, 22, 3, 90, 90));
    return s;
}

TEST(StoryEvents, RuleFilterKeepsTellingEventsOfTrustedActors) {
    auto s = rule_graph();
    EXPECT_EQ(ids(CFilter(s, 0).CollectByEntity(1)), (std::vector<std::uint64_t>{120, 110, 130, 131, 132, 133, 100, 99}));
    // With a threshold: the root's own and its ancestry stay; of the trusted actor's
    // ordinary events, type 13 stays, type 2 goes, type 3 stays only on an involved target
    // (10, which the root acted on), and its type-1 creation of 10 stays.
    EXPECT_EQ(ids(CFilter(s, 60).CollectByEntity(1)), (std::vector<std::uint64_t>{120, 110, 130, 132, 100, 99}));
    // Above the actor's reputation nothing of it is ordinary.
    EXPECT_EQ(ids(CFilter(s, 95).CollectByEntity(1)), (std::vector<std::uint64_t>{120, 110, 130, 131, 132, 133, 100, 99}));
}

TEST(StoryEvents, EntityReputationIsTheLowestSeenElseFifty) {
    CFilter::CEntityReputation r;
    r.Add(7, 70);
    r.Add(7, 0);
    r.Add(7, 30);
    r.Add(7, 40);
    EXPECT_EQ(r.Get(7), 30);
    EXPECT_EQ(r.Get(8), 50);
}

TEST(StoryEvents, ShortImagesReadAsZeroFields) {
    auto s = std::make_shared<InMemorySnapshot>();
    s->PutEntity(1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    s->PutEvent(2, std::vector<std::uint8_t>(24, 0xFF));
    auto event = s->GetEvent(2);
    EXPECT_EQ(event->Actor(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(event->Target(), 0u);
    EXPECT_EQ(event->FinalTargetReputation(), 0u);
    EXPECT_EQ(s->GetEntity(1)->CreationEvent(), 0u);
    EXPECT_TRUE(CFilter(s, 10).CollectByEntity(1).events.empty());
}

}  // namespace
