// Services whose program holds a lock on a file of the run-time folder instead of serving
// a control socket (the platform's engine service).
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/services/internal.h"
#include "host/win/errors.h"
#include "host/text/utf.h"

namespace host::services::detail {

pid_t lock_holder(const Record& r) {
    // The name must be a bare file name, since a separator could lead out of the run-time folder.
    // An empty name means that the service has no lock file.
    if (r.lock_file.empty() || r.lock_file.find_first_of(u"/\\") != std::u16string::npos) return 0;
    const std::filesystem::path path = host::paths::run_dir() / host::text::to_utf8(r.lock_file);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the regular file test instead of
    // lending its target's lock.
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
        // A lock owned by an open file description is listed with pid -1. It names no process and
        // is passed over.
        if (!(in >> mode >> rw >> pid >> where) || pid <= 0) continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        // The device numbers are hexadecimal and the inode decimal: "fd:01:1234" is major 253,
        // minor 1, inode 1234.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) return static_cast<pid_t>(pid);
    }
    return 0;
}

void lock_exit_codes(const Record& r, DWORD& win32, DWORD& specific) {
    // Cleared first, so that each early return below reports 0 and 0.
    win32 = specific = 0;
    if (r.lock_file.empty() || r.lock_file.find_first_of(u"/\\") != std::u16string::npos) return;
    const std::filesystem::path path = host::paths::run_dir() / host::text::to_utf8(r.lock_file);
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO.
    // Type and owner are then checked on the descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // One byte more than is read, and zeroed, so the text is terminated for strchr and sscanf.
    char buf[128] = {};
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()))
        n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (n <= 0) return;
    const char* line = std::strchr(buf, '\n');
    unsigned long w = 0, s = 0;
    // Both numbers must be present and fit in 32 bits, or neither is taken. A second line "exit
    // 1066 5" gives 1066 and 5.
    if (line && std::sscanf(line + 1, "exit %lu %lu", &w, &s) == 2 && w <= 0xFFFFFFFFul && s <= 0xFFFFFFFFul) {
        win32 = static_cast<DWORD>(w);
        specific = static_cast<DWORD>(s);
    }
}

}  // namespace host::services::detail

namespace host::services {

namespace {
// The engine runs as a system user of its own: one other daemons do not share, so none of
// them may signal it. Made by the install where it is missing.
void ensure_engine_user() {
    if (::getpwnam("vyrcore") || ::geteuid() != 0) return;
    const char* const argv[] = {"useradd", "--system", "--user-group", "--no-create-home",
                                "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                                "vyrcore", nullptr};
    const char* const envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv),
                       const_cast<char* const*>(envp)) == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    // Looking the user up again decides the outcome, not the exit status of useradd. A failure is
    // logged and the service record is still made.
    if (!::getpwnam("vyrcore"))
        host::log::error("services", "cannot make the engine's user \"vyrcore\"; the engine runs as nobody");
}
}  // namespace

DWORD ensure_engine_service_record() {
    ensure_engine_user();
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return GetLastError();
    DWORD rc = ERROR_SUCCESS;
    // Opened just to learn whether the record exists. An existing one keeps its settings, and an
    // error other than "does not exist" goes back to the caller.
    if (SC_HANDLE existing = OpenServiceW(scm, u"vyrcore", SERVICE_QUERY_CONFIG)) {
        CloseServiceHandle(existing);
    } else if ((rc = GetLastError()) == ERROR_SERVICE_DOES_NOT_EXIST) {
        // The quotes keep an install folder with blanks in its path one argument in
        // split_command_line.
        std::u16string image = u"\"" + host::text::to_utf16((host::paths::install_dir() / "vyrcore").string()) + u"\"";
        SC_HANDLE s = CreateServiceW(scm, u"vyrcore", u"Signature engine service", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        // rc still holds ERROR_SERVICE_DOES_NOT_EXIST from the test above and must be cleared
        // before the creation is judged.
        rc = ERROR_SUCCESS;
        // The calls stop at the first failure, and the error is read before CloseServiceHandle can
        // replace it. 11 is the profile of SERVICE_START_EARLY.
        if (!s || !HalvoSetServiceLockFile(s, u"vyrcore.lock") || !HalvoSetServiceStartupProfile(s, 11))
            rc = GetLastError();
        if (s) CloseServiceHandle(s);
    }
    CloseServiceHandle(scm);
    return rc;
}

}  // namespace host::services
