// vyrhida: the mapped-file helper's exports over process_names.
#include "host/hida/hida.h"

#include "host/sync/sync.h"
#include "host/win/errors.h"

// C linkage keeps the names unmangled, so a loader can find them by their plain text, and default
// visibility exports them even when the build hides symbols.
#define HALVO_HIDA_EXPORT extern "C" __attribute__((visibility("default")))

// Checks the table and its three entries before anything is replaced, so a refused table leaves
// the earlier services in force. The error is the return value; the last error is not set here.
HALVO_HIDA_EXPORT DWORD QptMappedFileHelperAttach(const host::process_names::Services* services) {
    if (!services || !services->process_id || !services->module_file_name || !services->module_from_address)
        return ERROR_INVALID_PARAMETER;
    host::process_names::set_services(*services);
    return 0;
}

// Has nothing to prepare and leaves the services alone, so a table attached beforehand stays in
// force.
HALVO_HIDA_EXPORT DWORD QptMappedFileHelperInitialize() { return 0; }
// Puts the default services back, so a program that initialises again must attach its table again.
HALVO_HIDA_EXPORT DWORD QptMappedFileHelperTerminate() {
    host::process_names::set_services(host::process_names::default_services());
    return 0;
}
// Asks about the current process through its pseudo handle. In the name queries that return DWORD,
// 0 means failure as in Win32, whereas 0 means success for attach, initialise and terminate.
HALVO_HIDA_EXPORT DWORD QptGetModuleFileName(HMODULE module, LPWSTR filename, DWORD size) {
    return GetModuleFileNameExW(GetCurrentProcess(), module, filename, size);
}
HALVO_HIDA_EXPORT DWORD QptGetModuleFileNameEx(HANDLE process, HMODULE module, LPWSTR filename, DWORD size) {
    return GetModuleFileNameExW(process, module, filename, size);
}
HALVO_HIDA_EXPORT DWORD QptGetMappedFileName(HANDLE process, LPVOID address, LPWSTR filename, DWORD size) {
    return GetMappedFileNameW(process, address, filename, size);
}
HALVO_HIDA_EXPORT DWORD QptGetProcessImageFileName(HANDLE process, LPWSTR filename, DWORD size) {
    return GetProcessImageFileNameW(process, filename, size);
}
// Unlike the other queries this returns a BOOL, and the length travels through size in both
// directions.
HALVO_HIDA_EXPORT BOOL QptQueryFullProcessImageName(HANDLE process, DWORD flags, LPWSTR name, DWORD* size) {
    return QueryFullProcessImageNameW(process, flags, name, size);
}

// The same entries under the other spelling.
HALVO_HIDA_EXPORT DWORD QPTMappedFileHelperInitialize() { return QptMappedFileHelperInitialize(); }
// Both spellings act on the same services, so terminating under one also resets them for callers
// of the other.
HALVO_HIDA_EXPORT DWORD QPTMappedFileHelperTerminate() { return QptMappedFileHelperTerminate(); }
// Goes through the first spelling instead of the Win32 call, so a change made there holds for both
// names.
HALVO_HIDA_EXPORT DWORD QPTGetModuleFileName(HMODULE module, LPWSTR filename, DWORD size) {
    return QptGetModuleFileName(module, filename, size);
}
HALVO_HIDA_EXPORT DWORD QPTGetModuleFileNameEx(HANDLE process, HMODULE module, LPWSTR filename, DWORD size) {
    return QptGetModuleFileNameEx(process, module, filename, size);
}
HALVO_HIDA_EXPORT DWORD QPTGetMappedFileName(HANDLE process, LPVOID address, LPWSTR filename, DWORD size) {
    return QptGetMappedFileName(process, address, filename, size);
}
HALVO_HIDA_EXPORT DWORD QPTGetProcessImageFileName(HANDLE process, LPWSTR filename, DWORD size) {
    return QptGetProcessImageFileName(process, filename, size);
}
HALVO_HIDA_EXPORT BOOL QPTQueryFullProcessImageName(HANDLE process, DWORD flags, LPWSTR name, DWORD* size) {
    return QptQueryFullProcessImageName(process, flags, name, size);
}

// The verified loader's contract: no interfaces are offered by name.
HALVO_HIDA_EXPORT DWORD NotComDllGetInterface(LPCSTR, void**) { return static_cast<DWORD>(E_NOINTERFACE); }
