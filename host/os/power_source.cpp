/*
 * Tells whether the machine runs on mains or battery, keeps two events in step with that, follows
 * suspend-to-idle standby, and powers the machine off or restarts it. The supplies are read afresh
 * on each look; a watcher's thread looks after a uevent, a recheck request or ten seconds, and
 * touches its events only when the answer changed. Standby is worked out on the power notification
 * thread from the suspend and resume events and the selected sleep state. Both Win32 entry points
 * end in power_off, which checks the privilege first. g_mutex guards the replaceable paths and
 * power-off call and the set of live watchers.
 */
#include "host/os/power_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "host/os/logind_bus.h"
#include "host/os/power.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace host::os {
namespace {

std::mutex g_mutex;
std::filesystem::path g_supply_dir;  // empty: the system's
std::filesystem::path g_mem_sleep;   // empty: the system's
PowerOffCall g_power_off;            // empty: logind's

// A path tests inject (empty: the system's).
void injected(std::filesystem::path& slot, std::filesystem::path value) {
    std::lock_guard lock(g_mutex);
    slot = std::move(value);
}
std::filesystem::path injected_or(const std::filesystem::path& slot, const char* system) {
    std::lock_guard lock(g_mutex);
    return slot.empty() ? std::filesystem::path(system) : slot;
}

// The first line of a small sysfs attribute (at most 64 bytes read).
std::string attribute(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string, the same as an empty attribute.
    std::ifstream in(file);
    char buf[65] = {};
    in.read(buf, 64);
    std::string s(buf, static_cast<std::size_t>(in.gcount()));
    return s.substr(0, s.find('\n'));
}

DWORD logind_power_off(bool reboot) {
    // The answer has three states: none at all means logind could not be asked, false means that
    // it refused.
    auto answer = dbus::call_logind(dbus::SleepListener::system_bus_path(), reboot ? "Reboot" : "PowerOff", false, 10000);
    if (!answer) return ERROR_NOT_SUPPORTED;
    return *answer ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

BOOL power_off(bool reboot) {
    if (!host::process::process_privilege_enabled(LUID{19, 0})) {  // SeShutdownPrivilege
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    // Copied and then called unlocked: a replacement that calls set_power_off_call or
    // read_power_source would otherwise block on the mutex its own caller holds.
    PowerOffCall call;
    {
        std::lock_guard lock(g_mutex);
        call = g_power_off;
    }
    const DWORD rc = call ? call(reboot) : logind_power_off(reboot);
    // The last error is written on success as well, as ERROR_SUCCESS.
    SetLastError(rc);
    return rc == ERROR_SUCCESS;
}

}  // namespace

void set_power_supply_dir(std::filesystem::path dir) { injected(g_supply_dir, std::move(dir)); }

// One online supply that is not a battery settles the answer at once, while a discharging battery
// is only remembered, since a later entry may still be online. A discharging battery listed before
// a mains supply with online "1" thus gives mains. A folder that cannot be opened gives no
// entries, and so mains too.
PowerSource read_power_source() {
    const auto dir = injected_or(g_supply_dir, "/sys/class/power_supply");
    bool discharging = false;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto type = attribute(entry.path() / "type");
        if (type.empty()) continue;
        if (type != "Battery") {
            if (attribute(entry.path() / "online") == "1") return PowerSource::mains;
            continue;
        }
        if (attribute(entry.path() / "scope") == "Device") continue;
        if (attribute(entry.path() / "status") == "Discharging") discharging = true;
    }
    return discharging ? PowerSource::battery : PowerSource::mains;
}

// PowerSourceEvents

struct PowerSourceEvents::State {
    // Both handles are duplicates owned by this state. It has no destructor of its own:
    // ~PowerSourceEvents closes them and the descriptors.
    HANDLE on_mains = nullptr;
    HANDLE on_battery = nullptr;
    int stop = -1;
    int recheck = -1;
    int uevents = -1;  // -1 where the kernel's uevents cannot be heard
    std::thread thread;
    void run();
    void apply(PowerSource source) {
        // The other first: whoever sees this one set sees the other reset.
        ResetEvent(source == PowerSource::mains ? on_battery : on_mains);
        SetEvent(source == PowerSource::mains ? on_mains : on_battery);
    }
};

namespace {
std::set<PowerSourceEvents::State*> g_live;  // under g_mutex

void wake(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}
}  // namespace

void PowerSourceEvents::State::run() {
    // Empty at first, so the first round differs from any source and sets the events without
    // waiting for a change.
    std::optional<PowerSource> last;
    while (true) {
        const auto now = read_power_source();
        if (now != last) apply(now);
        last = now;
        pollfd fds[3] = {{stop, POLLIN, 0}, {recheck, POLLIN, 0}, {uevents, POLLIN, 0}};
        // The time-out bounds how long a change can go unnoticed where uevents are not heard. An
        // interrupted poll leaves the zeroed revents alone, so the loop simply looks again.
        int r = ::poll(fds, uevents >= 0 ? 3 : 2, 10000);
        if (r < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        std::uint64_t v;
        // The read resets the counter, so several requests made before this point cost one more
        // look, not one each.
        if (fds[1].revents) {
            [[maybe_unused]] auto n = ::read(recheck, &v, sizeof v);
        }
        // Uevents are only a wake-up: their contents are not read.
        char buf[4096];
        if (uevents >= 0 && fds[2].revents)
            while (::recv(uevents, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
    }
}

std::unique_ptr<PowerSourceEvents> PowerSourceEvents::start(HANDLE on_mains, HANDLE on_battery) {
    auto state = std::make_unique<State>();
    HANDLE self = GetCurrentProcess();
    // Until the state is handed to a PowerSourceEvents nothing closes its handles, so the failure
    // exits up to there do it themselves.
    if (!DuplicateHandle(self, on_mains, self, &state->on_mains, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
    if (!DuplicateHandle(self, on_battery, self, &state->on_battery, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(state->on_mains);
        return nullptr;
    }
    state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->recheck = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->uevents = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (state->uevents >= 0) {
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1;  // the kernel's broadcasts
        if (::bind(state->uevents, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(state->uevents);
            state->uevents = -1;
        }
    }
    // The constructor is private, out of reach for make_unique.
    std::unique_ptr<PowerSourceEvents> events(new PowerSourceEvents);
    events->state_ = std::move(state);
    if (events->state_->stop < 0 || events->state_->recheck < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;  // the destructor closes what was made
    }
    // The thread holds a plain pointer. That works because the state stays at one heap address and
    // the destructor joins the thread before the state goes.
    events->state_->thread = std::thread([s = events->state_.get()] { s->run(); });
    std::lock_guard lock(g_mutex);
    g_live.insert(events->state_.get());
    return events;
}

PowerSourceEvents::~PowerSourceEvents() {
    {
        // Leaves the set before the descriptors are closed; otherwise recheck_power_source could
        // write to a closed number, or to one reused for something else.
        std::lock_guard lock(g_mutex);
        g_live.erase(state_.get());
    }
    if (state_->thread.joinable()) {
        wake(state_->stop);
        state_->thread.join();
    }
    for (int fd : {state_->stop, state_->recheck, state_->uevents})
        if (fd >= 0) ::close(fd);
    CloseHandle(state_->on_mains);
    CloseHandle(state_->on_battery);
}

// Only wakes the threads: the events may change after this has returned.
void recheck_power_source() {
    std::lock_guard lock(g_mutex);
    for (auto* s : g_live) wake(s->recheck);
}

// Standby

void set_mem_sleep_file(std::filesystem::path file) { injected(g_mem_sleep, std::move(file)); }

bool suspend_to_idle_selected() {
    const auto file = injected_or(g_mem_sleep, "/sys/power/mem_sleep");
    // The kernel puts brackets around the selected state: "[s2idle] deep" matches, "s2idle [deep]"
    // does not.
    return attribute(file).find("[s2idle]") != std::string::npos;
}

struct StandbyWatch::State {
    std::function<void(bool)> on_change;
    // Written on the notification thread and read by active() from other threads, hence atomic.
    std::atomic<bool> active{false};
};

namespace {
ULONG standby_notice(PVOID context, ULONG type, PVOID) {
    auto* s = static_cast<StandbyWatch::State*>(context);
    if (type == PBT_APMSUSPEND) {
        if (suspend_to_idle_selected() && !s->active.exchange(true)) s->on_change(true);
    } else if (type == PBT_APMRESUMEAUTOMATIC || type == PBT_APMRESUMESUSPEND) {
        // A resume arrives as two events. The first turns active from true to false and reports
        // the end; the second finds false and stays silent, as does a resume from a sleep that was
        // not suspend-to-idle.
        if (s->active.exchange(false)) s->on_change(false);
    }
    return 0;
}
}  // namespace

std::unique_ptr<StandbyWatch> StandbyWatch::start(std::function<void(bool)> on_change) {
    std::unique_ptr<StandbyWatch> w(new StandbyWatch);
    w->state_ = std::make_shared<State>();
    w->state_->on_change = std::move(on_change);
    // The callback gets a plain pointer to the state, so the registration must end before the
    // state does; the destructor body runs before state_ is released.
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params{standby_notice, w->state_.get()};
    HPOWERNOTIFY reg = nullptr;
    if (DWORD rc = PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &params, &reg); rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    w->registration_ = reg;
    return w;
}

// After a failed start registration_ is still null, and the call only answers
// ERROR_INVALID_HANDLE.
StandbyWatch::~StandbyWatch() { PowerUnregisterSuspendResumeNotification(registration_); }

bool StandbyWatch::active() const { return state_->active.load(); }

PowerOffCall set_power_off_call(PowerOffCall call) {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_power_off, std::move(call));
}

}  // namespace host::os

BOOL ExitWindowsEx(UINT flags, DWORD) {
    // A restart wins when both are asked for: flags 0x3 (shutdown and reboot) restart. EWX_LOGOFF
    // is 0 and matches neither test, so it ends in the error below.
    if (flags & EWX_REBOOT) return host::os::power_off(true);
    if (flags & (EWX_SHUTDOWN | EWX_POWEROFF)) return host::os::power_off(false);
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL InitiateSystemShutdownW(LPWSTR machine, LPWSTR, DWORD timeout, BOOL, BOOL reboot) {
    // An empty machine name counts as the local machine, like null.
    if ((machine && *machine) || timeout != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return host::os::power_off(reboot != FALSE);
}
