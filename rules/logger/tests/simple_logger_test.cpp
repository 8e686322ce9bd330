// SimpleLogger: line format, thresholds and tags; the disk listener's rotation, drain at
// destruction, and its refusal of folders and files another user could swap under it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/text/utf.h"
#include "rules/logger/simple_logger.h"
#include "testing/testing.h"

namespace {

using namespace SimpleLogger;
namespace fs = std::filesystem;

// A listener that keeps each line as UTF-8 together with its level. The lock is needed because
// ThreadsNeverMixTheirLines commits from four threads at once; the tests themselves read `lines`
// without it, after those threads are joined.
struct Lines final : SimpleLogListener {
    void Log(const std::u16string& line, std::int32_t level) override {
        std::lock_guard g(mutex);
        lines.emplace_back(host::text::to_utf8(line), level);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int32_t>> lines;
};

// A constant clock, so that whole lines can be compared. tm_year counts from 1900 and tm_mon from
// 0, so 119, 6, 4 prints as 07/04/19; the one-digit hour shows that hours are not padded
// (9:05:03).
std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 119, t.tm_mon = 6, t.tm_mday = 4, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
    return t;
}

// The thread part of a line, in lower-case hex. It uses the id of the thread that calls it, so it
// only fits lines committed from the test's own thread.
std::string prefix() {
    std::ostringstream s;
    s << "[0x" << std::hex << ::gettid() << "] ";
    return s.str();
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened also reads as "",
// so a test that cares about existence has to check it separately.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        log.SetClock(fixed_time);
        log.AddListener(&sink);
        // If the second registration counted, each line would arrive twice and the size checks
        // below would fail.
        log.AddListener(&sink);  // once is enough
    }
    SimpleLog log;
    Lines sink;
};

TEST_F(Log, LinesCarryTimeTagAndThreadAndDropBelowTheThreshold) {
    log << u"Execute Rules  begins";
    log.Commit(1);
    log.Commit(4);  // nothing inserted: still a line
    log << "ab" << 12 << u"c";
    log.Commit(3);
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines[0].first, "07/04/19 9:05:03 [I] " + prefix() + "Execute Rules  begins\r\n");
    EXPECT_EQ(sink.lines[1].first, "07/04/19 9:05:03 [S] " + prefix() + "\r\n");
    EXPECT_EQ(sink.lines[2].first, "07/04/19 9:05:03 [E] " + prefix() + "ab12c\r\n");

    // From here level 0 is below the threshold. Dropping a line must also empty the thread's text,
    // or the next commit would read "droppedkept".
    log.SetLevel(1);
    log << u"dropped";
    log.Commit(0);
    log << u"kept";
    log.Commit(2);
    ASSERT_EQ(sink.lines.size(), 4u);
    EXPECT_EQ(sink.lines[3].first, "07/04/19 9:05:03 [W] " + prefix() + "kept\r\n");  // nothing left behind

    // The value is 2 to the power 63, which would print as a negative number if the formatter took
    // it as signed.
    log.Log(2, u"%s=%I64u", u"mask", std::uint64_t{0x8000000000000000});
    // Level 0 is under the threshold of 1, so the last line heard must still be the mask line.
    log.Log(0, "below");
    EXPECT_EQ(sink.lines.back().first, "07/04/19 9:05:03 [W] " + prefix() + "mask=9223372036854775808\r\n");
    log.Log(2, u"%s", std::u16string(3000, u'x').c_str());
    // The cut applies to the formatted message alone: of 3000 characters 2047 stay, while the
    // time, tag, thread id and line end are added in full.
    EXPECT_EQ(sink.lines.back().first.size(), std::string("07/04/19 9:05:03 [W] \r\n").size() + prefix().size() + 2047);

    log.SetLevel(0);
    log << u"fatal";
    EXPECT_THROW(log.Commit(5), std::runtime_error);
    EXPECT_EQ(sink.lines.back().first, "07/04/19 9:05:03 [E] " + prefix() + "fatal\r\n");  // heard first
    // With the threshold above 5 no listener gets the line, yet Commit still throws: the exception
    // does not depend on the line being delivered.
    log.SetLevel(6);
    EXPECT_THROW(log.Commit(5), std::runtime_error);
    // Unlike Commit, Log must not let the level 5 exception out; an escaping one would fail the
    // test here.
    log.Log(5, u"swallowed");
    log.RemoveListener(&sink);
    // Removing a listener that is no longer registered has to be harmless.
    log.RemoveListener(&sink);
}

TEST_F(Log, ThreadsNeverMixTheirLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                // The three inserts and the commit are separate calls, so other threads can run
                // between them; the line holds together only because each thread has a text of its
                // own.
                log << u"thread " << t << u" line " << i;
                log.Commit(1);
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(sink.lines.size(), 200u);
    for (const auto& [line, level] : sink.lines) {
        // The first and the last "[0x" being at the same place means that no second thread's line
        // was joined to this one; the next check wants the first line end to be the end of the
        // text.
        EXPECT_EQ(line.find("[0x"), line.rfind("[0x")) << line;
        EXPECT_EQ(line.find("\r\n"), line.size() - 2) << line;
    }
}

// The chained form: pieces of one line, EndLine with its level; a cleared or dropped
// line leaves nothing behind; level 5 throws after the listeners had the line.
TEST_F(Log, AppendedPiecesEndAsOneLineAndLevelFiveThrows) {
    // Threshold 3 drops the level 2 line below. Together with the cleared one, that leaves two
    // lines of the four begun.
    log.SetLevel(3);
    log.Append("HttpRequest::Send failed: ").Append(12029).Append(u" \u00e9").EndLine(3);
    log.Append("not for the file").EndLine(2);
    log.Append("cleared");
    log.ClearContext();
    // Only the piece that is not valid UTF-8 is replaced; the valid piece before it stays in the
    // line.
    log.Append(std::string("caf\xc3\xa9 ")).Append("\xff\xfe").EndLine(4);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0].first, "07/04/19 9:05:03 [E] " + prefix() + "HttpRequest::Send failed: 12029 \u00e9\r\n");
    EXPECT_EQ(sink.lines[1].first,
              "07/04/19 9:05:03 [S] " + prefix() + "caf\xc3\xa9 <COULD NOT CONVERT MESSAGE TO UNICODE>\r\n");

    // A try block instead of EXPECT_THROW, since the message is checked too: it is the complete
    // line, with time, tag and line end.
    try {
        log.Append("fatal").EndLine(5);
        ADD_FAILURE() << "level 5 must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "07/04/19 9:05:03 [E] " + prefix() + "fatal\r\n");
    }
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_EQ(sink.lines[2].second, 5);
    log.SetLevel(6);
    EXPECT_THROW(log.Append("dropped").EndLine(5), std::runtime_error);
    EXPECT_EQ(sink.lines.size(), 3u);
    log.SetLevel(0);
    // The exact match also shows that the text "dropped" from the level 5 call did not stay in the
    // context.
    log.Append("fresh").EndLine(7);  // no tag above 5
    EXPECT_EQ(sink.lines.back().first, "07/04/19 9:05:03 " + prefix() + "fresh\r\n");
}

class Disk : public ::testing::Test {
protected:
    fs::path folder() const { return dir.path() / "logs"; }
    // The mode is set explicitly because create_directory leaves it to the umask, and a folder
    // writable by group or others would be refused.
    void SetUp() override { fs::create_directory(folder()), fs::permissions(folder(), fs::perms::owner_all); }
    halvo::testing::TempDir dir;
};

TEST_F(Disk, RotatesIntoNumberedBackupsAndWritesEveryQueuedLine) {
    const fs::path base = folder() / "VyrAV_Content.log";
    // The file already holds the full 64 bytes allowed, so the first new line must rotate it. Each
    // backup holds its own number, which makes the shift visible.
    std::ofstream(base) << std::string(64, '0');
    for (int k = 1; k <= 5; ++k) std::ofstream(base.string() + "." + std::to_string(k)) << k;
    {
        // The inner scope matters: the destructor drains the queue, so the files may be read only
        // after it.
        DiskLogger logger(base, 64, 5);
        ASSERT_TRUE(logger.folder_usable());
        logger.Log(u"new line\r\n", 1);
    }
    EXPECT_EQ(read(base), "new line\r\n");
    EXPECT_EQ(read(base.string() + ".1"), std::string(64, '0'));
    // Each backup moved up by one, so ".2" now holds "1" and ".5" holds "4"; the old ".5" is gone.
    // The folder then has six entries, the log and five backups, with no ".6".
    for (int k = 2; k <= 5; ++k) EXPECT_EQ(read(base.string() + "." + std::to_string(k)), std::to_string(k - 1));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 6);
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    {
        // The limit of 1 MiB is far above these hundred short lines, so all of them must land in
        // one file without a rotation.
        DiskLogger logger(base, 1u << 20, 5);
        for (int i = 0; i < 100; ++i) logger.Log(u"line " + host::text::to_utf16(std::to_string(i)) + u"\r\n", 1);
    }
    const std::string text = read(base);
    EXPECT_NE(text.find("line 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("line 99\r\n"), std::string::npos);
}

// The folder is held by its descriptor: a folder swapped in under the same name after the
// logger started gets nothing, and neither does the file a link at the log's name names.
TEST_F(Disk, NeverFollowsASwappedFolderOrALinkedFile) {
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "";
    {
        DiskLogger logger(folder() / "a.log", 32, 5);
        fs::rename(folder(), dir.path() / "moved");
        fs::create_directory(folder());
        // The new folder would pass the check as well, so a logger that looked its path up again
        // would write here.
        fs::permissions(folder(), fs::perms::owner_all);
        // 40 characters exceed the limit of 32, but a line is written whole into the empty file;
        // the next line then finds the file too large and rotates it.
        logger.Log(std::u16string(40, u'x'), 1);
        logger.Log(u"second", 1);  // rotates inside the moved folder
    }
    EXPECT_FALSE(fs::exists(folder() / "a.log"));
    EXPECT_EQ(read(dir.path() / "moved" / "a.log"), "second");
    EXPECT_EQ(read(dir.path() / "moved" / "a.log.1"), std::string(40, 'x'));

    fs::create_symlink(victim, folder() / "b.log");
    {
        DiskLogger logger(folder() / "b.log", 1024, 5);
        logger.Log(u"secret command line", 1);
    }
    EXPECT_EQ(read(victim), "");
}

TEST_F(Disk, AFolderOthersMayWriteGetsNoLog) {
    // Each write bit is tried alone: permissions() replaces the mode, so the second round no
    // longer has the group bit.
    for (fs::perms extra : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(folder(), fs::perms::owner_all | extra);
        {
            DiskLogger logger(folder() / "c.log", 1024, 5);
            EXPECT_FALSE(logger.folder_usable());
            // Logging to a refused logger is allowed and must simply leave no file.
            logger.Log(u"line", 1);
        }
        EXPECT_FALSE(fs::exists(folder() / "c.log"));
    }
    EXPECT_EQ(OpenPrivateFolder(dir.path() / "missing"), -1);
}

// Rotation renames and deletes in the folder: a folder reached through a link, at any
// component, gets no log.
TEST_F(Disk, AFolderReachedThroughALinkGetsNoLog) {
    fs::create_directory(dir.path() / "real");
    fs::create_directory(dir.path() / "real" / "logs");
    // The real folder is private, so the link in the path is the only ground for refusing it.
    fs::permissions(dir.path() / "real" / "logs", fs::perms::owner_all);
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "parent-link");
    fs::create_directory_symlink(folder(), dir.path() / "folder-link");
    // A link as parent, a link as the last component, and a ".." that leads back to a good folder.
    // The path operator does not normalise, so the ".." reaches the logger.
    for (const fs::path& p : {dir.path() / "parent-link" / "logs", dir.path() / "folder-link",
                              folder() / ".." / "logs"}) {
        {
            DiskLogger logger(p / "e.log", 1024, 3);
            EXPECT_FALSE(logger.folder_usable()) << p;
            logger.Log(u"line", 1);
        }
        EXPECT_FALSE(fs::exists(dir.path() / "real" / "logs" / "e.log")) << p;
        EXPECT_FALSE(fs::exists(folder() / "e.log")) << p;
    }
    // The same folder opens by its direct path, which shows that the refusals above came from the
    // links. The caller owns the returned descriptor and closes it.
    const int fd = OpenPrivateFolder(dir.path() / "real" / "logs");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST(DiskRoot, AFolderOfAnotherUserGetsNoLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    halvo::testing::TempDir dir;
    const fs::path folder = dir.path() / "logs";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // The mode stays private and root could still write here, so only the ownership check can keep
    // the file from appearing.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    {
        DiskLogger logger(folder / "d.log", 1024, 5);
        EXPECT_FALSE(logger.folder_usable());
        logger.Log(u"line", 1);
    }
    EXPECT_FALSE(fs::exists(folder / "d.log"));
}

}  // namespace
