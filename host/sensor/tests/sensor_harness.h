// A sensor in a child process of its own: the child unshares a private mount namespace,
// mounts a tmpfs, loads the staged vyrpyxa and watches only that tmpfs. Accesses come
// from grandchildren (the child itself is the sensor's own process). Every wait is
// bounded; a hung child is killed, which closes its fanotify group and frees any access
// it held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/sensor/pyx_control.h"

namespace sensor_harness {

inline constexpr DWORD kNotStarted = 0xFFFFFFFF;
inline constexpr int kNoUserNamespace = 240;
inline constexpr unsigned kNobody = 65534;

namespace fs = std::filesystem;

// What the test reporter saw of one event.
struct Seen {
    bool asked = false;  // AskPointProduct, else ReportEventW
    DWORD type = 0;
    ULONGLONG access = 0;
    std::string target;     // Windows path, UTF-8
    std::string initiator;  // Windows path, UTF-8
    ULONGLONG initiator_pid = 0, target_pid = 0;
    std::string content;  // the first bytes read through the event's descriptor
    std::string stealth_content;  // a write event: the first bytes read through its stealth access
    GUID rule{};
    bool blocking = false;
    long target_pidfd_pid = -2;  // the pid the target's pidfd names (fdinfo), -2 without one
};

class TestReporter final : public PyxEventReporter {
public:
    using Decide = std::function<DWORD(IPyxEvent*, const Seen&)>;
    // Decides an asked event: PYX_REACTION_ALLOW or PYX_REACTION_BLOCK. Default: block
    // targets whose file name starts with "deny". Reporting may already run.
    void set_decide(Decide decide);
    // Called on the reporter thread of each reported event, before it is recorded.
    void set_on_report(std::function<void(const Seen&)> on_report);

    void ReportEventW(IPyxEvent* event) override;
    void AskPointProduct(IPyxEvent* event, DWORD* answer, BYTE* out) override;

    std::vector<Seen> seen();
    // Events whose target path ends with `name`.
    std::vector<Seen> seen(const std::string& name);
    bool wait_for(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds timeout);

private:
    Seen record(IPyxEvent* event, bool asked);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::shared_ptr<const Decide> decide_;
    std::shared_ptr<const std::function<void(const Seen&)>> on_report_;
};

// A gate a reporter call waits at (at most `limit`) until the test opens it.
class Gate {
public:
    void wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The child's side.
class Child {
public:
    explicit Child(fs::path mount) : mount_(std::move(mount)) {}
    ~Child();

    // Mounts the tmpfs (unless `mount` is false), loads the library, adds the test
    // policy, starts reporting and enables its group. False with a failure noted;
    // start_result() is StartEventReporting's answer.
    bool start(bool mount = true);
    DWORD start_result() const { return start_rc_; }
    void check(bool ok, int line, const char* what);
    const std::string& failures() const { return failures_; }

    fs::path file(const std::string& name, const std::string& content, unsigned mode = 0644);
    IPyxControl* control() { return control_; }
    TestReporter& reporter() { return reporter_; }
    const fs::path& mount() const { return mount_; }
    PyxStatistics statistics();

    // In a grandchild: open(path, flags) → 0 or errno; -1 when it did not finish in time.
    int open_in_grandchild(const fs::path& path, int flags = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // In a grandchild: execv(path) → the program's exit status, 200 + errno when execv
    // failed, -1 on time-out.
    int exec_in_grandchild(const fs::path& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // In a grandchild that carries the process state "TEST_STATE" = `state` (0: none) before
    // it opens: open(path, flags), writes `content` when opened for writing, closes → 0 or
    // errno; -1 when it did not finish in time.
    int open_with_state_in_grandchild(const fs::path& path, int flags, ULONGLONG state, const std::string& content,
                                      const std::u16string& state_name = u"TEST_STATE");
    // A grandchild carries "TEST_STATE" = 1; the process it forks (`generations` 1), or
    // that process's child (2), opens the file for writing, writes `content` and closes →
    // 0 or errno; -1 when it did not finish in time. With `parents_wait` false each parent
    // leaves as soon as it forked (a double fork orphans the writer). `writer` gets its pid.
    int write_in_descendant_of_stated(const fs::path& path, int generations, bool parents_wait,
                                      const std::string& content, pid_t& writer);
    // In a grandchild that becomes uid 65534 in a user and mount namespace of its own
    // (`unshare -Urm`): bind-mounts `source` over `over`, then open(path) → 0 or errno;
    // kNoUserNamespace (+1..4: the step) when it cannot make or arrange the namespace; -1
    // on time-out.
    int open_in_user_namespace(const fs::path& source, const fs::path& over, const fs::path& path);
    // Writes `content` to the file in a grandchild (open, write, close) → 0 or errno.
    int write_in_grandchild(const fs::path& path, const std::string& content);

    static std::string log_text();

private:
    fs::path mount_;
    void* module_ = nullptr;
    IPyxControl* control_ = nullptr;
    TestReporter reporter_;
    std::string failures_;
    DWORD start_rc_ = kNotStarted;
};

#define SENSOR_CHECK(child, cond) (child).check((cond), __LINE__, #cond)

// Runs `body` in a forked child with a Child over a tmpfs at `mount`; the child's
// failures (or "child timed out", "child crashed") come back; empty means success.
std::string run_in_child(const fs::path& mount, const std::function<void(Child&)>& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

extern const char kTestProduct[];
extern const char kTestPolicy[];

}  // namespace sensor_harness
