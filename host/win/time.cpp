/*
 * Converts between FILETIME, SYSTEMTIME and the Linux and C++ clocks, and builds the Windows time
 * calls on top. FILETIME conversions go through a signed count of 100 ns units since 1970, with
 * kFileTimeUnixEpoch added or subtracted at the edge. Calendar conversions split that count into
 * days and a rest, and two helpers turn days into dates and back. The global functions read a
 * clock or check their pointers, then hand over to the namespace functions. No state is kept here
 * between calls.
 */
#include "host/win/time.h"

#include <limits>

#include "host/win/errors.h"

namespace host::win {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of a year.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years: -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. The fraction 153/5 reproduces the 31 and 30 day
    // pattern: 1 March gives 0, and 1 January, as month 10, gives (1530 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and doe is
    // 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverse of the month formula above. Day 306 gives mp = 1532 / 153 = 10 and d = 306 - 306 + 1
    // = 1, which is 1 January, and the year then moves up by one.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

constexpr bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

FILETIME filetime_from_timespec(const struct timespec& ts) {
    // Digits below 100 ns are dropped. A time before 1601 comes out negative and is stored as 0,
    // the earliest FILETIME.
    std::int64_t v = static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kFileTimeUnixEpoch;
    return to_filetime(v < 0 ? 0 : static_cast<std::uint64_t>(v));
}

struct timespec timespec_from_filetime(FILETIME ft) {
    // Clearing the top bit keeps the value within the signed range, so the subtraction cannot
    // overflow.
    std::int64_t v = static_cast<std::int64_t>(to_u64(ft) & 0x7FFFFFFFFFFFFFFFull) - kFileTimeUnixEpoch;
    std::int64_t sec = v / 10000000, rem = v % 10000000;
    // Division rounds toward zero, but tv_nsec must not be negative. One unit before 1970 (v = -1)
    // becomes sec = -1 and rem = 9999999, which is 999999900 ns.
    if (rem < 0) {
        rem += 10000000;
        --sec;
    }
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

FILETIME filetime_from_system_clock(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    std::int64_t v = ns / 100 + kFileTimeUnixEpoch;
    return to_filetime(v < 0 ? 0 : static_cast<std::uint64_t>(v));
}

std::chrono::system_clock::time_point system_clock_from_filetime(FILETIME ft) {
    using clock = std::chrono::system_clock;
    std::int64_t v = static_cast<std::int64_t>(to_u64(ft) & 0x7FFFFFFFFFFFFFFFull) - kFileTimeUnixEpoch;
    // Nanoseconds since 1970 do not reach every FILETIME: clamp instead of overflowing.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 100;
    // The limit is about 292 years either side of 1970, so FILETIME 0 (the year 1601) already
    // comes back as time_point::min().
    if (v > kLimit) return clock::time_point::max();
    if (v < -kLimit) return clock::time_point::min();
    return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(v * 100)));
}

FILETIME filetime_from_unix_seconds(std::int64_t seconds) {
    std::int64_t v = seconds * 10000000 + kFileTimeUnixEpoch;
    return to_filetime(v < 0 ? 0 : static_cast<std::uint64_t>(v));
}

std::int64_t unix_seconds_from_filetime(FILETIME ft) {
    std::int64_t v = static_cast<std::int64_t>(to_u64(ft) & 0x7FFFFFFFFFFFFFFFull) - kFileTimeUnixEpoch;
    // Rounds down, in step with timespec_from_filetime: v = -1 gives -1, not 0.
    return v >= 0 ? v / 10000000 : -((-v + 9999999) / 10000000);
}

std::optional<SYSTEMTIME> filetime_to_systemtime(FILETIME ft) {
    std::uint64_t v = to_u64(ft);
    // Values with the top bit set are refused here, whereas the conversions to Unix time mask that
    // bit off.
    if (v >= 0x8000000000000000ull) return std::nullopt;
    std::int64_t t = static_cast<std::int64_t>(v) - kFileTimeUnixEpoch;  // 100 ns since 1970
    // Rounding the days down keeps rem between 0 and one day less 100 ns, also before 1970, so the
    // time fields below cannot be negative.
    std::int64_t days = t >= 0 ? t / 864000000000LL : -((-t + 863999999999LL) / 864000000000LL);
    std::int64_t rem = t - days * 864000000000LL;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // The top of the 63-bit range reaches into the year 30828, which systemtime_to_filetime would
    // not take back. The lower bound needs no check, as value 0 is already 1601-01-01.
    if (y > 30827) return std::nullopt;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    // Adding 7 offsets the negative remainder of days before 1970: day -1 gives (-1 + 7 + 4) % 7 =
    // 3, a Wednesday.
    st.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    // Anything below a millisecond is lost here, so a round trip through SYSTEMTIME need not give
    // back the same FILETIME.
    std::int64_t ms = rem / 10000;
    st.wHour = static_cast<WORD>(ms / 3600000);
    st.wMinute = static_cast<WORD>(ms / 60000 % 60);
    st.wSecond = static_cast<WORD>(ms / 1000 % 60);
    st.wMilliseconds = static_cast<WORD>(ms % 1000);
    return st;
}

std::optional<FILETIME> systemtime_to_filetime(const SYSTEMTIME& st) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it indexes kDays. wDayOfWeek is not read at all, so a
    // wrong weekday does not make the call fail.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return std::nullopt;
    unsigned dim = kDays[st.wMonth - 1] + (st.wMonth == 2 && leap(st.wYear) ? 1 : 0);
    if (st.wDay > dim || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
        return std::nullopt;
    std::int64_t days = days_from_civil(st.wYear, st.wMonth, st.wDay);
    std::int64_t t = days * 864000000000LL +
                     (st.wHour * 3600000LL + st.wMinute * 60000LL + st.wSecond * 1000LL + st.wMilliseconds) * 10000LL;
    return to_filetime(static_cast<std::uint64_t>(t + kFileTimeUnixEpoch));
}

}  // namespace host::win

using namespace host::win;

void GetSystemTimeAsFileTime(FILETIME* ft) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *ft = filetime_from_timespec(ts);
}

void GetSystemTime(SYSTEMTIME* st) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    *st = filetime_to_systemtime(ft).value_or(SYSTEMTIME{});
}

void GetLocalTime(SYSTEMTIME* st) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    // tm_sec may be 60 in a leap second, a value systemtime_to_filetime refuses, so it is held at
    // 59.
    st->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

// On failure *st is left untouched and the last error is set.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto r = filetime_to_systemtime(*ft);
    if (!r) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *st = *r;
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (!ft || !st) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto r = systemtime_to_filetime(*st);
    if (!r) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ft = *r;
    return TRUE;
}

// Compares the joined 64-bit values as unsigned. Their difference would not fit in a LONG.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    auto x = to_u64(*a), y = to_u64(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

ULONGLONG GetTickCount64() {
    struct timespec ts;
    // CLOCK_BOOTTIME also counts time spent suspended, unlike the CLOCK_MONOTONIC used by the
    // performance counter, so the two drift apart over a sleep.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

// Keeps the low 32 bits. Unsigned subtraction of two readings still gives the right interval
// across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Must match the unit QueryPerformanceCounter writes; change both together.
    frequency->QuadPart = 1000000000;
    return TRUE;
}
