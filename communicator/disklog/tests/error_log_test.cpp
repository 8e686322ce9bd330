// The transport's error log: "ktn_error.log" in the configured (Windows) folder,
// threshold 3, rotation at exactly 1 MiB into three backups, and no log at all in a
// folder whose rotation someone else could steer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "communicator/disklog/simple_log.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ErrorLogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
    }
    // The folder as the configuration names it ("C:" is "/").
    static std::u16string windows(const fs::path& p) {
        std::error_code ec;
        auto w = host::path::to_windows(host::LinuxPath(p), ec);
        EXPECT_FALSE(ec) << p;
        return w.str();
    }
    halvo::testing::PrivateRoot root;  // the drive map's registry
    halvo::testing::TempDir dir;
    fs::path folder = dir.path() / "logs";
};

TEST_F(ErrorLogFolder, OnlyErrorAndSevereLinesReachTheFile) {
    {
        auto pair = SimpleLogger::MakeErrorLog(windows(folder));
        ASSERT_TRUE(pair.disk && pair.log);
        EXPECT_TRUE(pair.disk->folder_usable());
        EXPECT_EQ(pair.log->Level(), 3);
        pair.log->Append("WinHttpSendRequest failed: ").Append(12002).EndLine(3);
        pair.log->Append("detail").EndLine(2);
        pair.log->Append(u"\u00fcber").EndLine(4);
    }  // the writer drains its queue before it ends
    const std::string text = read(folder / "ktn_error.log");
    EXPECT_NE(text.find("[E] [0x"), std::string::npos);
    EXPECT_NE(text.find("] WinHttpSendRequest failed: 12002\r\n"), std::string::npos);
    EXPECT_NE(text.find("[S] [0x"), std::string::npos);
    EXPECT_NE(text.find("] \xc3\xbc" "ber\r\n"), std::string::npos);
    EXPECT_EQ(text.find("detail"), std::string::npos);
    EXPECT_TRUE(SimpleLogger::MakeErrorLog(u"").log == nullptr);
}

TEST_F(ErrorLogFolder, AFullFileRotatesIntoThreeBackups) {
    const fs::path base = folder / "ktn_error.log";
    std::ofstream(base, std::ios::binary) << std::string(0x100000, 'x');  // exactly 1 MiB
    for (int k = 1; k <= 3; ++k) std::ofstream(base.string() + "." + std::to_string(k)) << k;
    {
        auto pair = SimpleLogger::MakeErrorLog(windows(folder));
        pair.log->Append("after").EndLine(3);
    }
    EXPECT_EQ(read(base).find("after\r\n"), read(base).size() - 7);
    EXPECT_EQ(fs::file_size(base.string() + ".1"), 0x100000u);
    EXPECT_EQ(read(base.string() + ".2"), "1");
    EXPECT_EQ(read(base.string() + ".3"), "2");
    EXPECT_FALSE(fs::exists(base.string() + ".4"));
}

// Rotation renames and deletes in the folder: a folder others may write, one reached
// through a link, or (as root) one another user owns gets no log.
TEST_F(ErrorLogFolder, AFolderSomeoneElseCouldSteerGetsNoLog) {
    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const fs::path linked = dir.path() / "linked";
    fs::create_directory_symlink(folder, linked);
    std::vector<fs::path> refused{open, linked};
    if (::geteuid() == 0) {
        const fs::path foreign = dir.path() / "foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms::owner_all);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        refused.push_back(foreign);
    }
    for (const fs::path& p : refused) {
        {
            auto pair = SimpleLogger::MakeErrorLog(windows(p));
            EXPECT_FALSE(pair.disk->folder_usable()) << p;
            pair.log->Append("proxy failed").EndLine(3);
        }
        EXPECT_FALSE(fs::exists(p / "ktn_error.log")) << p;
    }
    EXPECT_FALSE(fs::exists(folder / "ktn_error.log"));
    // A missing folder is not made.
    {
        auto pair = SimpleLogger::MakeErrorLog(windows(dir.path() / "missing"));
        pair.log->Append("x").EndLine(3);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
