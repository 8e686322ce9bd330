// Real-time protection changed through the module host, end to end: the broker, the
// platform service, the protection service with on-access on (its access sensor watching
// a tmpfs of the test's own in a private mount namespace, sensor_namespace.h), the engine
// vyrcore it starts, and halvo-modhost. The switch and the exclusion list decide whether
// an EICAR open on that tmpfs passes.
#include <algorithm>
#include <functional>

#include "host/trust/system_path.h"
#include "platform/messaging/json_parser.h"
#include "service/Installer/tests/sensor_namespace.h"
#include "vscan_module/tests/orqmod_fixture.h"

namespace orqmod_oas_state_test {

using namespace orqmod_fixture;
using namespace sensor_namespace;
using namespace Orvik;

// A text as a JSON string (quotes included).
std::string json_string(const std::u16string& text) {
    std::string out = "\"";
    for (char c : host::text::to_utf8(text)) out += c == '\\' || c == '"' ? std::string{'\\', c} : std::string(1, c);
    return out + "\"";
}

class RootOrqModOnAccess : public OrqModBusFixture {
protected:
    static constexpr int kFresh = 10;  // files of each name, each opened at most once

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        OrqModBusFixture::SetUp();
        std::vector<NamespaceHolder::File> files;
        for (const char* name : {"off", "on", "excluded", "folder/x", "other"})
            for (int i = 0; i < kFresh; ++i) files.push_back({name + std::to_string(i) + ".com", service_env::kEicar, 0644});
        holder_.emplace(watched_, files);
        ASSERT_EQ(holder_->error, "");
        g_namespace = holder_->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched_.c_str());  // the private root puts it back
        ASSERT_NO_FATAL_FAILURE(install_service());
        service_ = start_in_namespace(service_env::program(), root_.logs() / "service.out");
        ASSERT_TRUE(service_env::wait_running()) << log();
        ASSERT_TRUE(halvo::testing::eventually([&] { return log().find("Service started") != std::string::npos; },
                                               120s, 50ms))
            << log();
        ASSERT_NE(log().find("Started OAS component"), std::string::npos) << log();
        modhost_ = start_modhost();
    }
    void TearDown() override {
        if (modhost_) {
            modhost_->signal(SIGTERM);
            modhost_->wait(30s);
        }
        stop_started(service_);
        if (const pid_t engine = service_env::engine_pid(root_)) halvo::testing::end_process(engine);
        g_namespace = -1;
        holder_.reset();
        OrqModBusFixture::TearDown();
    }

    std::string log() const { return service_env::all_logs(root_.logs()); }
    fs::path file(const std::string& name, int i) const { return watched_ / (name + std::to_string(i) + ".com"); }

    // Opens the files of that name, a fresh one each time (a refused one may be repaired
    // away), until one gives `result`: true when one did.
    bool opens_with(const std::string& name, int result) {
        int i = 0;
        return halvo::testing::eventually([&] { return i < kFresh && open_elsewhere(file(name, i++)) == result; },
                                          30s, 200ms);
    }

    // The records of this topic from message number `from` on, once `done` holds for them.
    std::vector<std::u16string> records_from(const std::u16string& topic, std::size_t from,
                                             const std::function<bool(const std::vector<std::u16string>&)>& done) {
        std::vector<std::u16string> out;
        halvo::testing::eventually(
            [&] {
                out.clear();
                auto all = inbox_.all();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (all[i]->getName() == topic) out.push_back(all[i]->getUserData());
                return done(out);
            },
            20s);
        return out;
    }
    // Sends the change with a RefreshRTSState behind it: the first state record after it
    // that names the state asked for (the host's start may leave an earlier answer late).
    std::u16string change_state(const std::string& state) {
        const std::size_t from = inbox_.size();
        send({"Core.Antivirus.ChangeRTSState", R"({"state":")" + state + R"("})", "Core.Antivirus.RefreshRTSState",
              "{}"});
        const std::u16string named = u"\"state\":\"" + host::text::to_utf16(state) + u"\"";
        for (auto& r : records_from(u"Core.Antivirus.RTSState", from, [&](const std::vector<std::u16string>& got) {
                 return std::any_of(got.begin(), got.end(), [&](auto& r) { return r.find(named) != r.npos; });
             }))
            if (r.find(named) != r.npos) return r;
        return u"none";
    }
    static std::optional<bool> oas_enabled() {
        halvo::setting_value v;
        if (!halvo::yss_kol_settings_persistence().GetValue(u"OASEnabled", v)) return std::nullopt;
        return v.number != 0;
    }

    fs::path watched_ = root_.root() / "watched";
    std::optional<NamespaceHolder> holder_;
    pid_t service_ = -1;
    std::unique_ptr<ChildProcess> modhost_;
};

TEST_F(RootOrqModOnAccess, SwitchedOffAnEicarOpenPassesAndOnAgainItIsRefused) {
    EXPECT_EQ(open_elsewhere(file("on", 0)), kFailed + EPERM);

    EXPECT_EQ(change_state("off"), uR"({"state":"off","error":false,"repair":"off","starting":false})");
    EXPECT_EQ(oas_enabled(), false);
    EXPECT_TRUE(opens_with("off", 0)) << log();

    EXPECT_EQ(change_state("on"), uR"({"state":"on","error":false,"repair":"off","starting":false})");
    EXPECT_EQ(oas_enabled(), true);
    EXPECT_TRUE(opens_with("on", kFailed + EPERM)) << log();
}

// The list the module stores is the one on-access reads: a plain path excludes that file
// ("3|3|" when read), a "3|7|" one a folder.
TEST_F(RootOrqModOnAccess, OnAccessFollowsTheStoredExclusions) {
    EXPECT_EQ(open_elsewhere(file("other", 0)), kFailed + EPERM);
    const auto excluded = *host::trust::system_path_from_linux(file("excluded", 0));
    const auto folder = u"3|7|" + *host::trust::system_path_from_linux(watched_ / "folder");
    const std::string list = "[" + json_string(excluded) + "," + json_string(folder) + "]";

    const std::size_t from = inbox_.size();
    send({"Core.Antivirus.ChangeRTSExclusion", R"({"exclusion_paths":)" + list + "}",
          "Core.Antivirus.RefreshRTSExclusion", "{}"});
    // The change's answer and the list read back.
    auto got = records_from(u"Core.Antivirus.RTSExclusion", from, [](auto& got) { return got.size() >= 2; });
    ASSERT_EQ(got.size(), 2u);
    JSONParser p;
    ASSERT_TRUE(p.parse(got[1]));
    std::u16string paths, error;
    p.getValueAsString(u"exclusion_paths", paths);
    p.getValueAsString(u"error", error);
    EXPECT_EQ(host::text::to_utf8(paths), list);
    EXPECT_EQ(error, u"false");

    // The platform service announces the change; the service's sensor takes the new set.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return log().find("dropping every ignore mark: the exclusions changed") != std::string::npos; }, 30s))
        << log();
    EXPECT_EQ(open_elsewhere(file("excluded", 0)), 0);
    EXPECT_EQ(open_elsewhere(file("folder/x", 0)), 0);
    EXPECT_EQ(open_elsewhere(file("excluded", 1)), kFailed + EPERM);
    EXPECT_EQ(open_elsewhere(file("other", 1)), kFailed + EPERM);
}

}  // namespace orqmod_oas_state_test
