// halvo-amsi: its command line, and the program against the signed test provider.
#include <gtest/gtest.h>

#include <sstream>

#include "host/amsi/tests/provider/register.h"
#include "host/amsi/tests/provider/test_provider.h"
#include "host/com/com.h"
#include "testing/testing.h"
#include "tools/halvo-amsi/amsi_tool.h"

namespace amsi_tool_test {

using halvo::amsi_tool::parse;
namespace fs = std::filesystem;

// The installed program itself, which the integration test runs as a child process; the command
// line test calls parse and run directly.
std::string tool() { return (halvo::testing::staging_install_dir() / "halvo-amsi").string(); }

// Covers parse for a scan of a file, a scan of standard input and a download check, then the
// combinations it must refuse, and last the help text from run.
TEST(AmsiTool, CommandLine) {
    std::string error;
    auto o = parse({"--app", "PowerShell", "--content-name", "/tmp/a/../x.ps1", "script.ps1"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_FALSE(o->office);
    EXPECT_EQ(o->app, u"PowerShell");
    EXPECT_EQ(o->content_name, u"C:\\tmp\\x.ps1");  // converted at the edge
    EXPECT_EQ(o->input, "script.ps1");
    o = parse({"--content-name", "inline script"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->content_name, u"inline script");  // not a path: as given
    EXPECT_TRUE(o->input.empty());                  // standard input
    o = parse({"--office", "/tmp/d.doc", "--url", "http://h/d.doc", "--host", "browser"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_TRUE(o->office);
    EXPECT_EQ(o->office_path, u"C:\\tmp\\d.doc");
    EXPECT_EQ(o->url, u"http://h/d.doc");
    EXPECT_EQ(o->host, u"browser");

    // Each entry breaks one rule: a missing value, an empty name, an unknown option, two files,
    // --url without --office, --office without --host, and --office with an extra file.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--app"}, {"--app", ""}, {"--bogus"}, {"a", "b"}, {"--url", "u"},
          {"--office", "/tmp/d", "--url", "u"}, {"--office", "/tmp/d", "--url", "u", "--host", "h", "extra"}}) {
        SCOPED_TRACE(bad.front());
        EXPECT_FALSE(parse(bad, error));
        EXPECT_FALSE(error.empty());
    }
    // Asked for, the usage is an answer, not an error.
    for (const char* help : {"--help", "-h"}) {
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(halvo::amsi_tool::run({help}, in, out, err), 0) << help;
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the usage line.
        EXPECT_EQ(out.str().rfind("usage: halvo-amsi", 0), 0u) << out.str();
        EXPECT_TRUE(err.str().empty()) << err.str();
    }
}

// The order is part of the test. The tool first runs in a root with no provider, where it must
// fail and name that root; then the echo class is registered, and the table of cases runs against
// it.
TEST(AmsiToolIntegration, ScansAsAScriptHostAndADownloadChecker) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-amsi-tool");
    const std::string file = (dir / "d.doc").string();
    halvo::testing::write_file(file, "document");
    // Nothing registered in this root yet: the failure names the root the tool looked in.
    auto none = halvo::testing::run({tool(), "--office", file, "--url", "http://h/d.doc", "--host", "browser"});
    // With no checker to ask, office must report an error. An S_OK here would pass the file
    // without anyone having looked at it.
    EXPECT_EQ(none.exit_code, 2) << none.err;
    EXPECT_NE(none.err.find("halvo-amsi: looked in the root " + root.root().string()), std::string::npos) << none.err;

    amsi_test::register_provider(amsi_test::CLSID_Echo, HALVO_AMSI_TEST_PROVIDER);
    {
        // The echo class is also a download checker.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        host::com::ComPtr<ICatRegister> cats;
        ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, ICatRegister::iid,
                                   cats.put_void()),
                  S_OK);
        CATID catid = CATID_MSOfficeAntiVirus;
        // This is the mark that download_checkers looks for. Registration as a provider alone
        // would serve the buffer scans, but the --office cases would find no checker.
        EXPECT_EQ(cats->RegisterClassImplCategories(amsi_test::CLSID_Echo, 1, &catid), S_OK);
        // Released by hand because the destructor would run at the end of the block, after
        // CoUninitialize.
        cats.reset();
        CoUninitialize();
    }
    // One run of the tool: its arguments, what it reads from standard input, and the exit code and
    // exact standard output expected.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string out;
    };
    // Content of the form "result:N" makes the provider answer N, and other text comes back as 1,
    // not detected. So "result:32768" gives exit 1, while "result:0" gives exit 0. The two
    // --office cases use the same file and differ only in the URL. Cases that end in 2 expect
    // nothing on standard output, since errors go to standard error.
    for (const Case& c : {Case{{}, "result:32768", 1, "AMSI_RESULT_DETECTED (32768)\n"},
                          Case{{"--app", "EXPLORER.EXE"}, "Write-Host 1", 0, "AMSI_RESULT_NOT_DETECTED (1)\n"},
                          Case{{}, "result:0", 0, "AMSI_RESULT_CLEAN (0)\n"},
                          Case{{}, "", 2, ""},
                          Case{{"--bogus"}, "x", 2, ""},
                          Case{{(dir / "missing").string()}, "", 2, ""},
                          Case{{"--office", file, "--url", "http://h/bad.doc", "--host", "browser"}, "", 1, "E_FAIL\n"},
                          Case{{"--office", file, "--url", "http://h/good.doc", "--host", "browser"}, "", 0, "S_OK\n"}}) {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The cases share one loop, so the input and the first argument are added to any failure
        // message to tell them apart.
        SCOPED_TRACE(c.input + " " + (c.args.empty() ? "" : c.args.front()));
        auto r = halvo::testing::run(argv, {.stdin_data = c.input});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Usage errors and inputs that cannot be read owe nothing to the root.
        EXPECT_EQ(r.err.find("looked in the root"), std::string::npos) << r.err;
    }
}

}  // namespace amsi_tool_test
