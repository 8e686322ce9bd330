// The module host run by someone other than root: a "halvo-admin" member's host is a
// non-elevated administrator, which reaches the exclusion list through the platform
// service's surrogate host; anyone else's host is refused. The host, not being root, is on
// the bus unnamed ("OrqMod" is root's). The group exists only in private mount namespaces
// (its /etc/group bound over the machine's), which the platform service shares, so the
// machine's groups stay as they are.
#include <fstream>

#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "vscan_module/tests/orqmod_fixture.h"

namespace orqmod_admin_host_test {

using namespace orqmod_fixture;
using namespace Orvik;

class RootOrqModAdminHost : public OrqModBusFixture {
protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        OrqModBusFixture::SetUp();
        halvo::testing::write_file(groups_ / "group", halvo::testing::group_file_with_admin());
        open_root_to_everyone();
        platform_.reset();
        ASSERT_NO_FATAL_FAILURE(start_platform(with_group({})));
    }

    // Runs the program appended with the group in /etc/group, as user 65534 (a member
    // or not) when `member` is set.
    std::vector<std::string> with_group(std::optional<bool> member) {
        std::string script = R"(mount --bind "$0" /etc/group && exec )";
        if (member)
            script += std::string("setpriv --reuid=65534 --regid=65534 ") +
                      (*member ? "--groups=4711" : "--clear-groups") + " -- ";
        return {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script + R"("$@")",
                (groups_ / "group").string()};
    }
    // The change's answer and the list read back: (paths, error) of each.
    std::vector<std::pair<std::u16string, std::u16string>> change(const std::string& list) {
        const std::size_t from = inbox_.size();
        send({"Core.Antivirus.ChangeRTSExclusion", R"({"exclusion_paths":)" + list + "}",
              "Core.Antivirus.RefreshRTSExclusion", "{}"});
        std::vector<std::pair<std::u16string, std::u16string>> out;
        halvo::testing::eventually(
            [&] {
                out.clear();
                auto all = inbox_.all();
                for (std::size_t i = from; i < all.size(); ++i) {
                    if (all[i]->getName() != u"Core.Antivirus.RTSExclusion") continue;
                    JSONParser p;
                    p.parse(all[i]->getUserData());
                    auto& [paths, error] = out.emplace_back();
                    p.getValueAsString(u"exclusion_paths", paths);
                    p.getValueAsString(u"error", error);
                }
                return out.size() >= 2;
            },
            20s);
        return out;
    }
    static std::vector<std::u16string> stored() {
        halvo::orq_registry_settings_fetcher oas(u"Orq\\OAS", nullptr, false);
        return oas.get_string_list(u"Exclusion_file").value;
    }

    halvo::testing::TempDir groups_{"orqmod-groups"};
};

TEST_F(RootOrqModAdminHost, AMembersHostReachesTheExclusionsThroughTheSurrogate) {
    using Record = std::pair<std::u16string, std::u16string>;
    struct Case {
        const char* who;
        bool member;
        std::string list;
        std::vector<Record> records;
        std::vector<std::u16string> store;
    } cases[] = {
        {"a halvo-admin member", true, R"(["C:\\member"])",
         {{uR"(["C:\\member"])", u"false"}, {uR"(["C:\\member"])", u"false"}}, {u"C:\\member"}},
        {"a user", false, R"(["C:\\user"])", {{uR"(["C:\\user"])", u"true"}, {u"[]", u"true"}}, {u"C:\\member"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        auto host = start_modhost(with_group(c.member));
        EXPECT_EQ(change(c.list), c.records) << host->stderr_so_far();
        EXPECT_EQ(stored(), c.store);
        host->signal(SIGTERM);
        auto r = host->wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

}  // namespace orqmod_admin_host_test
