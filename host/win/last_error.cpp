// The thread's last error, apart from the message tables: a library that uses the texts
// links them without a last error of its own and calls its program's.
#include <cerrno>

#include "host/win/errors.h"

namespace {
thread_local DWORD t_last_error = 0;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

namespace host::win {

DWORD set_last_error_from_errno() {
    DWORD e = win32_from_errno(errno);
    SetLastError(e);
    return e;
}

}  // namespace host::win
