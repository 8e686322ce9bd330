/*
 * Checks the Win32 file layer against real temporary files and against a fake device. The file
 * tests open through the layer and compare what it returns with the platform's own stat or with
 * known contents, while a log capture counts the failure reports. The fake device replays bytes
 * that a test puts in a shared static object, which allows journal and record answers of any size
 * or version. Since those bytes outlast a test, each case sets its answer before asking.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "host/fs/fileio.h"
#include "host/fs/ioctl.h"
#include "host/path/drives.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "testing/testing.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/tests/log_capture.h"
#include "vazavozer/io/tests/io_test_util.h"
#include "vazavozer/io/file_io.h"

namespace file_io_test {

namespace fs = std::filesystem;
namespace kb = keelbase::v1;

using vz_io_test::win_of;

// Takes the Windows number directly, so the expected codes do not depend on the mapping under
// test.
std::error_code generic(int windows_number) { return std::error_code(windows_number, std::generic_category()); }

// A failed stat marks the test as failed but does not stop it; the caller then gets a zeroed
// structure.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
}

// A device whose change-journal answers a test chooses, byte for byte.
struct answers {
    // Sent back for FSCTL_QUERY_USN_JOURNAL.
    std::vector<unsigned char> journal;
    // Sent back for any other control code, which is how the record read reaches it.
    std::vector<unsigned char> record;
};
// The device handler captures nothing, so it and the tests meet in this one static object.
answers& device_answers() {
    static answers a;
    return a;
}
// The type name must equal the name given to register_device_control below, as that is what ties
// the handler to handles of this object.
struct fake_volume final : host::sync::KernelObject {
    std::string_view type_name() const override { return "VzIoTestVolume"; }
};
nqa::file_handle fake_volume_handle() {
    host::fs::register_device_control(
        "VzIoTestVolume", [](HANDLE, DWORD code, const void*, DWORD, void* out, DWORD size, DWORD* returned) -> BOOL {
            const auto& bytes = code == FSCTL_QUERY_USN_JOURNAL ? device_answers().journal : device_answers().record;
            // An answer too big for the caller's buffer fails as a device would, and nothing is
            // copied. The tests' largest answer is 96 bytes, so they do not come here by way of
            // the 4096-byte journal buffer.
            if (bytes.size() > size) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            std::memcpy(out, bytes.data(), bytes.size());
            *returned = static_cast<DWORD>(bytes.size());
            return TRUE;
        });
    return nqa::make_file_handle(host::sync::make_handle(std::make_shared<fake_volume>()));
}

TEST(VzFileIo, OpensFilesAndFoldersThroughEitherCreateCall) {
    halvo::testing::TempDir dir("vz-io");
    halvo::testing::write_file(dir / "a.bin", "0123456789");
    // The second, null pointer forces the CreateFileW branch, so every expectation below holds for
    // both ways of opening.
    for (auto create2 : {nqa::file_io_win32::create_file2_fn(&CreateFile2), nqa::file_io_win32::create_file2_fn()}) {
        nqa::file_io_win32 io(create2);
        EXPECT_EQ(io.uses_create_file2(), create2 != nullptr);
        EXPECT_EQ(&io.self(), &io);
        auto folder = io.open(win_of(dir.path()));
        EXPECT_TRUE(folder) << folder.error().message();
        auto missing = io.open(win_of(dir / "nope"));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), kb::make_win32_error(ERROR_FILE_NOT_FOUND));

        auto f = io.open(win_of(dir / "a.bin"));
        ASSERT_TRUE(f);
        char buf[4];
        EXPECT_EQ(*io.read(*f, buf, 4), 4u);
        EXPECT_EQ(std::string(buf, 4), "0123");
        EXPECT_EQ(*io.tell(*f), 4u);
        // The file has 10 bytes. The position goes from 4 to 10 - 2 = 8, then 8 - 3 = 5, then 1,
        // and the read of four bytes from there gives "1234".
        EXPECT_EQ(*io.seek(*f, 2, -2), 8u);   // from the end
        EXPECT_EQ(*io.seek(*f, 7, -3), 5u);   // any other origin: from here
        EXPECT_EQ(*io.seek(*f, 0, 1), 1u);    // from the beginning
        EXPECT_EQ(*io.read(*f, buf, 4), 4u);
        EXPECT_EQ(std::string(buf, 4), "1234");
        // The size is refused before the buffer is touched, so the 4-byte buffer is enough here.
        EXPECT_EQ(io.read(*f, buf, std::uint64_t{1} << 32).error(), generic(34));
        EXPECT_FALSE(io.seek(*f, 0, -1));
    }
}

TEST(VzFileIo, ReopenDuplicateAndDelete) {
    halvo::testing::TempDir dir("vz-io");
    halvo::testing::write_file(dir / "a.txt", "abc");
    nqa::file_io_win32 io;
    auto f = io.open(win_of(dir / "a.txt"));
    ASSERT_TRUE(f);
    // A tag other than the default 0 shows whether a reopen really carries it over.
    f->set_tag(77);
    auto again = io.reopen(*f);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tag(), 77u);
    auto by_kind2 = io.duplicate_handle(*f, 2);
    ASSERT_TRUE(by_kind2);
    EXPECT_EQ(by_kind2->tag(), 77u);
    for (std::uint32_t kind : {0u, 1u}) {
        auto dup = io.duplicate_handle(*f, kind);
        ASSERT_TRUE(dup);
        // A duplicate must be a handle value of its own, or the two owners would close the same
        // handle twice.
        EXPECT_NE(dup->get(), f->get());
    }
    EXPECT_EQ(io.duplicate_handle(*f, 7).error(), generic(22));
    // The null closer keeps the made-up value from being closed, and so from adding a report of
    // its own.
    nqa::file_handle bogus(reinterpret_cast<HANDLE>(0x7777), nullptr);
    {
        vz_test::log_capture cap;
        EXPECT_EQ(io.duplicate_handle(bogus, 0).error(), kb::make_win32_error(ERROR_INVALID_HANDLE));
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 6u);
        // This report goes out under io_win32, while the others use win32_io; a log search for
        // this layer needs both names.
        EXPECT_NE(lines[0].text.find(u"[io_win32]"), std::u16string::npos);
        EXPECT_NE(lines[0].text.find(u"DuplicateHandle failed"), std::u16string::npos);
    }
    // The delete handle lives until the end of this statement. Closing it removes nothing, because
    // no disposition was set on it.
    EXPECT_EQ(io.reopen_for_delete(*f)->tag(), 77u);

    // The name goes at once; the open handles still read the data.
    EXPECT_FALSE(io.delete_file(*f));
    // Three handles to the file are still open here, so this passes only if the name goes without
    // waiting for them.
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    char buf[3];
    // The reopened handle has its own position, still 0, so it reads all three bytes.
    EXPECT_EQ(*io.read(*again, buf, 3), 3u);
    // The reopen inside fails first, so this takes the path that must drop the invalid handle
    // without closing it.
    EXPECT_EQ(io.delete_file(bogus), kb::make_win32_error(ERROR_INVALID_HANDLE));
}

TEST(VzFileIo, HandleOwnership) {
    halvo::testing::TempDir dir("vz-io");
    halvo::testing::write_file(dir / "a.txt", "abc");
    nqa::file_io_win32 io;
    // The temporary result ends with this line; release keeps its destructor from closing the raw
    // value used below.
    HANDLE raw = io.open(win_of(dir / "a.txt"))->release();
    {
        // The closer would close the handle if it were called, so the handle surviving the block
        // shows that state 2 held it back.
        nqa::file_handle kept(raw, [](HANDLE h, std::uint64_t) { CloseHandle(h); }, 0, 2);
    }  // state 2: not closed
    EXPECT_NE(host::sync::object_from_handle(raw), nullptr);
    {
        nqa::file_handle owner(raw, [](HANDLE h, std::uint64_t ctx) {
            EXPECT_EQ(ctx, 9u);
            CloseHandle(h);
        }, 9, 1);
        // The moved object goes first at the end of the block and calls the closer with context 9.
        // The emptied owner goes next and must not call it again.
        nqa::file_handle moved = std::move(owner);
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(host::sync::object_from_handle(raw), nullptr);
    nqa::file_handle empty;  // nothing to close
    empty.reset();

    vz_test::log_capture cap;
    // The handle is made up, so CloseHandle fails, and the single expected line proves one close
    // attempt. The 0x6 in its text is ERROR_INVALID_HANDLE.
    nqa::make_file_handle(reinterpret_cast<HANDLE>(0x6666)).reset();
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, u"[win32_io] [win32:0x6] CloseHandle failed (The handle is invalid.)");
}

TEST(VzFileIo, UsnDataAndDetailsOfAFile) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir("vz-io");
    halvo::testing::write_file(dir / "a.txt", "abcdef");
    // A second name for the same file brings the link count expected below to 2.
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    nqa::file_io_win32 io;
    auto f = io.open(win_of(dir / "a.txt"));
    ASSERT_TRUE(f);
    const struct stat st = stat_of(dir / "a.txt");
    auto usn = io.read_usn_data(*f);
    ASSERT_TRUE(usn) << usn.error().message();
    // The id is the inode number in the low half, with the high half 0, so open_by_id would not
    // refuse it.
    EXPECT_EQ(usn->id, (nqa::file_id_128{st.st_ino, 0}));
    // The sequence number expected is the change time in nanoseconds: 5 seconds and 7 nanoseconds
    // would give 5000000007.
    EXPECT_EQ(usn->usn, static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u + st.st_ctim.tv_nsec);
    EXPECT_EQ(usn->attributes, FILE_ATTRIBUTE_ARCHIVE);

    auto d = io.get_file_details(*f);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->end_of_file, 6u);
    EXPECT_EQ(d->number_of_links, 2u);
    // The id comes from two different queries, the change record and FileIdInfo, and they must
    // agree for callers to compare them.
    EXPECT_EQ(d->file_id, usn->id);
    EXPECT_FALSE(d->directory);
    EXPECT_FALSE(d->delete_pending);
    EXPECT_FALSE(d->more_than_one_stream);
    EXPECT_EQ(d->file_attributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(d->change_time, static_cast<std::int64_t>(host::win::to_u64(host::win::filetime_from_timespec(st.st_ctim))));
    EXPECT_NE(d->volume_serial_number, 0u);

    // A folder has no streams: the stream query's failure is reported and returned.
    auto folder = io.open(win_of(dir.path()));
    // Capture starts after the folder is open, so the one line expected can come from the details
    // call alone. It also shows that the queries before the stream query succeeded.
    vz_test::log_capture cap;
    EXPECT_EQ(io.get_file_details(*folder).error(), kb::make_win32_error(ERROR_HANDLE_EOF));
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(u"failed to get FILE_INFO_BY_HANDLE_CLASS::FileStreamInfo"), std::u16string::npos);

    // A journal of the file's volume.
    auto journal = io.query_usn_journal(*f);
    ASSERT_TRUE(journal) << journal.error().message();
    EXPECT_NE(*journal, 0u);
}

TEST(VzFileIo, OpenByIdTakesOnlyLowIds) {
    nqa::file_io_win32 io;
    // A working volume handle makes sure that the refusal below is due to the id.
    auto volume = io.open(u"C:\\");
    ASSERT_TRUE(volume);
    EXPECT_EQ(io.open_by_id(*volume, nqa::file_id_128{1, 1}).error(), generic(129));
    // The high half is checked before anything is asked of the system: no handle needed.
    EXPECT_EQ(io.open_by_id(nqa::file_handle(), nqa::file_id_128{1, 1}).error(), generic(129));
}

// The answers' sizes and versions decide; nothing past the answer is read.
TEST(VzFileIo, JournalAndRecordAnswersAreChecked) {
    nqa::file_io_win32 io;
    nqa::file_handle dev = fake_volume_handle();
    ASSERT_TRUE(dev);
    struct journal_case {
        std::size_t size;
        std::error_code expect;
    };
    // The sizes 56, 64 and 80 are the three known layouts. 55 is one byte short of the smallest,
    // and 72 and 96 are long enough but match none, so they count as an unknown version.
    for (const journal_case& c : {journal_case{40, generic(104)}, {55, generic(104)}, {56, {}}, {64, {}}, {72, generic(136)},
                                  {80, {}}, {96, generic(136)}}) {
        device_answers().journal.assign(c.size, 0);
        // With the other bytes zero, the little-endian id in the first 8 bytes reads as 0x2A.
        device_answers().journal[0] = 0x2A;
        auto id = io.query_usn_journal(dev);
        if (c.expect) {
            EXPECT_EQ(id.error(), c.expect) << c.size;
        } else {
            ASSERT_TRUE(id) << c.size;
            EXPECT_EQ(*id, 0x2Au);
        }
    }

    // Builds a record with its length at offset 0 and its major version at offset 4, the rest
    // zero. Below 8 bytes there is no room for that header, so the bytes stay zero.
    auto record = [](WORD major, std::size_t size) {
        std::vector<unsigned char> r(size, 0);
        if (size >= 8) {
            DWORD length = static_cast<DWORD>(size);
            std::memcpy(r.data(), &length, 4);
            std::memcpy(r.data() + 4, &major, 2);
        }
        return r;
    };
    struct record_case {
        WORD major;
        std::size_t size;
        std::error_code expect;
    };
    // A known version with too few bytes is a bad message, as is an answer too short for its
    // header. Versions 1 and 5 are refused as unknown although 80 bytes are enough for a version 4
    // record.
    for (const record_case& c : {record_case{2, 4, generic(104)}, {2, 40, generic(104)}, {3, 60, generic(104)},
                                 {4, 44, generic(104)}, {5, 80, generic(136)}, {1, 80, generic(136)}}) {
        device_answers().record = record(c.major, c.size);
        EXPECT_EQ(io.read_usn_data(dev).error(), c.expect) << c.major << " " << c.size;
    }
    // Version 4: the 128-bit id and no attributes of its own; the basic information of this
    // handle cannot be read, so the attributes stay unknown.
    device_answers().record = record(4, 80);
    const std::uint64_t low = 0x1122334455667788, high = 0x99, usn = 123456789;
    // In a version 4 record the 16-byte file id starts at offset 8, low half first, and the
    // sequence number is at 40, after the parent's 16-byte id.
    std::memcpy(device_answers().record.data() + 8, &low, 8);
    std::memcpy(device_answers().record.data() + 16, &high, 8);
    std::memcpy(device_answers().record.data() + 40, &usn, 8);
    auto v4 = io.read_usn_data(dev);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->id, (nqa::file_id_128{low, high}));
    EXPECT_EQ(v4->usn, usn);
    // Empty is not the same as 0 here: a caller can tell unknown attributes from a file that has
    // none set.
    EXPECT_FALSE(v4->attributes);
}

}  // namespace file_io_test
