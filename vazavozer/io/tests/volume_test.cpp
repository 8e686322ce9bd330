#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include "host/fs/mounts.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "testing/testing.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/tests/log_capture.h"
#include "vazavozer/io/tests/io_test_util.h"
#include "vazavozer/io/volume.h"

namespace volume_test {

namespace fs = std::filesystem;
namespace kb = keelbase::v1;

using vz_io_test::win_of;

const std::error_code kNoUsn = make_error_code(nqa::volume_error::usn_not_supported);

std::optional<nqa::mounted_volume> listed(const nqa::volume_impl& v, std::u16string_view mount) {
    for (const auto& m : v.volumes())
        if (m.mount_path == mount) return m;
    return std::nullopt;
}

// Waits until the coarse clock that stamps ctime has moved past the file's ctime, so the
// next change gets a later one even where timestamps tick coarsely (host/fs's limit).
void next_tick(const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return ns(now) > ns(st.st_ctim);
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1)));
}

// A private tmpfs mounted in a folder, in this thread's own mount namespace.
struct private_tmpfs {
    halvo::testing::TempDir dir{"vz-io-tmpfs"};
    fs::path mnt = dir / "mnt";
    bool mounted = false;
    private_tmpfs() {
        fs::create_directories(mnt);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        mounted = ::mount("none", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~private_tmpfs() {
        if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    }
};

struct VzVolume : ::testing::Test {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir{"vz-io-volume"};
    nqa::file_io_win32 io;
};

TEST_F(VzVolume, ListsTheMachinesVolumes) {
    nqa::volume_impl v(io);
    EXPECT_EQ(v.enumerations(), 1u);
    auto c = listed(v, u"C:\\");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->drive_type, 3u);
    EXPECT_NE(c->journal_id, 0u);
    EXPECT_TRUE(c->system_volume);  // the system folder is the install folder, on C:
    EXPECT_TRUE(c->volume_path.starts_with(u"\\\\?\\Volume{"));
    EXPECT_TRUE(c->volume_path.ends_with(u"}\\"));
    auto fixed = v.fixed_drives();
    EXPECT_NE(std::find(fixed.begin(), fixed.end(), u"C:\\"), fixed.end());
    for (const auto& m : v.volumes()) {
        EXPECT_EQ(m.system_volume, m.mount_path == u"C:\\") << std::string(m.mount_path.begin(), m.mount_path.end());
        EXPECT_EQ(m.journal_id != 0, m.drive_type == 3u);
    }
    EXPECT_EQ(kNoUsn.message(), "volume doesn't support usn or usn not enabled");
    EXPECT_STREQ(kNoUsn.category().name(), "nqa.volume");
    EXPECT_EQ(std::error_code(0, nqa::volume_error_category()).message(), "success");
    EXPECT_EQ(std::error_code(7, nqa::volume_error_category()).message(), "unknown volume error: 7");
}

TEST_F(VzVolume, IdentityOfAFile) {
    nqa::volume_impl v(io);
    halvo::testing::write_file(dir / "a.txt", "abc");
    const std::u16string path = win_of(dir / "a.txt");
    auto info = v.get_file_info(path);
    ASSERT_TRUE(info) << info.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(info->file_id, st.st_ino);
    EXPECT_EQ(info->usn, static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u + st.st_ctim.tv_nsec);
    auto holder = listed(v, u"C:\\");
    EXPECT_EQ(info->volume, holder->volume_path);
    EXPECT_EQ(info->journal_id, holder->journal_id);
    EXPECT_TRUE(info->system_volume);
    // The long form names the same file.
    EXPECT_EQ(*v.get_file_info(u"\\\\?\\" + path), *info);
    // A rename within the volume keeps the id.
    fs::rename(dir / "a.txt", dir / "b.txt");
    EXPECT_EQ(v.get_file_info(win_of(dir / "b.txt"))->file_id, info->file_id);
    EXPECT_EQ(v.get_file_info(path).error(), kb::make_win32_error(ERROR_FILE_NOT_FOUND));
}

// The identity taken to forget a file's verdict is the one a look-up takes, without an
// open for reading (an access an on-access sensor would be asked about): a file, a folder
// and a missing file.
TEST_F(VzVolume, UnreadIdentityIsTheLookupsWithoutReadingTheFile) {
    nqa::volume_impl v(io);
    halvo::testing::write_file(dir / "a.txt", "abc");
    fs::create_directories(dir / "folder");
    for (const char* name : {"a.txt", "folder", "missing.txt"}) {
        SCOPED_TRACE(name);
        const std::u16string path = win_of(dir / name);
        const auto read_before = host::fs::opens_by_name();
        auto looked_up = v.get_file_info(path);
        const auto read_opens = host::fs::opens_by_name() - read_before;
        const auto before = host::fs::opens_by_name();
        auto unread = v.get_unread_file_info(path);
        EXPECT_EQ(host::fs::opens_by_name(), before);
        ASSERT_EQ(static_cast<bool>(unread), static_cast<bool>(looked_up));
        if (looked_up) {
            EXPECT_EQ(read_opens, 1u);
            EXPECT_EQ(*unread, *looked_up);
        } else {
            EXPECT_EQ(unread.error(), looked_up.error());
        }
    }
}

// The identity of the file a descriptor holds: that file's, whatever the path names now,
// and the descriptor stays the caller's.
TEST_F(VzVolume, IdentityOfAHeldDescriptor) {
    nqa::volume_impl v(io);
    const fs::path p = dir / "held.txt";
    halvo::testing::write_file(p, "abc");
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto held = v.get_descriptor_file_info(win_of(p), fd);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(*held, *v.get_file_info(win_of(p)));
    halvo::testing::write_file(dir / "new.txt", "another");
    fs::rename(dir / "new.txt", p);
    auto replaced = v.get_descriptor_file_info(win_of(p), fd);  // its link count, and so its ctime, moved
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->file_id, held->file_id);
    EXPECT_EQ(replaced->volume, held->volume);
    EXPECT_NE(v.get_file_info(win_of(p))->file_id, held->file_id);
    std::u16string lower = win_of(p);
    lower[0] = u'c';  // a drive root that is not listed
    EXPECT_EQ(v.get_descriptor_file_info(lower, fd).error(), kNoUsn);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open, still the caller's
    ::close(fd);
    EXPECT_FALSE(v.get_descriptor_file_info(win_of(p), fd));  // closed
    const int proc = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);  // no volume
    ASSERT_GE(proc, 0);
    EXPECT_FALSE(v.get_descriptor_file_info(win_of(p), proc));
    ::close(proc);
}

// Every change a verdict must not survive gives the file another identity.
TEST_F(VzVolume, ChangesGiveAnotherIdentity) {
    nqa::volume_impl v(io);
    struct change {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    auto write = [](const fs::path& p, const char* text) {
        std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::out);
        out << text;
    };
    const change changes[] = {
        {"same-size write", [&](const fs::path& p) { write(p, "xyz"); }},
        {"truncate", [](const fs::path& p) { fs::resize_file(p, 1); }},
        {"chmod", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); }},
        {"rename over", [](const fs::path& p) {
             halvo::testing::write_file(p.string() + ".new", "abc");
             fs::rename(p.string() + ".new", p);
         }},
        {"write through a hard link", [&](const fs::path& p) { write(p.string() + ".link", "xyz"); }},
        {"delete and recreate", [](const fs::path& p) {
             fs::remove(p);
             halvo::testing::write_file(p, "abc");
         }},
    };
    for (const auto& c : changes) {
        const fs::path p = dir / "f.txt";
        fs::remove(p);
        fs::remove(p.string() + ".link");
        halvo::testing::write_file(p, "abc");
        fs::create_hard_link(p, p.string() + ".link");
        auto before = v.get_file_info(win_of(p));
        ASSERT_TRUE(before) << c.name;
        next_tick(p);
        c.apply(p);
        auto after = v.get_file_info(win_of(p));
        ASSERT_TRUE(after) << c.name;
        EXPECT_TRUE(after->file_id != before->file_id || after->usn != before->usn) << c.name;
        EXPECT_EQ(after->volume, before->volume) << c.name;
        EXPECT_EQ(after->journal_id, before->journal_id) << c.name;
        // Unchanged, it stays the same.
        EXPECT_EQ(*v.get_file_info(win_of(p)), *after) << c.name;
    }
}

// A path the list does not hold lists the volumes again only when the mount table changed.
TEST_F(VzVolume, MissesListAgainOnlyAfterAMountChange) {
    nqa::volume_impl v(io);
    vz_test::log_capture cap;
    for (const char16_t* path : {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x", u"x\\relative", u"Q:\\x"}) {
        EXPECT_EQ(v.get_file_info(path).error(), kNoUsn);
    }
    halvo::testing::write_file(dir / "a.txt", "abc");
    std::u16string lower = win_of(dir / "a.txt");
    lower[0] = u'c';
    EXPECT_EQ(v.get_file_info(lower).error(), kNoUsn);
    EXPECT_EQ(v.enumerations(), 1u);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, u"[volume] '\\\\server\\share\\x' not found in volumes");
    EXPECT_EQ(lines[0].level, 4u);

    // The table moved: the next miss lists again, once.
    host::fs::MountTable::set_current_for_tests(host::fs::MountTable::current());
    EXPECT_EQ(v.get_file_info(u"\\\\server\\share\\x").error(), kNoUsn);
    EXPECT_EQ(v.enumerations(), 2u);
    EXPECT_EQ(v.get_file_info(u"\\\\server\\share\\x").error(), kNoUsn);
    EXPECT_EQ(v.enumerations(), 2u);
    host::fs::MountTable::set_current_for_tests(nullptr);
    // Hits never list.
    EXPECT_TRUE(v.get_file_info(win_of(dir / "a.txt")));
    EXPECT_EQ(v.enumerations(), 2u);
}

// Lookups on many threads while misses list the volumes again: every answer is whole.
TEST_F(VzVolume, LookupsWhileTheListIsMadeAgain) {
    nqa::volume_impl v(io);
    std::vector<std::u16string> paths;
    std::vector<nqa::file_info> expected;
    for (int i = 0; i < 4; ++i) {
        halvo::testing::write_file(dir / ("f" + std::to_string(i)), "x");
        paths.push_back(win_of(dir / ("f" + std::to_string(i))));
        expected.push_back(*v.get_file_info(paths.back()));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                auto info = v.get_file_info(paths[(t + i) % paths.size()]);
                if (!info || *info != expected[(t + i) % paths.size()]) ++wrong;
                (void)v.fixed_drives();
            }
        });
    for (int round = 0; round < 50; ++round) {
        host::fs::MountTable::set_current_for_tests(host::fs::MountTable::current());
        EXPECT_EQ(v.get_file_info(u"\\\\server\\share\\x").error(), kNoUsn);
    }
    stop = true;
    for (auto& r : readers) r.join();
    host::fs::MountTable::set_current_for_tests(nullptr);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(v.enumerations(), 51u);
}

TEST_F(VzVolume, UsnByIdOfRememberedFiles) {
    nqa::volume_impl v(io);
    halvo::testing::write_file(dir / "a.txt", "abc");
    const std::u16string path = win_of(dir / "a.txt");
    auto info = v.get_file_info(path);
    ASSERT_TRUE(info);
    std::optional<std::uint64_t> journal;
    auto vol = v.open_volume(info->volume, journal);
    ASSERT_TRUE(vol) << vol.error().message();
    EXPECT_EQ(journal, info->journal_id);

    vz_test::log_capture cap;
    // Never remembered: as if no file had the id, silently.
    EXPECT_EQ(v.get_usn(*vol, info->file_id).error(), kb::make_win32_error(87));
    ASSERT_FALSE(v.remember_path(path, *info));
    EXPECT_EQ(*v.get_usn(*vol, info->file_id), info->usn);
    // A stale identity is not remembered under the path.
    nqa::file_info other = *info;
    other.file_id += 1;
    EXPECT_EQ(v.remember_path(path, other), kb::make_win32_error(ERROR_FILE_NOT_FOUND));
    // Found by its name, never opened (an open of a watched file is one more access for
    // the on-access sensor), and through a link as the file it names.
    struct counting_io final : vz_io_test::forwarding_io {
        mutable int opens = 0;
        nqa::result<nqa::file_handle> open(const std::u16string& p) const override {
            ++opens;
            return forwarding_io::open(p);
        }
    } counted;
    nqa::volume_impl watched(counted);
    halvo::testing::write_file(dir / "b.txt", "abcd");
    fs::create_symlink(dir / "b.txt", dir / "b.lnk");
    auto b = v.get_file_info(win_of(dir / "b.txt"));
    ASSERT_TRUE(b);
    counted.opens = 0;  // the volumes' listing opens their roots
    ASSERT_FALSE(watched.remember_path(win_of(dir / "b.lnk"), *b));
    EXPECT_EQ(counted.opens, 0);
    EXPECT_EQ(*v.get_usn(*vol, b->file_id), b->usn);
    // Deleted: 87 again, without a line.
    fs::remove(dir / "a.txt");
    EXPECT_EQ(v.get_usn(*vol, info->file_id).error(), kb::make_win32_error(87));
    EXPECT_TRUE(cap.take().empty());

    // A volume that cannot be opened is reported.
    auto bad = v.open_volume(u"\\\\?\\Volume{00000000-1111-2222-3333-444444444444}\\", journal);
    EXPECT_FALSE(bad);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(u"[volume]"), std::u16string::npos);
    EXPECT_NE(lines[0].text.find(u"failed to open '\\\\?\\Volume{00000000"), std::u16string::npos);

    // Deleting the volume's journal gives it a new id (once the store tells of the change).
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                            (u"SYSTEM\\Halvo\\UsnJournals\\" + info->volume.substr(10, 38)).c_str()),
              ERROR_SUCCESS);
    std::optional<std::uint64_t> renewed;
    EXPECT_TRUE(halvo::testing::eventually([&] { return v.open_volume(info->volume, renewed) && renewed != journal; }));
}

// A file on a file system mounted under a drive's folder belongs to that file system's
// volume, not the drive's: their file ids would collide. The mount is found at the first
// miss after it.
using RootVzVolume = VzVolume;
TEST_F(RootVzVolume, FileUnderAFolderMountHasItsOwnVolume) {
    HALVO_REQUIRE_ROOT();
    nqa::volume_impl v(io);
    private_tmpfs t;
    ASSERT_TRUE(t.mounted);
    fs::create_directories(t.dir / "bind");
    ASSERT_EQ(::mount(t.mnt.c_str(), (t.dir / "bind").c_str(), nullptr, MS_BIND, nullptr), 0);
    halvo::testing::write_file(t.mnt / "f.txt", "tmp");
    halvo::testing::write_file(t.dir / "g.txt", "drive");

    auto on_tmpfs = v.get_file_info(win_of(t.mnt / "f.txt"));
    ASSERT_TRUE(on_tmpfs) << on_tmpfs.error().message();
    EXPECT_EQ(v.enumerations(), 2u);
    auto on_drive = v.get_file_info(win_of(t.dir / "g.txt"));
    ASSERT_TRUE(on_drive);
    EXPECT_NE(on_tmpfs->volume, on_drive->volume);
    EXPECT_NE(on_tmpfs->journal_id, on_drive->journal_id);
    EXPECT_FALSE(on_tmpfs->system_volume);
    auto mnt = listed(v, win_of(t.mnt) + u"\\");
    ASSERT_TRUE(mnt);
    EXPECT_EQ(on_tmpfs->volume, mnt->volume_path);
    EXPECT_EQ(mnt->drive_type, 3u);

    // One volume, two mount points: listed twice, one volume; the file is the same through both.
    auto bind = listed(v, win_of(t.dir / "bind") + u"\\");
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->volume_path, mnt->volume_path);
    EXPECT_EQ(bind->journal_id, mnt->journal_id);
    EXPECT_EQ(*v.get_file_info(win_of(t.dir / "bind" / "f.txt")), *on_tmpfs);
    EXPECT_EQ(v.enumerations(), 2u);

    // The id opens on the tmpfs's volume only.
    ASSERT_FALSE(v.remember_path(win_of(t.mnt / "f.txt"), *on_tmpfs));
    std::optional<std::uint64_t> journal;
    auto tmp_volume = v.open_volume(on_tmpfs->volume, journal);
    auto drive_volume = v.open_volume(on_drive->volume, journal);
    ASSERT_TRUE(tmp_volume && drive_volume);
    EXPECT_EQ(*v.get_usn(*tmp_volume, on_tmpfs->file_id), on_tmpfs->usn);
    EXPECT_FALSE(v.get_usn(*drive_volume, on_tmpfs->file_id));
    ::umount2((t.dir / "bind").c_str(), MNT_DETACH);
}

}  // namespace volume_test
