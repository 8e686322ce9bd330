// FILETIME and SYSTEMTIME with conversions to and from Linux time.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

#include "host/win/types.h"

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

namespace host::win {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

inline constexpr std::uint64_t to_u64(FILETIME ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline constexpr FILETIME to_filetime(std::uint64_t v) {
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

FILETIME filetime_from_timespec(const struct timespec& ts);
struct timespec timespec_from_filetime(FILETIME ft);
FILETIME filetime_from_system_clock(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point system_clock_from_filetime(FILETIME ft);
FILETIME filetime_from_unix_seconds(std::int64_t seconds);
std::int64_t unix_seconds_from_filetime(FILETIME ft);

// Calendar conversions in UTC; nullopt where Windows fails (years outside 1601..30827, bad fields).
std::optional<SYSTEMTIME> filetime_to_systemtime(FILETIME ft);
std::optional<FILETIME> systemtime_to_filetime(const SYSTEMTIME& st);

}  // namespace host::win

void GetSystemTimeAsFileTime(FILETIME* ft);
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
// Milliseconds since boot (monotonic); the 32-bit form wraps after 49.7 days as on Windows.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// The performance counter: CLOCK_MONOTONIC in nanoseconds, so the frequency is a fixed
// 1,000,000,000 per second. Null pointers give FALSE with ERROR_NOACCESS, as on Windows.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
