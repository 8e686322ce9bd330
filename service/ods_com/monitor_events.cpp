/*
 * Creates two pairs of named events: one for mains and battery power, keyed by computer name, and
 * one for connected standby, keyed by process id. Both entry points close the handles their
 * outputs hold, then create the first event and, if that worked, the second through one helper.
 * Equal inputs give equal names, so separate callers reach the same event objects.
 */
#include "service/ods_com/monitor_events.h"

#include <cstdio>

#include "host/sync/sync.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/orq_config.h"

namespace halvo {

namespace monitor_events_cpp {

// A named event of this process (the prefix then the object name of the two texts).
HRESULT create_named_event(const WCHAR* prefix, const WCHAR* first, const WCHAR* second, HANDLE* out) {
    WCHAR name[MAX_PATH] = {};
    HRESULT hr = QVLAPI::GenerateUniqueObjectName(prefix, first, second, name, MAX_PATH);
    if (FAILED(hr)) return hr;
    *out = CreateEventW(nullptr, TRUE, FALSE, name);
    return *out ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

void close(HANDLE* h) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
}

}  // namespace monitor_events_cpp

using namespace monitor_events_cpp;

void OpenPowerEvents(HANDLE* plug_in, HANDLE* plug_out) {
    close(plug_in);
    close(plug_out);
    WCHAR computer[16] = {};
    HRESULT hr = QVLAPI::GetComputerNameW(computer);
    if (SUCCEEDED(hr)) hr = create_named_event(u"Power", u"Plugin", computer, plug_in);
    if (SUCCEEDED(hr)) hr = create_named_event(u"Power", u"Plugout", computer, plug_out);
    if (FAILED(hr)) KOL_LOG(4, u"[Kol][Runtime check] OpenPowerEvents: hRC=0x%lx", static_cast<DWORD>(hr));
}

HRESULT GenerateCSEvents(HANDLE* on, HANDLE* off) {
    close(on);
    close(off);
    char narrow[16];
    // Process id 48879 becomes "beef"; a 32-bit id needs at most eight digits, so the zeroed
    // 16-element copy stays terminated.
    std::snprintf(narrow, sizeof narrow, "%lx", static_cast<unsigned long>(GetCurrentProcessId()));
    WCHAR pid[16] = {};
    for (std::size_t i = 0; narrow[i]; ++i) pid[i] = static_cast<WCHAR>(narrow[i]);
    HRESULT hr = create_named_event(u"Global\\QvODSOn-", u"4988D02C-EA13-4D6F-9CE3-004FD69FEB6C", pid, on);
    // If this second creation fails, the first event stays open in its output and is the caller's
    // to close.
    if (SUCCEEDED(hr)) hr = create_named_event(u"Global\\QvODSOff-", u"27C8B230-F37D-4A7E-9FCF-2A4363B9BBD2", pid, off);
    return hr;
}

}  // namespace halvo
