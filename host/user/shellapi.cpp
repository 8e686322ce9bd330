/*
 * Refuses each notification icon request without reading its arguments.
 */
#include "host/user/shellapi.h"

#include "host/win/errors.h"

BOOL Shell_NotifyIconW(DWORD, PNOTIFYICONDATAW) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
