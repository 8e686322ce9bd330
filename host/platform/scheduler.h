// The platform's task scheduler: runs the programs named by the task records under
// HKLM\SOFTWARE\Tarvex\Platform\Scheduler\<name>.
//
// Every value of a record is a protected value (host/crypto's "QVRG" block under the key
// host/crypto/value_key.h names); a value stored plainly, or under another key, does not count. Administrators (root and
// halvo-admin) write these records, so a record chooses nothing but a program of the
// install folder that host/trust verifies, and the program's arguments as data: the
// program is executed straight from the descriptor that was verified, as root, with no
// shell.
//
// When a task runs:
// - TaskType 1: once after each boot. The boot a task was first seen in (or last ran
//   in) is kept in HKLM\SOFTWARE\Halvo\Platform\SchedulerState; a task first seen in this
//   boot waits for the next one.
// - TaskType 2: never by itself (no time is kept for it).
// - Any other TaskType: when NextRun (seconds since 1970, 0 = not scheduled) has come.
//   Then NextRun moves on by DefaultFreq minutes until it lies ahead, or to 0 when
//   DefaultFreq is 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/registry/registry.h"

namespace host::platform {

inline constexpr const char16_t* kSchedulerKey = u"SOFTWARE\\Tarvex\\Platform\\Scheduler";
inline constexpr const char16_t* kSchedulerStateKey = u"SOFTWARE\\Halvo\\Platform\\SchedulerState";

// A value as the registry stores it.
struct StoredValue {
    DWORD type = REG_NONE;
    std::string data;
};

// The number or text a protected value holds; none, with why, when it does not count
// (not REG_BINARY, a damaged block, another inner type, a text of 1040 characters or
// more or not UTF-8).
std::optional<std::uint32_t> protected_number(const StoredValue& v, std::string& why);
std::optional<std::u16string> protected_text(const StoredValue& v, std::string& why);

struct TaskRecord {
    std::u16string name;
    std::uint32_t type = 0;
    std::uint32_t trigger_type = 0;
    std::u16string trigger;  // the program, a system (Windows) path
    std::u16string params;   // its arguments, split as a command line is
    std::uint32_t next_run = 0;
    std::uint32_t default_freq = 0;
};

// Reads a record from its values (`value` gives a stored value by name, none when
// missing). None, with why, when a required value does not count.
std::optional<TaskRecord> parse_task(std::u16string_view name,
                                     const std::function<std::optional<StoredValue>(std::u16string_view)>& value,
                                     std::string& why);

class Scheduler {
public:
    struct Options {
        std::filesystem::path install_dir;    // empty: host::paths::install_dir()
        std::string boot_id;                  // empty: the kernel's
        std::function<std::int64_t()> now;    // seconds since 1970; empty: the system clock
    };

    explicit Scheduler(Options options = {});
    ~Scheduler();  // stops
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Makes the records' key when missing and starts the thread that watches it and
    // runs what is due. A Win32 status.
    LSTATUS start();
    // After it returns the thread has ended. Started programs go on running.
    void stop();

    // One pass over the records: starts what is due. The seconds until the next run
    // (none when nothing is timed). The thread calls it; tests may call it without one.
    std::optional<std::int64_t> run_due();
    // Waits for the programs started so far to end; their exit codes by task name.
    std::map<std::u16string, int> wait_started();

private:
    struct Wake;
    struct Child {
        std::u16string name;
        pid_t pid = -1;
        int pidfd = -1;
    };

    void loop();
    void reap(bool block);
    void run(const TaskRecord& task);
    bool due_after_boot(const TaskRecord& task);
    void advance(HKEY key, const TaskRecord& task, std::int64_t now);
    std::int64_t now() const;

    Options options_;
    std::string boot_;
    std::shared_ptr<Wake> wake_;
    std::thread thread_;
    std::vector<Child> children_;
    std::map<std::u16string, std::int64_t> handled_;    // NextRun already handled, by task
    std::map<std::u16string, std::string> refusals_;    // last refusal logged, by task
    std::map<std::u16string, int> exits_;
};

}  // namespace host::platform
