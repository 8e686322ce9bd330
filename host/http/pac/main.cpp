// halvo-pac: runs one proxy auto-configuration script. The script comes on standard input,
// the URL, host and memory budget (bytes) as arguments; the answer ("PROXY a:1; DIRECT")
// goes to standard output. Started by WinHttpGetProxyForUrl, which bounds its time and
// processor time. As root it first becomes "nobody": the script is outside input and its
// interpreter large. Its address space may grow by the budget from what it holds once
// started, so a sanitizer's reservations are not counted against the script.
// Exit status: 0 answered, 2 the script does not parse, 3 it failed to run, 4 set-up failed.
#include <grp.h>
#include <pacparser.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "host/console/usage.h"

namespace {

constexpr char kUsage[] =
    "usage: halvo-pac URL HOST BUDGET < SCRIPT\n"
    "  runs the proxy auto-configuration SCRIPT (standard input) for URL and HOST within\n"
    "  BUDGET bytes of memory and prints its answer (\"PROXY a:1; DIRECT\"); as root it runs\n"
    "  as \"nobody\". The system starts it for each proxy question.\n"
    "  exit status: 0 answered, 2 the script does not parse, 3 it failed to run,\n"
    "  4 a bad command line or set-up failed\n";

bool drop_privileges() {
    if (geteuid() != 0) return true;
    const passwd* pw = getpwnam("nobody");
    uid_t uid = pw ? pw->pw_uid : 65534;
    gid_t gid = pw ? pw->pw_gid : 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    return getuid() == uid && geteuid() == uid;
}

int quiet(const char*, va_list) { return 0; }

bool limit_memory(const char* text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long budget = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || budget == 0) return false;
    unsigned long long pages = 0;
    std::ifstream statm("/proc/self/statm");
    if (!(statm >> pages)) return false;
    const unsigned long long now = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    const unsigned long long wanted = budget > RLIM_INFINITY - now ? RLIM_INFINITY : now + budget;
    // Never above a limit this process was already given.
    if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_max = wanted;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// In a sanitized build an allocation over the budget fails as malloc's would, so the
// interpreter reports it instead of the sanitizer's report hanging in a starved process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    if (argc != 4) {
        std::fputs(kUsage, stderr);
        return 4;
    }
    if (!limit_memory(argv[3])) return 4;
    if (!drop_privileges() || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 4;
    std::string script((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    pacparser_set_error_printer(quiet);
    if (!pacparser_init()) return 3;
    if (!pacparser_parse_pac_string(script.c_str())) _exit(2);
    char* answer = pacparser_find_proxy(argv[1], argv[2]);
    if (!answer) _exit(3);
    std::fputs(answer, stdout);
    std::fflush(stdout);
    // One answer per process: no clean-up of the interpreter (the kernel takes it all).
    _exit(0);
}
