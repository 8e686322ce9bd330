/*
 * Finds out which Windows is running, in one detection run whose result is kept for later calls.
 * ensure_detected() sends detect() through run_once(), so one thread works while others wait.
 * detect() takes the four version numbers of kernel32.dll, then uses probe() to tell the 9x family
 * from NT and to find a service pack. The result must be read only after detected_ is seen set.
 */
#include "platform/core/os_info.h"

#include <thread>

#include "host/os/system.h"
#include "host/sync/sync.h"
#include "host/text/number.h"
#include "platform/core/file_version.h"

namespace Keelbase {

WinOSVersionAPI::~WinOSVersionAPI() = default;

BOOL WinOSVersionAPI::verify_version_info(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask) {
    return VerifyVersionInfoW(info, type_mask, condition_mask);
}

namespace {
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
}  // namespace

void run_once(std::atomic<std::int32_t>& flag, const std::function<bool()>& run) {
    for (;;) {
        // A failed exchange overwrites expected with the value it saw, so each turn has to start
        // from 0 again. Seeing 1 means wait; after a failed run the flag is 0 and a waiting caller
        // does the run itself. A run that came back here with the same flag would wait for itself.
        std::int32_t expected = 0;
        if (flag.compare_exchange_strong(expected, 1, std::memory_order_acquire)) break;
        if (expected == 2) return;
        cpu_pause();
    }
    // A run that throws must not leave the flag at "running": every later caller would
    // wait for ever.
    struct Reset {
        std::atomic<std::int32_t>& flag;
        bool done = false;
        // Pairs with the acquire above: a caller that sees 2 also sees what the run wrote.
        ~Reset() { flag.exchange(done ? 2 : 0, std::memory_order_release); }
    } reset{flag};
    reset.done = run();
}

namespace internal {

bool parse_product_version(std::u16string_view text, kernel_version_numbers& out) {
    if (text.empty()) return false;
    DWORD parts[4] = {};
    // "10.0" gives 10, 0, 0, 0, and the fifth part of "1.2.3.4.5" is not looked at. out is written
    // only at the end, so a failure leaves it as it was.
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = text.find(u'.');
        std::u16string_view part = text.substr(0, dot);
        const auto v = host::text::parse_decimal_u32(part);
        if (!v) return false;
        parts[i] = *v;
        if (dot == std::u16string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    out = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

OSDetectionState::~OSDetectionState() = default;

bool OSDetectionState::read_kernel_version(kernel_version_numbers& out) {
    SystemFileVersionInfo info;
    if (!info.load(u"kernel32.dll")) return false;
    return parse_product_version(info.query_value(u"ProductVersion"), out);
}

bool OSDetectionState::ensure_detected() {
    run_once(once_, [this] { return detect(); });
    return detected_.load(std::memory_order_acquire) != 0;
}

BOOL OSDetectionState::probe(DWORD type_bit, BYTE condition, const std::function<void(OSVERSIONINFOEXW&)>& set) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    set(info);
    return verify(info, type_bit, VerSetConditionMask(0, type_bit, condition));
}

bool OSDetectionState::detect() {
    Result r;
    if (!read_kernel_version(r.kernel)) return false;

    auto minor_is = [&](BYTE condition, DWORD v) {
        return probe(VER_MINORVERSION, condition, [v](OSVERSIONINFOEXW& i) { i.dwMinorVersion = v; }) != FALSE;
    };
    auto service_pack_from = [&](WORD n) -> WORD {
        // Highest first; a service pack above n matches nothing and gives 0, the same as having
        // none.
        for (WORD k = n; k >= 1; --k)
            if (probe(VER_SERVICEPACKMAJOR, VER_EQUAL, [k](OSVERSIONINFOEXW& i) { i.wServicePackMajor = k; }))
                return k;
        return 0;
    };

    if (probe(VER_PLATFORMID, VER_EQUAL, [](OSVERSIONINFOEXW& i) { i.dwPlatformId = VER_PLATFORM_WIN32_WINDOWS; })) {
        // The 9x family: find the minor version by probing below 8, 16, … 104, then halve.
        DWORD v = 100;
        // The bounds are multiples of 8, so a found bound cannot be mistaken for the starting 100.
        for (DWORD below = 8; below <= 104; below += 8)
            if (minor_is(VER_LESS, below)) {
                v = below;
                break;
            }
        if (v != 100) {
            // Halves the block of 8 under the bound. Minor 10 stops at 16, then goes 12, 10, 11;
            // 11 is not equal, so the last step gives 10.
            v -= 4;
            v = minor_is(VER_LESS, v) ? v - 2 : v + 2;
            v = minor_is(VER_LESS, v) ? v - 1 : v + 1;
            if (!minor_is(VER_EQUAL, v)) v -= 1;
        }
        // Nothing classified: the proxy stays undetected (version and platform unknown)
        // and the next call tries again.
        if (v == 100) return false;
        r.major = 4;
        r.minor = v;
        r.service_pack_major = 0;
        r.platform = platform_win32;
        r.version = v == 0 ? os_9x_minor_0 : v < 90 ? os_9x_minor_1_89 : os_9x_minor_90_up;
    } else if (probe(VER_PLATFORMID, VER_EQUAL, [](OSVERSIONINFOEXW& i) { i.dwPlatformId = VER_PLATFORM_WIN32_NT; })) {
        r.major = r.kernel.major;
        r.minor = r.kernel.minor;
        // Holds for NT 5.1 and later; the two branches for older systems set it back.
        r.platform = platform_x64;
        if (r.major <= 4) {
            r.version = os_nt4_or_lower;
            r.platform = platform_win32;
        } else if (r.major == 5 && r.minor == 0) {
            r.version = os_nt_5_0;
            r.platform = platform_win32;
            r.service_pack_major = service_pack_from(4);
        } else if (r.major == 5) {
            r.version = os_nt_5_x;
            r.service_pack_major = service_pack_from(3);
        } else if (r.major == 6 && r.minor == 0) {
            r.version = os_nt_6_0;
            r.service_pack_major = service_pack_from(2);
        } else if (r.major == 6 && r.minor == 1) {
            r.version = os_nt_6_1;
            r.service_pack_major = service_pack_from(1);
        } else if (r.major == 6 && r.minor == 2) {
            r.version = os_nt_6_2;
        } else if (r.major == 6) {
            r.version = os_nt_6_3_up;
        } else if (r.major == 10) {
            r.version = os_nt_10;
        } else {
            r.version = os_nt_other;
        }
    } else {
        return false;
    }
    // Stored before the release below, so a thread that sees detected_ set reads a complete
    // result. A failed run leaves result_ untouched.
    result_ = r;
    detected_.store(1, std::memory_order_release);
    return true;
}

bool current_process_is_wow64() {
    // IsWow64Process always exists here (host/os), so there is nothing to look up.
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace internal
}  // namespace Keelbase
