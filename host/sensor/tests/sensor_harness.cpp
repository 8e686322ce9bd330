/*
 * Runs each sensor test in a forked child and brings its failures back to the parent as text over
 * a pipe. In that child, start() sets up the mount, library, control, policy and reporter in that
 * order, and the test body then provokes opens, executions and writes from further forked
 * processes. Sensor callbacks turn events into Seen records that the body reads or waits for under
 * the reporter's mutex. Helper processes answer through their exit status, and pipes hold them
 * back where a process state has to be set first. Teardown comes before the result is sent, so a
 * sensor that hangs while stopping also fails the test.
 */
#include "host/sensor/tests/sensor_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/loader/loader.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace sensor_harness {

// Same GUID as the ProductGuid in kPolicyXml; start() creates the control for it, so change the
// two together.
const char kTestProduct[] = "5A1F2B3C-0D4E-4F50-8A61-7B8C9DAEBFC0";
// Same GUID as the PolicyGuid in kPolicyXml; start() uses it to enable TEST_GROUP in that policy.
const char kTestPolicy[] = "6B2A3C4D-1E5F-4061-9B72-8C9DAEBFC0D1";

namespace {

// Asks about opens (sections) except under a "skip" folder, about executions and exits;
// reports files closed after writing.
const char kPolicyXml[] = R"XML(<?xml version="1.0"?>
<PointProductList>
  <PointProduct ProductGuid="5A1F2B3C-0D4E-4F50-8A61-7B8C9DAEBFC0" Name="TEST">
    <PyxPolicy PolicyGuid="6B2A3C4D-1E5F-4061-9B72-8C9DAEBFC0D1" IsSticky="false">
      <PyxRule RuleGuid="11111111-2222-3333-4444-555555555501" ReactionType="PYX_REACTION_ASK_PP" ReportEvent="false" IsEnabled="false" GroupTag="TEST_GROUP">
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_SECTION">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x10</TYPE_BITMASK></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_EXCLUDE"><TYPE_STRING>**\skip\**</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="11111111-2222-3333-4444-555555555502" ReactionType="PYX_REACTION_ASK_PP" ReportEvent="false" IsEnabled="false" GroupTag="TEST_GROUP">
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x801</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="11111111-2222-3333-4444-555555555504" ReactionType="PYX_REACTION_ASK_PP" ReportEvent="false" IsEnabled="false" GroupTag="TEST_GROUP">
        <PyxSubRule Role="PYX_ROLE_INITIATOR"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_PROCESS_STATE" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>TEST_STATE</TYPE_STRING><TYPE_BITMASK>0x1</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_FILE">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x400000</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="11111111-2222-3333-4444-555555555503" ReactionType="PYX_REACTION_ALLOW" ReportEvent="true" IsEnabled="false" GroupTag="TEST_GROUP">
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_FILE">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x8000000000008000</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
    </PyxPolicy>
  </PointProduct>
</PointProductList>
)XML";

// Guards log_buffer(): the library's log callback appends to it while log_text() copies it.
std::mutex log_mutex;
// Built on first use, so it is ready whenever the first log line comes. Callers hold log_mutex for
// as long as they use the reference.
std::string& log_buffer() {
    static std::string text;
    return text;
}
// Both appends happen under one lock, so lines logged from different threads stay whole. The first
// argument is ignored and every line is kept.
void log_to_buffer(int, const char* line) {
    std::lock_guard lock(log_mutex);
    log_buffer() += line;
    log_buffer() += '\n';
}

// The parse result is dereferenced without a test, so `s` must be a well-formed GUID; it is meant
// for the constants above.
GUID guid(const char* s) { return *host::win::parse_guid(std::string_view(s)); }

// Cuts after the last backslash: "C:\a\deny.txt" gives "deny.txt". A path without a backslash
// comes back whole, and one that ends in a backslash gives an empty string.
std::string file_name(const std::string& path) {
    auto at = path.find_last_of('\\');
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Waits for a process with a bound; kills it on time-out. Its status, or nullopt.
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds timeout) {
    // The steady clock keeps the bound right when the system time is changed.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // This is the raw wait status; callers test WIFEXITED before they take the exit code from
        // it.
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        // Tested only after waitpid, so a process that has already ended is reported even when the
        // time is up. After the kill a blocking waitpid reaps it, so no zombie is left.
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits for `pid`, a descendant that becomes a child of this process (a subreaper) once
// its parents left, reaping the others; killed after `timeout`.
std::optional<int> wait_descendant(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    while (true) {
        int status = 0;
        // Takes any child, because the parents in between may be orphaned to this process too.
        // Nobody else may be waiting for another child meanwhile, as its status would be lost
        // here.
        pid_t r = ::waitpid(-1, &status, WNOHANG);
        // A status that arrives after our own kill only confirms the death, so it still counts as
        // a time-out.
        if (r == pid) return killed ? std::nullopt : std::optional<int>(status);
        // Another child was reaped, or a signal came in: look again at once, since more may be
        // ready.
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        // ECHILD is no error here: while a parent in between still lives, the process is not yet
        // our child and we may have none at all.
        if (r < 0 && errno != ECHILD) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) {
            // Second deadline: the killed process did not turn up for reaping either, so give up.
            if (killed) return std::nullopt;
            ::kill(pid, SIGKILL);
            killed = true;
            // Starts a fresh 10 seconds to reap the killed process, independent of `timeout`.
            end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// ---- TestReporter -----------------------------------------------------------------------

Seen TestReporter::record(IPyxEvent* event, bool asked) {
    // Copies everything into values owned by Seen, so a record can be kept after the callback has
    // returned. Both callers run it without mutex_, so its file reads never hold up a test that is
    // looking at the records.
    Seen s;
    s.asked = asked;
    s.type = event->GetObjectType();
    s.access = event->GetAccessMask();
    if (LPCWSTR t = event->GetTargetPath(1)) s.target = host::text::to_utf8(t);
    if (LPCWSTR i = event->GetInitiatorPath()) s.initiator = host::text::to_utf8(i);
    s.initiator_pid = event->GetInitiatorProcessId();
    s.target_pid = event->GetTargetProcessId();
    event->GetRuleId(&s.rule);
    s.blocking = event->IsBlocking() != 0;
    if (int pidfd = event->GetTargetProcessDescriptor(); pidfd >= 0) {
        // The kernel describes a pidfd in fdinfo, with the process id on a "Pid:" line. This shows
        // which process the descriptor itself names, independent of the target_pid the event
        // reports.
        const std::string info = halvo::testing::read_file("/proc/self/fdinfo/" + std::to_string(pidfd));
        const auto at = info.find("\nPid:");
        // The 5 skips "\nPid:"; strtol passes over the tab that follows. Without such a line the
        // field keeps its -2.
        if (at != std::string::npos) s.target_pidfd_pid = std::strtol(info.c_str() + at + 5, nullptr, 10);
    }
    int fd = event->GetObjectDescriptor();
    if (fd >= 0) {
        char buf[64];
        // pread at offset 0 leaves the descriptor's file position alone. At most 64 bytes are
        // kept; an empty file or a failed read leaves `content` empty.
        ssize_t n = ::pread(fd, buf, sizeof buf, 0);
        if (n > 0) s.content.assign(buf, static_cast<std::size_t>(n));
    }
    IPyxStealthIo* io = nullptr;
    // Events that offer no stealth access leave stealth_content empty, which is not counted as a
    // failure.
    if (event->GetStealthIoControl(&io) == 0 && io) {
        ULONGLONG h = 0;
        if (io->StealthCreate(event->GetTargetPath(1), 1, 7, 1, 0x60, &h) == 0) {
            char buf[64];
            ULONGLONG n = 0;
            // `n` is the count the read reports, and only that much of the buffer is copied. The
            // handle is closed whether or not the read worked.
            if (io->StealthRead(h, buf, sizeof buf, &n) == 0) s.stealth_content.assign(buf, static_cast<std::size_t>(n));
            io->StealthClose(h, nullptr);
        }
    }
    return s;
}

void TestReporter::ReportEventW(IPyxEvent* event) {
    // Recorded before the hook is looked up, because the hook is handed the finished record.
    Seen s = record(event, false);
    std::shared_ptr<const std::function<void(const Seen&)>> on_report;
    {
        std::lock_guard lock(mutex_);
        // Copying the pointer lets the hook run without the lock: it may call seen() itself, and
        // it stays alive if set_on_report replaces it meanwhile.
        on_report = on_report_;
    }
    if (on_report) (*on_report)(s);
    std::lock_guard lock(mutex_);
    // Added only after the hook returned, so a test that finds the event here knows its hook is
    // done. A hook that blocks at a Gate also keeps the event out of seen().
    seen_.push_back(std::move(s));
    cv_.notify_all();
}

// Stores the record and wakes waiters before it decides, the reverse of ReportEventW. A test can
// thus wait until the question has arrived while `decide` still holds the access at a Gate. The
// answer starts as allow and changes only through `decide` or the "deny" default.
void TestReporter::AskPointProduct(IPyxEvent* event, DWORD* answer, BYTE* out) {
    *answer = PYX_REACTION_ALLOW;
    *out = 0;
    Seen s = record(event, true);
    std::shared_ptr<const Decide> decide;
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        decide = decide_;
        cv_.notify_all();
    }
    // Runs outside the lock, so a slow decision blocks neither other reporter threads nor the
    // test. Without one, "deny.txt" is blocked, while "nodeny.txt" is allowed because the match
    // must be at position 0.
    if (decide) *answer = (*decide)(event, s);
    else if (file_name(s.target).rfind("deny", 0) == 0) *answer = PYX_REACTION_BLOCK;
}

// Swaps the whole function under the lock; a call already running keeps the old one through its
// own pointer. `decide` must be callable, and once it is set the "deny" default no longer applies.
void TestReporter::set_decide(Decide decide) {
    auto d = std::make_shared<const Decide>(std::move(decide));
    std::lock_guard lock(mutex_);
    decide_ = std::move(d);
}

void TestReporter::set_on_report(std::function<void(const Seen&)> on_report) {
    auto f = std::make_shared<const std::function<void(const Seen&)>>(std::move(on_report));
    std::lock_guard lock(mutex_);
    on_report_ = std::move(f);
}

// Returns a copy, so the caller can walk it while reporter threads add more.
std::vector<Seen> TestReporter::seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Compares plain text endings: "a.txt" also finds "\dir\ba.txt", so pass "\a.txt" for that exact
// name. The size test comes first because the subtraction would wrap for a target shorter than
// `name`.
std::vector<Seen> TestReporter::seen(const std::string& name) {
    std::vector<Seen> out;
    for (auto& s : seen())
        if (s.target.size() >= name.size() && s.target.compare(s.target.size() - name.size(), name.size(), name) == 0)
            out.push_back(s);
    return out;
}

bool TestReporter::wait_for(const std::function<bool(const std::vector<Seen>&)>& pred,
                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `pred` runs with mutex_ held and must not call seen() or a setter, which would lock it
    // again. It is tested before the first wait, so events already recorded count, and once more
    // at the time-out.
    return cv_.wait_for(lock, timeout, [&] { return pred(seen_); });
}

// ---- Child ------------------------------------------------------------------------------

std::string Child::log_text() {
    std::lock_guard lock(log_mutex);
    return log_buffer();
}

void Child::check(bool ok, int line, const char* what) {
    if (!ok) failures_ += "line " + std::to_string(line) + ": " + what + "\n";
}

bool Child::start(bool mount) {
    // The order matters: a namespace of our own first, then all mounts made private, then the
    // tmpfs. With shared propagation the tmpfs could appear in the host's mounts as well. The
    // chain stops at the first failure, so errno belongs to that step.
    if (mount && (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                  ::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=32m,mode=0755") != 0)) {
        failures_ += std::string("cannot mount a private tmpfs: ") + std::strerror(errno) + "\n";
        return false;
    }
    auto lib = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyrpyxa.so");
    module_ = lib.module;
    if (!module_) {
        failures_ += "cannot load libvyrpyxa.so\n";
        return false;
    }
    auto get = reinterpret_cast<PyxGetInterfaceFn>(GetProcAddress(static_cast<HMODULE>(module_), "NotComDllGetInterface"));
    auto attach = reinterpret_cast<VyrpyxaAttachFn>(GetProcAddress(static_cast<HMODULE>(module_), "VyrpyxaAttach"));
    if (!get || !attach) {
        failures_ += "exports missing\n";
        return false;
    }
    // Static, so the bytes behind watched_roots stay allocated after start() has returned.
    static std::string roots;
    // The added NUL and the one c_str() supplies end the text twice: "/t" becomes "/t", NUL, NUL,
    // one path followed by an empty entry.
    roots = mount_.string() + std::string(1, '\0');
    VyrpyxaHostCalls calls{};
    calls.size = sizeof calls;
    calls.log = log_to_buffer;
    calls.watched_roots = roots.c_str();
    check(attach(&calls) == 0, __LINE__, "attach");
    void* factory = nullptr;
    // A name that is not served must be refused and must leave the pointer null; the next call
    // relies on that when it tests `factory`.
    check(get("PyxControl7", &factory) == static_cast<DWORD>(E_NOINTERFACE) && !factory, __LINE__, "unknown name refused");
    if (get("PyxControl3", &factory) != 0 || !factory) {
        failures_ += "no PyxControl3\n";
        return false;
    }
    auto* f = static_cast<IPyxControlFactory*>(factory);
    GUID product = guid(kTestProduct);
    DWORD rc = f->CreateControl(&control_, &product, nullptr);
    // The factory is needed for this one call only, so it is released before the result is looked
    // at, on success and on failure alike.
    f->Release();
    if (rc != 0 || !control_) {
        failures_ += "CreateControl failed\n";
        return false;
    }
    // The length leaves out the literal's closing NUL.
    rc = control_->AddPolicy(kPolicyXml, sizeof kPolicyXml - 1);
    if (rc != 0) {
        failures_ += "AddPolicy: " + std::to_string(rc) + "\n" + log_text();
        return false;
    }
    IPyxReportEventBuilder* builder = nullptr;
    check(control_->GetReportEventBuilder(&builder) == 0 && builder, __LINE__, "builder");
    if (!builder) return false;
    builder->Prepare();
    check(builder->SetReporterThreadCount(4, 4) == 0, __LINE__, "thread count");
    check(builder->AddMatchType(8) == 0, __LINE__, "match type");
    // The builder is released only after this call, because the object passed here comes from it.
    rc = control_->StartEventReporting(&reporter_, builder->GetObject());
    builder->Release();
    // Kept before the test below, so start_result() has the code even when start() returns false.
    // It stays kNotStarted if an earlier step failed.
    start_rc_ = rc;
    if (rc != 0) {
        failures_ += "StartEventReporting: " + std::to_string(rc) + "\n" + log_text();
        return false;
    }
    GUID policy = guid(kTestPolicy);
    // The rules in kPolicyXml are all written with IsEnabled="false", so they take effect through
    // this call. It comes last, when a reporter is already there to answer their questions.
    check(control_->EnableRuleGroup(&policy, u"TEST_GROUP", TRUE) == 0, __LINE__, "enable group");
    // The checks above do not return early; a failure in one of them makes start() false here.
    return failures_.empty();
}

Child::~Child() {
    // Null when start() failed before it had a control. Reporting stops before the release, and
    // reporter_ is still alive at this point because members are destroyed after this body.
    if (control_) {
        control_->StopEventReporting();
        control_->Release();
    }
}

PyxStatistics Child::statistics() {
    // Without a control the caller gets zeros with only `size` filled in.
    PyxStatistics s{};
    s.size = sizeof s;
    if (control_) control_->GetStatistics(&s);
    return s;
}

// `name` may contain folders: "skip/a.txt" creates the folder first, and the policy's open rule
// then leaves that file out. The mode is set by chmod afterwards, so the umask cannot trim it.
fs::path Child::file(const std::string& name, const std::string& content, unsigned mode) {
    fs::path p = mount_ / name;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    halvo::testing::write_file(p, content);
    ::chmod(p.c_str(), mode);
    return p;
}

// The exit status carries errno, so a refused open with EPERM comes back as 1. The grandchild
// leaves by _exit, which skips the exit handlers and stdio buffers it inherited. No mode is passed
// to open, so `flags` must not contain O_CREAT.
int Child::open_in_grandchild(const fs::path& path, int flags, std::chrono::milliseconds timeout) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    auto status = wait_bounded(pid, timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// execv returns only on failure, so EPERM (1) gives 201 and EACCES (13) gives 213. Programs used
// here should exit below 200 to stay distinguishable.
int Child::exec_in_grandchild(const fs::path& path, std::chrono::milliseconds timeout) {
    pid_t pid = ::fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(200 + errno);
    }
    auto status = wait_bounded(pid, timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

int Child::open_with_state_in_grandchild(const fs::path& path, int flags, ULONGLONG state,
                                         const std::string& content, const std::u16string& state_name) {
    // Start gate: the grandchild blocks on reading this pipe until its state has been set, since
    // its pid is known only after the fork.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go[1]);
        char c = 0;
        // If the other side goes away without writing, the read returns 0 and the grandchild
        // leaves instead of waiting forever. That works because it closed its own copy of the
        // write end.
        if (::read(go[0], &c, 1) != 1) ::_exit(EPIPE);
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(errno);
        // O_RDONLY is 0, so it cannot be tested as a bit; the access mode is masked out and
        // compared. A read-only open skips the write, and a short write counts as EIO.
        bool ok = (flags & O_ACCMODE) == O_RDONLY ||
                  ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        ::_exit(ok ? 0 : EIO);
    }
    ::close(go[0]);
    ULONGLONG previous = 0;
    // The process is named by its pid, carried in the HANDLE value, and the name length leaves out
    // the NUL. If the call fails that is noted, and the grandchild is still let go.
    if (state)
        check(control_->SetProcessStateBits(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid)), state_name.c_str(),
                                             static_cast<DWORD>(state_name.size()), state, &previous) == 0,
              __LINE__, "SetProcessStateBits");
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    auto status = wait_bounded(pid, std::chrono::seconds(10));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

int Child::write_in_descendant_of_stated(const fs::path& path, int generations, bool parents_wait,
                                         const std::string& content, pid_t& writer) {
    writer = 0;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // an orphaned writer is ours to wait for
    // `go` holds the first process back until its state is set; `told` brings back the writer's
    // pid, which is not our direct child's when `generations` is above 0.
    int go[2], told[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return -1;
    if (::pipe2(told, O_CLOEXEC) != 0) {
        ::close(go[0]);
        ::close(go[1]);
        return -1;
    }
    pid_t stated = ::fork();
    if (stated == 0) {
        ::close(go[1]);
        ::close(told[0]);
        char c = 0;
        if (::read(go[0], &c, 1) != 1) ::_exit(EPIPE);
        // Each process forks once; the child goes on with the loop and the parent leaves it. With
        // `generations` 2, the stated process forks A, A forks B, and only B reaches the write
        // below. With 0 the stated process writes itself.
        for (int g = 0; g < generations; ++g) {
            pid_t next = ::fork();
            if (next < 0) ::_exit(EAGAIN);
            if (next == 0) continue;
            if (!parents_wait) ::_exit(0);
            // A waiting parent exits with its child's status, so the writer's result climbs up to
            // the stated process. A child ended by a signal becomes EIO.
            int status = 0;
            while (::waitpid(next, &status, 0) < 0 && errno == EINTR) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : EIO);
        }
        // Sent before the open, so the caller learns the pid even if the sensor holds that open.
        const pid_t self = ::getpid();
        if (::write(told[1], &self, sizeof self) != sizeof self) ::_exit(EPIPE);
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) ::_exit(errno);
        bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        ::_exit(ok ? 0 : EIO);
    }
    ::close(go[0]);
    ::close(told[1]);
    ULONGLONG previous = 0;
    // Only the first process is given the state, and before it forks, as the gate is still shut.
    // What the writer carries can therefore come only from its descent. 10 is the length of
    // "TEST_STATE".
    check(stated > 0 && control_->SetProcessStateBits(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(stated)),
                                                      u"TEST_STATE", 10, 1, &previous) == 0,
          __LINE__, "SetProcessStateBits");
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    pollfd p{told[0], POLLIN, 0};
    pid_t w = 0;
    // If the writer's line dies before it reports, the pipe closes and the read returns 0, so
    // `got` is false without the full 10 seconds passing.
    const bool got = ::poll(&p, 1, 10000) == 1 && ::read(told[0], &w, sizeof w) == sizeof w;
    ::close(told[0]);
    if (stated <= 0) return -1;
    // The stated process is reaped in either mode, and before the test of `got`, so it is not left
    // behind on failure.
    auto status = wait_bounded(stated, std::chrono::seconds(10));
    if (!got) return -1;
    writer = w;
    // Parents that left at once reported only their own 0; the writer's result has to come from
    // the writer, now orphaned to this process.
    if (!parents_wait) status = wait_descendant(w, std::chrono::seconds(10));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

int Child::write_in_grandchild(const fs::path& path, const std::string& content) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // No O_CREAT: the file must exist already, for instance from file(). It is emptied before
        // the new content is written.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) ::_exit(errno);
        bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        ::_exit(ok ? 0 : EIO);
    }
    auto status = wait_bounded(pid, std::chrono::seconds(10));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

namespace {
// Writes a short text whole into a /proc file of this process (between fork and exit:
// no allocation).
bool write_proc_self(const char* name, const char* text) {
    const int fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto n = static_cast<ssize_t>(std::strlen(text));
    // Must be a single write: the kernel takes an id map in one call and does not accept a second,
    // so a short count is a failure and not continued.
    const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
    ::close(fd);
    return ok;
}
}  // namespace

// Exit codes from kNoUserNamespace (240) to 244 tell a failed set-up step from the open's own
// errno, since Linux errno values stay well below that.
int Child::open_in_user_namespace(const fs::path& source, const fs::path& over, const fs::path& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // What `setpriv --reuid=65534 ... unshare -Urm` makes: a user and mount namespace of
        // the user's own, with the user as its root.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kNoUserNamespace + 1);
        // The user's id change made the process undumpable, which gives its /proc files to
        // root: the maps below are its own to write again.
        if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(kNoUserNamespace + 2);
        // Comes after the change of user, so the new namespace belongs to uid 65534 and not to
        // root.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoUserNamespace);
        // "deny" has to be written before gid_map, which an unprivileged process may otherwise not
        // set. "0 65534 1" maps one id, 0 inside to 65534 outside; the number must match kNobody.
        if (!write_proc_self("/proc/self/setgroups", "deny") || !write_proc_self("/proc/self/uid_map", "0 65534 1") ||
            !write_proc_self("/proc/self/gid_map", "0 65534 1"))
            ::_exit(kNoUserNamespace + 3);
        // The bind mount exists only in this process's own mount namespace, so `over` looks
        // unchanged to everyone else.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(kNoUserNamespace + 4);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    auto status = wait_bounded(pid, std::chrono::seconds(10));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

std::string run_in_child(const fs::path& mount, const std::function<void(Child&)>& body,
                         std::chrono::milliseconds timeout) {
    int fds[2];
    // Close-on-exec keeps programs started by exec_in_grandchild from holding the write end open,
    // which would delay the end of file the parent reads for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        // This scope ends before the result is written, so ~Child has stopped the sensor by then.
        // The failures are copied out first because they die with the child object.
        std::string failures;
        {
            Child child(mount);
            if (child.start()) body(child);
            failures = child.failures();
        }
        // Success needs a text of its own: an empty pipe means the child ended or hung before it
        // could report.
        if (failures.empty()) failures = "ok";
        (void)!::write(fds[1], failures.data(), failures.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Recomputed on each round, so `timeout` bounds the whole exchange and not every single
        // read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[4096];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        // End of file: every copy of the write end is closed, normally because the child has
        // exited.
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // Gives the child 5 more seconds to exit and then kills it. With nothing received, a status
    // means it ended by itself without reporting, and none means it had to be killed. A text that
    // did arrive is returned either way.
    auto status = wait_bounded(pid, std::chrono::seconds(5));
    if (text.empty()) return status ? "child crashed" : "child timed out";
    return text == "ok" ? std::string() : text;
}

}  // namespace sensor_harness
