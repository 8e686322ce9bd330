// A scope in which the calling thread reads files as the user of a requesting process,
// so a scan or repair asked for by a user cannot reach what that user cannot.
#pragma once

#include <string>

#include "host/win/types.h"

namespace halvo {

class ImpersonateForProcess {
public:
    // Impersonates the user of `pid` on this thread; nothing for 0. A failed step is
    // logged and leaves the thread as it was: the caller goes on as itself.
    explicit ImpersonateForProcess(DWORD pid);
    ~ImpersonateForProcess();
    ImpersonateForProcess(const ImpersonateForProcess&) = delete;
    ImpersonateForProcess& operator=(const ImpersonateForProcess&) = delete;

    // Whether a path must be read as the requesting user: network paths and encrypted files.
    static bool impersonate_as_user(const std::u16string& path);

    bool impersonating() const { return token_ != nullptr; }

private:
    HANDLE token_ = nullptr;
};

}  // namespace halvo
