#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "host/fs/fileio.h"
#include "host/fs/tests/fs_test_util.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace changes_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Changes = std::vector<std::pair<DWORD, std::u16string>>;

struct Folder {
    HANDLE h;
    explicit Folder(const fs::path& p)
        : h(CreateFileW(fs_test_util::win_of(p).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    ~Folder() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// The records of one call, as (action, name).
Changes read_changes(HANDLE h, BOOL subtree, DWORD filter, DWORD length = 4096) {
    alignas(DWORD) static thread_local unsigned char buf[65536];
    DWORD got = 0;
    Changes out;
    if (!ReadDirectoryChangesW(h, buf, length, subtree, filter, &got, nullptr, nullptr)) {
        out.emplace_back(0, u"error " + host::text::to_utf16(std::to_string(GetLastError())));
        return out;
    }
    for (DWORD at = 0; got;) {
        const auto* r = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + at);
        out.emplace_back(r->Action, std::u16string(r->FileName, r->FileNameLength / sizeof(WCHAR)));
        if (!r->NextEntryOffset) break;
        at += r->NextEntryOffset;
    }
    return out;
}

// The first call starts the watch and waits: probe files are made until it has seen one,
// so the watch stands before the test's own changes.
void start_watch(HANDLE h, const fs::path& dir, BOOL subtree, DWORD filter) {
    auto first = std::async(std::launch::async, [&] { return read_changes(h, subtree, filter); });
    for (int i = 0; first.wait_for(20ms) != std::future_status::ready && i < 500; ++i) {
        halvo::testing::write_file(dir / ("probe-" + std::to_string(i)), "x");
        fs::remove(dir / ("probe-" + std::to_string(i)));
    }
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    const Changes c = first.get();
    ASSERT_FALSE(c.empty());
    ASSERT_NE(c.front().first, 0u) << "the first call failed: " << host::text::to_utf8(c.front().second);
    // What the probes left is read away.
    halvo::testing::write_file(dir / "probe-end", "x");
    fs::remove(dir / "probe-end");
    for (Changes more = read_changes(h, subtree, filter);; more = read_changes(h, subtree, filter))
        if (!more.empty() && more.back() == Changes::value_type{FILE_ACTION_REMOVED, u"probe-end"}) break;
}

constexpr DWORD kNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD kAll = kNames | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

// Each step's changes, then what one call answers for them: names relative to the watched
// folder in Windows form, renames inside the tree as old and new name, moves across its
// edge as additions and removals, and writes only when the filter asks for them.
TEST(DirectoryChanges, ReportsWhatChangedInTheFolderAndItsTree) {
    halvo::testing::TempDir outside("halvo-fs-changes-out");
    struct Step {
        const char* name;
        DWORD filter;
        std::function<void(const fs::path&)> change;
        Changes expected;
    };
    const Step steps[] = {
        {"a new file, written", kAll,
         [](const fs::path& d) { halvo::testing::write_file(d / "a.txt", "hello"); },
         {{FILE_ACTION_ADDED, u"a.txt"}, {FILE_ACTION_MODIFIED, u"a.txt"}}},
        {"a rename inside", kAll, [](const fs::path& d) { fs::rename(d / "a.txt", d / "b.txt"); },
         {{FILE_ACTION_RENAMED_OLD_NAME, u"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, u"b.txt"}}},
        {"a new folder", kAll, [](const fs::path& d) { fs::create_directory(d / "sub"); },
         {{FILE_ACTION_ADDED, u"sub"}}},
        {"a file in the new folder", kAll, [](const fs::path& d) { halvo::testing::write_file(d / "sub/c.txt", ""); },
         {{FILE_ACTION_ADDED, u"sub\\c.txt"}}},
        {"a move out and one in", kAll,
         [&](const fs::path& d) {
             fs::rename(d / "b.txt", outside.path() / "b.txt");
             fs::rename(outside.path() / "b.txt", d / "sub/in.txt");
         },
         {{FILE_ACTION_REMOVED, u"b.txt"}, {FILE_ACTION_ADDED, u"sub\\in.txt"}}},
    };
    halvo::testing::TempDir dir("halvo-fs-changes");
    Folder f(dir.path());
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(start_watch(f.h, dir.path(), TRUE, kAll));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.change(dir.path());
        EXPECT_EQ(read_changes(f.h, TRUE, s.filter), s.expected);
    }
}

// Without the tree, a subfolder's changes are not reported; with names only, writes are
// not; a deletion is a removal.
TEST(DirectoryChanges, WhatAOneLevelNamesOnlyWatchLeavesOut) {
    halvo::testing::TempDir dir("halvo-fs-changes");
    const fs::path watched = dir.path();
    fs::create_directory(watched / "sub");
    halvo::testing::write_file(watched / "kept.txt", "1");
    Folder f(watched);
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(start_watch(f.h, watched, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME));
    halvo::testing::write_file(watched / "sub/deep.txt", "x");  // not in a one-level watch
    halvo::testing::write_file(watched / "kept.txt", "22");       // a write: not a name change
    fs::remove(watched / "kept.txt");
    EXPECT_EQ(read_changes(f.h, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME),
              (Changes{{FILE_ACTION_REMOVED, u"kept.txt"}}));
}

// Changes that do not fit wait for the next call; when not even one fits they are lost,
// and the call says so.
TEST(DirectoryChanges, ABufferTooSmallKeepsOrLosesChanges) {
    halvo::testing::TempDir dir("halvo-fs-changes");
    Folder f(dir.path());
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(start_watch(f.h, dir.path(), FALSE, kNames));
    halvo::testing::write_file(dir.path() / "one", "");
    halvo::testing::write_file(dir.path() / "two", "");
    const DWORD one_record = 12 + 3 * sizeof(WCHAR) + 2;  // padded to 4 bytes
    EXPECT_EQ(read_changes(f.h, FALSE, kNames, one_record), (Changes{{FILE_ACTION_ADDED, u"one"}}));
    EXPECT_EQ(read_changes(f.h, FALSE, kNames), (Changes{{FILE_ACTION_ADDED, u"two"}}));

    halvo::testing::write_file(dir.path() / "three", "");
    alignas(DWORD) unsigned char small[8];
    DWORD got = 99;
    SetLastError(0);
    EXPECT_TRUE(ReadDirectoryChangesW(f.h, small, sizeof small, FALSE, kNames, &got, nullptr, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOTIFY_ENUM_DIR));
    halvo::testing::write_file(dir.path() / "four", "");
    EXPECT_EQ(read_changes(f.h, FALSE, kNames), (Changes{{FILE_ACTION_ADDED, u"four"}})) << "three was lost";
}

TEST(DirectoryChanges, RefusesWhatItCannotDo) {
    halvo::testing::TempDir dir("halvo-fs-changes");
    halvo::testing::write_file(dir.path() / "file", "");
    Folder f(dir.path());
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    HANDLE file = CreateFileW(fs_test_util::win_of(dir.path() / "file").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    alignas(DWORD) unsigned char buf[256];
    DWORD got = 0;
    OVERLAPPED ov{};
    struct Case {
        const char* name;
        HANDLE h;
        DWORD filter;
        LPOVERLAPPED overlapped;
        DWORD error;
    };
    for (const Case& c : {Case{"overlapped", f.h, kNames, &ov, ERROR_NOT_SUPPORTED},
                          Case{"no filter", f.h, 0, nullptr, ERROR_INVALID_PARAMETER},
                          Case{"an unknown filter bit", f.h, 0x80, nullptr, ERROR_INVALID_PARAMETER},
                          Case{"a file", file, kNames, nullptr, ERROR_INVALID_PARAMETER}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ReadDirectoryChangesW(c.h, buf, sizeof buf, FALSE, c.filter, &got, c.overlapped, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    CloseHandle(file);
}

// A call waiting on another thread ends with ERROR_OPERATION_ABORTED when the handle's
// I/O is cancelled; the watch stays, so a change made meanwhile reaches the next call.
// With nothing waiting, or a request named by an OVERLAPPED, there is nothing to cancel.
TEST(DirectoryChanges, CancelEndsAWaitingCall) {
    halvo::testing::TempDir dir("halvo-fs-changes-cancel");
    Folder f(dir.path());
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    start_watch(f.h, dir.path(), FALSE, kNames);

    EXPECT_FALSE(CancelIoEx(f.h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    auto waiting = std::async(std::launch::async, [&] { return read_changes(f.h, FALSE, kNames); });
    // Cancelled once the call waits: until then there is nothing to cancel.
    bool cancelled = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !cancelled && std::chrono::steady_clock::now() < until;)
        if (!(cancelled = CancelIoEx(f.h, nullptr))) ASSERT_EQ(GetLastError(), ERROR_NOT_FOUND);
    if (!cancelled) halvo::testing::write_file(dir.path() / "release", "x");  // lets the waiting call end
    ASSERT_TRUE(cancelled);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), (Changes{{0, u"error " + host::text::to_utf16(std::to_string(ERROR_OPERATION_ABORTED))}}));

    OVERLAPPED ov{};
    EXPECT_FALSE(CancelIoEx(f.h, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    halvo::testing::write_file(dir.path() / "after", "x");
    EXPECT_EQ(read_changes(f.h, FALSE, kNames), (Changes{{FILE_ACTION_ADDED, u"after"}}));
}

}  // namespace changes_test
