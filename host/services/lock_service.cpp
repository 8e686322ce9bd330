// Services whose program holds a lock on a file of the run-time folder instead of serving
// a control socket (the platform's engine service).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host/paths/paths.h"
#include "host/services/internal.h"
#include "host/win/errors.h"
#include "host/text/utf.h"

namespace host::services::detail {

pid_t lock_holder(const Record& r) {
    if (r.lock_file.empty() || r.lock_file.find_first_of(u"/\\") != std::u16string::npos) return 0;
    const std::filesystem::path path = host::paths::run_dir() / host::text::to_utf8(r.lock_file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return 0;  // anybody's file proves nothing
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"; waiters
    // are listed with "->" and hold nothing.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, mode, rw, where;
        long pid = 0;
        if (!(in >> id >> kind) || kind == "->") continue;
        if (!(in >> mode >> rw >> pid >> where) || pid <= 0) continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) return static_cast<pid_t>(pid);
    }
    return 0;
}

}  // namespace host::services::detail

namespace host::services {

DWORD ensure_engine_service_record() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return GetLastError();
    DWORD rc = ERROR_SUCCESS;
    if (SC_HANDLE existing = OpenServiceW(scm, u"vyrcore", SERVICE_QUERY_CONFIG)) {
        CloseServiceHandle(existing);
    } else if ((rc = GetLastError()) == ERROR_SERVICE_DOES_NOT_EXIST) {
        std::u16string image = u"\"" + host::text::to_utf16((host::paths::install_dir() / "vyrcore").string()) + u"\"";
        SC_HANDLE s = CreateServiceW(scm, u"vyrcore", u"Signature engine service", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        rc = ERROR_SUCCESS;
        if (!s || !HalvoSetServiceLockFile(s, u"vyrcore.lock") || !HalvoSetServiceStartupProfile(s, 11))
            rc = GetLastError();
        if (s) CloseServiceHandle(s);
    }
    CloseServiceHandle(scm);
    return rc;
}

}  // namespace host::services
