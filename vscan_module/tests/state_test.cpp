// The protection state requests: real-time and e-mail scanning as the protection
// service's status objects report and change them, answered on the bus; changes come
// only from administrators.
#include "platform/messaging/json_parser.h"
#include "platform/messaging/settings_manager.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/service_env.h"
#include "vscan_module/tests/orqmod_fixture.h"
#include "vscan_module/protection_provider.h"

namespace orqmod_state_test {

using namespace orqmod_fixture;
using namespace Orvik;

class RootOrqModState : public OrqModBusFixture {
protected:
    // The protection service of the staging tree, which serves the status objects.
    void start_service() {
        ASSERT_NO_FATAL_FAILURE(install_service());
        service_ = std::make_unique<ChildProcess>(std::vector<std::string>{service_env::program()});
        ASSERT_TRUE(service_env::wait_running()) << service_->stderr_so_far();
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return logged("Successfully started service COM components") > 0; }, 120s));
    }
    void TearDown() override {
        service_.reset();
        OrqModBusFixture::TearDown();
    }
    // How often the service's log has this line.
    std::size_t logged(const std::string& line) {
        const std::string all = service_env::all_logs(root_.logs());
        std::size_t n = 0;
        for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    }
    // A switch of the service's settings ("KOL" section of the configuration store), if stored.
    static std::optional<bool> setting(const char16_t* name) {
        halvo::setting_value v;
        halvo::yss_kol_settings_persistence store;
        if (!store.GetValue(name, v)) return std::nullopt;
        return v.number != 0;
    }
    // The last record of that topic, from message number `from` on (waits for one).
    std::u16string next(const std::u16string& topic, std::size_t from) {
        auto got = until(topic, from);
        return got.empty() ? std::u16string() : got.back()->getUserData();
    }
    std::unique_ptr<ChildProcess> service_;
};

TEST_F(RootOrqModState, RealTimeStateIsReportedAndChangedByAdministrators) {
    HALVO_REQUIRE_ROOT();
    start_service();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    const std::u16string topic = u"Core.Antivirus.RTSState";
    const std::u16string on = uR"({"state":"on","error":false,"repair":"off","starting":false})";
    const std::u16string off = uR"({"state":"off","error":false,"repair":"off","starting":false})";
    // The service's own settings notices republish the state as well: each step waits for
    // its record among those that came after it.
    auto after = [&](std::size_t from, const std::u16string& want) {
        return halvo::testing::eventually(
            [&] {
                auto all = inbox_.all();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (all[i]->getName() == topic && all[i]->getUserData() == want) return true;
                return false;
            },
            20s);
    };
    std::size_t from = inbox_.size();
    send({"Core.Antivirus.RefreshRTSState", "{}"});
    EXPECT_TRUE(after(from, on));

    // "off" switches it off once; asked again, nothing is called.
    from = inbox_.size();
    send({"Core.Antivirus.ChangeRTSState", R"({"state":"OFF"})", "Core.Antivirus.ChangeRTSState", R"({"state":"off"})",
          "Core.Antivirus.ChangeRTSState", R"({"state":"paused"})", "Core.Antivirus.RefreshRTSState", "{}"});
    EXPECT_TRUE(after(from, off));
    EXPECT_EQ(setting(u"OASEnabled"), false);
    EXPECT_TRUE(halvo::testing::eventually([&] { return logged("Setting OASEnabled to false") > 0; }, 20s));
    EXPECT_EQ(logged("Setting OASEnabled to false"), 1u);

    // A user who is no administrator gets the error record and changes nothing.
    from = inbox_.size();
    send_as_user({"Core.Antivirus.ChangeRTSState", R"({"state":"on"})"});
    EXPECT_TRUE(after(from, uR"({"state":"on","error":true,"repair":"off","starting":false})"));
    EXPECT_EQ(setting(u"OASEnabled"), false);

    from = inbox_.size();
    send({"Core.Antivirus.ChangeRTSState", R"({"state":"on"})", "Core.Antivirus.RefreshRTSState", "{}"});
    EXPECT_TRUE(after(from, on));
    EXPECT_EQ(setting(u"OASEnabled"), true);

    // The repairing property, whatever its value, and the service's settings notice
    // republish the state.
    const std::u16string repairing = uR"({"state":"on","error":false,"repair":"on","starting":false})";
    auto settings = SettingsManagerClient::getInstance();
    ASSERT_TRUE(settings);
    from = inbox_.size();
    ASSERT_TRUE(settings->setProperty(u"Core.Antivirus.RepairingState", u"false", 5000ms));
    EXPECT_TRUE(after(from, repairing));
    from = inbox_.size();
    send({"core_broadcast", R"({"msg_type":"settings_update","payload":null})"}, {{"HALVO_BUS_SERVICE", "VyrAVSvc"}});
    EXPECT_TRUE(after(from, repairing));
}

// A user's refresh is answered from a look at the state younger than the interval, so
// users cannot make the service and this root process create status objects at will;
// administrators' refreshes and the module's own (a settings change) always look afresh.
class OrqModRefreshIntegration : public OrqModObjectFixture {};

TEST_F(OrqModRefreshIntegration, UsersRefreshesLookAtTheStateOncePerInterval) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    module_->setClock([&] { return now; });
    const std::u16string request = u"Core.Antivirus.RefreshRTSState", topic = u"Core.Antivirus.RTSState";
    enum Sender { user, administrator, module };
    auto message = [&](Sender s) -> Message::Ptr_t {
        if (s == module) return nullptr;
        return s == user ? stamped(request, u"{}", false, 65534) : admin(request);
    };
    struct Step {
        const char* what;
        std::chrono::milliseconds advance;
        Sender sender;
        int requests;
        std::uint64_t looks;  // status objects asked for
    } steps[] = {
        {"a user's first", 0ms, user, 1, 1},
        {"users within the interval", 0ms, user, 20, 0},
        {"a user just before its end", OrqModImpl::kUserRefreshInterval - 1ms, user, 1, 0},
        {"a user after it", 1ms, user, 1, 1},
        {"an administrator", 0ms, administrator, 2, 2},
        {"the module itself", 0ms, module, 2, 2},
        {"a user after them", 0ms, user, 1, 0},
    };
    std::size_t answers = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        now += step.advance;
        const std::uint64_t before = ProtectionProvider::statusObjectsRequested();
        for (int i = 0; i < step.requests; ++i) ASSERT_EQ(module_->refreshRTSState(message(step.sender)), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(ProtectionProvider::statusObjectsRequested() - before, step.looks);
        // Every request gets its record.
        answers += static_cast<std::size_t>(step.requests);
        EXPECT_TRUE(halvo::testing::eventually([&] { return count(topic) >= answers; }, 20s)) << count(topic);
    }
    // Without the service: off with an error, looked up or remembered alike.
    for (auto& m : inbox_.all())
        if (m->getName() == topic)
            EXPECT_EQ(m->getUserData(), uR"({"state":"off","error":true,"repair":"off","starting":false})");
}

TEST_F(RootOrqModState, WithoutTheServiceTheStateIsOffWithAnError) {
    HALVO_REQUIRE_ROOT();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    send({"Core.Antivirus.RefreshRTSState", "{}", "Core.Antivirus.ChangeRTSState", R"({"state":"on"})"});
    auto got = until(u"Core.Antivirus.RTSState", 1);
    auto all = inbox_.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->getUserData(), uR"({"state":"off","error":true,"repair":"off","starting":false})");
    EXPECT_EQ(all[1]->getUserData(), uR"({"state":"on","error":true,"repair":"off","starting":false})");
}

TEST_F(RootOrqModState, EmailScanningIsReportedAndChangedByAdministrators) {
    HALVO_REQUIRE_ROOT();
    start_service();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    const std::u16string topic = u"Core.Antivirus.EmailScanState";
    send_as_user({"Core.Antivirus.ChangeEmailScanState", R"({"state":"off"})", "Core.Antivirus.RefreshEmailScanState",
                  "{}"});
    auto got = records(topic, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->getUserData(), uR"({"state":"on","error":false})");
    EXPECT_EQ(setting(u"EmailScan"), std::nullopt);

    send({"Core.Antivirus.ChangeEmailScanState", R"({"state":"on"})",  // already on: nothing
          "Core.Antivirus.ChangeEmailScanState", R"({"state":"off"})"});
    got = records(topic, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]->getUserData(), uR"({"state":"off","error":false})");
    EXPECT_EQ(setting(u"EmailScan"), false);
}

}  // namespace orqmod_state_test

namespace orqmod_state_test {

// The exclusion list in the suite's configuration store, "Orq\OAS" "Exclusion_file".
// The platform service announces each stored change ("kol.setting_changed.<name>", how
// the on-access service learns of it) as often as its polling sees one: only the
// module's records are counted.
TEST_F(RootOrqModState, ExclusionsAreStoredAndReadBack) {
    HALVO_REQUIRE_ROOT();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    auto member = [](const Message::Ptr_t& msg) {
        JSONParser p;
        p.parse(msg->getUserData());
        std::u16string paths, error;
        p.getValueAsString(u"exclusion_paths", paths);
        p.getValueAsString(u"error", error);
        return paths + u" " + error;
    };
    // Read back from the store: empty paths are left out, an empty list is one empty path.
    send({"Core.Antivirus.ChangeRTSExclusion", R"({"exclusion_paths":["C:\\a","","C:\\b"]})",
          "Core.Antivirus.ChangeRTSExclusion", R"({"exclusion_paths":[7]})",  // not valid: nothing
          "Core.Antivirus.RefreshRTSExclusion", "{}"});
    auto got = records(u"Core.Antivirus.RTSExclusion", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(member(got[0]), uR"(["C:\\a","C:\\b"] false)");
    EXPECT_EQ(member(got[1]), uR"(["C:\\a","C:\\b"] false)");
    auto notice = records(u"kol.setting_changed.Exclusion_file", 1);
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice[0]->getUserData(), uR"(Orq\OAS)");

    // A user who is no administrator gets the requested list with the error; the store keeps its list.
    send_as_user({"Core.Antivirus.ChangeRTSExclusion", R"({"exclusion_paths":["C:\\mine"]})"});
    records(u"Core.Antivirus.RTSExclusion", 3);
    send({"Core.Antivirus.ChangeRTSExclusion", R"({"exclusion_paths":[]})", "Core.Antivirus.RefreshRTSExclusion", "{}"});
    got = records(u"Core.Antivirus.RTSExclusion", 5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(member(got[2]), uR"(["C:\\mine"] true)");
    EXPECT_EQ(member(got[3]), uR"([""] false)");
    EXPECT_EQ(member(got[4]), uR"([""] false)");
}

}  // namespace orqmod_state_test

#include "host/crypto/scrambler.h"
#include "vscan_module/protection_provider.h"

namespace orqmod_state_test {

// A task record of the platform's scheduler, in the protected form its readers take.
struct TaskRecord {
    std::u16string key;
    void number(const char16_t* name, DWORD value, bool protect = true) {
        put(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value), protect);
    }
    void text(const char16_t* name, const std::string& value) { put(name, REG_SZ, value, true); }
    void put(const char16_t* name, DWORD type, const std::string& payload, bool protect) {
        std::string block = payload;
        if (protect)
            ASSERT_EQ(host::crypto::encode_protected_value(host::crypto::platform_value_key(), type, payload, block), 0);
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, protect ? REG_BINARY : type, block.data(),
                                  static_cast<DWORD>(block.size())),
                  ERROR_SUCCESS);
    }
};

TEST(OrqModTasks, TaskRecordsLoadAsTheSchedulerWroteThem) {
    const std::u16string enabled = u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\orq_odsscheduledtask";
    const std::u16string disabled = u"SOFTWARE\\Tarvex\\Platform\\SchedulerDisabled\\orq_odsscheduledtask";
    struct Case {
        const char* what;
        std::function<void()> write;
        bool loads, scheduled;
        std::uint32_t next_run;
    };
    auto full = [](std::u16string key, DWORD type, bool next_run) {
        return [=] {
            TaskRecord r{key};
            r.number(u"TaskType", type);
            r.text(u"TaskTrigger", "daily");
            if (next_run) r.number(u"NextRun", 1700000000);
            r.number(u"DefaultFreq", 1440);
            r.number(u"Hour", 3);
        };
    };
    const Case cases[] = {
        {"enabled", full(enabled, 3, true), true, true, 1700000000},
        {"disabled only", full(disabled, 3, true), true, false, 1700000000},
        {"type 1 needs no next run", full(enabled, 1, false), true, true, 0},
        {"type 3 needs one", full(enabled, 3, false), false, false, 0},
        {"plain values do not count",
         [&] {
             TaskRecord r{enabled};
             r.number(u"TaskType", 3, false);
         },
         false, false, 0},
        {"none", [] {}, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        halvo::testing::PrivateRoot root;
        c.write();
        CQvTask task(u"ORQ_ODSScheduledTask");
        EXPECT_EQ(task.Load(), c.loads);
        EXPECT_EQ(task.NextRun, c.next_run);
        if (c.loads && c.what == std::string("enabled")) {
            EXPECT_EQ(task.Hour, 3u);
            EXPECT_EQ(task.Priority, -1);
            EXPECT_EQ(*task.TaskTrigger, u"daily");
        }
        bool scheduled = true;
        EXPECT_TRUE(ProtectionProvider().isScheduledScanEnabled(scheduled));
        EXPECT_EQ(scheduled, c.scheduled);
    }
}

TEST_F(RootOrqModState, TheScheduledScanIsReported) {
    HALVO_REQUIRE_ROOT();
    TaskRecord r{u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\orq_odsscheduledtask"};
    r.number(u"TaskType", 3);
    r.text(u"TaskTrigger", "daily");
    r.number(u"NextRun", 4000000000u);  // ahead: the platform's scheduler leaves it
    r.number(u"DefaultFreq", 1440);
    LoadedModule m;
    ASSERT_TRUE(m.run());
    send({"Core.Antivirus.RefreshScheduledState", "{}"});
    EXPECT_EQ(next(u"Core.Antivirus.ScheduledState", 0), uR"({"state":"on","error":false,"time":4000000000000})");
}

}  // namespace orqmod_state_test

#include "service/Utils/settings_object.h"
#include "vscan_module/orqmod.h"

namespace orqmod_state_test {

TEST(OrqModDates, WholeDaysRoundAtHalfASecond) {
    const double today = 45000.5;
    const double second = 1.0 / 86400;
    struct Case {
        double earlier;
        std::int64_t days;
    } cases[] = {
        {today - 30 + 0.4 * second, 30},  // 29 days 23:59:59.6 ago
        {today - 30 + 0.6 * second, 29},
        {today - 6, 6},
        {today, 0},
        {today + 2, -2},
        {-1.25, 45001},  // before 1899-12-30: the fold counts the day fraction forward
    };
    for (const auto& c : cases) EXPECT_EQ(ProtectionProvider::wholeDays(c.earlier, today), c.days) << c.earlier;
    EXPECT_EQ(ProtectionProvider::toUnixSeconds(25000.0), 0);  // 1968
    EXPECT_GT(ProtectionProvider::toUnixSeconds(ProtectionProvider::now()), 1700000000);
}

// "Previous_scan_date" of the scan sections, else the install time, decide the record.
TEST_F(RootOrqModState, TheLastScanTimeAndWhetherItIsOutOfDate) {
    HALVO_REQUIRE_ROOT();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    auto record = [&](std::size_t from) {
        send({"Core.Antivirus.RefreshLastScanTime", "{}"});
        return next(u"Core.Antivirus.LastScanTime", from);
    };
    // Nothing known: epoch, out of date.
    EXPECT_EQ(record(0), uR"({"timestamp":0,"scan_out_of_date":true})");

    // Installed 10 days ago, never scanned: not out of date yet.
    const double today = ProtectionProvider::now();
    const double installed = today - 10;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute",
                              u"InstallTime", REG_BINARY, &installed, sizeof installed),
              ERROR_SUCCESS);
    EXPECT_EQ(record(1), uR"({"timestamp":0,"scan_out_of_date":false})");

    // The latest of the sections' dates counts; a text in place of a date does not.
    auto store = [](const char16_t* section, VARIANT v) {
        halvo::settings_object object;
        ASSERT_EQ(object.Open(section, u"S-1-5-18"), S_OK);
        ASSERT_EQ(object.SetValue(u"Previous_scan_date", v), S_OK);
        ASSERT_EQ(object.Save(), S_OK);
    };
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    v.date = today - 40;
    store(u"Orq\\ODS\\FULLSCAN", v);
    v.date = today - 45;
    store(u"Orq\\ODS\\QUICKSCAN", v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"yesterday");
    store(u"Orq\\ODS\\CUSTOMSCAN", v);
    VariantClear(&v);
    const std::int64_t full = ProtectionProvider::toUnixSeconds(today - 40);
    EXPECT_EQ(record(2), u"{\"timestamp\":" + host::text::to_utf16(std::to_string(full * 1000)) +
                             u",\"scan_out_of_date\":true}");
}

}  // namespace orqmod_state_test

namespace orqmod_state_test {

// The host's bus as the module sees it at initialisation: records each subscription and
// refuses the one it is told to.
class RecordingBus final : public MessageBus {
public:
    explicit RecordingBus(std::u16string refused) : refused_(std::move(refused)) {}
    MODULE_STATUS publish(Message::Ptr_t) override { return MODULE_STATUS_SUCCESS; }
    MODULE_STATUS publishEx(Message::Ptr_t) override { return MODULE_STATUS_SUCCESS; }
    MODULE_STATUS request(Message::Ptr_t, ReplyHandler, const std::chrono::milliseconds&) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS request(Message::Ptr_t, std::shared_ptr<Reply>&, const std::chrono::milliseconds&) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS requestEx(Message::Ptr_t, ReplyHandler, const std::chrono::milliseconds&) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS requestEx(Message::Ptr_t, std::shared_ptr<Reply>&, const std::chrono::milliseconds&) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS subscribe(const std::u16string& name, const std::u16string&, Callback) override {
        if (name == refused_) return MODULE_STATUS_UNSUCCESSFUL;
        subscribed.push_back(name);
        return MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS subscribeInSession(const std::u16string&, const std::u16string&, Callback) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS subscribeFilter(const std::u16string&, const std::u16string&, Callback) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS subscribeFilterInSession(const std::u16string&, const std::u16string&, Callback) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS unsubscribe(const std::u16string&) override { return MODULE_STATUS_SUCCESS; }

    std::vector<std::u16string> subscribed;

private:
    std::u16string refused_;
};

// The request topics come first, the updater's notice last among them: a bus that
// refuses the service's broadcasts leaves those fifteen subscribed and fails the start
// with its status.
TEST(OrqModSubscriptions, ARefusedBroadcastTopicLeavesTheFifteenRequestTopics) {
    halvo::testing::PrivateRoot root;
    OrqModImpl module(nullptr);
    auto bus = std::make_shared<RecordingBus>(u"core_broadcast");
    ASSERT_EQ(module.baseInitialize(u"OrqMod", u"", {},
                                    std::make_shared<internal::ModuleManagerShim>(nullptr, manager_callback), bus),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(module.initialize(), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bus->subscribed,
              (std::vector<std::u16string>{
                  u"Core.Antivirus.ChangeRTSState", u"Core.Antivirus.RefreshRTSState",
                  u"Core.Antivirus.ChangeRTSExclusion", u"Core.Antivirus.RefreshRTSExclusion",
                  u"Core.Antivirus.RefreshScheduledState", u"Core.Antivirus.RefreshLastScanTime",
                  u"Core.Antivirus.RefreshDATState", u"Core.Antivirus.RunScan", u"Core.Antivirus.StopScan",
                  u"Core.Antivirus.PauseScan", u"Core.Antivirus.ResumeScan", u"Core.Antivirus.DismissScan",
                  u"Core.Antivirus.RefreshODSThreats", u"Core.Antivirus.RefreshScanProgress", u"Core.Update.State"}));
}

}  // namespace orqmod_state_test
