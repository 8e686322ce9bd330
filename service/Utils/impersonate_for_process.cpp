/*
 * Lets a thread act as the user of another process for the lifetime of an object, and tells from a
 * path whether that is called for. Failures are only logged, so after construction the thread may
 * still run under its own identity. Impersonation belongs to the thread, so the object must be
 * destroyed on the thread that built it.
 */
#include "service/Utils/impersonate_for_process.h"

#include "host/fs/dir.h"
#include "host/fs/fileapi.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "service/Utils/utils_log.h"

namespace halvo {

ImpersonateForProcess::ImpersonateForProcess(DWORD pid) {
    if (pid == 0) {
        UTILS_LOG(3, u"Skipping impersonation for pid 0");
        return;
    }
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) {
        UTILS_LOG(4, u"Failed to find actor process for Impersonation, hr = 0x%lx", ::GetLastError());
        return;
    }
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, &token)) {
        UTILS_LOG(4, u"Failed to open process token for pid '%u'", pid);
    } else if (::ImpersonateLoggedOnUser(token)) {
        // Set only once impersonation succeeded; the destructor takes it as the sign that there is
        // something to revert.
        token_ = token;
        UTILS_LOG(3, u"Successfully impersonated as pid '%d'", static_cast<int>(pid));
    } else {
        UTILS_LOG(4, u"Failed to impersonate as pid '%u', hr = 0x%lx", pid, ::GetLastError());
        ::CloseHandle(token);
    }
    ::CloseHandle(process);
}

ImpersonateForProcess::~ImpersonateForProcess() {
    if (!token_) return;
    if (!::RevertToSelf()) UTILS_LOG(4, u"Failed to revert impersonation, hr = 0x%lx", ::GetLastError());
    ::CloseHandle(token_);
}

bool ImpersonateForProcess::impersonate_as_user(const std::u16string& path) {
    if (path.empty()) return false;
    // Tested first, so a network path is answered without querying its attributes.
    if (::PathIsNetworkPathW(path.c_str())) {
        UTILS_LOG(3, u"PathIsNetworkPath so returning true");
        return true;
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without this check a failed query would pass
    // as encrypted.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        UTILS_LOG(4, u"Failed to get file attributes so returning false. Last error : '%lu'", ::GetLastError());
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_ENCRYPTED) {
        UTILS_LOG(3, u"Attributes are for encrypted file so returning true");
        return true;
    }
    return false;
}

}  // namespace halvo
