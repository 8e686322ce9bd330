/*
 * Keeps provider names, statistics and a storage format in one in-memory State per process, behind
 * exported C functions. Arguments are checked before the State's single mutex is taken, and the
 * lock is then held for the whole read or change. Registration and statistics are independent:
 * reporting does not look at the provider set, and unregistering leaves a provider's numbers in
 * place.
 */
#include "host/lwapi/lwapi.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "host/win/errors.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace lwapi {

struct State {
    std::mutex mutex;
    std::set<std::u16string> providers;
    std::map<std::pair<std::u16string, std::u16string>, DWORD> statistics;
    DWORD format = 0;
};

State& state() {
    static State* s = new State;  // outlives every caller at exit
    return *s;
}

bool valid(LPCWSTR text) { return text && *text; }

}  // namespace lwapi

EXPORT HRESULT RegisterProtectionProvider(LPCWSTR provider) {
    if (!lwapi::valid(provider)) return E_INVALIDARG;
    auto& s = lwapi::state();
    std::lock_guard lock(s.mutex);
    // Registering a name twice also gives S_OK, and a single unregister then removes it.
    s.providers.insert(provider);
    return S_OK;
}

EXPORT HRESULT UnregisterProtectionProvider(LPCWSTR provider) {
    if (!lwapi::valid(provider)) return E_INVALIDARG;
    auto& s = lwapi::state();
    std::lock_guard lock(s.mutex);
    return s.providers.erase(provider) ? S_OK : S_FALSE;
}

// A provider need not have registered: the service only ever sends notices.
EXPORT HRESULT NotifyProtectionStatusChange(LPCWSTR provider) {
    if (!lwapi::valid(provider)) return E_INVALIDARG;
    auto& s = lwapi::state();
    std::lock_guard lock(s.mutex);
    // A missing counter is created at 0, so the first notice makes it 1. ReportStatisticData can
    // write the same key: after a report of 7, the next notice gives 8.
    ++s.statistics[{provider, u"ProtectionStatusChanges"}];
    return S_OK;
}

EXPORT HRESULT ReportStatisticData(LPCWSTR provider, LPCWSTR name, DWORD value) {
    if (!lwapi::valid(provider) || !lwapi::valid(name)) return E_INVALIDARG;
    auto& s = lwapi::state();
    std::lock_guard lock(s.mutex);
    s.statistics[{provider, name}] = value;
    return S_OK;
}

EXPORT HRESULT GetStatisticData(LPCWSTR provider, LPCWSTR name, DWORD* value) {
    if (!lwapi::valid(provider) || !lwapi::valid(name)) return E_INVALIDARG;
    if (!value) return E_POINTER;
    auto& s = lwapi::state();
    std::lock_guard lock(s.mutex);
    auto it = s.statistics.find({provider, name});
    if (it == s.statistics.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = it->second;
    return S_OK;
}

EXPORT HRESULT SetStatisticDataStorageFormat(DWORD format) {
    auto& s = lwapi::state();
    std::lock_guard lock(s.mutex);
    // Only stored and handed back; it does not change how statistics are kept.
    s.format = format;
    return S_OK;
}

EXPORT HRESULT GetStatisticDataStorageFormat(DWORD* format) {
    if (!format) return E_POINTER;
    auto& s = lwapi::state();
    std::lock_guard lock(s.mutex);
    *format = s.format;
    return S_OK;
}
