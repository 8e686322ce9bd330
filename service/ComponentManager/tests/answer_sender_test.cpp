/*
 * Runs halvo::answer_sender_id over a table of requested ids and sender identities and compares
 * the id that comes back. Each row pairs an id, ordinary or reserved, with a sender that is
 * verified or absent, and says whether the answer may go out under that id. The identities differ
 * in one trait at a time (uid, pid, service name, service flag), so a failing row points at the
 * check that changed.
 */
#include "service/ComponentManager/answer_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace answer_sender_test {

using host::bus::SenderIdentity;

// Uid 0 brings the root and admin flags by itself, while the service flag is set only on request.
// A name can therefore be present without the claim, and a claim without root.
SenderIdentity identity(std::uint32_t uid, std::uint32_t pid, const char* service = "", bool service_flag = false) {
    SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.uid = uid;
    id.pid = pid;
    if (uid == 0) id.flags |= host::bus::kSenderRoot | host::bus::kSenderAdmin;
    if (service_flag) id.flags |= host::bus::kSenderService;
    std::strncpy(id.service_name, service, host::bus::kServiceNameMax);
    return id;
}

// A bridge's or the module's id comes back only to its owner; every other id to anyone.
TEST(AnswerSenderId, ReservedIdsAreAnsweredToTheirOwnersOnly) {
    using namespace halvo::kol_sender_ids;
    const std::u16string bridge_file = kBridgeScanFile;
    // A suffix after the base id leaves it reserved, so the match can't be on the whole string
    // alone.
    const std::u16string own_pause = std::u16string(kBridgePauseScan) + u"/4242.7";
    const std::u16string module_results = kModuleScanResults;
    const auto self = static_cast<std::uint32_t>(::getpid());
    const std::optional<SenderIdentity> user = identity(65534, 1234);
    const std::optional<SenderIdentity> service = identity(0, 99, "VyrAVSvc", true);
    const std::optional<SenderIdentity> module = identity(0, 98, "OrqMod", true);
    // This identity has no service name and no service flag; its pid, equal to the test's own, is
    // what sets it apart from other_root.
    const std::optional<SenderIdentity> in_process_root = identity(0, self);
    const std::optional<SenderIdentity> other_root = identity(0, 97);
    const std::optional<SenderIdentity> name_without_claim = identity(0, 96, "VyrAVSvc", false);
    const std::optional<SenderIdentity> user_claiming = identity(65534, 1234, "VyrAVSvc", true);
    struct Case {
        const char* name;
        std::u16string requested;
        std::optional<SenderIdentity> sender;
        bool answered_under_it;
    } cases[] = {
        {"an ordinary id, from a user", u"tool-1", user, true},
        {"an ordinary id, unverified", u"tool-1", std::nullopt, true},
        {"a bridge's id, from a user", bridge_file, user, false},
        {"a bridge's own id, from a user", own_pause, user, false},
        {"a bridge's stop id, from a user", std::u16string(kBridgeStopScan) + u"/1.2", user, false},
        {"a bridge's id in other letter case, from a user", u"07F6C25C-6EA2-497C-8E2D-2CC8689FA0A8", user, false},
        {"a bridge's id, unverified", bridge_file, std::nullopt, false},
        {"a bridge's id, from another root process", bridge_file, other_root, false},
        {"a bridge's id, from a root naming the service without its claim", bridge_file, name_without_claim, false},
        {"a bridge's id, from a user whose header claims the service", bridge_file, user_claiming, false},
        {"a bridge's id, from the module", own_pause, module, false},
        {"a bridge's id, from the service", own_pause, service, true},
        {"a bridge's id, from the service's own process", bridge_file, in_process_root, true},
        {"the module's id, from a user", module_results, user, false},
        {"the module's id, from the service", module_results, service, false},
        {"the module's id, from the module", module_results, module, true},
    };
    // A refusal shows as an empty id; otherwise the requested text must come back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(halvo::answer_sender_id(c.requested, c.sender), c.answered_under_it ? c.requested : u"") << c.name;
}

}  // namespace answer_sender_test
