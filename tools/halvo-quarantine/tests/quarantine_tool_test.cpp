// halvo-quarantine list: what each backup holds, as people read it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "host/engine/backup.h"
#include "host/win/guid.h"
#include "testing/testing.h"
#include "tools/halvo-quarantine/quarantine_tool.h"

namespace quarantine_tool_test {

namespace fs = std::filesystem;

// What one run of the tool left behind: its exit code and its two streams, kept apart so that a
// test can tell which one was written.
struct Result {
    int code;
    std::string out, err;
};

Result tool(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = halvo::quarantine_tool::run(args, out, err);
    return {code, out.str(), err.str()};
}

// Makes one real backup of file, recorded under system_path. EXPECT does not stop a test, so a
// failed start or finish is reported and yields an all-zero GUID.
GUID backed_up(const fs::path& file, const std::string& system_path, const std::string& detection) {
    std::error_code ec;
    auto b = host::engine::backup::Builder::start(1, 2, detection, ec);
    EXPECT_TRUE(b) << ec.message();
    if (!b) return {};
    EXPECT_TRUE(b->add_file_path(file.string(), system_path, ec)) << ec.message();
    auto id = b->finish(ec);
    EXPECT_TRUE(id.has_value());
    return id.value_or(GUID{});
}

TEST(QuarantineTool, ListsEachBackupsDetectionSizeOriginalPathOwnerAndMode) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-quarantine");
    // Checked before the first backup is made, while the quarantine is still empty.
    EXPECT_EQ(tool({"list"}).out, "no backups in " + host::engine::backup::root().string() + "\n");

    halvo::testing::write_file(dir / "eicar.com", std::string(68, 'x'));
    // Set explicitly, so that the "mode 0640" expected below does not depend on the umask.
    ASSERT_EQ(::chmod((dir / "eicar.com").c_str(), 0640), 0);
    // The index's text reaches the terminal escaped.
    const GUID found = backed_up(dir / "eicar.com", "C:\\mnt\\scratch\\eicar.com", "Halvo.Test.EICAR\x1b[2J");
    // A backup from before owners were kept, named only by the service's stream.
    const GUID old = backed_up(dir / "eicar.com", "C:\\home\\me\\old.com", "");
    const fs::path old_dir = host::engine::backup::root() / host::win::format_guid_narrow(old);
    // Replaces the index that finish wrote: the detection name is empty, which sends detection to
    // the stream, and the entry has nothing after its path, which gives "owner and mode not kept".
    halvo::testing::write_file(old_dir / "index", "halvo-backup 1\ndetection\t2\t2\t\nentry\t1\t68\tC:\\home\\me\\old.com\t\n");
    std::error_code ec;
    const std::u16string name = u"Old.Detection";
    ASSERT_TRUE(host::engine::backup::set_stream(
        old, "DETECTNAME", std::string_view(reinterpret_cast<const char*>(name.data()), name.size() * 2), ec));
    // Must follow the rewrite of the index, which would renew its time. Second 1000 puts this
    // backup first in the list.
    timespec older[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (old_dir / "index").c_str(), older, 0), 0);
    // A backup whose index is damaged is still listed.
    const GUID damaged = backed_up(dir / "eicar.com", "C:\\x", "X");
    halvo::testing::write_file(host::engine::backup::root() / host::win::format_guid_narrow(damaged) / "index", "junk\n");

    auto r = tool({"list"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> seen;
    for (std::string l; std::getline(lines, l);) seen.push_back(l);
    // Two lines each for old and found, one for damaged.
    ASSERT_EQ(seen.size(), 5u) << r.out;
    // Oldest first.
    EXPECT_NE(seen[0].find(" " + host::win::format_guid_narrow(old) + " Old.Detection 68"), std::string::npos) << r.out;
    EXPECT_EQ(seen[1], "    /home/me/old.com owner and mode not kept");
    const std::string found_line = " " + host::win::format_guid_narrow(found) + " Halvo.Test.EICAR\\x1B[2J 68";
    const std::string file_line = "    /mnt/scratch/eicar.com owner " + std::to_string(::geteuid()) + ":" +
                                  std::to_string(::getegid()) + " mode 0640";
    const std::string damaged_line = " " + host::win::format_guid_narrow(damaged) + " - (its index does not read)";
    // Searched for anywhere in the output: found and damaged are made moments apart, so their
    // order is not tested. The "-" in damaged_line is what detection gives with neither an index
    // nor a stream to read.
    EXPECT_NE(r.out.find(found_line + "\n" + file_line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(damaged_line + "\n"), std::string::npos) << r.out;
}

TEST(QuarantineTool, HelpAndBadCommandLines) {
    auto help = tool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: halvo-quarantine list", 0), 0u);
    // No command, an unknown one, and "list" with an argument too many. The checks with rfind(...,
    // 0) mean "starts with".
    for (const std::vector<std::string>& bad : {std::vector<std::string>{}, {"restore"}, {"list", "x"}}) {
        auto r = tool(bad);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: halvo-quarantine", 0), 0u);
    }
}

}  // namespace quarantine_tool_test
