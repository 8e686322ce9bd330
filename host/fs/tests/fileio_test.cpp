/*
 * Exercises file handles from open to close: creation modes, reads, writes, seeks, metadata,
 * deletion and replacement, with several results checked against what Linux reports for the same
 * file. A small owner type closes handles at the end of a scope; where the moment of closing is
 * itself under test, the raw handle is closed by hand. Steps inside a test build on the content
 * and file position left by earlier ones, so their order matters. The last test needs root and
 * gives a thread of its own another file system identity.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/fs/stat.h"
#include "host/fs/tests/fs_test_util.h"
#include "host/path/drives.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "testing/testing.h"

#include <thread>

namespace fileio_test {
namespace fs = std::filesystem;

using fs_test_util::win_of;

// Closes a handle when it goes.
struct Handle {
    HANDLE h;
    // Owns the handle from here on. Keep a single owner, since a copy would close the same handle
    // again.
    explicit Handle(HANDLE v) : h(v) {}
    ~Handle() {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE and CreateEventW as null, so both
        // count as nothing to close.
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};
}  // namespace fileio_test

TEST(FsFileIo, CreateReadWriteSeek) {
    using namespace fileio_test;
    halvo::testing::TempDir dir("halvo-fs-io");
    std::u16string p = win_of(dir / "data.bin");

    Handle w(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(w.ok()) << GetLastError();
    // A newly made file must also clear the last error, because other modes succeed with
    // ERROR_ALREADY_EXISTS and callers tell the two apart by this code.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w.h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    EXPECT_TRUE(FlushFileBuffers(w.h));
    char buf[32] = {};
    EXPECT_FALSE(ReadFile(w.h, buf, 4, &n, nullptr));  // no read right
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_EQ(CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // The first handle is still open with share mode 0, and this open must succeed all the same:
    // no sharing violation is expected between the two.
    Handle again(CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
    EXPECT_TRUE(again.ok());
    // The open succeeded; the code only tells that the file was there before.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    std::u16string missing = win_of(dir / "nope");
    EXPECT_EQ(CreateFileW(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    Handle r(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(ReadFile(r.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hello world");
    ASSERT_TRUE(ReadFile(r.h, buf, sizeof buf, &n, nullptr));  // end of file: TRUE, nothing read
    EXPECT_EQ(n, 0u);

    LARGE_INTEGER d{}, pos{};
    // "hello " is six bytes, so reading five from offset 6 gives "world" and leaves the position
    // at 11.
    d.QuadPart = 6;
    ASSERT_TRUE(SetFilePointerEx(r.h, d, &pos, FILE_BEGIN));
    EXPECT_EQ(pos.QuadPart, 6);
    ASSERT_TRUE(ReadFile(r.h, buf, 5, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    // From position 11 this would lead to -89, so the seek is refused.
    d.QuadPart = -100;
    EXPECT_FALSE(SetFilePointerEx(r.h, d, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // Counted from the end: 11 - 5 = 6.
    EXPECT_EQ(SetFilePointer(r.h, -5, nullptr, FILE_END), 6u);

    OVERLAPPED ov{};
    // The offset comes from here and not from the file pointer, which stands at 6: bytes 2 to 4 of
    // "hello world" are "llo".
    ov.Offset = 2;
    // The event starts unsignalled, so the wait with a zero timeout below proves that ReadFile set
    // it and had finished on return.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(ReadFile(r.h, buf, 3, nullptr, &ov));
    EXPECT_EQ(std::string(buf, 3), "llo");
    EXPECT_EQ(ov.InternalHigh, 3u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(ov.hEvent);

    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(r.h, &size));
    EXPECT_EQ(size.QuadPart, 11);
    // SetEndOfFile cuts at the file pointer, so this seek is what turns 11 bytes into 5.
    EXPECT_EQ(SetFilePointer(r.h, 5, nullptr, FILE_BEGIN), 5u);
    EXPECT_TRUE(SetEndOfFile(r.h));
    // Starts at a wrong value so that the 0 checked below must have been written by the call.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(r.h, &high), 5u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(GetFileType(r.h), FILE_TYPE_DISK);

    FILETIME when = host::win::filetime_from_unix_seconds(1500000000), got{};
    EXPECT_TRUE(SetFileTime(r.h, nullptr, nullptr, &when));
    EXPECT_TRUE(GetFileTime(r.h, nullptr, nullptr, &got));
    EXPECT_EQ(host::win::to_u64(got), host::win::to_u64(when));

    // Truncating on create.
    Handle t(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // The open succeeds and still tells that a file was there, though its 5 bytes are dropped.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(fs::file_size(dir / "data.bin"), 0u);
}

TEST(FsFileIo, WhatMayBeOpened) {
    using namespace fileio_test;
    halvo::testing::TempDir dir("halvo-fs-io");
    fs::create_directory(dir / "folder");
    std::u16string folder = win_of(dir / "folder");
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; the same call with that flag succeeds
    // just below.
    EXPECT_EQ(CreateFileW(folder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Handle d(CreateFileW(folder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_TRUE(d.ok());

    EXPECT_EQ(CreateFileW(u"C:\\proc\\self\\status", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A device node gets another code than a file under /proc, so a caller can tell the two
    // refusals apart.
    EXPECT_EQ(CreateFileW(u"C:\\dev\\null", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // A link to /proc leads nowhere either.
    fs::create_symlink("/proc/self/status", dir / "status");
    std::u16string link = win_of(dir / "status");
    EXPECT_EQ(CreateFileW(link.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Deleted on close, and only that file.
    std::u16string tmp = win_of(dir / "temp.tmp");
    // Kept as a raw handle because the close is what deletes the file, and the second close below
    // must find the handle no longer valid.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fs::exists(dir / "temp.tmp"));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(fs::exists(dir / "temp.tmp"));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FsFileIo, IdentityAndFinalPath) {
    using namespace fileio_test;
    halvo::testing::TempDir dir("halvo-fs-io");
    // The name holds an a-umlaut as two UTF-8 bytes and a colon. In Windows form these become one
    // unit each, U+00E4 and U+F03A.
    halvo::testing::write_file(dir / "n\xC3\xA4me:1.txt", "abc");
    std::u16string p = win_of(dir / "n\xC3\xA4me:1.txt");
    EXPECT_NE(p.find(u"n\u00E4me\uF03A1.txt"), std::u16string::npos);
    // Access 0 is enough for the metadata and path queries below, and it is why the ReadFile near
    // the end is refused.
    Handle h(CreateFileW(p.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));  // no data rights
    ASSERT_TRUE(h.ok()) << GetLastError();

    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h.h, &info));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "n\xC3\xA4me:1.txt").c_str(), &st), 0);
    // The index comes in two 32-bit halves that join, high half first, into the inode number: high
    // 1 and low 2 would be 4294967298.
    EXPECT_EQ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, st.st_ino);
    EXPECT_EQ(info.nFileSizeLow, 3u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    // The serial must be the same whether it is asked through the file's handle or through the
    // root of its volume.
    WCHAR root[MAX_PATH];
    ASSERT_TRUE(GetVolumePathNameW(p.c_str(), root, MAX_PATH));
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(info.dwVolumeSerialNumber, serial);

    DWORD need = GetFinalPathNameByHandleW(h.h, nullptr, 0, 0);
    EXPECT_EQ(need, p.size() + 5);  // "\\?\" and the NUL
    std::u16string out(need, u'?');
    // On success the count leaves out the NUL, so it is one less than the size query returned.
    EXPECT_EQ(GetFinalPathNameByHandleW(h.h, out.data(), need, VOLUME_NAME_DOS), need - 1);
    EXPECT_EQ(std::u16string(out.c_str()), u"\\\\?\\" + p);
    WCHAR none[MAX_PATH];
    ASSERT_GT(GetFinalPathNameByHandleW(h.h, none, MAX_PATH, VOLUME_NAME_NONE), 0u);
    // This form has neither prefix nor drive, so the first two characters of p, the drive letter
    // and colon, are cut for the comparison.
    EXPECT_EQ(std::u16string(none), p.substr(2));
    WCHAR guid[MAX_PATH];
    ASSERT_GT(GetFinalPathNameByHandleW(h.h, guid, MAX_PATH, VOLUME_NAME_GUID), 0u);
    // The volume's identity differs between machines, so the path is checked by use: it must lead
    // back to a plain file.
    EXPECT_EQ(GetFileAttributesW(guid), FILE_ATTRIBUTE_ARCHIVE);

    char b[4];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h.h, b, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_GE(host::fs::fd_from_handle(h.h), 0);
    EXPECT_EQ(host::fs::fd_from_handle(reinterpret_cast<HANDLE>(0x7777)), -1);
}

// A change time in the coarse clock's current tick may be shared by a same-size write that
// follows: such an identity is not settled until the clock has moved past it.
TEST(FsFileIo, AnIdentityChangedInTheClocksCurrentTickIsNotSettled) {
    halvo::testing::TempDir dir("halvo-fs-settled");
    halvo::testing::write_file(dir / "f", "abc");
    host::fs::FileIdentity id;
    std::error_code ec;
    ASSERT_TRUE(host::fs::identity_of(host::LinuxPath(dir / "f"), false, id, ec)) << ec.message();
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    // Seconds are widened before the multiplication, so the whole count of nanoseconds is worked
    // out in 64 bits, the unit ctime_ns is compared in.
    const std::int64_t tick = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    // One second ahead, the tick itself, and one second behind. A change time in the future counts
    // as not settled too.
    struct Case {
        std::int64_t ctime_ns;
        bool settled;
    } cases[] = {{tick + 1'000'000'000, false}, {tick, false}, {tick - 1'000'000'000, true}};
    for (const auto& c : cases) {
        // Only the change time is replaced in an otherwise real identity, so it alone decides the
        // answer.
        id.ctime_ns = c.ctime_ns;
        EXPECT_EQ(id.settled(), c.settled) << c.ctime_ns - tick;
    }
}

TEST(FsFileIo, InformationClassesDispositionAndReplace) {
    using namespace fileio_test;
    halvo::testing::TempDir dir("halvo-fs-io");
    halvo::testing::write_file(dir / "f.bin", "0123456789");
    std::u16string p = win_of(dir / "f.bin");

    // CreateFile2 takes its flags through this structure, and dwSize tells the call how much of it
    // is there. The flag is needed because the target is a folder.
    CREATEFILE2_EXTENDED_PARAMETERS xp{};
    xp.dwSize = sizeof xp;
    xp.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS;
    std::u16string folder = win_of(dir.path());
    Handle d(CreateFile2(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, &xp));
    ASSERT_TRUE(d.ok());
    FILE_STANDARD_INFO std_info{};
    ASSERT_TRUE(GetFileInformationByHandleEx(d.h, FileStandardInfo, &std_info, sizeof std_info));
    EXPECT_EQ(std_info.Directory, 1);
    BYTE streams[64];
    // A folder has no data stream, which is reported as the end of the data and not as an empty
    // record.
    EXPECT_FALSE(GetFileInformationByHandleEx(d.h, FileStreamInfo, streams, sizeof streams));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

    // DELETE is asked for together with the data rights because the disposition set further down
    // needs it.
    Handle h(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(GetFileInformationByHandleEx(h.h, FileStandardInfo, &std_info, sizeof std_info));
    EXPECT_EQ(std_info.EndOfFile.QuadPart, 10);
    EXPECT_EQ(std_info.Directory, 0);
    // The fields in front of the stream's name take 24 bytes, so 20 can't hold even one record.
    EXPECT_FALSE(GetFileInformationByHandleEx(h.h, FileStreamInfo, streams, 20));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(GetFileInformationByHandleEx(h.h, FileStreamInfo, streams, sizeof streams));
    auto* s = reinterpret_cast<FILE_STREAM_INFO*>(streams);
    // StreamNameLength counts bytes, hence the halving: the seven characters of the name are 14
    // bytes.
    EXPECT_EQ(std::u16string(s->StreamName, s->StreamNameLength / 2), u"::$DATA");
    EXPECT_EQ(s->StreamSize.QuadPart, 10);
    FILE_ID_INFO id{};
    ASSERT_TRUE(GetFileInformationByHandleEx(h.h, FileIdInfo, &id, sizeof id));
    std::uint64_t ino = 0;
    // The first 8 of the identifier's 16 bytes hold the inode number; memcpy reads them without
    // relying on alignment.
    std::memcpy(&ino, id.FileId.Identifier, 8);
    struct stat fst {};
    ASSERT_EQ(::stat((dir / "f.bin").c_str(), &fst), 0);
    EXPECT_EQ(ino, fst.st_ino);

    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = 4;
    // Cuts "0123456789" to "0123", which is what the read after the deletion must still return.
    ASSERT_TRUE(SetFileInformationByHandle(h.h, FileEndOfFileInfo, &eof, sizeof eof));
    EXPECT_EQ(std::filesystem::file_size(dir / "f.bin"), 4u);

    // Delete with POSIX semantics: the name goes at once, the open handle still reads.
    FILE_DISPOSITION_INFO_EX dx{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    ASSERT_TRUE(SetFileInformationByHandle(h.h, FileDispositionInfoEx, &dx, sizeof dx));
    EXPECT_FALSE(std::filesystem::exists(dir / "f.bin"));
    char buf[8];
    DWORD n = 0;
    SetFilePointer(h.h, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(h.h, buf, 8, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "0123");

    // Plain disposition: gone when the last handle closes; DELETE access is needed.
    halvo::testing::write_file(dir / "g.bin", "x");
    std::u16string g = win_of(dir / "g.bin");
    Handle nodelete(CreateFileW(g.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    FILE_DISPOSITION_INFO del{1};
    EXPECT_FALSE(SetFileInformationByHandle(nodelete.h, FileDispositionInfo, &del, sizeof del));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Held raw because its close is the step that removes the name.
    HANDLE gh = CreateFileW(g.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(SetFileInformationByHandle(gh, FileDispositionInfo, &del, sizeof del));
    EXPECT_TRUE(std::filesystem::exists(dir / "g.bin"));
    // The other handle still has the file open here, and the name goes all the same: it is the
    // close of the handle that set the disposition that counts.
    CloseHandle(gh);
    EXPECT_FALSE(std::filesystem::exists(dir / "g.bin"));

    // ReplaceFileW: one rename, the old content kept in the backup.
    halvo::testing::write_file(dir / "list", "old");
    halvo::testing::write_file(dir / "list.tmp", "new");
    std::u16string list = win_of(dir / "list"), tmp = win_of(dir / "list.tmp"), bak = win_of(dir / "list.bak");
    ASSERT_TRUE(ReplaceFileW(list.c_str(), tmp.c_str(), bak.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
    EXPECT_EQ(halvo::testing::read_file(dir / "list"), "new");
    EXPECT_EQ(halvo::testing::read_file(dir / "list.bak"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "list.tmp"));
    std::u16string none = win_of(dir / "none");
    // The replacement exists but the file to be replaced does not, and the call fails instead of
    // turning into a plain move.
    EXPECT_FALSE(ReplaceFileW(none.c_str(), list.c_str(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A thread of a root process acting as a user opens what the user could: a file of the
// process's reached through /proc/self/fd is one the user cannot reach by name (its folder
// is closed to them), so that road is refused as well as the name.
TEST(RootFsCreateFile, AThreadActingAsAUserOpensNothingThroughAMagicLink) {
    using namespace fileio_test;
    // Without root the thread could not switch its identity, so there would be nothing to test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the fault is a root process's thread acting as a user";
    halvo::testing::TempDir dir("halvo-fs-magic");
    // The folder is closed to other users while the file itself is made readable to them below, so
    // the folder's mode is the one thing that keeps the user out by name.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    const fs::path file = dir.path() / "readable.txt";
    halvo::testing::write_file(file, "root's");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The open descriptor gives the process a link under /proc/self/fd that reaches the file
    // without passing through the closed folder.
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::u16string by_link = win_of("/proc/self/fd/" + std::to_string(held)), by_name = win_of(file);
    // opened starts as true, so the two refusals below can't pass merely because a call did not
    // run.
    struct Result {
        bool opened = true;
        DWORD error = 0;
    } link, name, own;
    // The last error belongs to the thread that made the call, so it is stored here for the checks
    // that run after the join.
    const auto open = [](const std::u16string& path, Result& r) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        r.opened = h != INVALID_HANDLE_VALUE;
        r.error = r.opened ? 0 : GetLastError();
        if (r.opened) CloseHandle(h);
    };
    // The two system calls change the calling thread alone, so the test's main thread stays root.
    // Leaving file system user 0 also takes away root's power to pass folder permissions, without
    // which the open by name would succeed.
    std::thread([&] {
        ::syscall(SYS_setfsgid, 65534);
        ::syscall(SYS_setfsuid, 65534);
        open(by_link, link);
        open(by_name, name);
        ::syscall(SYS_setfsuid, 0);
        ::syscall(SYS_setfsgid, 0);
        // The same link and descriptor open once the identity is back, which shows that the
        // refusal depends on who the thread acts as and not on the form of the path.
        open(by_link, own);  // root's own thread: its process's file
    }).join();
    ::close(held);
    EXPECT_FALSE(name.opened);
    EXPECT_FALSE(link.opened);
    EXPECT_EQ(link.error, static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_TRUE(own.opened) << own.error;
}
