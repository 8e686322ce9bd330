#include <gtest/gtest.h>

#include <chrono>

#include "host/com/com.h"
#include "service/ods_com/scan_event.h"
#include "service/ods_com/tests/com_doubles.h"
#include "testing/testing.h"

namespace scan_event_test {

using namespace std::chrono_literals;

// The session the user interface attaches to.
class session_double final : public ods_test::dispatch_stub<IDispatch> {};

// The broker and a session's user interface run as the suite's processes: a scan session
// starting in that login session reaches it; in another login session nobody is told.
TEST(ScanEvent, TheUserInterfaceOfTheSessionIsTold) {
    halvo::testing::PrivateRoot root;
    const auto dir = halvo::testing::staging_install_dir();
    halvo::testing::ChildProcess broker({(dir / "QVGenSettings").string()});
    ASSERT_TRUE(broker.wait_for_output("READY", 20s)) << broker.stderr_so_far();
    halvo::testing::ChildProcess ui({(dir / "halvo-oas-session").string(), "--session", "7", "--ods"});
    ASSERT_TRUE(ui.wait_for_output("READY session=7", 20s)) << ui.stderr_so_far();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        host::com::ComPtr<IDispatch> session(new session_double);
        EXPECT_EQ(halvo::CQvObODSEvent::OnODSScan(8, session.get()), S_FALSE);
        EXPECT_EQ(halvo::CQvObODSEvent::OnODSScan(7, session.get()), S_OK);
        EXPECT_TRUE(ui.wait_for_output("ODS_SESSION dispatch=1\n", 20s)) << ui.stdout_so_far();
    }
    CoUninitialize();
    ui.signal(SIGTERM);
    EXPECT_EQ(ui.wait(10s).exit_code, 0);
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait(10s).exit_code, 0);
}

}  // namespace scan_event_test
