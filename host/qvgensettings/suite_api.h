// The suite's user-interface API as the protection service meets it: the on-access alert
// records, the session's alert enumerator (IQvObOASAlert, served by the service), the
// session's handler of new alerts (IQvObOASEvent, served in the user's session) and the
// event broker that finds that handler (IQvEventBroker, class QVGenSettings). Declared
// by hand: only the table layouts and the packed record layouts are shared, so the
// service, the broker library and a session's handler agree without a common library.
#pragma once

#include <cstddef>

#include "host/com/unknown.h"

namespace qvsuite {

#pragma pack(push, 2)
// One infection of an alert record (22 bytes).
struct OASInfection {
    WORD type;
    WCHAR* name;
    LONG cleanable;
    WCHAR* hash_list;
};
// The alert record handed across (38 bytes). Every block and string is task memory.
struct OASAlertRecord {
    DWORD id;
    WORD object_type;
    WCHAR* file_name;
    WCHAR* process_name;
    DWORD infection_count;
    OASInfection* infections;
    DWORD status;
};
// The early-launch record (12 bytes), kept for feature 24 in place of the alert record.
struct ElamRecord {
    DWORD id;
    WCHAR* file_name;
};
#pragma pack(pop)
static_assert(sizeof(OASInfection) == 22);
static_assert(offsetof(OASInfection, name) == 2 && offsetof(OASInfection, cleanable) == 10 &&
              offsetof(OASInfection, hash_list) == 14);
static_assert(sizeof(OASAlertRecord) == 38);
static_assert(offsetof(OASAlertRecord, object_type) == 4 && offsetof(OASAlertRecord, file_name) == 6 &&
              offsetof(OASAlertRecord, process_name) == 14 && offsetof(OASAlertRecord, infection_count) == 22 &&
              offsetof(OASAlertRecord, infections) == 26 && offsetof(OASAlertRecord, status) == 34);
static_assert(sizeof(ElamRecord) == 12 && offsetof(ElamRecord, file_name) == 4);

// Status values of the enumerator's operations.
inline constexpr LONG kAlertDone = 0;
inline constexpr LONG kAlertUnsupportedFlags = 0x04020032;
inline constexpr LONG kAlertNoFurtherItem = 0x04020103;
inline constexpr LONG kAlertNotFound = 0x04020490;
inline constexpr LONG kAlertNoAction = 0x04032710;

struct IQvObOASAlert : IUnknown {
    static constexpr IID iid = host::win::make_guid("F281EC2B-3A72-48C9-B1F0-EDB9F757F066");
    virtual HRESULT STDMETHODCALLTYPE Next(DWORD support, LONG* kind, OASAlertRecord** record, LONG* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(LONG id, DWORD support, LONG* kind, OASAlertRecord** record,
                                          LONG* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(LONG id, LONG* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE PerformAction(LONG id, DWORD action, LONG* status) = 0;

protected:
    ~IQvObOASAlert() = default;
};

struct IQvObOASEvent : IUnknown {
    static constexpr IID iid = host::win::make_guid("B9932C12-8820-4079-8810-8A3472FD8B77");
    virtual HRESULT STDMETHODCALLTYPE OnNewAlert(IQvObOASAlert* alerts) = 0;
    // Not called by the service.
    virtual HRESULT STDMETHODCALLTYPE OnAlertChanged(IQvObOASAlert* alerts) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHandlerProcessId(DWORD* pid) = 0;

protected:
    ~IQvObOASEvent() = default;
};

inline constexpr CLSID CLSID_QVGenSettings = host::win::make_guid("26016851-6AB3-449C-917F-198A8FB4FAE3");

struct IQvEventBroker : IUnknown {
    static constexpr IID iid = host::win::make_guid("C21A5CD4-8FCB-4A25-A01D-919E2C1EDA1A");
    // The handler of a feature in a session, queried for `riid`. `result` tells how the
    // handler was found (1 registered for the session, 0 none).
    virtual HRESULT STDMETHODCALLTYPE FindHandler(const WCHAR* product, const WCHAR* feature, DWORD session_flags,
                                                  DWORD session_id, REFIID riid, void** handler, DWORD* result) = 0;

protected:
    ~IQvEventBroker() = default;
};

// The broker's other side: a session's user interface registers its handler here.
struct IQvEventBrokerRegistration : IUnknown {
    static constexpr IID iid = host::win::make_guid("7D0E4C21-5B8A-4F63-9E2D-31A6C84B0F57");
    virtual HRESULT STDMETHODCALLTYPE RegisterHandler(const WCHAR* product, const WCHAR* feature, DWORD session_id,
                                                      IUnknown* handler, DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterHandler(DWORD cookie) = 0;

protected:
    ~IQvEventBrokerRegistration() = default;
};

}  // namespace qvsuite
