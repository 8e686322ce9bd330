// Automatic proxy discovery: the script from its URL or from DNS ("wpad"), run by the
// halvo-pac program in a child process with a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "host/http/handles.h"
#include "host/http/windns.h"
#include "host/http/winhttp.h"
#include "host/paths/paths.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace halvo::http::detail {
// Gives null on failure, which parse_proxy_answer passes on as false; otherwise the text belongs
// to the caller, who releases it with GlobalFree.
LPWSTR make_global_text(const std::string& s);
}

namespace {

using namespace halvo::http::detail;

// Atomic because the setters at the end may run while another thread is in run_script, which loads
// each limit once per run.
std::atomic<DWORD> script_time_limit_ms{5000};
std::atomic<std::size_t> script_memory_limit{256u << 20};
constexpr int kScriptFetchMs = 10000;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::string host_of(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' ends the user part, so an '@' inside that part does not end up in the host.
    auto at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

// Runs the script in halvo-pac; 0 with the answer, or a WinHTTP error.
DWORD run_script(const std::string& script, const std::string& url, std::string& answer) {
    std::string program = (host::paths::install_dir() / "halvo-pac").string();
    // The whole script is in this memory file before the fork, so the parent has only the answer
    // to wait for and cannot block on feeding the child.
    int in = memfd_create("pac-script", MFD_CLOEXEC);
    if (in < 0) return ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR;
    std::size_t off = 0;
    while (off < script.size()) {
        ssize_t n = write(in, script.data() + off, script.size() - off);
        if (n <= 0) {
            close(in);
            return ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR;
        }
        off += static_cast<std::size_t>(n);
    }
    // The child shares this file offset; without the rewind it would start at the end and read an
    // empty script.
    lseek(in, 0, SEEK_SET);
    int out[2];
    // Close-on-exec keeps a program started meanwhile by another thread from holding the write
    // end, which would delay the end of file awaited below.
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in);
        return ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR;
    }
    std::string host = host_of(url);
    // The runner bounds its own address space once started (a sanitizer's reservations
    // come first); its processor time is bounded here, a second below the clock's kill.
    std::string memory = std::to_string(script_memory_limit.load());
    const char* argv[] = {program.c_str(), url.c_str(), host.c_str(), memory.c_str(), nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    const DWORD time_limit = script_time_limit_ms.load();
    // RLIMIT_CPU counts whole seconds, so the limit is rounded up: 5000 ms gives 5 (soft) and 6
    // (hard), and 1 ms gives 1 and 2 instead of 0.
    const rlimit cpu{(time_limit + 999) / 1000, (time_limit + 999) / 1000 + 1};
    const rlimit no_core{0, 0};
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        int devnull = open("/dev/null", O_WRONLY);
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 survive the
        // exec while the originals are closed.
        dup2(in, 0);
        dup2(out[1], 1);
        if (devnull >= 0) dup2(devnull, 2);
        // The script's interpreter sees none of this process's files or sockets.
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 65536; ++fd) close(fd);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        // Status 4 is also what halvo-pac uses for a failed set-up, so a child that never reached
        // the runner ends in the same error.
        if (setrlimit(RLIMIT_CPU, &cpu) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(4);
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(4);
    }
    close(in);
    // The parent must drop its own write end, or read would not see the end of file after the
    // runner exits and each run would last until the deadline.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit);
    bool timed_out = false;
    char buf[4096];
    while (true) {
        // The time left is worked out anew on each pass, so a runner that trickles output or a
        // signal that interrupts poll cannot extend the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
            timed_out = true;
            break;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Beyond 64 KiB the output is still read but dropped, so the runner does not block on a
        // full pipe. The last chunk kept may pass the mark by up to 4095 bytes.
        if (answer.size() < 65536) answer.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // The kill has to come before waitpid, which would otherwise wait for a script that may not
    // end.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR;
    // Killed at a limit, crashed, or ended by an allocator that ran out: the script's run failed.
    if (!WIFEXITED(status)) return ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR;
    // Status 3, a script that failed to run, falls to the default together with any status the
    // runner does not define.
    switch (WEXITSTATUS(status)) {
    case 0: return 0;
    case 2: return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    case 4: return ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR;
    default: return ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR;
    }
}

}  // namespace

// "PROXY a:1; HTTPS b:2; DIRECT" → the first entry WinHTTP can use.
bool halvo::http::detail::parse_proxy_answer(const std::string& answer, WINHTTP_PROXY_INFO* info) {
    // Entries are tried in order and unusable ones skipped: "SOCKS a:1; PROXY b:2" gives the named
    // proxy "b:2". Later entries are dropped, so a DIRECT after a PROXY is not kept as a fallback.
    std::size_t i = 0;
    while (i < answer.size()) {
        std::size_t end = answer.find(';', i);
        std::string entry = answer.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // Moved on before the entry is examined, so that the continue for a blank entry still
        // makes progress.
        i = end == std::string::npos ? answer.size() : end + 1;
        auto b = entry.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        entry = entry.substr(b);
        auto sp = entry.find_first_of(" \t");
        std::string kind = entry.substr(0, sp);
        std::string where;
        if (sp != std::string::npos) {
            auto w = entry.find_first_not_of(" \t", sp);
            if (w != std::string::npos) where = entry.substr(w, entry.find_first_of(" \t\r\n", w) - w);
        }
        if (kind == "DIRECT") {
            info->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
            info->lpszProxy = nullptr;
            info->lpszProxyBypass = nullptr;
            return true;
        }
        if ((kind == "PROXY" || kind == "HTTP") && !where.empty()) {
            info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            info->lpszProxy = make_global_text(where);
            info->lpszProxyBypass = nullptr;
            // When the text could not be allocated the parse fails, so the caller does not get a
            // named proxy without a name.
            return info->lpszProxy != nullptr;
        }
    }
    return false;
}

// Settles the script's URL, fetches the script, runs it for the target URL and turns its answer
// into proxy_info. Each step's failure ends the call with FALSE and the last error set. On success
// the caller owns lpszProxy and frees it with GlobalFree.
BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* proxy_info) {
    auto s = find(session);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    if (s->type != WINHTTP_HANDLE_TYPE_SESSION) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    if (!url || !options || !proxy_info) return fail(ERROR_INVALID_PARAMETER);
    std::string target = host::text::to_utf8(std::u16string_view(url));
    if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0) return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    DWORD flags = options->dwFlags;
    if (!(flags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL))) return fail(ERROR_INVALID_PARAMETER);

    std::string script_url;
    // A given script URL wins when both flags are set, and a failed download does not fall back to
    // detection. A null or empty URL leads to detection if that flag is set too.
    if ((flags & WINHTTP_AUTOPROXY_CONFIG_URL) && options->lpszAutoConfigUrl && *options->lpszAutoConfigUrl) {
        script_url = host::text::to_utf8(std::u16string_view(options->lpszAutoConfigUrl));
    } else if (flags & WINHTTP_AUTOPROXY_AUTO_DETECT) {
        DWORD methods = options->dwAutoDetectFlags;
        if (!(methods & (WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A)))
            return fail(ERROR_INVALID_PARAMETER);
        // No DHCP client tells us a script here: only the DNS name "wpad" can.
        if (!(methods & WINHTTP_AUTO_DETECT_TYPE_DNS_A)) return fail(ERROR_WINHTTP_AUTODETECTION_FAILED);
        PDNS_RECORD records = nullptr;
        DNS_STATUS st = DnsQuery_W(u"wpad", DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr);
        if (st != 0 || !records) return fail(ERROR_WINHTTP_AUTODETECTION_FAILED);
        char text[INET_ADDRSTRLEN] = {};
        // Only the first record is used, and it must be read before the list is freed. The address
        // is already in network order, as in_addr holds it.
        in_addr a{records->Data.A.IpAddress};
        inet_ntop(AF_INET, &a, text, sizeof text);
        DnsRecordListFree(records, DnsFreeRecordList);
        script_url = std::string("http://") + text + "/wpad.dat";
    } else {
        return fail(ERROR_INVALID_PARAMETER);
    }

    std::string script;
    if (DWORD e = fetch(script_url, script, kScriptFetchMs)) return fail(e);
    std::string answer;
    if (DWORD e = run_script(script, target, answer)) return fail(e);
    // A script that ran but offered nothing usable, such as "SOCKS a:1" alone, is reported as a
    // bad script.
    if (!parse_proxy_answer(answer, proxy_info)) return fail(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    SetLastError(0);
    return TRUE;
}

// Zero does not mean "no limit" here: it becomes 1 ms.
void halvo::http::SetProxyScriptTimeLimit(DWORD ms) { script_time_limit_ms = ms ? ms : 1; }
// The value reaches halvo-pac as its BUDGET argument, which refuses 0; a limit of 0 therefore
// makes each run end in ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR.
void halvo::http::SetProxyScriptMemoryLimit(std::size_t bytes) { script_memory_limit = bytes; }
