// The repair server: components' reports in the process-wide table, read and set by
// client processes; the throttled "Sustainability" notice on the bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "host/com/com.h"
#include "host/text/utf.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/suite_com/kol_repair.h"
#include "service/suite_com/tests/suite_test_support.h"
#include "testing/testing.h"

namespace repair_server_test {

using namespace std::chrono_literals;

// One message as the publisher received it; the payload is the JSON text, kept unparsed.
struct Published {
    std::u16string type, payload;
};
// The component factory makes the publisher from its type, so a test holds no pointer to it and
// reads what it recorded through these globals. The mutex guards the list.
std::mutex g_mutex;
std::vector<Published> g_published;

// The bus publisher the notice goes through; the bus itself is outside.
struct RecordingPublisher : halvo::IMessageBusPublisher {
    // This is the same name the recorder is registered under in the factory.
    std::u16string GetName() const override { return halvo::kPublisherComponent; }
    void Shutdown() override {}
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        std::lock_guard lock(g_mutex);
        g_published.push_back({type, payload});
        return true;
    }
};

using suite_test::client;
using suite_test::line;
using halvo::YssKolRepairHelpers;

// The status table is one per process, so it is reset both before and after a test; otherwise one
// test's reports would show up in the next.
class RepairServer : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        halvo::ComponentStatusTable::instance().reset_for_tests();
        std::lock_guard lock(g_mutex);
        g_published.clear();
    }
    void TearDown() override {
        halvo::ComponentStatusTable::instance().reset_for_tests();
        CoUninitialize();
    }
    // Reads the table directly, without the COM object. A name with no entry gives 0x7777, which
    // can't be mistaken for the states used here: -1, 1 and 2.
    static std::int32_t status(const std::u16string& name) {
        std::int32_t s = 0;
        return halvo::ComponentStatusTable::instance().get(name, s) ? s : 0x7777;
    }
    // As members, these two are built before SetUp and destroyed after TearDown, so they cover the
    // whole test.
    halvo::testing::PrivateRoot root_;
    kol_test_support::RegistrationsScope registrations_;
};

TEST_F(RepairServer, ReportsFollowTheStatusRules) {
    const std::error_code e(5, std::system_category());
    YssKolRepairHelpers::notify_status(u"RvnComponent", halvo::kComponentRunning, nullptr);
    EXPECT_EQ(status(u"RvnComponent"), 1);
    YssKolRepairHelpers::notify_status(u"RvnComponent", halvo::kComponentErrorOccurred, &e);
    YssKolRepairHelpers::notify_status(u"RvnComponent", halvo::kComponentStopped, nullptr);  // the error stays
    EXPECT_EQ(status(u"RvnComponent"), 2);
    YssKolRepairHelpers::notify_status(u"rvncomponent", 3, nullptr);  // unknown: nothing stored
    // The lookup also shows that names are matched by exact case: one that ignored case would find
    // the 2 stored for RvnComponent.
    EXPECT_EQ(status(u"rvncomponent"), 0x7777);
    // SetStatus overwrites whatever is there.
    auto* object = new halvo::CQvKolRepair;
    // The object is called directly here, with no server or client process between. This reference
    // is the one that Release gives back at the end.
    object->AddRef();
    EXPECT_EQ(object->SetStatus(u"RvnComponent", 1), S_OK);
    ULONG state = 0;
    EXPECT_EQ(object->GetStatus(u"RvnComponent", &state), S_OK);
    EXPECT_EQ(state, 1u);
    // A name without a report isn't an error: the call succeeds and the state is -1, seen as
    // 0xFFFFFFFF.
    EXPECT_EQ(object->GetStatus(u"never", &state), S_OK);
    EXPECT_EQ(state, 0xFFFFFFFFu);
    EXPECT_EQ(object->GetStatus(u"never", nullptr), E_POINTER);
    object->Release();
}

// Two components failing within the throttle: both stored, one notice; the first failure
// is told however soon after the machine started, and one past the interval is told too.
TEST_F(RepairServer, OneSustainabilityNoticePerThrottleInterval) {
    // Registers the recorder under the name of the real publisher, so the notice ends up in
    // g_published.
    halvo::ComponentFactory::Instance().Register(halvo::kPublisherComponent,
                                                 &halvo::RegisterComponent<RecordingPublisher>::FactFn);
    const std::error_code e(2, std::system_category());
    // MetafileParams is a JSON text held in a JSON string, so its own quotes arrive with a
    // backslash before them. The sub-error is the error value as eight hex digits, 2 giving
    // [0x00000002], followed by the system's message for it.
    const std::u16string expected =
        u"{\"Problem\":\"kol_rts_bad_status\",\"MetafileParams\":\"{\\\"error_code\\\":\\\"[] ZtkScannerComponent\\\","
        u"\\\"sub_error_code\\\":\\\"[0x00000002] " +
        host::text::to_utf16(e.message()) + u"\\\"}\"}";
    constexpr std::int64_t kSecond = 1000000000;
    for (const std::int64_t boot : {kSecond, 10 * 86400 * kSecond}) {  // up one second, ten days
        SCOPED_TRACE(boot);
        std::int64_t now = boot;
        // The table reads its time, in nanoseconds, from this variable, so the test moves the
        // clock without waiting.
        halvo::ComponentStatusTable::instance().reset_for_tests([&] { return now; });
        {
            std::lock_guard lock(g_mutex);
            g_published.clear();
        }
        YssKolRepairHelpers::notify_status(u"ZtkScannerComponent", halvo::kComponentErrorOccurred, &e);
        now += 119 * kSecond;  // the default throttle is 120 s
        YssKolRepairHelpers::notify_status(u"KestrinScannerComponent", halvo::kComponentErrorOccurred, &e);
        EXPECT_EQ(status(u"ZtkScannerComponent"), 2);
        EXPECT_EQ(status(u"KestrinScannerComponent"), 2);
        {
            // The lock is held just for these checks. Kept across the next notify_status, it would
            // block Publish, which takes the same mutex.
            std::lock_guard lock(g_mutex);
            ASSERT_EQ(g_published.size(), 1u);
            EXPECT_EQ(g_published[0].type, u"Sustainability");
            EXPECT_EQ(g_published[0].payload, expected);
        }
        // This makes 121 s since the notice but 2 s since the second failure. The second notice
        // therefore shows that the interval runs from the last notice sent, not from the last
        // failure.
        now += 2 * kSecond;
        YssKolRepairHelpers::notify_status(u"RvnComponent", halvo::kComponentErrorOccurred, &e);
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_published.size(), 2u);
    }
}

// Runs the real server and reaches it from a client process, first as user 65534 and then as root.
TEST_F(RepairServer, RootClientsReadStatusesOnlyAdministratorsSetThem) {
    HALVO_REQUIRE_ROOT();
    suite_test::share_run_dir(root_);
    halvo::YssKolRepair server;
    // start() returns an error that tests false on success.
    ASSERT_FALSE(server.start());
    // Class objects registered as suspended accept clients from this call on, so it must come
    // before the first client runs.
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    YssKolRepairHelpers::notify_status(u"ZtkScannerComponent", halvo::kComponentRunning, nullptr);
    std::string out = client({"getstatus", "ZtkScannerComponent"}, "65534");
    EXPECT_NE(out.find(line("HR", S_OK)), std::string::npos) << out;
    EXPECT_NE(out.find(line("STATUS", 1)), std::string::npos) << out;
    // 4294967295 is 0xFFFFFFFF, the wire form of -1. The refused call must leave the 1 in the
    // table, and the same call as root below must store -1.
    out = client({"setstatus", "ZtkScannerComponent", "4294967295"}, "65534");
    EXPECT_NE(out.find(line("HR", E_ACCESSDENIED)), std::string::npos) << out;
    EXPECT_EQ(status(u"ZtkScannerComponent"), 1);
    out = client({"setstatus", "ZtkScannerComponent", "4294967295"});
    EXPECT_NE(out.find(line("HR", S_OK)), std::string::npos) << out;
    EXPECT_EQ(status(u"ZtkScannerComponent"), -1);
}

}  // namespace repair_server_test
