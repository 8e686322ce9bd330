/*
 * Exercises the process snapshot against the live /proc of the test process. The find helper takes
 * a snapshot, walks it to the end and closes it, and the first test compares the entry found with
 * what the system itself reports. The second test covers the refusals: an unsupported snapshot
 * kind, a short or null entry, a handle of another kind and a closed handle.
 */
#include "host/toolhelp/toolhelp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace toolhelp_test {

// The entry of one process id, walking the whole snapshot as callers do.
bool find(DWORD pid, PROCESSENTRY32W& out, int& count) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    // The walk refuses an entry whose dwSize is not set beforehand.
    e.dwSize = sizeof e;
    bool found = false;
    count = 0;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        ++count;
        // The loop goes on after a match, so that count covers the whole snapshot and the walk
        // ends with ERROR_NO_MORE_FILES.
        if (e.th32ProcessID == pid) out = e, found = true;
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    CloseHandle(snap);
    return found;
}

TEST(Toolhelp, SnapshotHoldsThisProcessWithItsParentAndProgramName) {
    PROCESSENTRY32W e{};
    int count = 0;
    ASSERT_TRUE(find(static_cast<DWORD>(::getpid()), e, count));
    EXPECT_GT(count, 1);
    EXPECT_EQ(e.th32ParentProcessID, static_cast<DWORD>(::getppid()));
    EXPECT_GE(e.cntThreads, 1u);
    EXPECT_EQ(e.dwSize, sizeof e);

    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminator, so the length comes from its result.
    std::string path(self, static_cast<std::size_t>(n));
    EXPECT_EQ(host::text::to_utf8(e.szExeFile), path.substr(path.rfind('/') + 1));
}

TEST(Toolhelp, RefusesShortEntriesOtherSnapshotsAndOtherHandles) {
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    // One byte too small is enough to be refused.
    e.dwSize = sizeof e - 1;
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    EXPECT_FALSE(Process32FirstW(snap, nullptr));
    CloseHandle(snap);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The size is made valid again so that only the handle can cause the failure.
    e.dwSize = sizeof e;
    EXPECT_FALSE(Process32FirstW(event, &e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    EXPECT_FALSE(Process32FirstW(snap, &e));  // closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace toolhelp_test
