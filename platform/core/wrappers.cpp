/*
 * Wraps system calls for libraries, the registry and a clock in small objects. DllLoader holds a
 * DllAPI and adds logging and a guard against exceptions around loading and export lookup; it asks
 * for a module already in the process first and loads one only when that fails. RegistryAPI opens
 * the key, reads one value and closes it within each call, so no handle survives between calls.
 * PerfTimer takes its start time when built and logs at most once, at stop() or at destruction,
 * whichever comes first.
 */
#include "platform/core/wrappers.h"

#include <time.h>

#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/logging.h"
#include "platform/core/module_trust.h"
#include "platform/core/registry_key.h"

namespace Orvik {

// ---- DllAPI ------------------------------------------------------------------------

bool DllAPI::loadLibrary(const std::u16string& path, HMODULE* module) {
    HMODULE h = Keelbase::load_library_trusted(path.c_str(), 0);
    // Written on failure too, so the caller's handle becomes null instead of keeping an old value.
    if (module) *module = h;
    if (!h) {
        // Read before the log call, since system calls made there could replace the thread's last
        // error.
        DWORD gle = GetLastError();
        HALVO_LOG(ETWLogging::LevelError, u"LoadLibrary Failed. GLE: %lu", gle);
        return false;
    }
    return true;
}

FARPROC DllAPI::getProcAddress(HMODULE module, const char* name) { return GetProcAddress(module, name); }

bool DllAPI::isTrusted(const std::u16string& path) {
    return !path.empty() && Keelbase::verify_file_trust(path.c_str()) == 0;
}

bool DllAPI::freeLibrary(HMODULE module) { return FreeLibrary(module) != FALSE; }

bool DllAPI::getModuleHandleEx(DWORD flags, const std::u16string& name, HMODULE* module) {
    return GetModuleHandleExW(flags, name.c_str(), module) != FALSE;
}

// ---- DllLoader ---------------------------------------------------------------------

DllLoader::DllLoader(std::shared_ptr<DllAPI> api) : api_(api ? std::move(api) : std::make_shared<DllAPI>()) {}

bool DllLoader::loadDLL(const std::u16string& path, HMODULE* handle) {
    if (!handle) {
        HALVO_LOG(ETWLogging::LevelWarning, u"Invalid pHandle specified. Exiting.");
        return false;
    }
    // Flags of 0 make the system add a reference to the module it finds, so a handle from either
    // path is owed one freeLibrary.
    if (api_->getModuleHandleEx(0, path, handle)) return true;
    MODULE_STATUS status = callNoThrow(
        [&] { return api_->loadLibrary(path, handle) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL; });
    if (status == MODULE_STATUS_SUCCESS) return true;
    HALVO_LOG(ETWLogging::LevelError, u"Failed to load library. Error code: %ls(%lu).", moduleStatusName(status),
              status);
    return false;
}

FARPROC DllLoader::getProcAddress(HMODULE module, const char* name) {
    FARPROC address = nullptr;
    // The lambda sets address, so it stays null when the lookup throws and the check below covers
    // both cases.
    callNoThrow([&] {
        address = api_->getProcAddress(module, name);
        return MODULE_STATUS_SUCCESS;
    });
    if (!address) HALVO_LOG(ETWLogging::LevelWarning, u"getProcAddress was unsuccessful in finding the handle's address");
    return address;
}

bool DllLoader::freeLibrary(HMODULE module) { return api_->freeLibrary(module); }

// ---- RegistryAPI -------------------------------------------------------------------

MODULE_STATUS RegistryAPI::getStringValue(const std::u16string& key, const std::u16string& name, std::u16string& out) {
    Keelbase::CRegKey reg;
    if (reg.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) != 0) return MODULE_STATUS_UNSUCCESSFUL;
    WCHAR buffer[MAX_PATH] = {};
    ULONG chars = MAX_PATH;
    LSTATUS rc = reg.QueryStringValue(name.c_str(), buffer, &chars);
    reg.Close();
    if (rc != 0) return MODULE_STATUS_UNSUCCESSFUL;
    // Reached only after a successful read, so a failure leaves `out` as it was.
    out.assign(buffer, host::text::wcslen16(buffer));
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS RegistryAPI::getDWORDValue(const std::u16string& key, const std::u16string& name, std::uint32_t& out) {
    Keelbase::CRegKey reg;
    if (reg.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) != 0) return MODULE_STATUS_UNSUCCESSFUL;
    DWORD value = 0;
    LSTATUS rc = reg.QueryDWORDValue(name.c_str(), value);
    reg.Close();
    if (rc != 0) return MODULE_STATUS_UNSUCCESSFUL;
    out = value;
    return MODULE_STATUS_SUCCESS;
}

// ---- PerfTimer ---------------------------------------------------------------------

namespace internal {

std::int64_t unbiased_time_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes first so that the product is 64-bit. 12 s and 345678901 ns give 12000 + 345 =
    // 12345; the fraction is cut, not rounded.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

PerfTimer::PerfTimer(std::u16string name) : start_ms_(unbiased_time_ms()), name_(std::move(name)) {}

PerfTimer::~PerfTimer() { stop(); }

void PerfTimer::stop() {
    if (stopped_) return;
    if (ETWLogging::is_enabled(ETWLogging::LevelNormal)) {
        std::int64_t now = unbiased_time_ms();
        HALVO_LOG(ETWLogging::LevelNormal, u"M12NPerfTimer|%ls|%lld|%lld|%lld", name_, start_ms_, now, now - start_ms_);
    }
    // Set even when the level was off, so enabling it later does not make the destructor log a
    // timer already stopped.
    stopped_ = true;
}

}  // namespace internal
}  // namespace Orvik
