// Small replaceable objects through which the module loader, the path objects and the
// bus module loader reach the system: loading libraries (DllLoader over DllAPI), two
// registry reads (RegistryAPI) and a timing line in the log (PerfTimer). Users hold them
// through shared pointers and make default ones when given none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/loader/loader.h"
#include "host/win/types.h"
#include "platform/messaging/module_status.h"

namespace Orvik {

class DllAPI {
public:
    virtual ~DllAPI() = default;
    // Keelbase::load_library_trusted(path, 0): only a file the trust check accepts is
    // loaded. Logs "LoadLibrary Failed. GLE: %lu" on failure.
    virtual bool loadLibrary(const std::u16string& path, HMODULE* module);
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    // False for an empty path, else whether Keelbase::verify_file_trust accepts it.
    virtual bool isTrusted(const std::u16string& path);
    virtual bool freeLibrary(HMODULE module);
    virtual bool getModuleHandleEx(DWORD flags, const std::u16string& name, HMODULE* module);
};

class DllLoader {
public:
    // An empty API gets a new default one.
    explicit DllLoader(std::shared_ptr<DllAPI> api = nullptr);
    virtual ~DllLoader() = default;
    // A module already loaded gets one more reference; otherwise DllAPI::loadLibrary runs
    // under callNoThrow. False (with a log line) for a null out pointer or a failed load.
    virtual bool loadDLL(const std::u16string& path, HMODULE* handle);
    // Null (with a log line) when the export is missing or the lookup threw.
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    virtual bool freeLibrary(HMODULE module);

    const std::shared_ptr<DllAPI>& api() const { return api_; }

private:
    std::shared_ptr<DllAPI> api_;
};

// Reads under HKEY_LOCAL_MACHINE through a plain registry key opened for reading.
class RegistryAPI {
public:
    virtual ~RegistryAPI() = default;
    // The text (at most 259 characters) or MODULE_STATUS_UNSUCCESSFUL.
    virtual MODULE_STATUS getStringValue(const std::u16string& key, const std::u16string& name, std::u16string& out);
    virtual MODULE_STATUS getDWORDValue(const std::u16string& key, const std::u16string& name, std::uint32_t& out);
};

namespace internal {

// Writes "M12NPerfTimer|<name>|<start>|<stop>|<elapsed>" (milliseconds of the monotonic
// clock, which stops while the machine sleeps) at level 1 when stopped, once.
class PerfTimer {
public:
    explicit PerfTimer(std::u16string name);
    ~PerfTimer();
    PerfTimer(const PerfTimer&) = delete;
    PerfTimer& operator=(const PerfTimer&) = delete;
    void stop();

private:
    std::int64_t start_ms_;
    std::u16string name_;
    bool stopped_ = false;
};

// Milliseconds of the clock the timer uses (QueryUnbiasedInterruptTime / 10 000).
std::int64_t unbiased_time_ms();

}  // namespace internal
}  // namespace Orvik
