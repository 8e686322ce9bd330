// Change journals, volume handles, OpenFileById and ReOpenFile.
#include <fcntl.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "host/fs/fileapi.h"
#include "host/fs/fileid.h"
#include "host/fs/fileio.h"
#include "host/fs/ioctl.h"
#include "host/fs/tests/fs_test_util.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace usn_test {
namespace fs = std::filesystem;
using fs_test_util::win_of;

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v = INVALID_HANDLE_VALUE) : h(v) {}
    ~Handle() {
        if (ok()) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};

constexpr ACCESS_MASK kRead = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_read(const fs::path& p) {
    return CreateFileW(win_of(p).c_str(), kRead, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
HANDLE open_path(const std::u16string& p, ACCESS_MASK access = kRead) {
    return CreateFileW(p.c_str(), access, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct Record {
    DWORD major = 0;
    std::uint64_t id = 0, parent = 0;
    std::uint64_t usn = 0;
    DWORD attributes = 0;
    std::u16string name;
    DWORD length = 0;
};

// The file's USN record, read as a caller on Windows would; nullopt and the last error on failure.
std::optional<Record> usn_record(HANDLE h, const void* in = nullptr, DWORD in_size = 0) {
    alignas(8) unsigned char buf[4096];
    DWORD n = 0;
    if (!DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, const_cast<void*>(in), in_size, buf, sizeof buf, &n, nullptr))
        return std::nullopt;
    Record r;
    USN_RECORD_COMMON_HEADER head;
    std::memcpy(&head, buf, sizeof head);
    r.major = head.MajorVersion;
    r.length = head.RecordLength;
    EXPECT_EQ(n, head.RecordLength);
    if (head.MajorVersion == 2) {
        USN_RECORD_V2 v;
        std::memcpy(&v, buf, sizeof v);
        r.id = v.FileReferenceNumber;
        r.parent = v.ParentFileReferenceNumber;
        r.usn = static_cast<std::uint64_t>(v.Usn);
        r.attributes = v.FileAttributes;
        r.name.assign(reinterpret_cast<const char16_t*>(buf + v.FileNameOffset), v.FileNameLength / 2);
    } else {
        USN_RECORD_V3 v;
        std::memcpy(&v, buf, sizeof v);
        std::uint64_t high = 0;
        std::memcpy(&r.id, v.FileReferenceNumber.Identifier, 8);
        std::memcpy(&high, v.FileReferenceNumber.Identifier + 8, 8);
        EXPECT_EQ(high, 0u);
        std::memcpy(&r.parent, v.ParentFileReferenceNumber.Identifier, 8);
        r.usn = static_cast<std::uint64_t>(v.Usn);
        r.attributes = v.FileAttributes;
        r.name.assign(reinterpret_cast<const char16_t*>(buf + v.FileNameOffset), v.FileNameLength / 2);
    }
    return r;
}

std::optional<USN_JOURNAL_DATA_V2> journal(HANDLE h, DWORD size = sizeof(USN_JOURNAL_DATA_V2), DWORD* got = nullptr) {
    USN_JOURNAL_DATA_V2 d{};
    DWORD n = 0;
    if (!DeviceIoControl(h, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &d, size, &n, nullptr)) return std::nullopt;
    if (got) *got = n;
    return d;
}

std::u16string volume_name_of(const fs::path& folder) {
    WCHAR mount[MAX_PATH], name[64];
    EXPECT_TRUE(GetVolumePathNameW(win_of(folder).c_str(), mount, MAX_PATH));
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mount, name, 64));
    return name;  // "\\?\Volume{…}\"
}

std::uint64_t ctime_ns(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
}

// A private tmpfs mounted in a folder, in this thread's own mount namespace.
struct PrivateTmpfs {
    halvo::testing::TempDir dir{"halvo-fs-tmpfs"};
    fs::path mnt = dir / "mnt";
    bool mounted = false;
    PrivateTmpfs() {
        fs::create_directories(mnt);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        mounted = ::mount("none", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~PrivateTmpfs() {
        if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    }
};

}  // namespace usn_test

TEST(FsUsn, FileRecordStandsForIdentity) {
    using namespace usn_test;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-fs-usn");
    halvo::testing::write_file(dir / "a.txt", "one");
    Handle h(open_read(dir / "a.txt"));
    ASSERT_TRUE(h.ok()) << GetLastError();
    auto r = usn_record(h.h);
    ASSERT_TRUE(r) << GetLastError();
    EXPECT_EQ(r->major, 2u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(r->id, st.st_ino);
    struct stat parent {};
    ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
    EXPECT_EQ(r->parent, parent.st_ino);
    EXPECT_EQ(r->usn, ctime_ns(dir / "a.txt"));
    EXPECT_EQ(r->name, u"a.txt");
    EXPECT_EQ(r->attributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(r->length % 8, 0u);

    // The name as it is now, not as it was opened.
    fs::rename(dir / "a.txt", dir / "b.txt");
    r = usn_record(h.h);
    EXPECT_EQ(r->name, u"b.txt");
    EXPECT_EQ(r->usn, ctime_ns(dir / "b.txt"));
    // What the system's readers take from it.
    host::fs::FileUsnRecord read;
    ASSERT_EQ(host::fs::read_file_usn_record(h.h, read), host::fs::UsnRecordRead::ok);
    EXPECT_EQ(read.usn, r->usn);
    EXPECT_EQ(read.id_low, r->id);
    EXPECT_EQ(read.id_high, 0u);
    EXPECT_EQ(read.attributes, FILE_ATTRIBUTE_ARCHIVE);

    // Version 3 when the range allows it; ranges without 2 or 3 are refused.
    READ_FILE_USN_DATA range{2, 3};
    auto v3 = usn_record(h.h, &range, sizeof range);
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->major, 3u);
    EXPECT_EQ(v3->id, r->id);
    EXPECT_EQ(v3->usn, r->usn);
    range = {4, 4};
    EXPECT_FALSE(usn_record(h.h, &range, sizeof range));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    unsigned char small[40];
    DWORD n = 7;
    EXPECT_FALSE(DeviceIoControl(h.h, FSCTL_READ_FILE_USN_DATA, nullptr, 0, small, sizeof small, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(DeviceIoControl(h.h, 0x00090000u, nullptr, 0, small, sizeof small, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    // Folders have records too.
    Handle folder(open_read(dir.path()));
    ASSERT_TRUE(folder.ok());
    auto fr = usn_record(folder.h);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->id, parent.st_ino);
    EXPECT_EQ(fr->attributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
}

TEST(FsUsn, JournalOfAVolume) {
    using namespace usn_test;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-fs-usn");
    halvo::testing::write_file(dir / "a.txt", "one");

    // The same volume through its drive, its GUID name (with and without the separator) and a file on it.
    const std::u16string guid_root = volume_name_of(dir.path());
    ASSERT_EQ(guid_root.size(), 49u);
    Handle drive(open_path(u"\\\\.\\C:"));
    Handle by_guid(open_path(guid_root.substr(0, 48)));
    Handle guid_folder(open_path(guid_root));
    Handle file(open_read(dir / "a.txt"));
    ASSERT_TRUE(drive.ok() && by_guid.ok() && guid_folder.ok() && file.ok()) << GetLastError();
    auto j = journal(file.h);
    ASSERT_TRUE(j) << GetLastError();
    EXPECT_NE(j->UsnJournalID, 0u);
    if (volume_name_of(dir.path()) == volume_name_of("/")) {
        EXPECT_EQ(journal(drive.h)->UsnJournalID, j->UsnJournalID);
    }
    EXPECT_EQ(journal(by_guid.h)->UsnJournalID, j->UsnJournalID);
    EXPECT_EQ(journal(guid_folder.h)->UsnJournalID, j->UsnJournalID);
    // NextUsn is the clock: it is past every file's USN.
    EXPECT_GT(static_cast<std::uint64_t>(j->NextUsn), usn_record(file.h)->usn);
    EXPECT_EQ(j->MaxSupportedMajorVersion, 3);

    // The largest version that fits.
    DWORD got = 0;
    ASSERT_TRUE(journal(file.h, 79, &got));
    EXPECT_EQ(got, 64u);
    ASSERT_TRUE(journal(file.h, 56, &got));
    EXPECT_EQ(got, 56u);
    EXPECT_FALSE(journal(file.h, 55));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // A volume handle has no file record and no data.
    EXPECT_FALSE(usn_record(by_guid.h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char b[4];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(by_guid.h, b, sizeof b, &n, nullptr));

    // The id lives in a key only root (and administrators) may read.
    HKEY k = nullptr;
    std::u16string key = u"SYSTEM\\Halvo\\UsnJournals\\" + guid_root.substr(10, 38);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    host::registry::KeyAttributes attrs;
    ASSERT_EQ(host::registry::get_key_attributes(k, &attrs), ERROR_SUCCESS);
    EXPECT_EQ(attrs.rules.read, host::registry::Access::OwnerAndAdmins);
    EXPECT_EQ(attrs.rules.write, host::registry::Access::OwnerAndAdmins);
    RegCloseKey(k);

    // Deleting the journal through the control makes a new one at the next query. The ids
    // are kept between queries: a change to the key by anyone else (here the registry's
    // own calls) shows once the store tells of it.
    DELETE_USN_JOURNAL_DATA del{j->UsnJournalID, USN_DELETE_FLAG_DELETE};
    ASSERT_TRUE(DeviceIoControl(by_guid.h, FSCTL_DELETE_USN_JOURNAL, &del, sizeof del, nullptr, 0, &n, nullptr));
    auto j2 = journal(file.h);
    ASSERT_TRUE(j2);
    EXPECT_NE(j2->UsnJournalID, j->UsnJournalID);
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()), ERROR_SUCCESS);
    EXPECT_TRUE(halvo::testing::eventually([&] { return journal(file.h)->UsnJournalID != j2->UsnJournalID; }));
    const std::uint64_t set_by_another = journal(file.h)->UsnJournalID + 1;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"JournalId", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&set_by_another),
                             sizeof set_by_another),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_TRUE(halvo::testing::eventually([&] { return journal(file.h)->UsnJournalID == set_by_another; }));

    // Another root: another registry, another id.
    auto j3 = journal(file.h)->UsnJournalID;
    {
        halvo::testing::PrivateRoot other;
        EXPECT_NE(journal(file.h)->UsnJournalID, j3);
    }
    EXPECT_EQ(journal(file.h)->UsnJournalID, j3);
}

TEST(FsUsn, VolumeNames) {
    using namespace usn_test;
    Handle bad_guid(open_path(u"\\\\?\\Volume{00000000-1111-2222-3333-444444444444}"));
    EXPECT_FALSE(bad_guid.ok());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Handle unmapped(open_path(u"\\\\.\\Q:"));
    EXPECT_FALSE(unmapped.ok());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Handle writer(open_path(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE));
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Handle query_only(open_path(u"\\\\?\\c:", 0));
    EXPECT_TRUE(query_only.ok()) << GetLastError();
}

// Only fixed volumes keep journals: a file on what the table calls a remote share has none.
TEST(FsUsn, NoJournalOffFixedVolumes) {
    using namespace usn_test;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-fs-usn");
    halvo::testing::write_file(dir / "a.txt", "one");
    Handle file(open_read(dir / "a.txt"));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(usn_record(file.h));

    host::fs::Stat st;
    std::error_code ec;
    ASSERT_TRUE(host::fs::stat_fd(host::fs::fd_from_handle(file.h), st, ec));
    ASSERT_TRUE(st.has_mount_id);
    const std::uint64_t before = host::fs::MountTable::generation();
    std::string line = std::to_string(st.mount_id) + " 1 " + std::to_string(::major(st.dev)) + ":" +
                       std::to_string(::minor(st.dev)) + " / / rw - nfs4 server:/export rw\n";
    host::fs::MountTable::set_current_for_tests(
        std::make_shared<host::fs::MountTable>(host::fs::parse_mountinfo(line), nullptr));
    EXPECT_NE(host::fs::MountTable::generation(), before);
    EXPECT_FALSE(usn_record(file.h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(journal(file.h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    host::fs::MountTable::set_current_for_tests(nullptr);
    EXPECT_TRUE(journal(file.h));
}

// One DeviceIoControl for every stand-in: other kinds of handles reach the control
// registered for them.
TEST(FsUsn, ControlsOfOtherDevices) {
    using namespace usn_test;
    struct Gadget final : host::sync::KernelObject {
        std::string_view type_name() const override { return "FsTestGadget"; }
    };
    Handle g(host::sync::make_handle(std::make_shared<Gadget>()));
    ASSERT_TRUE(g.ok());
    DWORD n = 9;
    EXPECT_FALSE(DeviceIoControl(g.h, 0x1234, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    host::fs::register_device_control("FsTestGadget", [](HANDLE, DWORD code, const void*, DWORD, void* out,
                                                         DWORD out_size, DWORD* returned) -> BOOL {
        if (code != 0x1234 || out_size < 4) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::memcpy(out, "abcd", 4);
        *returned = 4;
        return TRUE;
    });
    // "File" stays host/fs's own.
    host::fs::register_device_control("File", [](HANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*) -> BOOL {
        return TRUE;
    });
    char out[8] = {};
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    ASSERT_TRUE(DeviceIoControl(g.h, 0x1234, nullptr, 0, out, sizeof out, &n, &ov));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(ov.InternalHigh, 4u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_FALSE(DeviceIoControl(g.h, 0x1235, nullptr, 0, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    halvo::testing::TempDir dir("halvo-fs-usn");
    halvo::testing::write_file(dir / "a.txt", "one");
    Handle file(open_read(dir / "a.txt"));
    EXPECT_FALSE(DeviceIoControl(file.h, 0x1234, nullptr, 0, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(DeviceIoControl(nullptr, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FsReOpen, SameFileWhateverBecameOfItsName) {
    using namespace usn_test;
    halvo::testing::TempDir dir("halvo-fs-reopen");
    halvo::testing::write_file(dir / "a.txt", "first");
    Handle path_only(CreateFileW(win_of(dir / "a.txt").c_str(), FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING,
                                 0, nullptr));
    ASSERT_TRUE(path_only.ok());
    fs::rename(dir / "a.txt", dir / "b.txt");
    halvo::testing::write_file(dir / "a.txt", "other");
    Handle r(ReOpenFile(path_only.h, GENERIC_READ, kShare, 0));
    ASSERT_TRUE(r.ok()) << GetLastError();
    char buf[16] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(r.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "first");

    // Deleting through a reopened handle removes the name the file has now.
    Handle del(ReOpenFile(r.h, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS));
    ASSERT_TRUE(del.ok()) << GetLastError();
    FILE_DISPOSITION_INFO_EX disp{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    EXPECT_FALSE(SetFileInformationByHandle(del.h, FileDispositionInfoEx, &disp, sizeof disp));  // opened as "a.txt"
    EXPECT_TRUE(fs::exists(dir / "a.txt"));

    // Folders: backup semantics and no writing.
    Handle folder(open_read(dir.path()));
    ASSERT_TRUE(folder.ok());
    Handle no_backup(ReOpenFile(folder.h, GENERIC_READ, kShare, 0));
    EXPECT_FALSE(no_backup.ok());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Handle again(ReOpenFile(folder.h, GENERIC_READ, kShare, FILE_FLAG_BACKUP_SEMANTICS));
    EXPECT_TRUE(again.ok());
    Handle bad(ReOpenFile(INVALID_HANDLE_VALUE, GENERIC_READ, kShare, 0));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FsFileId, OpensWhatWasRememberedWhileItIsStillThere) {
    using namespace usn_test;
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("halvo-fs-fileid");
    fs::create_directories(dir / "d");
    halvo::testing::write_file(dir / "d" / "a.txt", "content");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "d" / "a.txt").c_str(), &st), 0);
    Handle volume(open_path(volume_name_of(dir.path()).substr(0, 48)));
    ASSERT_TRUE(volume.ok());
    FILE_ID_DESCRIPTOR id{};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = static_cast<LONGLONG>(st.st_ino);
    auto open_id = [&](FILE_ID_DESCRIPTOR& d, DWORD flags = 0) {
        return OpenFileById(volume.h, &d, GENERIC_READ, kShare, nullptr, flags);
    };

    // Never remembered: what Windows answers for an id without a file.
    Handle none(open_id(id));
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    Handle file(open_read(dir / "d" / "a.txt"));
    std::error_code ec;
    const std::uint64_t writes = host::fs::file_id_index_writes();
    ASSERT_TRUE(host::fs::remember_file_id_path(file.h, ec)) << ec.message();
    EXPECT_EQ(host::fs::file_id_index_writes(), writes + 1);
    // Unchanged: nothing written, and a lookup writes nothing either.
    ASSERT_TRUE(host::fs::remember_file_id_path(file.h, ec));
    {
        Handle found(open_id(id));
        ASSERT_TRUE(found.ok()) << GetLastError();
        char buf[16] = {};
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(found.h, buf, sizeof buf, &n, nullptr));
        EXPECT_EQ(std::string(buf, n), "content");
    }
    EXPECT_EQ(host::fs::file_id_index_writes(), writes + 1);

    // The 128-bit form with an upper half of 0 names the same file; other forms are refused.
    FILE_ID_DESCRIPTOR ext{};
    ext.dwSize = sizeof ext;
    ext.Type = ExtendedFileIdType;
    std::memcpy(ext.ExtendedFileId.Identifier, &st.st_ino, 8);
    EXPECT_TRUE(Handle(open_id(ext)).ok());
    ext.ExtendedFileId.Identifier[15] = 1;
    FILE_ID_DESCRIPTOR object = id;
    object.Type = ObjectIdType;
    FILE_ID_DESCRIPTOR short_size = id;
    short_size.dwSize = 16;
    for (FILE_ID_DESCRIPTOR* d : {&ext, &object, &short_size}) {
        EXPECT_FALSE(Handle(open_id(*d)).ok());
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }

    // A link planted in the remembered path is never followed, though it leads to the same inode.
    fs::rename(dir / "d", dir / "e");
    fs::create_directory_symlink(dir / "e", dir / "d");
    EXPECT_FALSE(Handle(open_id(id)).ok());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Remembered again where it is now.
    ASSERT_TRUE(host::fs::remember_file_id_path(file.h, ec));
    EXPECT_EQ(host::fs::file_id_index_writes(), writes + 2);
    EXPECT_TRUE(Handle(open_id(id)).ok());
    // By its name, without an open: the link resolved as the descriptor's name has it (the
    // same entry, nothing written), and only while the name holds that inode.
    const host::LinuxPath through_link((dir / "d" / "a.txt").string());
    EXPECT_TRUE(host::fs::remember_file_id_path_of(through_link, st.st_ino, ec)) << ec.message();
    EXPECT_EQ(host::fs::file_id_index_writes(), writes + 2);
    EXPECT_FALSE(host::fs::remember_file_id_path_of(through_link, st.st_ino + 1, ec));
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_FILE_NOT_FOUND));

    // Another file at the remembered name has another inode.
    fs::rename(dir / "e" / "a.txt", dir / "e" / "old.txt");
    halvo::testing::write_file(dir / "e" / "a.txt", "new");
    EXPECT_FALSE(Handle(open_id(id)).ok());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A deleted file has no name to remember.
    ASSERT_EQ(::unlink((dir / "e" / "old.txt").c_str()), 0);
    EXPECT_FALSE(host::fs::remember_file_id_path(file.h, ec));
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_FILE_NOT_FOUND));

    // Folders open with backup semantics only.
    Handle folder(open_read(dir / "e"));
    ASSERT_TRUE(host::fs::remember_file_id_path(folder.h, ec));
    struct stat dst {};
    ASSERT_EQ(::stat((dir / "e").c_str(), &dst), 0);
    FILE_ID_DESCRIPTOR did = id;
    did.FileId.QuadPart = static_cast<LONGLONG>(dst.st_ino);
    EXPECT_FALSE(Handle(open_id(did)).ok());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Handle(open_id(did, FILE_FLAG_BACKUP_SEMANTICS)).ok());

    // The index is root's alone.
    struct stat ist {};
    ASSERT_EQ(::stat((root.data() / "fileid").c_str(), &ist), 0);
    EXPECT_EQ(ist.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root.data() / "fileid" / "data.mdb").c_str(), &ist), 0);
    EXPECT_EQ(ist.st_mode & 0777, 0600u);
}

// A tmpfs mounted under a drive's folder is a volume of its own: its own journal (volatile,
// so each boot has a new one), its own ids, and an id remembered there does not open
// through the drive's volume.
TEST(RootFsUsn, FolderMountIsItsOwnVolume) {
    HALVO_REQUIRE_ROOT();
    using namespace usn_test;
    halvo::testing::PrivateRoot root;
    const std::uint64_t generation = host::fs::MountTable::generation();
    PrivateTmpfs t;
    ASSERT_TRUE(t.mounted);
    EXPECT_NE(host::fs::MountTable::generation(), generation);  // the mount is seen
    const std::uint64_t mounted = host::fs::MountTable::generation();
    EXPECT_EQ(host::fs::MountTable::generation(), mounted);  // and nothing else moved it
    halvo::testing::write_file(t.mnt / "f.txt", "tmp");
    Handle file(open_read(t.mnt / "f.txt"));
    ASSERT_TRUE(file.ok());
    const std::u16string tmp_volume = volume_name_of(t.mnt);
    const std::u16string drive_volume = volume_name_of(t.dir.path());
    ASSERT_NE(tmp_volume, drive_volume);
    Handle tmp(open_path(tmp_volume.substr(0, 48)));
    Handle drive(open_path(drive_volume.substr(0, 48)));
    ASSERT_TRUE(tmp.ok() && drive.ok());
    auto jt = journal(tmp.h), jd = journal(drive.h);
    ASSERT_TRUE(jt && jd);
    EXPECT_NE(jt->UsnJournalID, jd->UsnJournalID);
    EXPECT_EQ(journal(file.h)->UsnJournalID, jt->UsnJournalID);

    HKEY k = nullptr;
    std::u16string key = u"SYSTEM\\Halvo\\UsnJournals\\" + tmp_volume.substr(10, 38);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    host::registry::KeyAttributes attrs;
    ASSERT_EQ(host::registry::get_key_attributes(k, &attrs), ERROR_SUCCESS);
    EXPECT_TRUE(attrs.is_volatile);
    RegCloseKey(k);

    std::error_code ec;
    ASSERT_TRUE(host::fs::remember_file_id_path(file.h, ec)) << ec.message();
    FILE_ID_DESCRIPTOR id{};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = static_cast<LONGLONG>(usn_record(file.h)->id);
    EXPECT_TRUE(Handle(OpenFileById(tmp.h, &id, GENERIC_READ, kShare, nullptr, 0)).ok());
    EXPECT_FALSE(Handle(OpenFileById(drive.h, &id, GENERIC_READ, kShare, nullptr, 0)).ok());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The table is kept per thread while nothing moves: a mount made on one thread is seen at
// once by another thread that already holds the table, whichever of them asks first.
TEST(RootFsUsn, MountSeenByEveryThreadThatHeldTheTable) {
    HALVO_REQUIRE_ROOT();
    using namespace usn_test;
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;
    bool quit = false;
    std::thread other([&] {
        std::unique_lock lock(mu);
        while (true) {
            cv.wait(lock, [&] { return job || quit; });
            if (!job) return;
            job();
            job = nullptr;
            cv.notify_all();
        }
    });
    struct Join {  // also when an assertion ends the test early
        std::mutex& mu;
        std::condition_variable& cv;
        bool& quit;
        std::thread& thread;
        ~Join() {
            {
                std::lock_guard lock(mu);
                quit = true;
            }
            cv.notify_all();
            thread.join();
        }
    } join{mu, cv, quit, other};
    auto on_other = [&](std::function<void()> f) {
        std::unique_lock lock(mu);
        job = std::move(f);
        cv.notify_all();
        cv.wait(lock, [&] { return !job; });
    };
    auto mount_seen = [](const fs::path& p) { return host::fs::MountTable::current()->is_mount_point(p.string()); };
    bool seen = false;
    on_other([&] { seen = mount_seen("/"); });
    EXPECT_TRUE(seen);

    PrivateTmpfs t;  // a namespace of its own: the other thread follows
    ASSERT_TRUE(t.mounted);
    on_other([&] { seen = mount_seen(t.mnt); });
    EXPECT_TRUE(seen);
    EXPECT_TRUE(mount_seen(t.mnt));

    // A mount inside it, asked first by the other thread, then by this one.
    const fs::path inner = t.mnt / "inner";
    fs::create_directories(inner);
    ASSERT_EQ(::mount("none", inner.c_str(), "tmpfs", 0, "size=1m"), 0);
    on_other([&] { seen = mount_seen(inner); });
    EXPECT_TRUE(seen);
    EXPECT_TRUE(mount_seen(inner));
    ::umount2(inner.c_str(), MNT_DETACH);
    EXPECT_FALSE(mount_seen(inner));  // this thread asks first now
    on_other([&] { seen = mount_seen(inner); });
    EXPECT_FALSE(seen);
}

// A forked child shares its parent's open files: the parent's look at the table must not
// hide a mount from the child.
TEST(RootFsUsn, ForkedChildSeesMountTheParentSawFirst) {
    HALVO_REQUIRE_ROOT();
    using namespace usn_test;
    PrivateTmpfs t;
    ASSERT_TRUE(t.mounted);
    const fs::path inner = t.mnt / "inner";
    fs::create_directories(inner);
    auto mount_seen = [&] { return host::fs::MountTable::current()->is_mount_point(inner.string()); };
    ASSERT_FALSE(mount_seen());
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        ::close(go[1]);
        char c;
        const bool told = ::read(go[0], &c, 1) == 1;
        ::_exit(told && mount_seen() ? 0 : 1);
    }
    ::close(go[0]);
    const bool mounted = ::mount("none", inner.c_str(), "tmpfs", 0, "size=1m") == 0;
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(mount_seen());
    EXPECT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (mounted) ::umount2(inner.c_str(), MNT_DETACH);
}
