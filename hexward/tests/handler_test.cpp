// The event handler through the library's exports, with the library's own file I/O on
// real files: backups before the first write, the writers of each file, scoring reports,
// and what the exports answer for bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "hexward/backup.h"
#include "hexward/tests/corpus.h"
#include "hexward/tests/handler_fixture.h"

namespace {

namespace fs = std::filesystem;
using hexward_test::recorder;
using HexwardHandler = hexward_test::handler_fixture;

TEST_F(HexwardHandler, FirstWriteBacksUpOnceAndTheReportNamesTheBackup) {
    start(config());
    const auto file = dir / "letter.txt";
    const std::string original = hexward_test::prose(3, 10000);
    halvo::testing::write_file(file, original);

    EXPECT_EQ(write(file), hexward::backup_created);
    auto made = backups_in(backups);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(halvo::testing::read_file(made[0]), original);
    EXPECT_EQ(write(file), hexward::backup_created);  // the same backup, not a second one
    EXPECT_EQ(backups_in(backups).size(), 1u);

    halvo::testing::write_file(file, hexward_test::aes(original, 1));
    EXPECT_EQ(close(file), hexward::queued);
    ASSERT_TRUE(recorder::get().wait_detections(1));
    const auto d = recorder::get().detections[0];
    EXPECT_TRUE(d.detected);
    EXPECT_EQ(d.backup_path, hexward_test::win(made[0]));
    EXPECT_EQ(d.file_path, hexward_test::win(file));
    EXPECT_EQ(d.cookie, 77u);
    EXPECT_EQ(d.context, reinterpret_cast<void*>(0x5eed));
    EXPECT_EQ(d.pid, 10u);
    EXPECT_EQ(d.model_type, 0u);
    EXPECT_EQ(d.scores.size(), 1u);
    EXPECT_TRUE(fs::exists(made[0]));  // kept for the service's restore
}

// A backup keeps its original's owner, group and permission bits, which the service's
// restore gives back; set-id bits never. (The owner only where the test may give one.)
TEST_F(HexwardHandler, TheBackupKeepsItsOriginalsOwnerGroupAndPermissions) {
    start(config());
    const struct {
        const char* name;
        mode_t before, kept;
    } cases[] = {
        {"readable by all", 0644, 0644},
        {"the group's, not the owner's", 0064, 0064},
        {"set-id bits", 06754, 0754},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / ("kept" + std::to_string(n) + ".txt");
        halvo::testing::write_file(file, hexward_test::prose(20 + n++, 6000));
        if (halvo::testing::is_root()) ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        const auto before = backups_in(backups);
        EXPECT_EQ(write(file), hexward::backup_created);
        auto made = backups_in(backups);
        std::erase_if(made, [&](const fs::path& p) { return std::find(before.begin(), before.end(), p) != before.end(); });
        ASSERT_EQ(made.size(), 1u);
        struct stat st {};
        ASSERT_EQ(::lstat(made[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.kept);
        if (halvo::testing::is_root()) EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(uid_t{65534}, gid_t{65534}));
    }
}

// An allowance of 16 KiB: what the backups hold decides. A backup counts once, however
// often its file is written, and until its file is deleted, also after the file was
// handed to scoring.
TEST_F(HexwardHandler, UsageCountsEachBackupOnceUntilItsFileIsDeleted) {
    auto c = config();
    c.max_disk_usage_kb = 16;
    start(c);
    const auto a = dir / "a.txt", b = dir / "b.txt", c_file = dir / "c.txt", d = dir / "d.txt";
    halvo::testing::write_file(a, hexward_test::prose(1, 6 * 1024));
    halvo::testing::write_file(b, hexward_test::prose(2, 5 * 1024));
    halvo::testing::write_file(c_file, hexward_test::prose(3, 6 * 1024));
    halvo::testing::write_file(d, hexward_test::prose(4, 6 * 1024));

    EXPECT_EQ(write(a), hexward::backup_created);
    EXPECT_EQ(write(a), hexward::backup_created);
    EXPECT_EQ(write(b), hexward::backup_created);  // 6 + 5 KiB held
    EXPECT_EQ(close(a), hexward::queued);
    ASSERT_TRUE(recorder::get().wait_detections(1));
    const fs::path a_backup = recorder::get().detections[0].backup_path == hexward_test::win(backups_in(backups)[0])
                                  ? backups_in(backups)[0]
                                  : backups_in(backups)[1];
    EXPECT_EQ(write(c_file), hexward::pre_modification_done);  // a's backup is still there: 17 KiB
    EXPECT_EQ(recorder::get().disk_reasons(), std::vector<std::uint32_t>{hexward::allowance_exceeded});

    ASSERT_TRUE(fs::remove(a_backup));  // the service is done with it
    EXPECT_EQ(write(d), hexward::backup_created);  // 5 + 6 KiB
    EXPECT_EQ(recorder::get().disk_reasons().size(), 1u);
}

// The service's I/O over the library's own, with the written file changed by its owner
// after the first read of each of the first `copies` copies of it.
class changing_io final : public hexward::stealth_io_t {
public:
    changing_io(std::function<void()> change, int copies) : change_(std::move(change)), copies_(copies) {}
    std::uint32_t create(const char16_t* p, std::uint32_t a, std::uint32_t s, std::uint32_t d, std::uint32_t o,
                         std::uint64_t* h, const hexward::io_context* c) override {
        if (c->target == 0) fresh_ = true;
        return io().create(p, a, s, d, o, h, c);
    }
    std::uint32_t close(std::uint64_t h, const hexward::io_context* c) override { return io().close(h, c); }
    std::uint32_t delete_file(const char16_t* p, const hexward::io_context* c) override { return io().delete_file(p, c); }
    std::uint32_t read(std::uint64_t h, void* b, std::uint32_t n, std::uint64_t* done,
                       const hexward::io_context* c) override {
        const std::uint32_t r = io().read(h, b, n, done, c);
        if (c->target == 0 && fresh_ && copies_ > 0) {
            fresh_ = false;
            --copies_;
            change_();
        }
        return r;
    }
    std::uint32_t write(std::uint64_t h, const void* b, std::uint32_t n, std::uint64_t* done,
                        const hexward::io_context* c) override {
        return io().write(h, b, n, done, c);
    }
    std::uint32_t getsize(std::uint64_t h, std::uint64_t* s, const hexward::io_context* c) override {
        return io().getsize(h, s, c);
    }
    std::uint32_t seek(std::uint64_t h, std::uint64_t o, const hexward::io_context* c) override { return io().seek(h, o, c); }

private:
    static hexward::stealth_io_t& io() { return hexward::details::own_file_io(); }
    std::function<void()> change_;
    int copies_;
    bool fresh_ = false;
};

// A backup mixing two versions of a file would be restored over the user's file: a file
// that changes while it is copied is copied again once, and fails when it changes again.
TEST_F(HexwardHandler, FileThatChangesWhileCopiedIsCopiedAgainOrFailsItsBackup) {
    const auto file = dir / "big.txt";
    const std::string original = hexward_test::prose(5, 300 * 1024), rewritten = hexward_test::prose(6, 300 * 1024);
    const auto shrink = [&] { std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2); };
    // In place, the same size: only the bytes past the first read differ.
    const auto rewrite = [&] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, rewritten.data(), rewritten.size(), 0), static_cast<ssize_t>(rewritten.size()));
        ::close(fd);
    };
    const struct {
        const char* name;
        std::function<void()> change;
        int copies_changed;
        std::uint32_t state;
        std::string backup;  // "" for none
    } cases[] = {
        {"shrinks each time", shrink, 2, hexward::backup_failed, ""},
        {"rewritten in place each time", rewrite, 2, hexward::backup_failed, ""},
        {"rewritten in place once", rewrite, 1, hexward::backup_created, rewritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder::get().clear();
        start(config());
        halvo::testing::write_file(file, original);
        changing_io io(c.change, c.copies_changed);
        EXPECT_EQ(write(file, 10, &io), c.state);
        const auto made = backups_in(backups);
        if (c.backup.empty()) {
            EXPECT_TRUE(made.empty());  // no mixed or partial copy to restore from
            EXPECT_EQ(recorder::get().disk_reasons(), std::vector<std::uint32_t>{hexward::backup_failure});
            EXPECT_EQ(close(file), hexward::ignored);  // never scored
        } else {
            ASSERT_EQ(made.size(), 1u);
            EXPECT_TRUE(halvo::testing::read_file(made[0]) == c.backup) << "the backup is one whole version";
        }
        lib.shut_down();
        started = false;
    }
}

TEST_F(HexwardHandler, EmptyFileIsNeverBackedUp) {
    start(config());
    const auto file = dir / "empty.txt";
    halvo::testing::write_file(file, "");
    EXPECT_EQ(write(file), hexward::backup_failed);
    EXPECT_TRUE(backups_in(backups).empty());
}

TEST_F(HexwardHandler, ShutDownDeletesBackupsOfFilesStillWritten) {
    start(config());
    const auto file = dir / "open.txt";
    halvo::testing::write_file(file, hexward_test::prose(6, 5000));
    EXPECT_EQ(write(file), hexward::backup_created);
    ASSERT_EQ(backups_in(backups).size(), 1u);
    lib.shut_down();
    started = false;
    EXPECT_TRUE(backups_in(backups).empty());
    EXPECT_TRUE(recorder::get().detections.empty());
}

TEST_F(HexwardHandler, WritersAndProcessEnds) {
    auto c = config();
    c.backup_enabled = 0;
    start(c);
    const auto a = dir / "a.txt", b = dir / "b.txt", never = dir / "never.txt";
    halvo::testing::write_file(a, hexward_test::prose(7, 5000));
    halvo::testing::write_file(b, hexward_test::prose(8, 5000));

    EXPECT_EQ(write(a, 10), hexward::pre_modification_done);
    EXPECT_EQ(write(a, 20), hexward::pre_modification_done);
    std::uint32_t remaining = 99;
    EXPECT_EQ(close(a, 10, &remaining), hexward::pending);
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(close(a, 20, &remaining), hexward::queued);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(close(never, 10), hexward::ignored);
    ASSERT_TRUE(recorder::get().wait_detections(1));
    EXPECT_TRUE(recorder::get().detections[0].backup_path.empty());
    EXPECT_FALSE(recorder::get().detections[0].backup_path_null);

    EXPECT_EQ(write(a, 30), hexward::pre_modification_done);
    EXPECT_EQ(write(b, 30), hexward::pre_modification_done);
    const std::uint32_t pid = 30;
    const hexward_notification force{1, 0, &pid};
    EXPECT_EQ(lib.notify_event(&force), 0u);
    const hexward_process_event ended{1, 30, image_path.c_str()};
    EXPECT_EQ(lib.on_process_event(&ended), 2u);
    ASSERT_TRUE(recorder::get().wait_detections(3));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(recorder::get().detections[i].detected);
        EXPECT_TRUE(recorder::get().detections[i].scores.empty());
    }
}

TEST_F(HexwardHandler, ExportsAnswerBadInputAsDesigned) {
    for (std::uint32_t revision : {1u, 3u}) {
        recorder::get().clear();
        auto c = config();
        c.revision = revision;
        EXPECT_EQ(lib.initialize(&c), 1306u);
        ASSERT_EQ(recorder::get().errors.size(), 1u);
        EXPECT_EQ(recorder::get().errors[0].code, 1306u);
        EXPECT_EQ(recorder::get().errors[0].category, 0u);
    }
    auto c = config();
    c.model_type = 7;
    start(c);
    const hexward_notification nothing{0, 0, nullptr}, unknown{2, 0, nullptr};
    EXPECT_EQ(lib.notify_event(&nothing), 0u);
    EXPECT_EQ(lib.notify_event(&unknown), 160u);

    const auto file = dir / "x.txt";
    halvo::testing::write_file(file, hexward_test::prose(9, 3000));
    const auto path = hexward_test::win(file);
    auto renamed = event(1, path, 10, 1, nullptr);
    EXPECT_EQ(lib.on_file_event(&renamed), hexward::not_processed);
    EXPECT_NE(renamed.stealth_io, nullptr);  // the configured I/O object, stored back
    const auto missing = hexward_test::win(dir / "missing.txt");
    auto gone = event(0, missing, 10, 1, nullptr);
    EXPECT_EQ(lib.on_file_event(&gone), hexward::ignored);  // no effect, no exception

    EXPECT_EQ(write(file), hexward::backup_created);
    EXPECT_EQ(close(file), hexward::queued);
    ASSERT_TRUE(recorder::get().wait_detections(1));
    EXPECT_EQ(recorder::get().detections[0].model_type, 0u);  // unknown kinds score as partial least squares
}

}  // namespace

namespace {

// Events arrive on many threads at once: writes, closes and process ends of different
// files interleave, and each file is reported once.
TEST_F(HexwardHandler, EventsFromManyThreads) {
    auto c = config();
    c.max_disk_usage_kb = 64;  // some backups, some measured before the change
    start(c);
    constexpr int threads = 6, files = 12;
    for (int t = 0; t < threads; ++t)
        for (int f = 0; f < files; ++f)
            halvo::testing::write_file(dir / ("t" + std::to_string(t) + "-" + std::to_string(f) + ".txt"),
                                       hexward_test::prose(static_cast<std::uint64_t>(t * 100 + f), 3000 + 700 * f));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::uint32_t pid = 100 + static_cast<std::uint32_t>(t);
            for (int f = 0; f < files; ++f) {
                const auto file = dir / ("t" + std::to_string(t) + "-" + std::to_string(f) + ".txt");
                write(file, pid);
                write(file, pid);
                if (f % 2) close(file, pid);
            }
            const hexward_process_event ended{1, pid, image_path.c_str()};
            lib.on_process_event(&ended);  // the files left open
        });
    }
    for (auto& w : workers) w.join();
    ASSERT_TRUE(recorder::get().wait_detections(threads * files));
    std::lock_guard lock(recorder::get().mutex);
    std::set<std::u16string> reported;
    for (const auto& d : recorder::get().detections) reported.insert(d.file_path);
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(threads * files));
}

}  // namespace

namespace {

// Which files get a backup, and what it is called: the partial mode of the extension
// (compared without regard to case) names it and may forbid it; a big writer image or
// the global switch forbids it too.
TEST_F(HexwardHandler, PartialModesAndWritersDecideTheBackup) {
    const hexward::partial_mode_config modes[] = {
        {u".docx", 0, 0x100000, 0x1000, 0, {}},
        {u".tmp", 3, 0x100000, 0x1000, 1, {}},
    };
    auto c = config();
    c.partial_modes = modes;
    c.partial_mode_count = 2;
    c.max_initiator_size = 100;
    start(c);
    const auto docx = dir / "report.DOCX", readme = dir / "README", tmp = dir / "x.Tmp";
    for (const auto& f : {docx, readme, tmp}) halvo::testing::write_file(f, hexward_test::prose(11, 4000));

    EXPECT_EQ(write(docx), hexward::backup_created);
    EXPECT_EQ(write(readme), hexward::backup_created);
    EXPECT_EQ(write(tmp), hexward::pre_modification_done);  // its mode forbids backups
    std::vector<std::string> names;
    for (const auto& b : backups_in(backups)) names.push_back(b.filename().string());
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].size(), 38u);  // "{GUID}": the built-in default has no extension
    EXPECT_TRUE(names[1].ends_with(".docx"));

    // A writer image above the limit (100 bytes here) gets no backup.
    halvo::testing::write_file(image, std::string(101, 'x'));
    const auto other = dir / "other.txt";
    halvo::testing::write_file(other, hexward_test::prose(12, 4000));
    EXPECT_EQ(write(other), hexward::pre_modification_done);
    EXPECT_EQ(backups_in(backups).size(), 2u);
}

}  // namespace
