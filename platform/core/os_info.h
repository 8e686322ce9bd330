// Which Windows the core library runs on: the version and platform codes, the WOW64
// and NT tests, and the four-part version of the system's kernel32.dll.
//
// The version comes from the "ProductVersion" of kernel32.dll's version resource in
// the System folder, refined with VerifyVersionInfoW probes; the detection runs once
// per proxy, on first use, and again on the next use when it failed. Any number of
// threads may use one proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "host/os/version.h"
#include "host/win/types.h"

namespace Keelbase {

enum OSVersionCode : std::int32_t {
    os_not_detected = 0,
    os_9x_minor_0 = 1,       // 9x family, minor 0
    os_9x_minor_1_89 = 2,    // 9x family, minor 1 to 89
    os_nt4_or_lower = 3,     // NT, major 4 or lower
    os_nt_5_0 = 4,
    os_9x_minor_90_up = 5,   // 9x family, minor 90 or higher
    os_nt_5_x = 6,           // NT 5.x, x not 0
    os_nt_6_0 = 7,
    os_nt_6_1 = 8,
    os_nt_6_2 = 9,
    os_nt_6_3_up = 10,       // NT 6.x, x 3 or higher
    os_nt_10 = 11,           // NT 10.x
    os_nt_other = 12,        // NT 7, 8, 9, 11 and higher
};

enum OSPlatformCode : std::int32_t {
    platform_win32 = 0,    // 9x, and NT up to 5.0
    platform_x64 = 1,      // NT 5.1 and later, whatever the processor
    platform_unknown = 2,  // nothing detected
};

// The seam over VerifyVersionInfoW.
class WinOSVersionAPI {
public:
    virtual ~WinOSVersionAPI();
    virtual BOOL verify_version_info(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask);
};

struct os_version_numbers {
    DWORD major = 0;
    DWORD minor = 0;
    WORD service_pack_major = 0;
};

struct kernel_version_numbers {
    DWORD major = 0, minor = 0, build = 0, revision = 0;
    friend bool operator==(const kernel_version_numbers&, const kernel_version_numbers&) = default;
};

// The one-time run of the detection: flag 0 not done, 1 running, 2 done. A caller that
// finds it running waits (a processor pause per turn) until it is 0 or 2; a run that
// returns false, or throws, leaves the flag at 0 so the next call runs it again.
void run_once(std::atomic<std::int32_t>& flag, const std::function<bool()>& run);

namespace internal {

// "10.0.19045.0" as four numbers: split at every dot; the first four parts, as far as
// present, are unsigned decimal numbers of 32 bits (anything else fails); missing
// parts are 0. An empty text fails.
bool parse_product_version(std::u16string_view text, kernel_version_numbers& out);

// The detection state of a proxy, apart from the type of its version API.
class OSDetectionState {
public:
    virtual ~OSDetectionState();

    // The kernel's four version numbers; by default "ProductVersion" of kernel32.dll in
    // the System folder. False when it cannot be read or parsed.
    virtual bool read_kernel_version(kernel_version_numbers& out);

    // Runs the detection once (see run_once); true when it has succeeded.
    bool ensure_detected();

    struct Result {
        DWORD major = 0, minor = 0;
        WORD service_pack_major = 0;
        kernel_version_numbers kernel;
        OSVersionCode version = os_not_detected;
        OSPlatformCode platform = platform_unknown;
    };
    // The stored result; valid only once ensure_detected() said true.
    const Result& result() const { return result_; }

    // One VerifyVersionInfoW probe through the proxy's API object: a record of 284 bytes
    // with only `set` applied, the condition mask for `type_bit` alone.
    BOOL probe(DWORD type_bit, BYTE condition, const std::function<void(OSVERSIONINFOEXW&)>& set);

protected:
    virtual BOOL verify(OSVERSIONINFOEXW& info, DWORD type_mask, ULONGLONG condition_mask) = 0;

private:
    bool detect();

    std::atomic<std::int32_t> once_{0};
    std::atomic<std::int32_t> detected_{0};
    Result result_;
};

// IsWow64Process for the calling process.
bool current_process_is_wow64();

template <class API = WinOSVersionAPI>
class OSInfoProxy {
public:
    class _Impl : public OSDetectionState {
    public:
        API* api = nullptr;

    protected:
        BOOL verify(OSVERSIONINFOEXW& info, DWORD type_mask, ULONGLONG condition_mask) override {
            return api->verify_version_info(&info, type_mask, condition_mask);
        }
    };

    // `impl` replaces the detection state (another kernel-version source); the proxy
    // points it at its own API object.
    explicit OSInfoProxy(API api = API(), std::shared_ptr<_Impl> impl = {})
        : api_(std::move(api)), impl_(impl ? std::move(impl) : std::make_shared<_Impl>()) {
        impl_->api = &api_;
    }
    OSInfoProxy(const OSInfoProxy&) = delete;
    OSInfoProxy& operator=(const OSInfoProxy&) = delete;
    virtual ~OSInfoProxy() = default;

    virtual OSVersionCode os_version() { return impl_->ensure_detected() ? impl_->result().version : os_not_detected; }
    virtual OSPlatformCode platform() {
        return impl_->ensure_detected() ? impl_->result().platform : platform_unknown;
    }
    // Zeroed first; true when detected, unless the version is os_nt_other (the numbers
    // are filled then too).
    virtual bool version_numbers(os_version_numbers& out) {
        out = {};
        if (!impl_->ensure_detected()) return false;
        const auto& r = impl_->result();
        out.major = r.major;
        out.minor = r.minor;
        out.service_pack_major = r.service_pack_major;
        return r.version != os_nt_other;
    }
    virtual bool version_and_platform(OSVersionCode& version, OSPlatformCode& platform_code) {
        version = os_not_detected;
        platform_code = platform_unknown;
        if (!impl_->ensure_detected()) return false;
        version = impl_->result().version;
        platform_code = impl_->result().platform;
        return true;
    }
    // Asked on every call; no detection.
    virtual bool is_wow64_process() { return current_process_is_wow64(); }
    virtual bool is_nt_platform() {
        return impl_->probe(VER_PLATFORMID, VER_EQUAL,
                            [](OSVERSIONINFOEXW& i) { i.dwPlatformId = VER_PLATFORM_WIN32_NT; }) != FALSE;
    }
    virtual bool kernel_version(kernel_version_numbers& out) {
        out = {};
        if (!impl_->ensure_detected()) return false;
        out = impl_->result().kernel;
        return true;
    }

    API& api() { return api_; }

private:
    API api_;
    std::shared_ptr<_Impl> impl_;
};

}  // namespace internal
}  // namespace Keelbase
