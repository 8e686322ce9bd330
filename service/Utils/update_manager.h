// The outside update manager as the service sees it: is an update running and in which
// phase, is a restart pending, cancel an update, remind of a restart; the combined update
// state; the protection-status notice to the suite's status centre; and the registry and
// file helpers of the update code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/win/types.h"
#include "service/Utils/result.h"

class CQvUpdateMgr_Helper {
public:
    // At most 260 characters of the package name are kept.
    explicit CQvUpdateMgr_Helper(const WCHAR* package = u"default");
    virtual ~CQvUpdateMgr_Helper() = default;

    virtual HRESULT CancelUpdate();
    virtual HRESULT CancelUpdate2(BOOL* sent);
    virtual HRESULT IsUpdateRunning(BOOL* running);
    virtual HRESULT IsUpdateRunning2(BOOL* running, DWORD* phase);
    virtual HRESULT IsRestartPending(BOOL* pending);
    virtual HRESULT RemindRestart();

    const std::u16string& package() const { return package_; }

private:
    std::u16string package_;
};

namespace halvo {

struct update_info {
    bool restart_pending_for_upgrade = false;
    bool reboot_for_repair = false;
    bool repair_running = false;
    std::uint32_t update_phase = 0;  // 0 none; 1, 2, 3 the update manager's phase; 4 any other
};
static_assert(sizeof(update_info) == 8);
static_assert(offsetof(update_info, update_phase) == 4);

update_info get_update_info();

// Tells the suite's status centre (QvLWAPI) that the protection status changed. Code 0 on
// success; a failure is logged at level Information and returned.
result<bool> notify_protection_status_change();

namespace detail {
// The security centre's folder, with a trailing backslash, into `buffer` (MAX_PATH
// characters): its "Install Dir", else the folder of its COM server, else Program Files'
// "Tarvex\Qsc". 0, ERROR_INVALID_PARAMETER without a buffer, ERROR_NO_DATA (empty
// buffer) without a program files folder.
DWORD get_qsc_folder(WCHAR* buffer);
// The default value of the security centre's class's InprocServer32 key (else its
// LocalServer32 key) under HKEY_CLASSES_ROOT, without enclosing quotes; false when empty.
bool get_com_server_path(WCHAR* buffer, DWORD size);
}  // namespace detail

// Thrown when the check number behind a registry text was overwritten.
class buffer_overrun_error : public std::runtime_error {
public:
    buffer_overrun_error() : std::runtime_error("buffer overrun detected") {}
};
// A REG_SZ or REG_EXPAND_SZ value under HKEY_LOCAL_MACHINE (as stored, not expanded);
// false when missing, empty or of another type.
bool read_hklm_text(const WCHAR* key, const WCHAR* value_name, std::u16string& out);
// True when FindFirstFileW finds the path.
bool file_exists(const WCHAR* path);

}  // namespace halvo
