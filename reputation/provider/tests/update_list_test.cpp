// An update list handed to an entity: its records are checked as the provider checks a
// caller's list, however the list copied them.
#include <cstring>

#include "reputation/provider/base/update_record.h"
#include "reputation/provider/tests/model_fixture.h"

namespace rvn_provider::testing {
namespace {

using UpdateList = OwnEventModelProvider;

// A content id of 256 characters or more is refused through the list as it is directly.
TEST_F(UpdateList, ContentIdBeyondItsFieldIsRefusedThroughTheListAsDirectly) {
    controls().story_graph = false;
    ASSERT_EQ(start(), 0u);
    RvnObjectAnswer made = create_event(200);
    ASSERT_EQ(made.code, 0u);
    auto* event = static_cast<NReputation::IEventProcessCreate*>(made.object->QueryVersion(1));
    NReputation::IEntityProcess* target = event->GetTarget();
    ASSERT_NE(target, nullptr);
    Rvn::Target path;
    path.kind = Rvn::kTargetPath;
    path.identifier = reinterpret_cast<std::uintptr_t>(u"C:\\data\\x.bin");
    for (std::size_t length : {std::size_t{255}, std::size_t{256}, std::size_t{300}}) {
        const std::string content_id(length, 'c');
        Rvn::ReputationUpdateRecord u{};
        u.size = sizeof u;
        u.scanner_id = 0x1021;
        u.reputation = 40;
        u.first_fraction = u.second_fraction = 1.0;
        u.content_id = content_id.c_str();
        const Rvn::ReputationUpdateRecord* direct_list[] = {&u};
        std::uint32_t flags = 0;
        IRvnProviderV1::Result* out = nullptr;
        const std::uint32_t direct = provider->UpdateTargetReputationWithListEx2(&path, direct_list, 1, &flags, 0, &out);
        if (out) out->Release();
        EXPECT_EQ(direct, length < Rvn::kContentIdLimit ? 0u : 0xC0300021u) << length;

        auto* list = static_cast<NReputation::IUpdateInfoList*>(provider->CreateUpdateInfoList().object->QueryVersion(1));
        ASSERT_EQ(list->Add(&u), 0u);
        NReputation::IReputation* answer = target->UpdateReputation(list, nullptr, &flags, 0);
        EXPECT_EQ(answer->code, direct) << length;
        answer->Release();
        list->Release();
    }
    EXPECT_EQ(event->Submit(), 0u);
    target->Release();
    made.object->Release();
}

}  // namespace
}  // namespace rvn_provider::testing
