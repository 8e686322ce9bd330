/*
 * Exercises the Win32 path, file and volume calls on temporary folders and, for volumes, on a
 * mount table of the test's making. The fixture creates the folders, writes mountinfo text that
 * names them, and installs the parsed table and a drive map for the whole process until its
 * destructor resets both. The file test takes one small tree through creation, copy, move and
 * removal, so its steps depend on those before them. The last test uses no fixture and sees the
 * mounts of the machine it runs on.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "host/fs/fileapi.h"
#include "host/fs/mounts.h"
#include "host/fs/tests/fs_test_util.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace fileapi_test {
namespace fs = std::filesystem;

using fs_test_util::win_of;

// A drive map and a mount table of the test's own, put back when it goes.
struct Machine {
    halvo::testing::TempDir dir{"halvo-fs-vol"};
    Machine() {
        // Calls that look at the disk, such as reading the attributes of report.txt through its
        // UNC path, need these folders to exist. The disk-bind mount point gets no folder: it
        // stands in the mount table alone, and the lookup of mount paths still reports it.
        fs::create_directories(dir / "disk/inner/deep");
        fs::create_directories(dir / "share/docs");
        fs::create_directories(dir / "usb");
        fs::create_directories(dir / "proc");
        halvo::testing::write_file(dir / "share/docs/report.txt", "remote");
        std::string d = dir.path().string();
        // Rows 2 and 6 share device 8:3, so they are one volume with two mount points, the second
        // showing its /inner folder. Row 4 is read-only, row 5 is a pseudo file system, and row 3
        // carries the server and share that UNC paths are matched against.
        std::string text = "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
                           "2 1 8:3 / " + d + "/disk rw - xfs /dev/sda3 rw\n"
                           "3 1 0:40 / " + d + "/share rw - cifs //FileSrv/Public rw\n"
                           "4 1 8:17 / " + d + "/usb ro - vfat /dev/sdb1 ro\n"
                           "5 1 0:5 / " + d + "/proc rw - proc proc rw\n"
                           "6 1 8:3 /inner " + d + "/disk-bind rw - xfs /dev/sda3 rw\n";
        // Answers for the made-up device numbers without asking the system, so the result is the
        // same on any machine. 8:2 and 8:3 get a UUID, 8:17 is removable, and other devices keep
        // the defaults.
        auto probe = [](std::uint32_t maj, std::uint32_t min, const host::fs::MountEntry&) {
            host::fs::BlockInfo b;
            if (maj == 8 && min == 2) b.uuid = "11111111-2222-3333-4444-555555555555";
            if (maj == 8 && min == 3) b.uuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
            if (maj == 8 && min == 17) b.removable = true;
            return b;
        };
        host::fs::MountTable::set_current_for_tests(
            std::make_shared<host::fs::MountTable>(host::fs::parse_mountinfo(text), probe));
        // Starts from the defaults because the tests still reach the temporary folder through C:,
        // and adds D: on the folder that row 2 mounts.
        host::path::DriveMap map = host::path::DriveMap::defaults();
        map.set(u'D', d + "/disk");
        host::path::set_drive_map(map);
    }
    // Both settings are global, so a later test would otherwise see mounts whose folders are gone.
    // They are reset before dir is destroyed, since members go after this body.
    ~Machine() {
        host::fs::MountTable::set_current_for_tests(nullptr);
        host::path::set_drive_map_source({});
    }
};

// A failure comes back as the last digit of its code in angle brackets, so 206 gives "<6>". That
// can't equal a real path, and the comparison in the test fails with a hint of the cause.
std::u16string volume_path(const std::u16string& p, DWORD size = 512) {
    std::u16string buf(size, u'\0');
    if (!GetVolumePathNameW(p.c_str(), buf.data(), size)) return u"<" + std::u16string(1, u'0' + GetLastError() % 10) + u">";
    return std::u16string(buf.c_str());
}
}  // namespace fileapi_test

TEST(FsFileApi, FilesAndFolders) {
    using namespace fileapi_test;
    halvo::testing::TempDir dir("halvo-fs-api");
    std::u16string base = win_of(dir.path());
    std::u16string sub = base + u"\\New Folder", file = sub + u"\\a.txt", other = base + u"\\b.txt";

    EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    std::u16string deep = base + u"\\no\\such";
    EXPECT_FALSE(CreateDirectoryW(deep.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The answer is the attribute bit, 16, and not 1, so it must not be compared with TRUE.
    EXPECT_EQ(PathIsDirectoryW(sub.c_str()), static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY));

    halvo::testing::write_file(dir / "New Folder/a.txt", "hello");
    EXPECT_TRUE(PathFileExistsW(file.c_str()));
    EXPECT_FALSE(PathIsDirectoryW(file.c_str()));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);

    EXPECT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    // READONLY was set by itself, yet ARCHIVE is still reported with it. Setting NORMAL below
    // clears the read-only state and brings back ARCHIVE, not NORMAL.
    EXPECT_EQ(GetFileAttributesW(file.c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(file.c_str()), FILE_ATTRIBUTE_ARCHIVE);

    std::u16string missing = base + u"\\missing.txt", missing_dir = base + u"\\nodir\\x.txt";
    EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(missing_dir.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Copy keeps content and last write time; it never copies onto the source.
    EXPECT_TRUE(CopyFileW(file.c_str(), other.c_str(), TRUE));
    EXPECT_EQ(halvo::testing::read_file(dir / "b.txt"), "hello");
    EXPECT_FALSE(CopyFileW(file.c_str(), other.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // Overwriting is allowed here, but source and target are one file. Truncating the target first
    // would empty the source, which is why the content is read again.
    EXPECT_FALSE(CopyFileW(file.c_str(), file.c_str(), FALSE));
    EXPECT_EQ(halvo::testing::read_file(dir / "New Folder/a.txt"), "hello");
    WIN32_FILE_ATTRIBUTE_DATA copied{};
    GetFileAttributesExW(other.c_str(), GetFileExInfoStandard, &copied);
    // The source's time was taken before the attribute changes and the copies, so those must have
    // left it alone too.
    EXPECT_EQ(host::win::to_u64(copied.ftLastWriteTime), host::win::to_u64(data.ftLastWriteTime));

    // Moves: no replace without the flag.
    EXPECT_FALSE(MoveFileExW(file.c_str(), other.c_str(), 0));
    // CopyFileW reports the same clash as ERROR_FILE_EXISTS; a move has its own code.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileExW(file.c_str(), other.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_FALSE(PathFileExistsW(file.c_str()));

    EXPECT_FALSE(DeleteFileW(sub.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectoryW(other.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    // The move took a.txt away, so the folder needs a new file to count as not empty.
    halvo::testing::write_file(dir / "New Folder/keep", "x");
    EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    std::u16string keep = sub + u"\\keep";
    EXPECT_TRUE(DeleteFileW(keep.c_str()));
    EXPECT_TRUE(RemoveDirectoryW(sub.c_str()));

    // A link to a folder is removed as a file, never walked into.
    fs::create_directory(dir / "target");
    halvo::testing::write_file(dir / "target/precious", "keep me");
    fs::create_directory_symlink("target", dir / "link");
    std::u16string link = base + u"\\link";
    EXPECT_FALSE(PathIsDirectoryW(link.c_str()));
    EXPECT_FALSE(RemoveDirectoryW(link.c_str()));
    EXPECT_TRUE(DeleteFileW(link.c_str()));
    EXPECT_EQ(halvo::testing::read_file(dir / "target/precious"), "keep me");

    WCHAR buf[8];
    std::u16string longname = base + u"\\target\\precious";
    // Eight characters can't hold the path, so the call returns the size needed, NUL included. A
    // return of 0 means failure, as the missing file below shows.
    DWORD need = GetLongPathNameW(longname.c_str(), buf, 8);
    EXPECT_EQ(need, longname.size() + 1);
    EXPECT_EQ(GetLongPathNameW(missing.c_str(), buf, 8), 0u);
}

TEST(FsFileApi, TooLongPathsFailCleanly) {
    using namespace fileapi_test;
    halvo::testing::TempDir dir("halvo-fs-long");
    // Grows by 201 characters a turn to more than 5000, past the 4096 bytes Linux allows for a
    // path. The 200-character names are within the limit for one name, so it is the total that
    // gets refused.
    std::u16string p = win_of(dir.path());
    while (p.size() < 5000) p += u"\\" + std::u16string(200, u'x');
    EXPECT_FALSE(CreateDirectoryW(p.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(GetFileAttributesW(p.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    std::u16string name = win_of(dir.path()) + u"\\" + std::u16string(300, u'n');  // one name past 255 bytes
    EXPECT_FALSE(CreateDirectoryW(name.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing was made under a cut name
}

TEST(FsFileApi, VolumesDrivesAndMountPoints) {
    using namespace fileapi_test;
    Machine m;
    std::u16string base = win_of(m.dir.path());

    // The mount point of the volume holding a path, lexically; pseudo mounts are not volumes.
    EXPECT_EQ(volume_path(u"C:\\etc\\passwd"), u"C:\\");
    EXPECT_EQ(volume_path(base + u"\\share\\docs\\report.txt"), base + u"\\share\\");
    // Row 5 mounts proc here, but it does not count as a volume, so the answer is the root mount
    // around it.
    EXPECT_EQ(volume_path(base + u"\\proc\\1\\exe"), u"C:\\");
    EXPECT_EQ(volume_path(u"D:\\inner\\x"), u"D:\\");
    EXPECT_EQ(volume_path(u"\\\\?\\D:\\inner"), u"\\\\?\\D:\\");
    // No row mounts this share; the answer comes from the first two parts of the path itself.
    EXPECT_EQ(volume_path(u"\\\\server\\share\\x\\y"), u"\\\\server\\share\\");
    std::u16string small(4, u'?');
    EXPECT_FALSE(GetVolumePathNameW((base + u"\\share\\x").c_str(), small.data(), 4));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"c:"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"D:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW((base + u"\\share\\").c_str()), DRIVE_REMOTE);
    EXPECT_EQ(GetDriveTypeW((base + u"\\usb\\").c_str()), DRIVE_REMOVABLE);
    EXPECT_EQ(GetDriveTypeW((base + u"\\proc\\").c_str()), DRIVE_UNKNOWN);
    // A plain folder inside a volume is not a root, unlike the mount points above.
    EXPECT_EQ(GetDriveTypeW((base + u"\\disk\\inner\\").c_str()), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
    // Row 3 says FileSrv/Public, so server and share are compared without regard to case.
    EXPECT_EQ(GetDriveTypeW(u"\\\\FILESRV\\public\\"), DRIVE_REMOTE);
    EXPECT_EQ(GetDriveTypeW(u"\\\\nobody\\public\\"), DRIVE_NO_ROOT_DIR);

    // UNC paths reach the mounted share; network paths are told apart.
    std::u16string unc = u"\\\\FileSrv\\Public\\docs\\report.txt";
    // The share is mounted on the fixture's share folder, so this reaches share/docs/report.txt.
    EXPECT_EQ(GetFileAttributesW(unc.c_str()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(PathIsNetworkPathW(unc.c_str()));
    EXPECT_TRUE(PathIsNetworkPathW((base + u"\\share\\docs").c_str()));
    EXPECT_FALSE(PathIsNetworkPathW(u"C:\\etc"));
    std::u16string nounc = u"\\\\other\\x\\y";
    EXPECT_EQ(GetFileAttributesW(nounc.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

    DWORD serial = 0, maxlen = 0, flags = 0;
    WCHAR fsname[MAX_PATH + 1], label[MAX_PATH + 1];
    ASSERT_TRUE(GetVolumeInformationW(u"D:\\", label, MAX_PATH + 1, &serial, &maxlen, &flags, fsname, MAX_PATH + 1));
    EXPECT_EQ(std::u16string(fsname), u"xfs");
    EXPECT_EQ(std::u16string(label), u"");
    EXPECT_EQ(maxlen, 255u);
    EXPECT_NE(serial, 0u);
    // "FAT32" and its NUL take six characters: a buffer of 6 fits, and the 5 tried below is too
    // small. Outputs passed as null are left out.
    ASSERT_TRUE(GetVolumeInformationW((base + u"\\usb\\").c_str(), nullptr, 0, nullptr, nullptr, &flags, fsname, 6));
    EXPECT_EQ(std::u16string(fsname), u"FAT32");
    EXPECT_TRUE(flags & FILE_READ_ONLY_VOLUME);
    EXPECT_FALSE(GetVolumeInformationW((base + u"\\usb\\").c_str(), nullptr, 0, nullptr, nullptr, nullptr, fsname, 5));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Without its backslash the root is a malformed name; with one, a folder below the root is
    // well formed but still not a root.
    EXPECT_FALSE(GetVolumeInformationW(u"D:", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(GetVolumeInformationW(u"D:\\inner\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_ROOT);
    EXPECT_FALSE(GetVolumeInformationW((base + u"\\proc\\").c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));

    // Volume names, and each volume's mount paths: drive roots first.
    WCHAR vol[64];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"D:\\", vol, 64));
    EXPECT_EQ(std::u16string(vol), u"\\\\?\\Volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\");
    // This failure must leave vol as it was, because the lookups below go on using the full name.
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(u"D:\\", vol, 10));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    DWORD need = 0;
    // The first call just asks for the size: it fails with ERROR_MORE_DATA and leaves the length
    // in need.
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(vol, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::u16string names(need, u'?');
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(vol, names.data(), need, &need));
    // Paths end in a NUL each and one more NUL ends the list. The strings are compared whole, so
    // need has to count exactly these characters.
    std::u16string expect = u"D:\\" + std::u16string(1, u'\0') + base + u"\\disk-bind\\" + std::u16string(1, u'\0') +
                            std::u16string(1, u'\0');
    EXPECT_EQ(names, expect);

    std::vector<std::u16string> volumes;
    WCHAR name[128];
    HANDLE h = FindFirstVolumeW(name, 128);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do volumes.emplace_back(name);
    while (FindNextVolumeW(h, name, 128));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(h));
    // Six rows give four volumes, since proc is left out and the two rows on 8:3 count once.
    EXPECT_EQ(volumes.size(), 4u);  // ext4, xfs, cifs, vfat; not proc

    // Through the volume name to a file.
    std::u16string by_guid = std::u16string(vol) + u"inner";
    EXPECT_EQ(GetFileAttributesW(by_guid.c_str()), FILE_ATTRIBUTE_DIRECTORY);

    // Drives: the letters whose folders exist.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
    DWORD size = GetLogicalDriveStringsW(0, nullptr);
    // Two roots of three characters with their NULs make 8, and the closing NUL makes 9. The call
    // that fills the buffer returns 8, leaving that last one out.
    EXPECT_EQ(size, 9u);
    std::u16string drives(size, u'?');
    EXPECT_EQ(GetLogicalDriveStringsW(size, drives.data()), 8u);
    // The explicit length keeps the NULs inside; without it the string would end after the first
    // root.
    EXPECT_EQ(drives, std::u16string(u"C:\\\0D:\\\0\0", 9));

    ULARGE_INTEGER avail{}, total{}, freeb{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &avail, &total, &freeb));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(avail.QuadPart, total.QuadPart);
}

// Runs on the real mounts, so it needs a host where /proc is a mount point and /etc is not. The
// reparse bit does not make /proc a volume: its volume path is still the root of C:.
TEST(FsFileApi, MountRootsAreReparsePoints) {
    DWORD a = GetFileAttributesW(u"C:\\proc");
    EXPECT_EQ(a, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(GetFileAttributesW(u"C:\\etc"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
    WCHAR buf[MAX_PATH];
    ASSERT_TRUE(GetVolumePathNameW(u"C:\\proc\\self\\status", buf, MAX_PATH));
    EXPECT_EQ(std::u16string(buf), u"C:\\");
}
