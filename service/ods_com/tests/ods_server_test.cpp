/*
 * Checks the scan server object in two ways: by direct calls in the test's own process, and
 * through a separate client program that reaches it over COM. The client prints each result as a
 * NAME=value line, and the tests search its output for the expected ones. The root-only test
 * starts the application, runs the client as root and as user 65534, and then checks what was
 * stored. Stopping the application must also remove its named events.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "host/com/com.h"
#include "host/process/token.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/scan_settings.h"
#include "service/ods_com/tests/ods_test_root.h"
#include "testing/testing.h"

namespace ods_server_test {

using halvo::testing::PrivateRoot;

// Builds the line the client is expected to print, such as NAMES2=0x80070057 for E_INVALIDARG. The
// newline makes the match cover the whole value.
std::string hr_line(const char* name, HRESULT hr) {
    char text[64];
    std::snprintf(text, sizeof text, "%s=0x%08x\n", name, static_cast<unsigned>(hr));
    return text;
}

class OdsServer : public ::testing::Test {
protected:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { CoUninitialize(); }
    PrivateRoot root_;
};

// Without a COM call the thread has no token: the service's own calls get no session.
TEST_F(OdsServer, GetScanSessionAnswersInPlResult) {
    auto* server = new halvo::CQvObODS;
    struct Case {
        LONG flags, type;
        LONG expected;
    } cases[] = {
        {1, 4, 0x04040057},  // scheduled and restart sessions are the scheduler's
        {2, 8, 0x04040057},
        {2, 1, static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_NO_TOKEN))},
        {3, 1, static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_NO_TOKEN))},
    };
    for (const auto& c : cases) {
        VARIANT session, created, type;
        LONG result = 0;
        // A refused session is no COM failure: the call returns S_OK and the reason is in result.
        // The session still comes back as VT_DISPATCH, with a null pointer, so callers must test
        // the pointer and not the type.
        EXPECT_EQ(server->GetScanSession(c.flags, c.type, &session, &created, &type, &result), S_OK);
        EXPECT_EQ(result, c.expected) << c.flags << "/" << c.type;
        EXPECT_EQ(session.vt, VT_DISPATCH);
        EXPECT_EQ(session.pdispVal, nullptr);
        EXPECT_EQ(created.boolVal, VARIANT_FALSE);
    }
    VARIANT v;
    LONG result = 0;
    // A null output pointer, by contrast, fails the call itself. One VARIANT can serve for two
    // outputs because neither is read.
    EXPECT_EQ(server->GetScanSession(2, 1, &v, nullptr, &v, &result), E_INVALIDARG);
    server->Release();
}

class RootOdsServer : public OdsServer {
protected:
    void SetUp() override {
        OdsServer::SetUp();
        if (halvo::testing::is_root()) ods_test::share_run_dir(root_);
    }
    // Puts --as and the user before the command and returns standard output followed by standard
    // error, so a failed expectation can print both.
    static std::string client(std::vector<std::string> args, const char* as = nullptr) {
        std::vector<std::string> argv{HALVO_ODS_TEST_CLIENT};
        if (as) argv.insert(argv.end(), {"--as", as});
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = halvo::testing::run(argv, {}, std::chrono::seconds(60));
        return r.out + r.err;
    }
};

// The Global prefix makes an event name visible across login sessions, which the client needs when
// it runs as another user.
const std::string kRunning = "Global\\QVODS_A10F95AF-65B7-48d9-A73F-14E9F9B26769";
const std::string kSystemActiveEnd = "Global\\8DFBDAE3-0649-4cfe-8713-87EF39EF0770";

TEST_F(RootOdsServer, ClientsOfAnyUserGetTheOneServerObjectWhileItRuns) {
    HALVO_REQUIRE_ROOT();
    ASSERT_EQ(ods_test::register_qvobodslib(), S_OK);
    // The suite's settings library, which keeps a restart scan's paths, is in the install folder.
    const auto install = *host::trust::system_path_from_linux(PrivateRoot::install());
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", REG_SZ,
                          install.c_str(), static_cast<DWORD>((install.size() + 1) * 2)),
              ERROR_SUCCESS);
    {
        halvo::CQvODSApp app;
        ASSERT_FALSE(app.start());
        // Class objects registered as suspended accept no activation until this call, so it has to
        // come before the first client.
        ASSERT_EQ(CoResumeClassObjects(), S_OK);
        // The cast gives both list elements the type const char*; a bare nullptr would keep the
        // list's type from being deduced.
        for (const char* as : {static_cast<const char*>(nullptr), "65534"}) {
            SCOPED_TRACE(as ? as : "root");
            EXPECT_NE(client({"event", kRunning}, as).find("EVENT=set"), std::string::npos);
            // The system-activity monitor runs: no full-screen period yet.
            EXPECT_NE(client({"event", kSystemActiveEnd}, as).find("EVENT=set"), std::string::npos);
            const std::string out = client({"server"}, as);
            EXPECT_NE(out.find(hr_line("FACTORY", S_OK)), std::string::npos) << out;
            EXPECT_NE(out.find(hr_line("STDFACTORY", E_NOINTERFACE)), std::string::npos) << out;
            EXPECT_NE(out.find(hr_line("CREATE2", S_OK)), std::string::npos) << out;
            // Two creations through the server's factory yield the same object, whereas the API_
            // pair further down expects API_SAME=0.
            EXPECT_NE(out.find("SAME=1"), std::string::npos) << out;
            // No session of the caller's login session exists.
            EXPECT_NE(out.find(hr_line("OPEN_RESULT", 0x80070490)), std::string::npos) << out;
            EXPECT_NE(out.find(hr_line("SCHEDULED_RESULT", 0x04040057)), std::string::npos) << out;
            // Only administrators may start the scheduled scan.
            EXPECT_NE(out.find(hr_line("START_SCHEDULED", as ? E_ACCESSDENIED : S_OK)), std::string::npos)
                << out;
            // Nor name the paths of a restart scan, which runs as root.
            EXPECT_NE(out.find(hr_line("SCHEDULE_RESTART", as ? E_ACCESSDENIED : S_OK)), std::string::npos)
                << out;
            EXPECT_NE(out.find(hr_line("DISPATCH", S_OK)), std::string::npos) << out;
            EXPECT_NE(out.find("DISPID=0xc8"), std::string::npos) << out;
            EXPECT_NE(out.find(hr_line("NAMES2", E_INVALIDARG)), std::string::npos) << out;
            // Calling by dispatch must meet the same administrator check as the direct
            // START_SCHEDULED call.
            EXPECT_NE(out.find(hr_line("INVOKE_START", as ? E_ACCESSDENIED : S_OK)), std::string::npos) << out;
            EXPECT_NE(out.find(hr_line("API_CREATE2", S_OK)), std::string::npos) << out;
            EXPECT_NE(out.find("API_SAME=0"), std::string::npos) << out;
        }
        // Only root's request was stored.
        halvo::CQvODSAx restart;
        // Type 8 is the one GetScanSession refuses above; here it opens the stored settings of the
        // restart scan.
        ASSERT_EQ(restart.InitializeObject(8), S_OK);
        host::com::Variant folders;
        ASSERT_EQ(restart.GetValue(&folders), S_OK);
        ASSERT_EQ(folders.vt, VT_ARRAY | VT_BSTR);
        // Starts at -1 so that a failed bound query can't pass for the expected 0.
        LONG high = -1;
        SafeArrayGetUBound(folders.parray, 1, &high);
        // An upper bound of 0 in a zero-based array means exactly one path.
        EXPECT_EQ(high, 0);
    }
    // Stopped: the running event is gone, and so are the monitor's.
    EXPECT_NE(client({"event", kRunning}).find("EVENT=missing"), std::string::npos);
    // A named event lasts until its last handle is closed, so missing, and not merely unset, shows
    // that the handles were released.
    EXPECT_NE(client({"event", kSystemActiveEnd}).find("EVENT=missing"), std::string::npos);
}

}  // namespace ods_server_test
