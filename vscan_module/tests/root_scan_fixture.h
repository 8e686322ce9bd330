// Shared by the module's end-to-end scan tests: the staging protection service (with the
// engine and its test signatures) on a private root, the broker and the platform service;
// the module runs in the test or in halvo-modhost as scripts/run starts it, and the test
// watches its scan records.
#pragma once

#include <signal.h>

#include "host/trust/system_path.h"
#include "platform/messaging/json_parser.h"
#include "platform/messaging/settings_manager.h"
#include "service/Installer/tests/service_env.h"
#include "vscan_module/tests/orqmod_fixture.h"

namespace orqmod_root_scan {

using namespace orqmod_fixture;
using namespace Orvik;

inline std::u16string member(const Message::Ptr_t& m, const char16_t* name) {
    JSONParser p;
    p.parse(m->getUserData());
    std::u16string v;
    p.getValueAsString(name, v);
    return v;
}

inline std::string windows_text(const fs::path& p) { return host::text::to_utf8(*host::trust::system_path_from_linux(p)); }

class RootOrqModComScan : public ::testing::Test {
protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        env_.start_bus();
        service_env::enable_text_log(env_.root);
        platform_ = std::make_unique<ChildProcess>(std::vector<std::string>{stage("halvo-platformd").string()});
        probe_ = MessageBusClient::getInstance();
        ASSERT_TRUE(probe_);
        ASSERT_TRUE(halvo::testing::eventually(
            [&] {
                std::shared_ptr<Reply> reply;
                auto m = Message::create(u"SETTINGS_MANAGER_GET_PROPERTY", u"", uR"({"name":"probe"})");
                return probe_->request(m, reply, 2000ms) == MODULE_STATUS_SUCCESS && reply->getStatus() == Reply::READY;
            },
            20s, 20ms));
        const std::string program = service_env::program();
        ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
        ASSERT_NO_FATAL_FAILURE(start_service());
        ASSERT_EQ(probe_->subscribeFilter(u"^Core\\.Antivirus\\.(ScanProgress|ODSThreat)$", inbox_.callback()),
                  MODULE_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (modhost_) {
            modhost_->signal(SIGTERM);
            modhost_->wait(30s);
        }
        if (service_) {
            service_->signal(SIGTERM);
            service_->wait(60s);
        }
        if (platform_) {
            platform_->signal(SIGTERM);
            platform_->wait(20s);
        }
    }

    // The service, once its on-demand scan component has started (again).
    void start_service() {
        const std::string started = "Started ODS component";
        const auto count = [&] {
            const std::string log = service_env::all_logs(env_.root.logs());
            std::size_t n = 0;
            for (auto at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) ++n;
            return n;
        };
        const std::size_t before = count();
        service_ = std::make_unique<ChildProcess>(std::vector<std::string>{service_env::program()});
        ASSERT_TRUE(service_env::wait_running()) << service_->stderr_so_far();
        ASSERT_TRUE(halvo::testing::eventually([&] { return count() > before; }, 120s))
            << service_->stderr_so_far() << service_env::all_logs(env_.root.logs());
    }
    // Scans go over the bus ("kol." requests to the service) in modules started from now on.
    static void use_bus_transport() {
        service_env::set_dword(u"SOFTWARE\\Tarvex\\Orbelt", u"useKolMessagingAPI", 1);
    }
    // halvo-modhost as scripts/run starts it, after the service; up once it answers (as
    // root it publishes under the module's reserved name).
    void start_modhost() {
        modhost_ = std::make_unique<ChildProcess>(std::vector<std::string>{stage("halvo-modhost").string()});
        const std::size_t seen = states_.size();
        if (seen == 0)
            ASSERT_EQ(probe_->subscribe(u"Core.Antivirus.RTSState", states_.callback()), MODULE_STATUS_SUCCESS);
        ASSERT_TRUE(halvo::testing::eventually(
            [&] {
                halvo::testing::run({sender_program().string(), "Core.Antivirus.RefreshRTSState", "{}"}, {}, 30s);
                return states_.wait_for(seen + 1, 1s);
            },
            60s))
            << modhost_->stderr_so_far();
        auto who = host::bus::sender_of(states_.all()[seen]->getHeader());
        ASSERT_TRUE(who);
        EXPECT_EQ(who->service(), "OrqMod");
    }

    // The service's "core_broadcast" messages from now on, in broadcasts_.
    void watch_broadcasts() {
        ASSERT_EQ(probe_->subscribe(u"core_broadcast", broadcasts_.callback()), MODULE_STATUS_SUCCESS);
    }

    // A folder of the root with EICAR in it and a clean file below.
    fs::path scan_folder() {
        const fs::path folder = env_.root.root() / "scan";
        fs::create_directories(folder / "sub");
        halvo::testing::write_file(folder / "eicar.com", service_env::kEicar);
        halvo::testing::write_file(folder / "sub" / "clean.txt", "nothing to see here");
        return folder;
    }
    // Asks the module for a scan as root.
    static void run_scan(const std::string& payload) {
        auto r = halvo::testing::run({sender_program().string(), "Core.Antivirus.RunScan", payload}, {}, 30s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // Asks for a right-click scan of the folder as root.
    static void right_click(const fs::path& folder) {
        std::string escaped;
        for (char c : windows_text(folder)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        run_scan(R"({"scan_type":"right_click","paths":[")" + escaped + R"("]})");
    }
    // The first progress record from message number `from` on whose status is one of
    // `statuses` (waits for it).
    Message::Ptr_t progress_record(std::size_t from, const std::vector<std::u16string>& statuses,
                                   std::chrono::milliseconds timeout = 180s) {
        Message::Ptr_t out;
        halvo::testing::eventually(
            [&] {
                auto all = inbox_.all();
                for (std::size_t i = from; i < all.size(); ++i) {
                    if (all[i]->getName() != u"Core.Antivirus.ScanProgress") continue;
                    if (std::find(statuses.begin(), statuses.end(), member(all[i], u"status")) != statuses.end())
                        return (out = all[i]) != nullptr;
                }
                return false;
            },
            timeout);
        EXPECT_TRUE(out) << heard() << service_env::all_logs(env_.root.logs());
        return out;
    }
    // What the test heard, for failure messages.
    std::string heard() {
        std::string out;
        for (Inbox* box : {&inbox_, &broadcasts_})
            for (auto& m : box->all()) {
                auto who = host::bus::sender_of(m->getHeader());
                out += host::text::to_utf8(m->getName()) + " from '" + (who ? std::string(who->service()) : "?") +
                       "' flags " + (who ? std::to_string(who->flags) : "?") + ": " +
                       host::text::to_utf8(m->getUserData()) + "\n";
            }
        return out;
    }
    // The first final progress record from message number `from` on (waits for it).
    // The record that ends a scan: completed, failed, or cut short (a scan that could read
    // nothing is not completed).
    Message::Ptr_t final_record(std::size_t from = 0) {
        return progress_record(from, {u"completed", u"error", u"cancelled"});
    }
    // The statuses of the progress records from message number `from` on.
    std::vector<std::u16string> statuses(std::size_t from = 0) {
        std::vector<std::u16string> out;
        auto all = inbox_.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]->getName() == u"Core.Antivirus.ScanProgress") out.push_back(member(all[i], u"status"));
        return out;
    }
    // The threat records' locations.
    std::vector<std::u16string> threats() {
        std::vector<std::u16string> out;
        for (auto& msg : inbox_.all())
            if (msg->getName() == u"Core.Antivirus.ODSThreat") out.push_back(member(msg, u"location"));
        return out;
    }
    // "Core.Antivirus.ScanResults" as the settings manager holds it.
    static std::u16string scan_results() { return scan_results_once(u""); }
    // The same, once it holds `wanted`: over the bus, the module stores the summary after it
    // posts the record that ends the scan.
    static std::u16string scan_results_once(std::u16string_view wanted) {
        auto settings = SettingsManagerClient::getInstance();
        EXPECT_TRUE(settings);
        std::u16string results;
        if (settings)
            EXPECT_TRUE(halvo::testing::eventually(
                [&] {
                    return settings->getProperty(u"Core.Antivirus.ScanResults", results, 5000ms) &&
                           results.find(wanted) != std::u16string::npos;
                },
                60s, 20ms));
        return results;
    }

    service_env::Installed env_{halvo::testing::staging_install_dir()};
    std::unique_ptr<ChildProcess> platform_, service_, modhost_;
    Inbox inbox_, states_, broadcasts_;  // outlive the connection that fills them
    std::unique_ptr<MessageBus> probe_;
};

}  // namespace orqmod_root_scan
