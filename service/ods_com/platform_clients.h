// Small clients the on-demand scan server and its neighbours share: the process's global
// interface table for scan sessions, the server's named global events, the registry
// table writer's entry, the trust library's "DwtUtils" interface and hexadecimal text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "host/com/com.h"
#include "host/dwta/dwta.h"
#include "host/obmap/obmap.h"
#include "host/sync/sync.h"
#include "service/ods_com/ods_interfaces.h"
#include "service/ComponentManager/regtable.h"

namespace halvo {

// NotComDllGetInterface("vyrdwta.dll", "DwtUtils"): 0 and the interface, or the code.
DWORD load_dwt_utils(IDwtUtils** out);

namespace shared {
// Two hexadecimal digits per byte, high digit first; lower case unless `upper`.
std::u16string to_hex_wstring(const BYTE* data, std::size_t count, bool upper);
}  // namespace shared

// The scan API's type library from "qvobps.dll" beside the program, after its trust
// check (E_ACCESSDENIED when it fails).
HRESULT ObUSB_LoadTypeLibrary(ITypeLib** type_library);

// The infection-map service's report object, through the verified factory, created as
// the service: a thread that impersonates a client stops for the call and goes on after.
// On success the pointer holds the new object.
HRESULT QvCreateInstance(host::com::ComPtr<host::obmap::IQvObMapReport>& report);

namespace shared {
struct RegTableAPI {
    // update_registry_table with the module path and command line narrowed to UTF-8.
    HRESULT RegistryTableUpdateRegistry(HMODULE module, const registry_table_row* table, bool type_library,
                                        bool do_register, const WCHAR* path, const WCHAR* command_line);
};
}  // namespace shared

}  // namespace halvo

// The process's global interface table, holding scan sessions' IQvObODSSession6 by
// cookie. One per process: made by the server's start, freed at its shutdown. Scanners
// of any thread use it (and make it on demand) while start and shutdown replace it, so a
// caller holds the helper it got until its call ends.
class CQvGITHelper {
public:
    // Makes and publishes the process's helper (E_FAIL when the table cannot be made).
    static HRESULT Create();
    // The published helper, made first when there is none: 0, or Create's failure.
    static HRESULT InstanceOrCreate(std::shared_ptr<CQvGITHelper>& out);
    // True when the helper holds a table or makes one; a null helper or a failed creation
    // writes a runtime-check report and answers false.
    static bool Initialize(CQvGITHelper* helper);
    // The published helper, or null.
    static std::shared_ptr<CQvGITHelper> Instance();
    // Unpublishes the helper; the table is released when its last holder lets it go.
    static void Destroy();

    bool Add(IQvObODSSession6* session, DWORD* cookie);
    bool Get(DWORD cookie, IQvObODSSession6** out);
    bool Remove(DWORD cookie);

private:
    host::com::ComPtr<IGlobalInterfaceTable> table_;
};

// The server's named global events: Users may wait on them, only the service sets them.
struct CQvGlobalEvent {
    static constexpr const WCHAR* kStatusEvent = u"Global\\QVODS_C0906212-DEB8-4c98-B864-F331649A7B38";
    static constexpr const WCHAR* kRunningEvent = u"Global\\QVODS_A10F95AF-65B7-48d9-A73F-14E9F9B26769";
    // A new event (or the existing one), not signalled; 0 or the Win32 error.
    static DWORD CreateODSEvent(const WCHAR* name, bool manual_reset, HANDLE* out);
    // Pulses the status event: 0 or the HRESULT of the last error.
    static HRESULT PulseODSEvent();
};
