// The suite's shared class library as the service uses it: the configuration library
// holder that loads QvOrqCfg.dll (through host/loader, so only after its signature
// verifies), the product family's install folder and content version, the library's
// logging start, unique object names, the computer name, the caller's SID text, and the
// service host's control object.
#pragma once

#include <cstddef>
#include <string>

#include "host/win/types.h"

// The service host library's service-control interfaces (vyrzhsa, outside), in their
// table order; each is reference counted and used by one thread at a time.
#include "host/services/zhsapi.h"

namespace QVL {

// One loaded library; frees it when it goes or when another is loaded in its place.
class CDllLibrary {
public:
    CDllLibrary() = default;
    virtual ~CDllLibrary();
    CDllLibrary(const CDllLibrary&) = delete;
    CDllLibrary& operator=(const CDllLibrary&) = delete;

    // Called with a newly loaded handle; a negative result refuses it.
    virtual HRESULT OnLoad(HMODULE module);

    // The folder joined with "QvOrqCfg.dll" (one backslash between).
    HRESULT LoadFromFolder(const WCHAR* folder);
    HRESULT Load(const WCHAR* path);

    HMODULE get() const { return module_; }
    // Gives up ownership without freeing.
    HMODULE detach();
    void reset();

private:
    HMODULE module_ = nullptr;
};

// The service host's control object for one service.
class QvZhsService {
public:
    explicit QvZhsService(std::u16string service_name) : name_(std::move(service_name)) {}
    ~QvZhsService();  // releases the service, the manager and the control, in that order
    QvZhsService(const QvZhsService&) = delete;
    QvZhsService& operator=(const QvZhsService&) = delete;

    // Gets "ZhsControl" from the system core's "vyrzhsa.dll". 0 without loading anything
    // when the system core folder is not recorded. The library is found by the verified
    // loader from that folder by path; the process's current folder is never changed
    // (other threads may rely on it).
    HRESULT LoadZhsControl();
    // Opens the held name with access 4; 0 when already open.
    HRESULT Open();

    static constexpr DWORD kOpen = 4;
    DWORD state() const { return state_; }
    ZhsService* service() const { return service_; }
    // Takes over a control object (one reference), as LoadZhsControl would.
    void set_control(ZhsControl* control);

private:
    std::u16string name_;
    DWORD state_ = 0;
    ZhsControl* control_ = nullptr;
    MSManager* manager_ = nullptr;
    ZhsService* service_ = nullptr;
};

// Starts the class library's logging (group "Orbelt", the module of this code) and logs
// "Log Start" at level 3, once per process.
void QvLogInitSingleton();

}  // namespace QVL

namespace QVLAPI {
// The MD5 of the UTF-16 bytes of `first` then `second`, written as a UUID (lower case,
// hyphens, no braces), after the prefix when one is given.
HRESULT GenerateUniqueObjectName(const WCHAR* prefix, const WCHAR* first, const WCHAR* second, WCHAR* out,
                                 std::size_t out_size);
// The computer name into a buffer of 16 characters.
HRESULT GetComputerNameW(WCHAR* out);
}  // namespace QVLAPI

namespace halvo {
// The service host library's control object: "ZhsControl" of "vyrzhsa.dll", found, checked
// and loaded by the verified loader. 0 and one reference in `control`, or the loader's code.
DWORD ZhsControlCreate(ZhsControl** control);
// "ContentMajorVersion" and "ContentMinorVersion" of HKLM
// "Software\Tarvex\Orbelt\InstallSettings\Substitute"; each output is written only when
// its value reads as a 32-bit number. Always 0.
HRESULT read_orbelt_content_version(DWORD& major, DWORD& minor);
// The SID text of the user the calling thread acts as.
HRESULT get_current_user_sid_string(std::u16string& sid);
// The same while impersonating the COM client of the call in progress; outside a call,
// the service's own.
HRESULT get_com_caller_sid_string(std::u16string& sid);
inline constexpr const char16_t* kOrbeltInstallSettingsKey = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings";
// "Install Dir" of HKLM "SOFTWARE\Tarvex\Orbelt\InstallSettings".
HRESULT read_orbelt_install_folder(std::u16string& folder);
// HRESULT of the thread's last error; E_UNEXPECTED when it is 0.
HRESULT hresult_from_last_error();
}  // namespace halvo
