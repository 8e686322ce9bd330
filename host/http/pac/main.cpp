// halvo-pac: runs one proxy auto-configuration script. The script comes on standard input,
// the URL and host as arguments; the answer ("PROXY a:1; DIRECT") goes to standard output.
// Started by WinHttpGetProxyForUrl, which bounds its time. As root it first becomes
// "nobody": the script is outside input and its interpreter large.
// Exit status: 0 answered, 2 the script does not parse, 3 it failed to run, 4 set-up failed.
#include <grp.h>
#include <pacparser.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool drop_privileges() {
    if (geteuid() != 0) return true;
    const passwd* pw = getpwnam("nobody");
    uid_t uid = pw ? pw->pw_uid : 65534;
    gid_t gid = pw ? pw->pw_gid : 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    return getuid() == uid && geteuid() == uid;
}

int quiet(const char*, va_list) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 4;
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
