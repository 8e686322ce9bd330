/*
 * Turns a Windows command line, token and environment into a fork and exec, and hands back process
 * handles made from pidfds. CreateProcessW works out which file is meant, through
 * split_command_line and program_file, then calls CreateProcessAsUserW with the process's own
 * token. That function checks the token against the effective uid, translates the paths and builds
 * the argument and environment arrays; the forked child then switches identity, changes folder and
 * execs. A pipe carries the child's errno back, so a failed exec becomes the parent's last error.
 * Everything built before the fork must stay alive until the child has used it.
 */
#include "host/process/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <cstring>

#include "host/fs/root_kept.h"
#include "host/log/log.h"
#include "host/path/drives.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

extern char** environ;

namespace host::process {

// The result has at least one element, since the program name is pushed even when it is empty;
// callers rely on this when they take front(). `"C:\a b\x.exe" -n "1 2"` gives three words: C:\a
// b\x.exe, -n and 1 2.
std::vector<std::u16string> split_command_line(std::u16string_view s) {
    std::vector<std::u16string> out;
    std::size_t i = 0;
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    // The program name: quoted up to the next quote, else up to white space; no escapes.
    std::u16string first;
    if (i < s.size() && s[i] == u'"') {
        ++i;
        while (i < s.size() && s[i] != u'"') first += s[i++];
        // Steps over the closing quote; a name whose quote is never closed takes the rest of the
        // line. Text right after the closing quote starts the next word: `"a"b` gives a and b.
        if (i < s.size()) ++i;
    } else {
        while (i < s.size() && !blank(s[i])) first += s[i++];
    }
    out.push_back(std::move(first));
    while (true) {
        while (i < s.size() && blank(s[i])) ++i;
        // Blanks at the end of the line add no empty word.
        if (i >= s.size()) break;
        std::u16string word;
        bool quoted = false;
        while (i < s.size() && (quoted || !blank(s[i]))) {
            if (s[i] == u'\\') {
                // A run of backslashes means something only when a quote follows, so the whole run
                // is counted first. In `a\\\"b` the run is 3: one backslash and a literal quote
                // are added, giving a\"b.
                std::size_t n = 0;
                while (i < s.size() && s[i] == u'\\') ++n, ++i;
                if (i < s.size() && s[i] == u'"') {
                    word.append(n / 2, u'\\');
                    // With an even count the quote is not consumed here: the next round of the
                    // loop sees it and opens or closes the quoted part.
                    if (n % 2) {
                        word += u'"';
                        ++i;
                    }
                } else {
                    word.append(n, u'\\');
                }
            } else if (s[i] == u'"') {
                // A doubled quote adds one quote and the quoted part stays open: `"a""b c"` is the
                // single word a"b c.
                if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                    word += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += s[i++];
            }
        }
        // Pushed even when empty, so `""` on the command line arrives as an empty argument.
        out.push_back(std::move(word));
    }
    return out;
}

std::u16string image_file_name(std::u16string_view name) {
    auto ends = [&](std::u16string_view tail) {
        // A name that is nothing but the ending, such as ".exe", does not match and is kept;
        // removing the ending would leave an empty file name. The tails must be given in lower
        // case, as only the name's side is lowered.
        if (name.size() <= tail.size()) return false;
        auto t = name.substr(name.size() - tail.size());
        for (std::size_t i = 0; i < t.size(); ++i)
            if (std::towlower(t[i]) != static_cast<wint_t>(tail[i])) return false;
        return true;
    };
    if (ends(u".exe")) return std::u16string(name.substr(0, name.size() - 4));
    if (ends(u".dll")) return u"lib" + std::u16string(name.substr(0, name.size() - 4)) + u".so";
    return std::u16string(name);
}

// Only the last part of the path is mapped and searched for. "C:\Tools\App.EXE" is cut into
// "C:\Tools\" and "App"; if that folder holds only "app", the result is "C:\Tools\app". The path
// stays a Windows path for the caller to translate.
std::u16string program_file(std::u16string program) {
    auto slash = program.find_last_of(u"\\/");
    std::u16string folder = slash == std::u16string::npos ? std::u16string() : program.substr(0, slash + 1);
    std::u16string file = image_file_name(slash == std::u16string::npos ? program : program.substr(slash + 1));
    std::error_code ec;
    auto dir = host::path::to_linux(host::WinPath(folder.empty() ? u"." : folder), ec);
    // Without a folder there is nowhere to search, so a bare name gets only the ending mapped.
    if (ec || folder.empty()) return folder + file;
    std::string wanted = host::text::to_utf8(file);
    // An exact match wins over the scan, which otherwise takes the first entry that differs only
    // in case, in whatever order readdir gives. If nothing matches, the name goes back unmatched
    // and the later exec reports the error.
    if (::access((dir.str() + "/" + wanted).c_str(), F_OK) == 0) return folder + file;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (::strcasecmp(e->d_name, wanted.c_str()) == 0) {
                file = host::text::to_utf16(e->d_name);
                break;
            }
        }
        ::closedir(d);
    }
    return folder + file;
}

namespace {

// The child sends one errno whichever step failed, so this also translates failures of the
// identity switch and of chdir: a missing working folder gives ERROR_FILE_NOT_FOUND too.
DWORD exec_error(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return host::win::win32_from_errno(e);
    }
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// "k=v" entries of a Windows environment block (UTF-16 with CREATE_UNICODE_ENVIRONMENT,
// else narrow), which ends with an empty entry.
std::vector<std::string> environment_block(const void* block, bool wide) {
    // Each entry is stepped over with its terminator, so "A=1\0B=2\0\0" gives two entries. A block
    // that starts with the terminator gives none, and the child then runs with an empty
    // environment.
    std::vector<std::string> out;
    if (wide) {
        auto* p = static_cast<const char16_t*>(block);
        while (*p) {
            std::u16string_view e(p);
            out.push_back(host::text::to_utf8(e));
            p += e.size() + 1;
        }
    } else {
        auto* p = static_cast<const char*>(block);
        while (*p) {
            std::string_view e(p);
            out.emplace_back(e);
            p += e.size() + 1;
        }
    }
    return out;
}

}  // namespace
}  // namespace host::process

// Of the creation flags only CREATE_UNICODE_ENVIRONMENT is read, and startup_info only has to be
// non-null. On success the caller owns both returned handles and must close each of them.
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL, DWORD creation_flags, LPVOID environment,
                          LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                          LPPROCESS_INFORMATION process_information) {
    using namespace host::process;
    if (!process_information || !startup_info || (!application_name && !command_line))
        return fail(ERROR_INVALID_PARAMETER);
    auto who = token_credentials(token);
    if (!who) return FALSE;
    const uid_t me = ::geteuid();
    // Only root can take on another uid. The test comes before any path work or fork, so a refused
    // call has no side effects.
    if (me != 0 && who->uid != me) return fail(ERROR_PRIVILEGE_NOT_HELD);

    std::vector<std::u16string> words = split_command_line(command_line ? std::u16string_view(command_line) : u"");
    // application_name decides the file, while the arguments still come from command_line, so
    // argv[0] may differ from the file that runs. CreateProcessW depends on this when it passes a
    // mapped path.
    std::u16string program = application_name ? std::u16string(application_name) : words.front();
    if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
    if (!command_line) words = {program};

    std::error_code ec;
    auto exe = host::path::to_linux(host::WinPath(program), ec);
    if (ec) return fail(static_cast<DWORD>(ec.value()));
    std::string cwd;
    if (current_directory) {
        auto d = host::path::to_linux(host::WinPath(std::u16string(current_directory)), ec);
        if (ec) return fail(static_cast<DWORD>(ec.value()));
        cwd = d.str();
    }

    // Everything the child needs is made before the fork: after it, only calls that are
    // safe in a child of a threaded process.
    std::vector<std::string> args;
    for (auto& w : words) args.push_back(host::text::to_utf8(w));
    std::vector<char*> argv;
    // A second loop, because the pointers are valid only once args has stopped growing: a
    // reallocation would move the short strings stored inside the string objects.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** env = environ;
    if (environment) {
        env_store = environment_block(environment, creation_flags & CREATE_UNICODE_ENVIRONMENT);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    } else if (std::getenv("HALVO_BUS_SERVICE")) {
        // A claim on a bus name is the process's own: a child of the service is not the
        // service (and one that is not root would be refused the bus for it).
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HALVO_BUS_SERVICE=", 18) != 0) envp.push_back(*e);
        envp.push_back(nullptr);
        env = envp.data();
    }
    // False for a caller that is not root: its child simply keeps the ids it inherits.
    const bool switch_user = me == 0 && (who->uid != 0 || who->gid != 0);
    // A program that runs as root comes only from where root alone can change it, whatever
    // named it (a service record, a setting, a registration): run exactly the file checked.
    host::fs::RootKeptFile held;
    if (me == 0 && who->uid == 0) {
        std::filesystem::path file(exe.str());
        if (file.is_relative()) {
            std::error_code cwd_ec;
            // A relative program is resolved against the folder the child will start in, so the
            // check looks at the file that exec would find after chdir: "bin/x" with cwd "/srv"
            // becomes "/srv/bin/x".
            file = (cwd.empty() ? std::filesystem::current_path(cwd_ec) : std::filesystem::path(cwd)) / file;
        }
        held = host::fs::open_root_kept(file.lexically_normal());
        if (!held) {
            host::log::error("process", "not run as root: " + held.why);
            return fail(held.missing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DISABLED_BY_POLICY);
        }
    }
    std::vector<gid_t> groups = who->groups;

    int report[2];
    // Close-on-exec is what signals success: a working exec closes the child's write end and the
    // parent reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(host::win::win32_from_errno(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(host::win::win32_from_errno(e));
    }
    if (pid == 0) {
        ::close(report[0]);
        // A signal mask survives exec. Without this reset, signals blocked in the calling thread
        // would stay blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // If a standard descriptor was closed in the parent, open may have returned 0, 1 or 2
            // itself; closing that would take away the stream just set up.
            if (null > 2) ::close(null);
        }
        int err = 0;
        if (switch_user) {
            // Groups and gid go first, because giving up uid 0 takes away the right to change
            // them. The raw calls skip glibc's wrappers, which try to apply the change to every
            // thread.
            if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 || ::syscall(SYS_setresgid, who->gid, who->gid, who->gid) != 0 ||
                ::syscall(SYS_setresuid, who->uid, who->uid, who->uid) != 0)
                err = errno;
        }
        // After the switch, so access to the folder is judged by the new user's rights.
        if (!err && !cwd.empty() && ::chdir(cwd.c_str()) != 0) err = errno;
        if (!err) {
            if (held) {
                err = host::fs::exec_held(held, argv.data(), env);
            } else {
                ::execve(exe.c_str(), argv.data(), env);
                err = errno;
            }
        }
        // Reached only on failure, since a successful exec does not return. _exit then skips the
        // exit handlers and stdio buffers copied from the parent.
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end has to be closed by now, or the read below would never see end of
    // file. The read blocks until the child has either run the program or failed.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int means the child failed and is exiting, so it is reaped here and leaves no
    // zombie.
    if (got == sizeof child_error) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fail(host::process::exec_error(child_error));
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a handle nobody could wait for it: do not leave it running unseen.
        int e = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(host::win::win32_from_errno(e));
    }
    // The thread handle gets a descriptor of its own, so the two handles can be closed
    // independently.
    int pidfd2 = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    HANDLE process = host::sync::make_process_handle(pidfd, pid);
    HANDLE thread = pidfd2 >= 0 ? host::sync::make_process_handle(pidfd2, pid) : nullptr;
    if (!process || !thread) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (process) CloseHandle(process);
        if (thread) CloseHandle(thread);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    process_information->hProcess = process;
    process_information->hThread = thread;
    process_information->dwProcessId = static_cast<DWORD>(pid);
    // On Linux the main thread's id equals the process id.
    process_information->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information) {
    using namespace host::process;
    if (!application_name && !command_line) return fail(ERROR_INVALID_PARAMETER);
    std::u16string program = application_name ? std::u16string(application_name)
                                              : split_command_line(std::u16string_view(command_line)).front();
    if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
    program = program_file(std::move(program));
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &token))
        return FALSE;
    BOOL ok = CreateProcessAsUserW(token, program.c_str(), command_line, process_attributes, thread_attributes,
                                   inherit_handles, creation_flags, environment, current_directory, startup_info,
                                   process_information);
    // Saved first because CloseHandle may change the last error the caller is to see.
    DWORD e = GetLastError();
    CloseHandle(token);
    SetLastError(e);
    return ok;
}
