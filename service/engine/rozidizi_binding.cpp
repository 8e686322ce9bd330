#include "service/engine/rozidizi_binding.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "host/loader/loader.h"
#include "host/path/drives.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::engine {

namespace {

// Stand-ins for every call while the library is not bound: the delay-load fallback.
template <class F>
struct not_bound;
template <class... Args>
struct not_bound<AV_Error (*)(Args...)> {
    static AV_Error call(Args...) { return kRoZidiziNotBound; }
};

template <class F>
void fill_missing(F& slot) {
    if (!slot) slot = &not_bound<F>::call;
}

void fill_all(rozidizi_functions& t) {
    fill_missing(t.AVRoZidiziStartService);
    fill_missing(t.AVRoZidiziStopService);
    fill_missing(t.AVInitialize);
    fill_missing(t.AVUnInitialize);
    fill_missing(t.AVGetSystemState);
    fill_missing(t.AVSetStateChangeCallback);
    fill_missing(t.AVPolicyBeginUpdate);
    fill_missing(t.AVPolicyEndUpdate);
    fill_missing(t.AVPolicySetAttribute);
    fill_missing(t.AVPolicyGetAttribute);
    fill_missing(t.AVPolicyFreePolicyAttribute);
    fill_missing(t.AVScannerGetInterface);
    fill_missing(t.AVScannerRelease);
    fill_missing(t.AVScannerSetCallbacks);
    fill_missing(t.AVScannerSetCallbackEx);
    fill_missing(t.AVScannerScan);
    fill_missing(t.AVScannerTerminateScan);
    fill_missing(t.AVScannerDeleteFile);
    fill_missing(t.AVScannerDisableSignatures);
    fill_missing(t.AVGetTrustInfo);
    fill_missing(t.AVFreeTrustInfo);
    fill_missing(t.AVGetVersionInfo);
    fill_missing(t.AVFreeVersionInfo);
    fill_missing(t.AVGetPointProductData);
    fill_missing(t.AVBackupStart);
    fill_missing(t.AVBackupNotifyEx);
    fill_missing(t.AVBackupEnd);
    fill_missing(t.AVBackupInitialize);
    fill_missing(t.AVBackupSetCustomStream);
    fill_missing(t.AVBackupRelease);
    fill_missing(t.AVUpdate);
    fill_missing(t.AVSetPathTranslator);
}

// The library's paths are the service's: translate them with the process's drive map.
bool translate_path(const char16_t* windows_path, char* linux_path, std::size_t capacity) {
    if (!windows_path || !linux_path || capacity == 0) return false;
    std::error_code ec;
    host::LinuxPath p = host::path::to_linux(host::WinPath(std::u16string_view(windows_path)), ec);
    if (ec || p.str().size() + 1 > capacity) return false;
    std::memcpy(linux_path, p.str().c_str(), p.str().size() + 1);
    return true;
}

struct library_binding {
    rozidizi_functions table;
    bool bound = false;

    library_binding() {
        auto loaded = host::loader::load_library("RoZidiziClient.dll");
        if (!loaded.module) {
            KOL_LOG(4, u"Unable to load the engine client library: %lu", static_cast<unsigned long>(loaded.error));
            fill_all(table);
            return;
        }
        bool complete = true;
        auto bind = [&](auto& slot, const char* name) {
            FARPROC p = GetProcAddress(loaded.module, name);
            if (!p) {
                KOL_LOG(4, u"The engine client library lacks '%hs'", name);
                complete = false;
                return;
            }
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
        };
#define HALVO_BIND(name) bind(table.name, #name)
        HALVO_BIND(AVRoZidiziStartService);
        HALVO_BIND(AVRoZidiziStopService);
        HALVO_BIND(AVInitialize);
        HALVO_BIND(AVUnInitialize);
        HALVO_BIND(AVGetSystemState);
        HALVO_BIND(AVSetStateChangeCallback);
        HALVO_BIND(AVPolicyBeginUpdate);
        HALVO_BIND(AVPolicyEndUpdate);
        HALVO_BIND(AVPolicySetAttribute);
        HALVO_BIND(AVPolicyGetAttribute);
        HALVO_BIND(AVPolicyFreePolicyAttribute);
        HALVO_BIND(AVScannerGetInterface);
        HALVO_BIND(AVScannerRelease);
        HALVO_BIND(AVScannerSetCallbacks);
        HALVO_BIND(AVScannerSetCallbackEx);
        HALVO_BIND(AVScannerScan);
        HALVO_BIND(AVScannerTerminateScan);
        HALVO_BIND(AVScannerDeleteFile);
        HALVO_BIND(AVScannerDisableSignatures);
        HALVO_BIND(AVGetTrustInfo);
        HALVO_BIND(AVFreeTrustInfo);
        HALVO_BIND(AVGetVersionInfo);
        HALVO_BIND(AVFreeVersionInfo);
        HALVO_BIND(AVGetPointProductData);
        HALVO_BIND(AVBackupStart);
        HALVO_BIND(AVBackupNotifyEx);
        HALVO_BIND(AVBackupEnd);
        HALVO_BIND(AVBackupInitialize);
        HALVO_BIND(AVBackupSetCustomStream);
        HALVO_BIND(AVBackupRelease);
        HALVO_BIND(AVUpdate);
        HALVO_BIND(AVSetPathTranslator);
#undef HALVO_BIND
        fill_all(table);
        bound = complete;
        if (table.AVSetPathTranslator != &not_bound<decltype(table.AVSetPathTranslator)>::call)
            table.AVSetPathTranslator(&translate_path);
    }
};

library_binding& library() {
    static library_binding* b = new library_binding;  // the library stays mapped for the process
    return *b;
}

std::atomic<const rozidizi_functions*> replacement{nullptr};

}  // namespace

const rozidizi_functions& rozidizi() {
    if (const auto* t = replacement.load(std::memory_order_acquire)) return *t;
    return library().table;
}

bool rozidizi_bound() {
    if (replacement.load(std::memory_order_acquire)) return true;
    return library().bound;
}

void set_rozidizi_functions(const rozidizi_functions* table) {
    if (!table) {
        replacement.store(nullptr, std::memory_order_release);
        return;
    }
    // Entries left null get the fallback; the caller's table stays as given.
    static std::mutex m;
    static std::vector<std::unique_ptr<rozidizi_functions>> kept;  // tables handed out stay valid
    std::lock_guard lock(m);
    auto copy = std::make_unique<rozidizi_functions>(*table);
    fill_all(*copy);
    replacement.store(copy.get(), std::memory_order_release);
    kept.push_back(std::move(copy));
}

}  // namespace halvo::engine
