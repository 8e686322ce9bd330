// The content's disk log as Init sets it up from the product's registry key: where the
// file goes per product, the threshold, the cut, and the folders it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host/path/drives.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "rules/framework/globals.h"
#include "rules/framework/log_route.h"
#include "rules/framework/registry.h"
#include "rules/framework/tests/fake_host.h"
#include "testing/testing.h"

namespace {

using namespace rvn_content;
namespace fs = std::filesystem;
using rules_fw_test::FakeHost;

// ASSERT_EQ needs a void function and returns only from this helper, so a failed registry call
// marks the test as failed but the caller still goes on to its next line.
void set_level(const std::u16string& key, std::uint32_t value) {
    HKEY h = nullptr;
    // RegCreateKeyExW opens the key if it is already there, so a test may call this repeatedly to
    // change the level.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, u"ContentLogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

fs::path app_data() {
    char16_t path[MAX_PATH] = {};
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
    std::error_code ec;
    return fs::path(host::path::to_linux(host::WinPath(path), ec).str());
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent
// passes on a missing file too; pair it with one that finds text.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The globals are reset on both sides of a test because the product id, the host version and the
// quiet flag would otherwise carry over into the next test of the same process.
class ContentLog : public ::testing::Test {
protected:
    void SetUp() override { ResetGlobalsForTest(); }
    void TearDown() override { ResetGlobalsForTest(); }
    // Initialises, logs a debug and an information line, shuts down (which drains).
    void run(std::uint32_t product, const std::u16string& text = u"information line") {
        // No rule is registered here, so the two routed lines are the only ones with these texts.
        RvnRules rules({});
        ASSERT_EQ(rules.Initialize(&host, product, 214), 0u);
        RouteLog(&host, 0, u"debug line");
        // The text goes in as an argument of %s and not as the format, so a percent sign in it
        // would not be read as a conversion.
        RouteLog(&host, 1, u"%s", text.c_str());
        rules.Shutdown();
    }
    halvo::testing::PrivateRoot root;
    FakeHost host;
};

TEST_F(ContentLog, EachProductLogsWhereItsRowSays) {
    struct Case {
        std::uint32_t product;
        const char16_t* key;
        const char* file;  // below "Tarvex", or null: lines go to the host
    };
    // The last two rows set a level as well; that they still write no file shows the product
    // decides before the level does.
    const Case cases[] = {
        {28850, u"SOFTWARE\\Tarvex\\Ztk", "Ztk/VyrAV_Content.log"},
        {20000, u"SOFTWARE\\Tarvex\\Ztk", "Ztk/VyrAV_Content.log"},
        {16040, u"SOFTWARE\\Tarvex\\VyrAV", "QVLOGS/Halvo/VyrAV_Content.log"},
        {28805, u"SOFTWARE\\VyrAV", "QVLOGS/VyrAV_Content.log"},
        {28620, u"SOFTWARE\\Tarvex\\Endpoint\\Qrx", "Corvane/Logs/Vigilor_Content.log"},
        {12240, u"SOFTWARE\\Tarvex\\Endpoint\\Qrx", "Corvane/Logs/Vigilor_Content.log"},
        {28610, u"SOFTWARE\\Tarvex\\Ztk", nullptr},
        {1, u"SOFTWARE\\Tarvex\\Ztk", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        // Several rows share a file, such as 28850 and 20000. Without the removal the second would
        // pass on what the first had written.
        fs::remove_all(app_data() / "Tarvex");
        // Level 2 lets the debug line through, which the search for "[D]" below depends on.
        set_level(c.key, 2);
        host = FakeHost{};
        run(c.product);
        if (!c.file) {
            EXPECT_FALSE(fs::exists(app_data() / "Tarvex"));
            EXPECT_EQ(host.count("information line"), 1);
            continue;
        }
        // With a file in use the host gets nothing at all, so a line is not reported twice.
        EXPECT_TRUE(host.lines.empty());
        const std::string text = read(app_data() / "Tarvex" / c.file);
        EXPECT_NE(text.find("[D] [0x"), std::string::npos);
        EXPECT_NE(text.find("] information line\r\n"), std::string::npos);
        // Climbs from the file's folder to the one below the application data folder. For
        // "Corvane/Logs/Vigilor_Content.log" it checks Logs, Corvane and Tarvex, and each must be
        // open to its owner only (0700).
        for (fs::path p = (app_data() / "Tarvex" / c.file).parent_path(); p != app_data(); p = p.parent_path())
            EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
}

TEST_F(ContentLog, LevelOneDropsDebugLinesZeroMeansNoLogAndLinesAreCut) {
    const fs::path file = app_data() / "Tarvex" / "Ztk" / "VyrAV_Content.log";
    // Level 0 has to come first: once a later run has created the file, its absence could no
    // longer be tested.
    set_level(u"SOFTWARE\\Tarvex\\Ztk", 0);
    run(28850);
    EXPECT_FALSE(fs::exists(file));
    set_level(u"SOFTWARE\\Tarvex\\Ztk", 1);
    run(28850, std::u16string(3000, u'y'));
    const std::string text = read(file);
    EXPECT_EQ(text.find("debug line"), std::string::npos);
    // The two searches pin the cut from both sides: of 3000 characters, 2047 are followed directly
    // by the line end, and a run of 2048 occurs nowhere.
    EXPECT_NE(text.find(std::string(2047, 'y') + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(2048, 'y')), std::string::npos);
    // Quiet mode: the host, never the file.
    Globals().quiet = true;
    // Level 1 is still set and would allow the file, so only the quiet flag can send this line to
    // the host.
    run(28850, u"quiet line");
    EXPECT_EQ(host.count("quiet line"), 1);
    EXPECT_EQ(read(file).find("quiet line"), std::string::npos);
}

// The log holds command lines and root writes it: a folder on the way that others may
// write, or a link in place of a folder, means no log.
TEST_F(ContentLog, AFolderOthersCouldSwapGetsNoLog) {
    set_level(u"SOFTWARE\\Tarvex\\Ztk", 2);
    const fs::path tarvex = app_data() / "Tarvex";
    fs::create_directories(tarvex / "Ztk");
    // The mode is set explicitly because the umask would take bits away from what
    // create_directories asks for.
    fs::permissions(tarvex / "Ztk", fs::perms::all);
    run(28850);
    EXPECT_FALSE(fs::exists(tarvex / "Ztk" / "VyrAV_Content.log"));

    fs::remove_all(tarvex / "Ztk");
    const fs::path elsewhere = root.root() / "elsewhere";
    fs::create_directory(elsewhere);
    // The link's destination gets the permissions a log folder should have, which leaves the link
    // itself as the only reason to refuse.
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere, tarvex / "Ztk");
    run(28850);
    // Looks at the destination, not at the link: a log opened through the link would show up here.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Adds only a suite name of its own, by which the test that needs root can be selected or left
// out.
class ContentLogRoot : public ContentLog {};

TEST_F(ContentLogRoot, AFolderOfAnotherUserGetsNoLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    set_level(u"SOFTWARE\\Tarvex\\Ztk", 2);
    const fs::path tarvex = app_data() / "Tarvex";
    fs::create_directories(tarvex);
    // The mode is the accepted one, so the refusal can come only from the owner, changed on the
    // next line to an id other than the root user running the test.
    fs::permissions(tarvex, fs::perms::owner_all);
    ASSERT_EQ(::chown(tarvex.c_str(), 65534, 65534), 0);
    run(28850);
    EXPECT_FALSE(fs::exists(tarvex / "Ztk"));
}

}  // namespace
