/*
 * Connects the service to the access sensor's control library through pyx_control objects. Start
 * makes a control, hands it a reporter and switches the sensor's rule groups on; events then come
 * back through raise and reputation_event to the owner's handlers, and Stop undoes this in
 * reverse. Policy installation and the sensor switch work on short-lived controls of their own
 * instead. The control, reporter and folders monitor are shared under mutex_, while a process-wide
 * record tells the exit handler which component to stop. Where both locks are needed, the record's
 * lock is taken before mutex_, never after it.
 */
#include "service/onaccess/file_sensor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/process/psapi.h"
#include "host/resources/resources.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/special_folders_monitor.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/settings_object.h"
#include "service/onaccess/name_cache.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/sensor_bridge.h"

namespace halvo {

namespace {

// The mutex and the slot it guards are function-local statics, made on first use, so a maker can
// be set while other static objects are still being constructed.
std::mutex& maker_mutex() {
    static std::mutex m;
    return m;
}
pyx_control_maker& maker_slot() {
    static pyx_control_maker m;
    return m;
}

std::mutex& lister_mutex() {
    static std::mutex m;
    return m;
}
PyxFileSensor::process_lister& lister_slot() {
    static PyxFileSensor::process_lister l;
    return l;
}

// Running processes and their executables' names, from /proc.
std::vector<std::pair<std::uint32_t, std::u16string>> list_processes() {
    // Room for 1024 ids to begin with; the loop below grows it until the list fits.
    std::vector<DWORD> ids(1024);
    for (;;) {
        DWORD returned = 0;
        if (!K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &returned)) {
            KOL_LOG(4, u"Emailscan: Failed to enumerate running processes: %lu", GetLastError());
            return {};
        }
        const std::size_t n = returned / sizeof(DWORD);
        // A completely full buffer may have cut the list, so only a partly filled one proves it
        // complete. With 1024 ids returned into 1024 slots the size doubles and the call is
        // repeated; 700 returned ends the loop at once. Doubling stops at 131072 slots, where a
        // full buffer is accepted as it is.
        if (n < ids.size() || ids.size() * 2 > 131072) {
            ids.resize(n);
            break;
        }
        ids.resize(ids.size() * 2);
    }
    std::vector<std::pair<std::uint32_t, std::u16string>> out;
    for (DWORD pid : ids) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        std::string name;
        if (!ec) {
            name = exe.filename().string();
        } else {
            // Another user's process: its name as the kernel keeps it.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            // A process that ended after the listing has no comm file to read either, and is left
            // out.
            if (!std::getline(comm, name)) continue;
        }
        if (!name.empty()) out.emplace_back(pid, host::text::to_utf16(name));
    }
    return out;
}

std::u16string printable_sha(const std::u16string& s) { return s; }

// Dispatcher event 2 carries the engine's new state: 2 configuration changed, 3 content
// updated.
constexpr std::uint16_t kEngineStateEvent = 2;
constexpr std::uint32_t kEngineConfigChanged = 2;
constexpr std::uint32_t kEngineContentUpdated = 3;

// How much longer than the bridge's longest wait the library's watchdog waits.
constexpr std::uint32_t kWatchdogMarginMs = 2000;

}  // namespace

// Hands back the maker that was set before, so a caller can put it back afterwards.
pyx_control_maker set_pyx_control_maker(pyx_control_maker maker) {
    std::lock_guard lock(maker_mutex());
    return std::exchange(maker_slot(), std::move(maker));
}

namespace detail {
std::unique_ptr<pyx_control> make_library_pyx_control(const GUID& product, DWORD& error);
}

// The maker is copied under the lock and called without it, so a slow library load holds up no one
// and a maker may itself call set_pyx_control_maker.
std::unique_ptr<pyx_control> create_pyx_control(const GUID& product, DWORD& error) {
    pyx_control_maker maker;
    {
        std::lock_guard lock(maker_mutex());
        maker = maker_slot();
    }
    error = 0;
    std::unique_ptr<pyx_control> control =
        maker ? maker(product, error) : detail::make_library_pyx_control(product, error);
    if (!control) {
        // A maker may return null and leave the code at 0; callers must not read that as success,
        // so it becomes ERROR_FILE_NOT_FOUND.
        if (error == 0) error = ERROR_FILE_NOT_FOUND;
        KOL_LOG(4, u"Could not create PYX Control: %d", static_cast<int>(error));
    }
    return control;
}

// Compares the whole name without regard to case, first as listed and then without its last four
// characters: "Thunderbird" matches "thunderbird.exe" cut to "thunderbird". Every entry must
// therefore end in a four-character extension.
bool is_email_client_name(std::u16string_view name) {
    static constexpr const char16_t* clients[] = {u"outlook.exe",     u"hxmail.exe",    u"hxoutlook.exe",
                                                  u"wlmail.exe",      u"thunderbird.exe", u"operamail.exe",
                                                  u"thebat64.exe",    u"thebat.exe"};
    for (const char16_t* c : clients) {
        const std::u16string_view full(c);
        if (host::text::equals_nocase(name, full)) return true;
        if (host::text::equals_nocase(name, full.substr(0, full.size() - 4))) return true;
    }
    return false;
}

pyx_sensor_state& pyx_sensor_state::instance() {
    static pyx_sensor_state state;
    return state;
}

// Returns the previous lister. An empty one makes turn_on_emailscan_if_needed fall back to
// list_processes.
PyxFileSensor::process_lister PyxFileSensor::set_process_lister(process_lister lister) {
    std::lock_guard lock(lister_mutex());
    return std::exchange(lister_slot(), std::move(lister));
}

// Installs handlers that just log, so raise and reputation_event can call theirs without testing
// for an empty function.
PyxFileSensor::PyxFileSensor()
    : PyxFileSensor([](std::shared_ptr<PyxFileSensorEvent>, bool) { KOL_LOG(4, u"Empty event handler called"); },
                    [](const PyxFileSensorEvent&) { KOL_LOG(4, u"Empty rvn handler called"); }) {}

PyxFileSensor::PyxFileSensor(EventHandler on_event, RvnHandler on_rvn)
    : on_event_(std::move(on_event)), on_rvn_(std::move(on_rvn)) {}

// Callbacks that captured this component go first: the engine-state subscription, then the exit
// handler's record. Shutting hexward_ down ends the source of on_hexward_detection calls before
// the members are destroyed. The shutdown event is closed last, after this component's hold on the
// control and the reporter is gone.
PyxFileSensor::~PyxFileSensor() {
    // Exchanging the cookie for 0 lets exactly one of Stop and the destructor unsubscribe it; 0
    // means there is no subscription.
    if (const std::uint64_t cookie = engine_state_cookie_.exchange(0))
        if (event_dispatcher* d = get_event_dispatcher()) d->unsubscribe(kEngineStateEvent, cookie);
    {
        // The exit handler must never reach a component that is gone.
        auto& state = pyx_sensor_state::instance();
        std::lock_guard lock(state.mutex);
        if (state.sensor == this) state.sensor = nullptr;
    }
    folders_monitor_.reset();
    hexward_.shut_down();
    control_.reset();
    reporter_.reset();
    if (shutdown_) CloseHandle(shutdown_);
}

// The error code is dropped here because create_pyx_control has already logged it; callers report
// ERROR_FUNCTION_FAILED for a null control.
std::unique_ptr<pyx_control> PyxFileSensor::make_control() {
    DWORD error = 0;
    return create_pyx_control(kPyxProductId, error);
}

// Start reads the maker, so it has to be set before Start and not while one runs.
void PyxFileSensor::set_reporter_maker(reporter_maker maker) { reporter_maker_ = std::move(maker); }

bool PyxFileSensor::reporting() const {
    std::lock_guard lock(mutex_);
    return reporter_ != nullptr;
}

// The caller gets shared ownership, so the reporter outlives a Stop that happens while it is in
// use. Null when reporting does not run.
std::shared_ptr<PyxEventReporter> PyxFileSensor::reporter() const {
    std::lock_guard lock(mutex_);
    return reporter_;
}

// Null until the first Start. The handle belongs to the component, is reused over restarts and is
// closed by the destructor, so callers must not close it.
HANDLE PyxFileSensor::shutdown_event() const { return shutdown_; }

// Holds mutex_ from the check for a running reporter until the sensor is switched, so two starts
// cannot overlap and calls that need the control wait for the outcome. Failures up to
// start_reporting drop control_ again, which leaves the component as stopped. With enable false
// reporting still runs, but the sensor group is switched off and the exit handler's record is not
// set.
DWORD PyxFileSensor::Start(bool enable) {
    KOL_LOG(1, u"%s the PyxFileSensor...", enable ? u"Enabling" : u"Disabling");
    std::unique_lock lock(mutex_);
    if (reporter_) {
        KOL_LOG(4, u"Can not start PYX reporting, already started");
        return ERROR_ALREADY_EXISTS;
    }
    if (!shutdown_) {
        // Manual reset and not signalled: one SetEvent in Stop releases every waiter, and the
        // event stays set for late ones until the next Start resets it.
        shutdown_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!shutdown_) {
            KOL_LOG(4, u"Failed to create the shutdown event. Error: '%lu'", GetLastError());
            return ERROR_FUNCTION_FAILED;
        }
    } else {
        // A restart after Stop: decisions of the new session must wait again.
        ResetEvent(shutdown_);
    }
    control_ = make_control();
    if (!control_) return ERROR_FUNCTION_FAILED;

    std::shared_ptr<PyxEventReporter> reporter;
    if (reporter_maker_) {
        reporter = reporter_maker_(this);
    } else {
        const std::int32_t timeout = get_setting_value(int_setting{u"OASScanTimeoutMS", 25000});
        auto* queue = get_typed_singleton_component<IScanQueue>(u"Scan Queue Component");
        if (!queue) {
            // The bridge cannot work without the queue; on-access stays off, the service goes on.
            KOL_LOG(5, u"Failed to create scan queue or nullptr passed in.");
        } else {
            // A negative timeout setting becomes 0, since the cast to unsigned would otherwise
            // turn -1 into 4294967295 ms.
            reporter = std::make_shared<PyxEventReporter>(kPyxPolicyId, this,
                                                          static_cast<std::uint32_t>(std::max(timeout, 0)), queue);
        }
    }
    // Reached both when there is no scan queue and when a maker that was put in returns null.
    if (!reporter) {
        control_.reset();
        return ERROR_FUNCTION_FAILED;
    }

    std::unique_ptr<pyx_report_builder> builder;
    // A call that reports success but delivers no builder also counts as a failure, so the 0 is
    // replaced by ERROR_FUNCTION_FAILED.
    if (DWORD r = control_->get_report_builder(builder); r != 0 || !builder) {
        KOL_LOG(4, u"Failed to get report event object builder");
        control_.reset();
        return r ? r : ERROR_FUNCTION_FAILED;
    }
    builder->prepare();
    // The result is ignored on purpose of the flow: reporting can start with the default thread
    // count, and the failure is logged in the method.
    increase_pyx_threads(*builder);
    if (DWORD r = builder->add_match_type(kPyxReportMatchType); r != 0) {
        KOL_LOG(4, u"Failed to add match type");
        control_.reset();
        return r;
    }
    if (DWORD r = control_->start_reporting(reporter, *builder); r != 0) {
        KOL_LOG(4, u"Couldn't start event reporting. Error: '%d'", static_cast<int>(r));
        control_.reset();
        return r;
    }
    KOL_LOG(1, u"Started event reporting");
    // The library's watchdog answers allow only after the bridge's own longest wait.
    control_->set_answer_timeout(reporter->longest_wait_ms() + kWatchdogMarginMs);
    // Set before the sensor is switched, so if the switch fails, Stop still finds a control and
    // reporter and can end the reporting that already runs.
    reporter_ = reporter;
    if (!EnableDisable(*control_, enable)) return ERROR_FUNCTION_FAILED;

    // mutex_ must be free before the record's lock is taken. The exit handler holds the record
    // while Stop waits for mutex_, so taking them here in the opposite order could deadlock.
    lock.unlock();
    if (enable) {
        auto& state = pyx_sensor_state::instance();
        std::lock_guard state_lock(state.mutex);
        // Every start that enables holds the component for the exit handler, also after
        // a Stop/Start cycle; the handler itself is registered once.
        state.sensor = this;
        // The flag is never reset, because the handler stays registered for the process's life. It
        // captures no component and looks up the current one in the record when it runs.
        if (!state.registered) {
            KOL_LOG(1, u"Registering PYX at_quick_exit handler");
            state.registered = true;
            register_exit_handler(
                [] {
                    auto& s = pyx_sensor_state::instance();
                    std::lock_guard l(s.mutex);
                    if (s.sensor) {
                        KOL_LOG(3, u"Cleaning up PYX...");
                        // Stop locks the record's mutex again on this same thread, which is why
                        // that mutex is recursive.
                        s.sensor->Stop();
                    }
                },
                u"shutdown_pyx");
        }
    }
    // Verdicts judged under old content must not keep files unwatched.
    if (event_dispatcher* d = get_event_dispatcher()) {
        const std::uint64_t cookie =
            d->subscribe("PyxFileSensor", kEngineStateEvent, "avengine state change", [this](void* data, const char*) {
                // The event's payload is read as a 32-bit state; an event without one is ignored.
                if (!data) return;
                const std::uint32_t state = *static_cast<const std::uint32_t*>(data);
                if (state == kEngineConfigChanged || state == kEngineContentUpdated) clear_ignore_marks();
            });
        // The new subscription exists before an older one is removed, so no engine change slips
        // between the two. The exchange gives 0 when there was none, as after a Stop.
        if (const std::uint64_t old = engine_state_cookie_.exchange(cookie)) d->unsubscribe(kEngineStateEvent, old);
    }
    // Created without mutex_, which is taken again just to store the result.
    auto monitor = user_folders_monitor::create();
    lock.lock();
    folders_monitor_ = std::move(monitor);
    return 0;
}

// Takes the members out under mutex_ and shuts them down without it, so a reporter thread that
// needs mutex_ can finish while stop_reporting waits for it. Calls arriving meanwhile find no
// control. A Stop without a started control, such as a second one, returns ERROR_FUNCTION_FAILED.
DWORD PyxFileSensor::Stop() {
    std::unique_ptr<pyx_control> control;
    std::shared_ptr<PyxEventReporter> reporter;
    std::shared_ptr<user_folders_monitor> monitor;
    {
        // The exit handler's record first, never under mutex_ (the handler holds the
        // record's lock while it calls Stop).
        auto& state = pyx_sensor_state::instance();
        std::lock_guard state_lock(state.mutex);
        if (state.sensor == this) state.sensor = nullptr;
    }
    // Never under mutex_: a running handler waits for it while the dispatcher waits for
    // the handler.
    if (const std::uint64_t cookie = engine_state_cookie_.exchange(0))
        if (event_dispatcher* d = get_event_dispatcher()) d->unsubscribe(kEngineStateEvent, cookie);
    {
        std::lock_guard lock(mutex_);
        if (!control_) return ERROR_FUNCTION_FAILED;
        // Waiting decisions are released first, so stopping the reporting (which waits
        // for the reporter threads) never waits on them.
        if (shutdown_) SetEvent(shutdown_);
        control = std::move(control_);
        reporter = std::move(reporter_);
        monitor = std::move(folders_monitor_);
    }
    // The sensor group goes off first, while the control still works; its result does not stop the
    // shutdown. The reporter is let go after stop_reporting, since the control may use it until
    // then.
    EnableDisable(*control, false);
    control->stop_reporting();
    control.reset();
    reporter.reset();
    monitor.reset();
    return 0;
}

// Uses a control of its own and leaves control_ and the reporter alone, so it works whether or not
// reporting runs.
DWORD PyxFileSensor::EnableDisableSensor(bool enable) {
    auto control = make_control();
    if (!control) return ERROR_FUNCTION_FAILED;
    return EnableDisable(*control, enable) ? 0 : ERROR_FUNCTION_FAILED;
}

// Start calls this with mutex_ held, so neither this method nor what it calls may lock mutex_,
// which is not recursive. Only the sensor group decides the result; trouble with e-mail scanning
// or the name cache is logged and the sensor stays on.
bool PyxFileSensor::EnableDisable(pyx_control& control, bool enable) {
    const char16_t* verb = enable ? u"enable" : u"disable";
    if (DWORD r = control.enable_group(kPyxPolicyId, kPyxSensorGroup, enable); r != 0) {
        KOL_LOG(4, u"Could not %s PYX sensor group '%s' err=%d", verb, kPyxSensorGroup, static_cast<int>(r));
        return false;
    }
    if (enable) {
        turn_on_emailscan_if_needed(control);
        KernixNameCacheApi api;
        if (DWORD r = api.add_kol_attribute(0); r != 0)
            KOL_LOG(3, u"[pyx] failed to add KOL attributes to the kernix NameCache: 0x%x", r);
        auto name_cache = make_name_cache_control();
        if (!name_cache) {
            KOL_LOG(4, u"[pyx] failed to create namecache control");
        } else {
            // Hours an unknown file stays cached: the default 168 is 7 times 24, one week. A
            // negative setting is passed on as 0.
            const std::int32_t ttl =
                int_setting{u"unknown_file_caching_ttl_hours", 168}.read_from(make_kol_settings_fetcher().get());
            auto cache = make_unknown_file_cache(std::move(name_cache.value), static_cast<std::uint32_t>(std::max(ttl, 0)));
            if (cache->add_attribute()) KOL_LOG(4, u"[pyx] failed to add unknown attributes to the namecache");
        }
    } else {
        turn_off_emailscan(control);
    }
    KOL_LOG(1, u"%s PYX sensor", verb);
    return true;
}

// A control made here lives in own until the method returns; one passed in stays the caller's.
bool PyxFileSensor::EnableDisableGroup(bool enable, pyx_control* control) {
    std::unique_ptr<pyx_control> own;
    if (!control) {
        own = make_control();
        if (!own) return false;
        control = own.get();
    }
    if (DWORD r = control->enable_group(kPyxPolicyId, kPyxEmailGroup, enable); r != 0) {
        KOL_LOG(4, u"Could not %s PYX group '%s' err=%d", enable ? u"enable" : u"disable", kPyxEmailGroup,
                static_cast<int>(r));
        return false;
    }
    return true;
}

// Runs the owner's handler on the calling thread and passes the event's ownership along. The
// result is true whatever the handler does.
bool PyxFileSensor::raise(std::shared_ptr<PyxFileSensorEvent> event, bool high_priority) {
    on_event_(std::move(event), high_priority);
    return true;
}

bool PyxFileSensor::reputation_event(const PyxFileSensorEvent& event) {
    on_rvn_(event);
    return true;
}

bool PyxFileSensor::on_email_client_start(const pyx_event_object& event) {
    const std::uint64_t access = event.access_mask();
    std::u16string initiator, target;
    event.process_path(initiator);
    event.object_path(1, target);
    // Bit 0 of the access mask must be set: 0x3 passes, 0x2 is logged and refused.
    if ((access & 0x1) == 0) {
        KOL_LOG(4,
                u"Emailscan: Wrong pyx access recieved in a email client start notification. Initiator: '%s', "
                u"target: '%s', access: 0x%llx",
                initiator, target, static_cast<unsigned long long>(access));
        return false;
    }
    const std::uint32_t pid = event.target_process_id();
    KOL_LOG(1, u"Emailscan: client started. Initiator: '%s', target: '%s', pid: %lu", initiator, target, pid);
    // The exchange lets just the first client switch the group on; later starts find the flag set
    // and return true without making a control.
    if (email_monitoring_.exchange(true)) return true;
    KOL_LOG(3, u"Emailscan: start monitoring. Initiator: '%s', target: '%s', pid: %lu", initiator, target, pid);
    return EnableDisableGroup(true, nullptr);
}

// Covers clients that were already running when the sensor is enabled, for which no start event
// comes. If monitoring was on before, the group is switched again without listing processes.
void PyxFileSensor::turn_on_emailscan_if_needed(pyx_control& control) {
    if (email_monitoring_.load()) {
        EnableDisableGroup(true, &control);
        return;
    }
    // Copied so that the lister runs without lister_mutex held.
    process_lister lister;
    {
        std::lock_guard lock(lister_mutex());
        lister = lister_slot();
    }
    for (const auto& [pid, name] : lister ? lister() : list_processes()) {
        if (!is_email_client_name(name)) continue;
        KOL_LOG(1, u"Emailscan: '%s'(%lu) is running", name, pid);
        // A client's start event may set the flag at the same moment on another thread; the
        // exchange leaves the switching to whichever came first.
        if (!email_monitoring_.exchange(true)) {
            KOL_LOG(3, u"Emailscan: start monitoring due to '%s' (%lu)", name, pid);
            EnableDisableGroup(true, &control);
        }
        // One running client is enough, so the rest of the list is not examined.
        break;
    }
}

// email_monitoring_ is left set, so the next enable turns the group on again straight away.
void PyxFileSensor::turn_off_emailscan(pyx_control& control) {
    KOL_LOG(3, u"Emailscan: stop monitoring.");
    EnableDisableGroup(false, &control);
}

// Stores depth as the value of the process's state. A depth of 0 reads back as not marked, so a
// mark needs a nonzero depth. Without a started control the call fails with ERROR_FUNCTION_FAILED.
std::error_code PyxFileSensor::set_trusted_installer_process_state(std::uint32_t pid, const std::u16string& path,
                                                                   std::uint64_t depth) {
    DWORD r = ERROR_FUNCTION_FAILED;
    {
        // Held across the library call, so Stop cannot take the control away in the middle of it.
        std::lock_guard lock(mutex_);
        if (control_) r = control_->set_process_state(pid, kTrustedInstallerState, depth);
    }
    if (r != 0) {
        KOL_LOG(4, u"Unable to set the process trusted installer bit: '0x%x'", r);
        return {static_cast<int>(r), std::system_category()};
    }
    KOL_LOG(3, u"Process [%lu] '%s' has been marked as a trusted installer (Kernix process state).", pid, path);
    return {};
}

std::error_code PyxFileSensor::get_trusted_installer_process_state(std::uint32_t pid, const std::u16string& path,
                                                                   std::uint64_t& depth) {
    DWORD r = ERROR_FUNCTION_FAILED;
    std::uint64_t value = 0;
    {
        std::lock_guard lock(mutex_);
        if (control_) r = control_->get_process_state(pid, kTrustedInstallerState, value);
    }
    if (r != 0) {
        KOL_LOG(4, u"Unable to read the process trusted installer bit: '0x%x'", r);
        return {static_cast<int>(r), std::system_category()};
    }
    // The read worked but the process carries no mark; this gets a code of its own, and depth is
    // left unchanged as on a failed read.
    if (value == 0) return {127, std::generic_category()};
    KOL_LOG(1, u"Process [%lu] '%s' has been marked as trusted via process state.", pid, path);
    depth = value;
    return {};
}

void PyxFileSensor::monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd, int pidfd) {
    // Without a model nothing is handed over: the setting (a settings-manager read, on every
    // online start of an unknown program) is read only when there is one.
    if (!hexward_.initialized() || !get_setting_value(bool_setting{u"hexward_enabled", false})) return;
    hexward_.monitor_process(process_id, path, image_fd, pidfd);
}

// Tests the same conditions as monitor_process, so that no process is announced whose hand-over
// would then be turned away under the same settings.
void PyxFileSensor::expect_monitor(std::uint32_t process_id, int pidfd) {
    if (!hexward_.initialized() || !get_setting_value(bool_setting{u"hexward_enabled", false})) return;
    hexward_.expect_process(process_id, pidfd);
}

// Gathers the settings, the callbacks and the model's kind, then initializes the binding. Until
// that succeeds, monitor_process and expect_monitor have no model to pass processes to.
bool PyxFileSensor::enable_hexward(model_type model) {
    std::u16string install;
    if (!shared::GetInstallDirectory(install)) {
        KOL_LOG(4, u"[XRG] could not get install directory");
        return false;
    }
    // Adds the separator only where it is lacking, so "C:\App" and "C:\App\" both give
    // "C:\App\hexward.dll".
    if (!install.empty() && install.back() != u'\\') install += u'\\';
    hexward_settings s;
    s.library_path = install + u"hexward.dll";
    s.folders = get_setting_value(text_setting{u"hexward_folders", u"$(FOLDERID_AllUsersDesktopDocuments)"});
    s.extensions = get_setting_value(text_setting{u"hexward_extensions", u"**"});
    s.backup_folder = get_setting_value(text_setting{u"hexward_backup_folder", u"$(FOLDERID_ProgramData)\\Tarvex\\Hexward"});
    s.disk_percentage = get_setting_value(int_setting{u"hexward_max_disk_usage_perc", 10});
    // The default of 1073741824 KB is 2^30 times 2^10 bytes, which is 1 TiB; it stands beside the
    // percentage limit above.
    s.disk_limit_kb = ulong_setting{u"hexward_max_disk_usage_kb", 1073741824u}.read_from(make_kol_settings_fetcher().get());
    // The callback keeps a bare pointer to this component, so the binding has to be shut down
    // before the component goes.
    s.on_detection = [this](const hexward_detection_info& info) { on_hexward_detection(info); };
    s.telemetry.user_event = [](std::uint32_t e, const char16_t* sha) {
        TelemetryHelper::send_kol_xrg_user_event(static_cast<xrg_user_event>(e), sha);
    };
    s.telemetry.event_error = [](std::uint32_t c, std::uint32_t o, std::uint32_t code) {
        TelemetryHelper::send_kol_xrg_event_error(static_cast<xrg_error_category>(c), static_cast<xrg_error_operation>(o),
                                                  code);
    };
    s.telemetry.disk_space = [](std::uint32_t st, std::uint64_t cap, std::uint64_t used, std::uint32_t files) {
        TelemetryHelper::send_kol_xrg_disk_space(static_cast<xrg_disk_space_state>(st), cap, used, files);
    };
    s.model = model;
    // An error code converts to true when it is nonzero, so this branch is the failure.
    if (std::error_code e = hexward_.initialize(s)) {
        KOL_LOG(4, u"[XRG] hexward initialization failed with error %d", e.value());
        return false;
    }
    KOL_LOG(3, u"[XRG] hexward is now enabled");
    return true;
}

void PyxFileSensor::disable_hexward() { hexward_.shut_down(); }

// Telemetry is sent only when it is available; the dispatcher event does not depend on it. A
// detection with code 0, or one without a backup path, is recorded as silent.
void PyxFileSensor::on_hexward_detection(const hexward_detection_info& info) {
    if (TelemetryHelper::get_telemetry()) {
        TelemetryHelper::send_kol_detection(telemetry_component::hexsentry, telemetry_item_type::file_write_item,
                                            static_cast<std::int32_t>(info.detection), info.sha256.c_str());
        // The user hears of a change only when it was convicted and can be restored.
        const bool audible = info.detection != 0 && !info.backup_path.empty();
        TelemetryHelper::send_kol_xrg_detection_details(
            info.model != 0 ? xrg_math_model::bootstrap_forest : xrg_math_model::partial_least_squares,
            audible ? xrg_audible::loud : xrg_audible::silent, printable_sha(info.sha256).c_str(),
            info.process_image_path.c_str(), info.target_path.c_str());
    }
    get_event_dispatcher()->raise("PyxFileSensor", 5, const_cast<hexward_detection_info*>(&info));
}

// Does nothing when reporting does not run. A failure is just logged, as without a mark the file's
// accesses simply go on raising events.
void PyxFileSensor::add_ignore_mark(int fd, DWORD what) {
    std::lock_guard lock(mutex_);
    if (!control_) return;
    if (DWORD r = control_->add_ignore_mark(fd, what); r != 0) KOL_LOG(4, u"[pyx] failed to add an ignore mark: %lu", r);
}

void PyxFileSensor::remove_ignore_mark(int fd) {
    std::lock_guard lock(mutex_);
    if (!control_) return;
    // ERROR_NOT_FOUND means the file had no mark, which is the wanted end state and not worth a
    // log line.
    if (DWORD r = control_->remove_ignore_mark(fd); r != 0 && r != ERROR_NOT_FOUND)
        KOL_LOG(4, u"[pyx] failed to remove an ignore mark: %lu", r);
}

DWORD PyxFileSensor::clear_ignore_marks() {
    std::lock_guard lock(mutex_);
    if (!control_) return ERROR_FUNCTION_FAILED;
    const DWORD r = control_->clear_ignore_marks();
    if (r != 0) KOL_LOG(4, u"[pyx] failed to drop the ignore marks: %lu", r);
    return r;
}

// Holds the record's lock for the whole call, so the destructor, which needs it to clear the
// record, cannot finish while the component is in use.
DWORD clear_sensor_ignore_marks() {
    auto& state = pyx_sensor_state::instance();
    std::lock_guard lock(state.mutex);
    return state.sensor ? state.sensor->clear_ignore_marks() : 0;
}

DWORD PyxFileSensor::increase_pyx_threads(pyx_report_builder& builder) {
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here. The
    // thread count is then at least 4: 2 processors give 4 threads, 16 give 16.
    const std::uint32_t processors = std::max(1u, std::thread::hardware_concurrency());
    const DWORD r = builder.set_reporter_threads(std::max(processors, 4u), 4);
    if (r != 0)
        KOL_LOG(4, u"Failed to update reporter thread count from default");
    else
        KOL_LOG(3, u"Current system has %u processors. PYX reporter threads have been increased to match", processors);
    return r;
}

void PyxFileSensor::ApplyOASExclusions() {
    // Writing the stored list back announces it, so the new policy's exclusions apply.
    settings_object settings;
    if (SUCCEEDED(settings.Open(u"Orq\\OAS", nullptr))) {
        VARIANT value;
        // Initialized before use so that VariantClear is valid even when GetValue fails.
        VariantInit(&value);
        if (SUCCEEDED(settings.GetValue(u"Exclusion_file", &value))) settings.SetValue(u"Exclusion_file", value);
        VariantClear(&value);
    }
    KOL_LOG(1, u"Successfully added xml policy");
}

// Refuses empty text, which is also what load_sensor_policy_resource returns when the program
// carries no policy. The exclusions are announced only after the policy was added, since they are
// to apply to the new one.
DWORD PyxFileSensor::Install(const std::u16string& policy) {
    if (policy.empty()) return ERROR_INVALID_PARAMETER;
    auto control = make_control();
    if (!control) return ERROR_FUNCTION_FAILED;
    if (DWORD r = control->add_policy(host::text::to_utf8(policy)); r != 0) {
        KOL_LOG(4, u"Error adding policy using xml: %d", static_cast<int>(r));
        return r;
    }
    ApplyOASExclusions();
    return 0;
}

DWORD PyxFileSensor::Uninstall(const std::u16string&) {
    auto control = make_control();
    if (!control) return ERROR_FUNCTION_FAILED;
    if (DWORD r = control->delete_policy(kPyxPolicyId); r != 0) {
        KOL_LOG(4, u"Error deleting policy: %d", static_cast<int>(r));
        return r;
    }
    KOL_LOG(1, u"Successfully deleted policy");
    return 0;
}

// The result of the removal is ignored, so this also works where no policy was installed yet.
DWORD PyxFileSensor::Reinstall(const std::u16string& policy) {
    Uninstall({});
    return Install(policy);
}

// The resource is a block of bytes without a promised terminator, so its size bounds the text. It
// is widened here, and Install turns it back into UTF-8 for the library.
std::u16string load_sensor_policy_resource() {
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(102), u"XML");
    if (!r) return {};
    HGLOBAL data = LoadResource(nullptr, r);
    const DWORD size = SizeofResource(nullptr, r);
    const auto* bytes = static_cast<const char*>(LockResource(data));
    if (!bytes || size == 0) return {};
    return host::text::to_utf16(std::string_view(bytes, size));
}

// The temporary component is never started: it lends its Install method, and its destructor has no
// reporting to deal with.
DWORD install_sensor_policy(const std::u16string& policy) {
    PyxFileSensor sensor;
    return sensor.Install(policy.empty() ? load_sensor_policy_resource() : policy);
}

DWORD uninstall_sensor_policy() {
    PyxFileSensor sensor;
    return sensor.Uninstall();
}

}  // namespace halvo
