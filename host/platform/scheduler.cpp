/*
 * Runs one thread that sleeps until a record changes, a program ends, the next timed run comes or
 * a minute has passed, and then makes a pass over the task records. A pass parses each record from
 * its protected values, decides whether it is due by the boot mark or by NextRun, and hands it to
 * run(), which checks the program file, forks and executes it by descriptor. The thread wakes
 * through an eventfd that the registry watch and stop() both write. Children, handled run times,
 * logged refusals and exit codes have no lock, so they belong to whichever thread makes the
 * passes.
 */
#include "host/platform/scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "host/crypto/value_key.h"
#include "host/fs/root_kept.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/process/launch.h"
#include "host/registry/store.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"

extern char** environ;

namespace host::platform {

namespace {

constexpr std::string_view kLog = "scheduler";
constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
// The reader's text buffer holds 1040 characters with the terminator.
constexpr std::size_t kMaxText = 1040;
// Records are small; a larger stored value is not read.
constexpr DWORD kMaxStored = 64 * 1024;
// Wall-clock jumps are noticed within this many seconds.
constexpr std::int64_t kMaxSleep = 60;

std::string quote_text(std::u16string_view s) { return "\"" + host::text::to_utf8(s) + "\""; }

// The key of task records, as the setting chooses it now.
std::string value_key() { return host::crypto::configured_value_key(&RegOpenKeyExW, &RegQueryValueExW, &RegCloseKey); }

// Opens a protected block and checks the type kept inside it against `want`. The text left in
// `why` continues a sentence begun by parse_task, as in: value "NextRun" is damaged.
std::optional<std::string> unprotect(const StoredValue& v, DWORD want, std::string& why) {
    if (v.type != REG_BINARY) {
        why = "is not a protected value";
        return std::nullopt;
    }
    DWORD type = 0;
    std::string payload;
    if (host::crypto::decode_platform_value(value_key(), v.data.data(), v.data.size(), &type, &payload) !=
        ERROR_SUCCESS) {
        why = "is damaged";
        return std::nullopt;
    }
    // The registry type is REG_BINARY for each protected value, so only the inner type tells a
    // number from a text.
    if (type != want) {
        why = "holds type " + std::to_string(type) + " where " + std::to_string(want) + " belongs";
        return std::nullopt;
    }
    return payload;
}

// Asks for the size first, then reads. A value that grows in between makes the second call fail
// and counts as missing; one that shrinks is cut to the size actually read.
std::optional<StoredValue> query(HKEY key, std::u16string_view name) {
    std::u16string n(name);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > kMaxStored)
        return std::nullopt;
    StoredValue v{type, std::string(size, '\0')};
    if (RegQueryValueExW(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(v.data.data()), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // The type comes from the second call, because the value may have been replaced after the
    // first.
    v.type = type;
    v.data.resize(std::min<std::size_t>(size, v.data.size()));
    return v;
}

// The reverse of protected_number: the four bytes go into a block marked REG_DWORD inside, and the
// block is stored as REG_BINARY. A plain REG_DWORD would be refused at the next pass.
LSTATUS write_number(HKEY key, const char16_t* name, std::uint32_t value) {
    std::string block;
    std::string payload(reinterpret_cast<const char*>(&value), sizeof value);
    if (LSTATUS st =
            host::crypto::encode_platform_value(value_key(), REG_DWORD, payload, block))
        return st;
    return RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(block.data()),
                          static_cast<DWORD>(block.size()));
}

// Collects the names before anything is opened or changed, so the enumeration index cannot shift
// under the caller's work. 256 characters hold the longest key name, 255, and its terminator.
std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, cch);
    }
    return out;
}

// The kernel makes this id at random at each boot and keeps it until the next, so comparing it for
// equality is enough to tell a new boot.
std::string kernel_boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    return text;
}

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::optional<std::uint32_t> protected_number(const StoredValue& v, std::string& why) {
    auto payload = unprotect(v, REG_DWORD, why);
    if (!payload) return std::nullopt;
    // The length must match before the copy below, which reads exactly four bytes from the
    // payload.
    if (payload->size() != sizeof(std::uint32_t)) {
        why = "is not 4 bytes long";
        return std::nullopt;
    }
    std::uint32_t n;
    std::memcpy(&n, payload->data(), sizeof n);
    return n;
}

std::optional<std::u16string> protected_text(const StoredValue& v, std::string& why) {
    auto payload = unprotect(v, REG_SZ, why);
    if (!payload) return std::nullopt;
    // Narrow text with its terminating zero; what follows the first zero is not text.
    std::string_view narrow(*payload);
    // Without a zero, find() gives npos and the whole payload is kept.
    narrow = narrow.substr(0, narrow.find('\0'));
    std::u16string text;
    if (!host::text::to_utf16_strict(narrow, text)) {
        why = "is not UTF-8 text";
        return std::nullopt;
    }
    // Counted in UTF-16 units after conversion, not in stored bytes. 1039 units pass and 1040 are
    // refused; a long text is never shortened, since a cut path or argument would mean something
    // else.
    if (text.size() >= kMaxText) {
        why = "is " + std::to_string(text.size()) + " characters long (at most " + std::to_string(kMaxText - 1) + ")";
        return std::nullopt;
    }
    return text;
}

std::optional<TaskRecord> parse_task(std::u16string_view name,
                                     const std::function<std::optional<StoredValue>(std::u16string_view)>& value,
                                     std::string& why) {
    TaskRecord t;
    t.name = name;
    // A value that does not count takes its default; `required` ones end the load.
    auto read = [&](std::u16string_view n, bool required, auto parse, auto& out) {
        // Stays as it is when there is no stored value; otherwise the parser replaces it with its
        // own reason.
        std::string w = "is missing";
        auto v = value(n);
        auto x = v ? parse(*v, w) : std::nullopt;
        if (x) out = *x;
        else if (required) why = "value " + quote_text(n) + " " + w;
        // False only for a required value that does not count. An optional one leaves `out` at its
        // default from TaskRecord and lets the load go on.
        return x.has_value() || !required;
    };
    auto number = [&](std::u16string_view n, bool required, std::uint32_t& out) {
        return read(n, required, protected_number, out);
    };
    auto text = [&](std::u16string_view n, bool required, std::u16string& out) {
        return read(n, required, protected_text, out);
    };
    if (!number(u"TaskType", true, t.type)) return std::nullopt;
    if (t.type == 0) {
        why = "value \"TaskType\" is 0";
        return std::nullopt;
    }
    number(u"TaskTrigType", false, t.trigger_type);
    if (!text(u"TaskTrigger", true, t.trigger)) return std::nullopt;
    if (t.trigger.empty()) {
        why = "value \"TaskTrigger\" is empty";
        return std::nullopt;
    }
    // With another trigger type the parameters are not even read, so the program starts with no
    // arguments.
    if (t.trigger_type == 0) text(u"TaskParams", false, t.params);
    // Types 1 and 2 do not run by time, so their NextRun and DefaultFreq may be missing and become
    // 0. A record of type 3 without NextRun is refused.
    bool timed = t.type != 1 && t.type != 2;
    if (!number(u"NextRun", timed, t.next_run)) return std::nullopt;
    if (!number(u"DefaultFreq", timed, t.default_freq)) return std::nullopt;
    return t;
}

// The thread's wake-up: the registry's watcher writes the eventfd on a change, stop()
// on the end. Shared with the watch registration, which may outlive the scheduler.
struct Scheduler::Wake {
    // Nonblocking, because loop() empties the counter by reading until a read fails; a blocking
    // descriptor would hang there.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> armed{false};
    std::atomic<bool> stopping{false};
    ~Wake() {
        if (fd >= 0) close(fd);
    }
    // Adds one to the counter. Several rings before the thread wakes add up and are taken by one
    // read, so they cost a single pass.
    void ring() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
};

Scheduler::Scheduler(Options options) : options_(std::move(options)) {
    if (options_.install_dir.empty()) options_.install_dir = host::paths::install_dir();
    boot_ = options_.boot_id.empty() ? kernel_boot_id() : options_.boot_id;
}

Scheduler::~Scheduler() {
    // The thread uses children_, so it must have ended before the descriptors are closed. Programs
    // still running are neither waited for nor killed.
    stop();
    for (auto& c : children_) close(c.pidfd);
}

std::int64_t Scheduler::now() const {
    if (options_.now) return options_.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Makes the key here, before any thread exists, so that a registry error reaches the caller as a
// status instead of only the log.
LSTATUS Scheduler::start() {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSchedulerKey, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return st;
    RegCloseKey(key);
    // Must exist before the thread starts, because loop() reads it at once. Being made anew here,
    // it also clears the `stopping` of an earlier run.
    wake_ = std::make_shared<Wake>();
    if (wake_->fd < 0) return host::win::win32_from_errno(errno);
    thread_ = std::thread([this] { loop(); });
    return ERROR_SUCCESS;
}

void Scheduler::stop() {
    if (!thread_.joinable()) return;
    // Set before the ring: the thread looks at the flag after it wakes, and with the other order
    // it could miss the flag and go back to sleep.
    wake_->stopping = true;
    wake_->ring();
    thread_.join();
}

void Scheduler::loop() {
    HKEY watched = nullptr;
    while (!wake_->stopping) {
        // Marked armed before the registration, so a change reported right after it clears the
        // flag and is not overwritten. The next round then registers again.
        if (!wake_->armed.exchange(true)) {
            // Watch before reading, so that a change during the pass brings another.
            if (watched) RegCloseKey(watched);
            watched = nullptr;
            LSTATUS st =
                RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSchedulerKey, 0, nullptr, 0, KEY_READ, nullptr, &watched, nullptr);
            // The callback holds the Wake weakly: once the scheduler is gone, lock() gives nothing
            // and a late change does nothing.
            std::weak_ptr<Wake> w = wake_;
            if (st == ERROR_SUCCESS) st = host::registry::notify_change(watched, true, kFilter, [w] {
                if (auto s = w.lock()) {
                    // Cleared before the ring, so the thread that the ring wakes finds the watch
                    // unarmed and renews it.
                    s->armed = false;
                    s->ring();
                }
            });
            if (st != ERROR_SUCCESS) host::log::error(kLog, "cannot watch the task records: error " + std::to_string(st));
        }
        auto next = run_due();
        std::vector<pollfd> fds{{wake_->fd, POLLIN, 0}};
        // A pidfd becomes readable when its process ends, which brings reap() promptly. Where none
        // could be opened the entry is -1, which poll() ignores, and the child is collected at the
        // next wake-up, within 60 seconds.
        for (auto& c : children_) fds.push_back({c.pidfd, POLLIN, 0});
        // A task due in 3600 seconds still gives a sleep of 60. The clock is read again after each
        // sleep, so setting it forward delays a due task by a minute at most.
        std::int64_t sleep = std::min(next.value_or(kMaxSleep), kMaxSleep);
        poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(sleep, 0) * 1000));
        std::uint64_t count;
        while (read(wake_->fd, &count, sizeof count) > 0) {
        }
        reap(false);
    }
    if (watched) RegCloseKey(watched);
}

// Each record is read afresh in each pass, so an edited record needs no other handling. Returns
// the shortest wait among the timed tasks that still lie ahead.
std::optional<std::int64_t> Scheduler::run_due() {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSchedulerKey, 0, KEY_READ | KEY_SET_VALUE, &root) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::int64_t> next;
    std::vector<std::u16string> names = subkeys(root);
    for (auto& name : names) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, name.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
        std::string why;
        auto task = parse_task(name, [&](std::u16string_view n) { return query(key, n); }, why);
        // A record that loads again forgets its refusal, so the same fault is logged anew if it
        // comes back.
        if (task) refusals_.erase(name);
        if (!task) {
            // The same reason is logged once, not at each pass, which may come every minute.
            if (refusals_[name] != why)
                host::log::warning(kLog, "task " + quote_text(name) + " refused: the record is malformed: " + why);
            refusals_[name] = why;
        } else if (task->type == 1) {
            if (due_after_boot(*task)) run(*task);
        } else if (task->type != 2 && task->next_run != 0) {
            std::int64_t t = now();
            auto done = handled_.find(name);
            // A time already handled is not run again even if advance() could not write the new
            // one. A different NextRun counts as new.
            if (task->next_run <= t && (done == handled_.end() || done->second != task->next_run)) {
                // Noted before the start, so a program that run() refuses is also not tried again
                // for this time.
                handled_[name] = task->next_run;
                run(*task);
                advance(key, *task, t);
            } else if (task->next_run > t) {
                // A task that just ran is not counted here. Writing its new NextRun is itself a
                // change under the watched key, and the pass it brings takes the new time into
                // account.
                next = std::min(next.value_or(task->next_run - t), std::int64_t(task->next_run) - t);
            }
        }
        RegCloseKey(key);
    }
    RegCloseKey(root);
    // Forget the boots of tasks that are gone, so that a task made again later waits
    // for the boot after it.
    HKEY state = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSchedulerStateKey, 0, KEY_READ | KEY_SET_VALUE, &state) == ERROR_SUCCESS) {
        // Names are gathered first and deleted afterwards, because deleting during the enumeration
        // would shift the indexes and skip values.
        std::vector<std::u16string> gone;
        for (DWORD i = 0;; ++i) {
            WCHAR n[16384];
            DWORD cch = 16384;
            if (RegEnumValueW(state, i, n, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            std::u16string v(n, cch);
            // Registry names ignore case, so a mark kept as "Update" still belongs to a key now
            // listed as "UPDATE".
            auto same = [&](const std::u16string& k) { return host::text::to_upper(k) == host::text::to_upper(v); };
            if (std::none_of(names.begin(), names.end(), same)) gone.push_back(v);
        }
        for (auto& v : gone) RegDeleteValueW(state, v.c_str());
        RegCloseKey(state);
    }
    return next;
}

// Compares the boot kept for the task with this one and stores this one before the program starts.
// A task therefore gets one attempt per boot, even when run() then refuses it.
bool Scheduler::due_after_boot(const TaskRecord& task) {
    HKEY state = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSchedulerStateKey, 0, nullptr, 0, KEY_READ | KEY_SET_VALUE, nullptr,
                        &state, nullptr) != ERROR_SUCCESS)
        return false;
    auto seen = query(state, task.name);
    std::string seen_boot = seen && seen->type == REG_SZ
                                ? host::text::to_utf8(host::registry::utf16_units(seen->data))
                                : std::string();
    seen_boot = seen_boot.substr(0, seen_boot.find('\0'));
    // No mark means the task is new: it is recorded but not due. A mark from another boot makes it
    // due.
    bool due = seen && seen_boot != boot_;
    if (!seen || due) {
        std::string data = host::registry::utf16_bytes(host::text::to_utf16(boot_) + u'\0');
        LSTATUS st = RegSetValueExW(state, task.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                    static_cast<DWORD>(data.size()));
        // Without the mark the task would run again at each pass of this boot.
        if (st != ERROR_SUCCESS) {
            host::log::error(kLog, "task " + quote_text(task.name) + " not run: cannot keep its boot: error " +
                                       std::to_string(st));
            due = false;
        }
    }
    RegCloseKey(state);
    return due;
}

// Moves in whole steps from the old NextRun, not from now, so the schedule keeps its phase and
// missed runs are skipped rather than made up.
void Scheduler::advance(HKEY key, const TaskRecord& task, std::int64_t now) {
    std::int64_t next = 0;
    if (task.default_freq != 0) {
        std::int64_t step = std::int64_t(task.default_freq) * 60;
        // With NextRun 1000, a frequency of 5 minutes and now 1700, the step is 300: 700 / 300 is
        // 2, plus 1 is 3, so the next run is 1900. When now equals NextRun the result is one step
        // later, so it always lies ahead.
        next = task.next_run + ((now - task.next_run) / step + 1) * step;
        // NextRun is stored in 32 bits. A later time would wrap round to a past one, so the task
        // becomes unscheduled instead.
        if (next > 0xFFFFFFFFll) next = 0;
    }
    if (LSTATUS st = write_number(key, u"NextRun", static_cast<std::uint32_t>(next)))
        host::log::error(kLog, "task " + quote_text(task.name) + ": cannot write its next run: error " + std::to_string(st));
}

// Checks come in order: path, install folder, signature, same file, root-only location, arguments.
// Any failure logs a reason and starts nothing; after the descriptor is open, each way out must
// also close it.
void Scheduler::run(const TaskRecord& task) {
    auto refuse = [&](const std::string& why) {
        host::log::warning(kLog, "task " + quote_text(task.name) + " refused: " + why);
    };
    std::error_code ec;
    auto path = host::trust::linux_path_from_system(task.trigger, ec);
    if (!path) return refuse("the program " + quote_text(task.trigger) + " has no Linux path");
    auto file = host::trust::open_signed_file(*path);
    if (file.error) return refuse("cannot open the program " + path->string() + ": " + std::strerror(file.error));
    // Links are resolved on both sides, so a link inside the folder that points elsewhere is
    // judged by its target.
    auto install = std::filesystem::weakly_canonical(options_.install_dir, ec);
    auto rel = file.real_path.lexically_relative(install);
    // From /opt/a, the file /opt/a/bin/p gives bin/p and passes, while /opt/b/p gives ../b/p and
    // is refused.
    if (ec || rel.empty() || *rel.begin() == "..")
        return refuse("the program " + file.real_path.string() + " is outside the install folder");
    auto verdict = host::trust::verify(file);
    if (!verdict.trusted())
        return refuse("the program " + file.real_path.string() + " fails verification: " +
                      std::string(host::trust::describe(verdict.status)));
    // Run exactly the file that was verified.
    int fd = open(file.real_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino) {
        if (fd >= 0) close(fd);
        return refuse("the program " + file.real_path.string() + " changed while it was checked");
    }
    // Root runs it only from where root alone can change it, reached through no link.
    if (geteuid() == 0) {
        auto held = host::fs::open_root_kept(*path);
        if (!held || held.st.dev != static_cast<std::uint64_t>(st.st_dev) ||
            held.st.ino != static_cast<std::uint64_t>(st.st_ino)) {
            close(fd);
            return refuse(held ? "the program " + path->string() + " changed while it was checked" : held.why);
        }
    }
    // The arguments are data: split as a command line is, never given to a shell.
    auto words = host::process::split_command_line(u"x " + task.params);
    std::vector<std::string> args{file.real_path.string()};
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string a;
        // execveat takes zero-terminated strings, so a zero inside an argument would silently cut
        // it short.
        if (!host::text::to_utf8_strict(words[i], a) || a.find('\0') != std::string::npos) {
            close(fd);
            return refuse("an argument is not text");
        }
        args.push_back(std::move(a));
    }
    // These pointers lead into the strings of `args`, which must not change from here on. Both
    // arrays are built before the fork, since allocating in the child could wait forever on a lock
    // another thread held.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The daemon's environment, but not the bus service name it claims (the platform
    // service sets it for its own connections): a task is no platform service.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("HALVO_BUS_SERVICE=")) envp.push_back(*e);
    envp.push_back(nullptr);
    // Only system calls after the fork.
    pid_t pid = fork();
    if (pid == 0) {
        // The signal mask and ignored signals survive an exec, so the program would otherwise
        // inherit the daemon's. Signals whose action cannot be changed, such as SIGKILL, make
        // sigaction fail, which does not matter here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        // A session of its own keeps signals from the daemon's terminal away from the program.
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) dup2(null, 0);
        // Marks descriptors from 3 up to close at the exec instead of closing them now, because
        // `fd` is still needed by the next call.
        syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        syscall(SYS_execveat, fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        // Reached only when the exec failed; reap() then logs code 127. _exit skips the exit
        // handlers and buffered output copied from the parent.
        _exit(127);
    }
    // Saved first, because close() may change errno.
    int err = errno;
    close(fd);
    if (pid < 0) return refuse(std::string("cannot start a process: ") + std::strerror(err));
    // The pid cannot have been reused yet, even if the program already ended: it stays a zombie
    // until reap() collects it.
    children_.push_back({task.name, pid, pidfd_of(pid)});
    host::log::info(kLog, "task " + quote_text(task.name) + " started " + file.real_path.string() + " (pid " +
                              std::to_string(pid) + ")");
}

// Without `block`, a program still running gives 0 and stays in the list. One killed by a signal,
// or that waitpid cannot report, is dropped with code -1.
void Scheduler::reap(bool block) {
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t r = waitpid(it->pid, &status, block ? 0 : WNOHANG);
        if (r == 0) {
            ++it;
            continue;
        }
        int code = r == it->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        host::log::info(kLog, "task " + quote_text(it->name) + " ended with code " + std::to_string(code));
        // Keyed by task name, so a later run of the same task replaces the earlier code.
        exits_[it->name] = code;
        if (it->pidfd >= 0) close(it->pidfd);
        it = children_.erase(it);
    }
}

// Hands over the codes and leaves the map empty. It touches children_ and exits_ without a lock,
// so it must not run beside the scheduler's thread.
std::map<std::u16string, int> Scheduler::wait_started() {
    reap(true);
    return std::exchange(exits_, {});
}

}  // namespace host::platform
