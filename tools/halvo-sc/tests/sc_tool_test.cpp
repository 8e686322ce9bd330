#include <gtest/gtest.h>

#include <thread>

#include "host/services/services.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

using namespace std::chrono_literals;

namespace sc_tool_test {
std::string sc() { return (halvo::testing::staging_install_dir() / "halvo-sc").string(); }
std::string fixture() { return (halvo::testing::test_binary_dir() / "halvo-test-service").string(); }
}  // namespace sc_tool_test

TEST(ScToolIntegration, QueryStartStopAsPeopleSeeThem) {
    using namespace sc_tool_test;
    halvo::testing::PrivateRoot root;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::u16string path = host::text::to_utf16("\"" + fixture() + "\" ScDemo");
    SC_HANDLE s = CreateServiceW(scm, u"ScDemo", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr);

    auto missing = halvo::testing::run({sc(), "query", "NoSuch"});
    EXPECT_EQ(missing.exit_code, static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST & 0xFF));
    EXPECT_NE(missing.out.find("[SC] OpenService FAILED 1060:"), std::string::npos) << missing.out;
    // A failure names the root the tool looked in (a tool run without the run script's
    // environment looks in the system's own).
    EXPECT_NE(missing.err.find("halvo-sc: looked in the root " + root.root().string() + " "), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.err.find("HALVO_ROOT is not set"), std::string::npos) << missing.err;
    // A usage error or a plain refusal is no sign of the wrong root; "--help" is no error.
    auto usage = halvo::testing::run({sc(), "pause", "ScDemo"});
    EXPECT_NE(usage.err.find("usage:"), std::string::npos);
    EXPECT_EQ(usage.err.find("looked in the root"), std::string::npos) << usage.err;
    auto help = halvo::testing::run({sc(), "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: halvo-sc", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    auto q = halvo::testing::run({sc(), "query", "ScDemo"});
    EXPECT_EQ(q.exit_code, 0);
    EXPECT_NE(q.out.find("STATE              : 1  STOPPED"), std::string::npos) << q.out;
    auto qc = halvo::testing::run({sc(), "qc", "ScDemo"});
    EXPECT_NE(qc.out.find("BINARY_PATH_NAME   : " + fixture() + " ScDemo"), std::string::npos) << qc.out;

    auto start = halvo::testing::run({sc(), "start", "ScDemo"});
    EXPECT_EQ(start.exit_code, 0) << start.out;
    // The start answers at once, so the program may still be starting: the state it shows is either.
    EXPECT_TRUE(start.out.find("2  START_PENDING") != std::string::npos ||
                start.out.find("4  RUNNING") != std::string::npos)
        << start.out;
    SERVICE_STATUS st{};
    for (int i = 0; i < 500 && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_RUNNING; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    auto running = halvo::testing::run({sc(), "query", "ScDemo"});
    EXPECT_NE(running.out.find("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << running.out;
    // A start of a running service says so and is no failure.
    auto twice = halvo::testing::run({sc(), "start", "ScDemo"});
    EXPECT_EQ(twice.exit_code, 0) << twice.out;
    EXPECT_NE(twice.out.find("[SC] StartService: ScDemo is running already\n"), std::string::npos) << twice.out;
    EXPECT_NE(twice.out.find("4  RUNNING"), std::string::npos) << twice.out;
    // A stop answers stopped once the program has ended.
    auto stop = halvo::testing::run({sc(), "stop", "ScDemo"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_NE(stop.out.find("1  STOPPED"), std::string::npos) << stop.out;
    for (int i = 0; i < 500 && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    auto again = halvo::testing::run({sc(), "stop", "ScDemo"});
    EXPECT_NE(again.out.find("[SC] ControlService FAILED 1062:"), std::string::npos) << again.out;
    EXPECT_EQ(again.err.find("looked in the root"), std::string::npos) << again.err;
    DeleteService(s);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}
