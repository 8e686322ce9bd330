/*
 * Checks the Windows-style GUID, time, error and performance counter helpers against known values
 * and edge cases. Conversions are mostly run in both directions, with fixed numbers pinning the
 * result so that two matching mistakes cannot hide each other. Tests that read the last error
 * depend on the calling thread's value, which earlier calls may have changed.
 */
#include <cerrno>

#include "host/win/errors.h"
#include "host/win/guid.h"
#include "host/win/time.h"

using namespace host::win;

// Lower-case braced UTF-16 goes in and upper case comes out; the run-time parser must also agree
// with make_guid and with the unbraced narrow form.
TEST(Guid, ParseAndFormatRoundTrip) {
    auto g = parse_guid(u"{e16ca450-55cc-11e0-b8af-0800200c9a66}");
    ASSERT_TRUE(g);
    EXPECT_EQ(format_guid(*g), u"{E16CA450-55CC-11E0-B8AF-0800200C9A66}");
    EXPECT_EQ(g->Data1, 0xE16CA450u);
    EXPECT_EQ(g->Data4[0], 0xB8);
    EXPECT_EQ(*g, make_guid("E16CA450-55CC-11E0-B8AF-0800200C9A66"));
    EXPECT_EQ(parse_guid("E16CA450-55CC-11E0-B8AF-0800200C9A66"), g);
}

// In order: empty, closing brace missing, G as a digit, first dash moved to the end so the length
// is still 36, and a wrong closing bracket at length 38.
TEST(Guid, RejectsMalformedText) {
    for (const char* bad : {"", "{E16CA450-55CC-11E0-B8AF-0800200C9A66", "E16CA450-55CC-11E0-B8AF-0800200C9A6G",
                            "E16CA45055CC-11E0-B8AF-0800200C9A66-", "{E16CA450-55CC-11E0-B8AF-0800200C9A66]"})
        EXPECT_FALSE(parse_guid(std::string_view(bad))) << bad;
}

TEST(Guid, NewGuidsAreVersion4AndDistinct) {
    GUID a = new_guid(), b = new_guid();
    EXPECT_NE(a, b);
    // The version is the top four bits of Data3; the next check covers the variant, the top two
    // bits of Data4[0].
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

// FILETIME counts 100 ns ticks from 1601. The 134774 days to 1970 are 11644473600 seconds, times
// 10^7 ticks.
TEST(FileTime, KnownInstants) {
    // 1970-01-01 and 2001-09-09 01:46:40 UTC (10^9 seconds).
    EXPECT_EQ(to_u64(filetime_from_unix_seconds(0)), 116444736000000000ull);
    FILETIME ft = filetime_from_unix_seconds(1000000000);
    auto st = filetime_to_systemtime(ft);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->wYear, 2001);
    EXPECT_EQ(st->wMonth, 9);
    EXPECT_EQ(st->wDay, 9);
    EXPECT_EQ(st->wHour, 1);
    EXPECT_EQ(st->wMinute, 46);
    EXPECT_EQ(st->wSecond, 40);
    EXPECT_EQ(st->wDayOfWeek, 0);  // Sunday
    EXPECT_EQ(unix_seconds_from_filetime(ft), 1000000000);
}

TEST(FileTime, SystemTimeRoundTripAndLimits) {
    // The third field is the day of week, ahead of the day. It is given as 0 here, yet 1 comes
    // back below, so the conversion must derive it from the date.
    SYSTEMTIME st{1601, 1, 0, 1, 0, 0, 0, 0};
    auto ft = systemtime_to_filetime(st);
    ASSERT_TRUE(ft);
    EXPECT_EQ(to_u64(*ft), 0u);
    auto back = filetime_to_systemtime(*ft);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->wDayOfWeek, 1);  // Monday
    SYSTEMTIME leap{2024, 2, 0, 29, 23, 59, 59, 999};
    auto lf = systemtime_to_filetime(leap);
    ASSERT_TRUE(lf);
    auto lb = filetime_to_systemtime(*lf);
    EXPECT_EQ(lb->wDay, 29);
    EXPECT_EQ(lb->wMilliseconds, 999);
    // 29 February in a common year, a date before the 1601 epoch, month 13 and hour 24.
    for (SYSTEMTIME bad : {SYSTEMTIME{2023, 2, 0, 29, 0, 0, 0, 0}, SYSTEMTIME{1600, 12, 0, 31, 0, 0, 0, 0},
                           SYSTEMTIME{2024, 13, 0, 1, 0, 0, 0, 0}, SYSTEMTIME{2024, 1, 0, 1, 24, 0, 0, 0}})
        EXPECT_FALSE(systemtime_to_filetime(bad));
    // The lowest value with the top bit set, which is negative as a signed 64-bit count.
    EXPECT_FALSE(filetime_to_systemtime(to_filetime(0x8000000000000000ull)));
    FILETIME f{};
    SYSTEMTIME out{};
    // Cleared first so that a leftover error cannot satisfy the check below.
    SetLastError(0);
    SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &f));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    (void)out;
}

TEST(FileTime, ExtremesClampInsteadOfOverflowing) {
    EXPECT_EQ(system_clock_from_filetime(to_filetime(0)), std::chrono::system_clock::time_point::min());
    EXPECT_EQ(system_clock_from_filetime(to_filetime(0x7FFFFFFFFFFFFFFFull)),
              std::chrono::system_clock::time_point::max());
    auto now = std::chrono::system_clock::now();
    auto back = system_clock_from_filetime(filetime_from_system_clock(now));
    // A FILETIME tick is 100 ns, so a finer clock loses its last digits and the round trip is not
    // exact.
    EXPECT_LT(std::chrono::abs(back - now), std::chrono::microseconds(1));
}

TEST(Errors, NumbersTextsAndMappings) {
    EXPECT_EQ(ERROR_MORE_DATA, 234u);
    EXPECT_EQ(static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    // Zero stays S_OK rather than gaining the failure bits that turn 5 into 0x80070005.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(win32_message(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    EXPECT_EQ(hresult_message(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "The system cannot find the file specified.");
    EXPECT_EQ(win32_name(5), "ERROR_ACCESS_DENIED");
    EXPECT_EQ(hresult_name(E_FAIL), "E_FAIL");
    EXPECT_EQ(win32_from_errno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(win32_from_errno(EACCES), ERROR_ACCESS_DENIED);
    EXPECT_EQ(win32_from_errno(EEXIST), ERROR_ALREADY_EXISTS);
    // These are the Windows C runtime's errno numbers, which differ from Linux: timed_out is 110
    // there and operation_canceled 125.
    EXPECT_EQ(crt_errno(std::errc::timed_out), 138);
    EXPECT_EQ(crt_errno(std::errc::no_such_file_or_directory), 2);
    EXPECT_EQ(crt_errno(std::errc::operation_canceled), 105);
    EXPECT_EQ(make_win32_error(5).message(), "Access is denied.");
}

TEST(Errors, LastErrorIsPerThread) {
    SetLastError(ERROR_TIMEOUT);
    // Starts at 1 so that the 0 expected below can only come from the new thread; join makes the
    // read of it ordered.
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

TEST(PerformanceCounter, NanosecondTicksThatNeverGoBack) {
    LARGE_INTEGER f{}, a{}, b{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 1000000000);
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    // Equal readings are allowed, since two calls may fall on the same tick.
    EXPECT_LE(a.QuadPart, b.QuadPart);
    EXPECT_GT(a.QuadPart, 0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}
