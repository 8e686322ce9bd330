/*
 * Brings the engine service up, opens a context on it and switches its memory mode, reporting the
 * outcome to the status table. StartAndInit drives the start: start_engrix_service prepares the
 * mode in the registry if the service is not known to run, starts it and waits, then the context
 * is opened and the mode in force read back. Failures leave through exit guards that report and,
 * once the service is up, also roll the component's state back. Later switches go through
 * set_scan_mode, by registry or by a policy update object.
 */
#include "service/engine/engrix_interface.h"

#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/telemetry_helper.h"
#include "service/engine/engine_api.h"
#include "service/engine/service_control.h"
#include "service/onaccess/engine_scanner.h"
#include "service/suite_com/component_status.h"

namespace halvo {

namespace engrix_interface_cpp {

// Guards both hooks below. Their users copy the hook under the lock and call the copy after
// releasing it, so a hook may itself set a hook or report a status without deadlocking on this
// non-recursive mutex.
std::mutex g_hooks_mutex;
component_status_notifier g_notifier;
engine_settings_source g_settings;

// Null marks a status outside the three known ones; notify_component_status uses that to refuse
// the report before it reaches a notifier or the table.
const char16_t* status_name(int status) {
    switch (status) {
        case 1: return u"RUNNING";
        case 2: return u"ERROR_OCCURRED";
        case -1: return u"STOPPED";
    }
    return nullptr;
}

constexpr const char16_t* kGlobalPolicy = u"GLOBAL";
constexpr const char16_t* kEngineKey = u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL";

// Runs the callable on the way out unless dismissed.
template <class F>
class exit_guard {
public:
    explicit exit_guard(F f) : f_(std::move(f)) {}
    // Runs on each way out of the scope, early returns included, so a callable that captures by
    // reference sees the variables as they stand at that moment.
    ~exit_guard() {
        if (armed_) f_();
    }
    void dismiss() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

}  // namespace engrix_interface_cpp

using namespace engrix_interface_cpp;

const char16_t* scan_mode_name(std::uint32_t mode) {
    switch (mode) {
        case 0: return u"NORMAL";
        case 2: return u"GRAPHENE";
    }
    return u"UNKNOWN";
}

component_status_notifier set_component_status_notifier(component_status_notifier notifier) {
    std::lock_guard lock(g_hooks_mutex);
    // The swap leaves the previous notifier in the parameter, which is returned so that the caller
    // can put it back later.
    std::swap(g_notifier, notifier);
    return notifier;
}

void notify_component_status(const std::u16string& component, int status, const std::error_code& error) {
    const char16_t* name = status_name(status);
    if (!name) {
        KOL_LOG(4, u"Unknown status type.");
        return;
    }
    component_status_notifier notifier;
    {
        std::lock_guard lock(g_hooks_mutex);
        notifier = g_notifier;
    }
    if (notifier) {
        KOL_LOG(1, u"Notifying YssKolRepair about component '%s' set to '%s'", component, name);
        notifier(component, status, error);
        return;
    }
    YssKolRepairHelpers::notify_status(component, status, &error);
}

// The text argument is ignored; the report is status 1 with an empty error.
void notify_component_running(const std::u16string& component, const std::u16string&) {
    notify_component_status(component, 1, {});
}

engine_settings_source set_engine_settings_source(engine_settings_source source) {
    std::lock_guard lock(g_hooks_mutex);
    std::swap(g_settings, source);
    return source;
}

std::shared_ptr<settings_fetcher> engine_settings() {
    engine_settings_source source;
    {
        std::lock_guard lock(g_hooks_mutex);
        source = g_settings;
    }
    return source ? source() : make_kol_settings_fetcher();
}

// ---- policy updates ------------------------------------------------------------------

av_policy_updater_impl::av_policy_updater_impl() {
    begin_ = KOL_REPORT(detail::engine_error(detail::vyrcore_library().policy_begin_update(&handle_)),
                        u"::AVPolicyBeginUpdate(&m_handle)");
}

// An update that was begun is always ended, also after a failed write, so the engine
// never keeps a half-collected update open.
av_policy_updater_impl::~av_policy_updater_impl() {
    // An update that never began has nothing to end, and one that finish() ended must not be ended
    // twice.
    if (!begin_ && !finished_) detail::vyrcore_library().policy_end_update(handle_);
}

std::error_code av_policy_updater_impl::set(const char16_t* key, std::uint32_t attribute_id, std::uint32_t value) {
    std::uint32_t v = value;
    AV_PolicyAttribute policy_attribute{AV_POLICY_ATTRIBUTE_KIND, attribute_id, &v};
    const AV_Error r = detail::vyrcore_library().policy_set_attribute(handle_, key, &policy_attribute);
    // The engine's notice that a default policy changed counts as success; passed on as an error,
    // it would make set_scan_mode_in_policy abandon the switch.
    if (r == AVE_DEFAULT_POLICY_CHANGED) {
        KOL_LOG(2, u"Default policy changed.");
        return {};
    }
    return KOL_REPORT(detail::engine_error(r), u"::AVPolicySetAttribute(m_handle, key, &policy_attribute)");
}

std::error_code av_policy_updater_impl::finish() {
    // Set before the call, so that even when ending fails the destructor does not end the same
    // handle again.
    finished_ = true;
    return KOL_REPORT(detail::engine_error(detail::vyrcore_library().policy_end_update(handle_)),
                      u"::AVPolicyEndUpdate(m_handle)");
}

std::shared_ptr<av_policy_updater> make_av_policy_updater() {
    auto u = std::make_shared<av_policy_updater_impl>();
    // The refused updater is destroyed here without an end call, because its begin error is set.
    // The caller sees only null; the engine's code has gone to the log report.
    if (!u->is_ready()) return nullptr;
    return u;
}

// ---- the component ---------------------------------------------------------------------

void EngrixClientComponent::context_deleter::operator()(void* context) const {
    // unique_ptr calls a deleter only for a non-null pointer, so resetting an empty context never
    // gets here. A failure can only be logged, as a deleter has no way to return it.
    const AV_Error r = detail::vyrcore_library().uninitialize(context);
    const auto value = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(context));
    if (r == 0)
        KOL_LOG(3, u"::AVUnInitialize [0x%llX] succeeded.", value);
    else
        KOL_LOG(4, u"::AVUnInitialize [0x%llX] failed with error = 0x%X.", value, r);
}

EngrixClientComponent::EngrixClientComponent() {
    auto settings = engine_settings();
    // Both memory targets are read once, here, with defaults 40 and 300; a setting changed later
    // does not reach this object.
    graphene_target_memory_ = static_cast<std::uint32_t>(
        int_setting{u"av_engine_graphene_target_memory", 40}.read_from(settings.get()));
    normal_target_memory_ =
        static_cast<std::uint32_t>(int_setting{u"av_engine_normal_target_memory", 300}.read_from(settings.get()));
}

EngrixClientComponent::~EngrixClientComponent() {
    // Shutdown returns early if the start never succeeded, so the event and context are cleaned up
    // here as well. The event is closed after Shutdown, which may still signal it.
    Shutdown();
    if (abort_event_) CloseHandle(abort_event_);
    release_context();
}

bool EngrixClientComponent::Initialize(ManagerRef) {
    // Manual-reset and initially unsignalled: once Shutdown sets it, it stays signalled.
    abort_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!abort_event_) {
        KOL_REPORT(make_windows_error_code(GetLastError()), u"Failed to create the abort handle");
        return false;
    }
    return !StartAndInit(0);
}

void EngrixClientComponent::Shutdown() {
    if (!initialized_) return;
    if (abort_event_) SetEvent(abort_event_);
    release_context();
}

void EngrixClientComponent::do_repair(const char16_t* text, std::uint32_t suppress_repair,
                                      const std::error_code& error) {
    // Only the value 1 suppresses repair: the component is then reported as stopped, without an
    // error. Any other value reports ERROR_OCCURRED together with the error.
    if (suppress_repair == 1) {
        KOL_LOG(4, u"%s -- setting state to stopped", text);
        notify_component_status(kEngrixComponentName, -1, {});
    } else {
        KOL_LOG(4, u"%s -- starting repair", text);
        notify_component_status(kEngrixComponentName, 2, error);
    }
}

// Makes sure the service runs and is ready, but opens no lasting context; that is the work of
// StartAndInit. It takes no start lock, so callers can also use it on its own.
std::error_code EngrixClientComponent::start_engrix_service(const std::u16string& reason,
                                                            std::uint32_t suppress_repair) {
    KOL_LOG(3, u"Starting RoZidizi because of '%s'", reason);
    if (initialized_) {
        KOL_LOG(3, u"Already initialized.");
        return {};
    }
    std::error_code error;
    // Both variables are captured by reference: the exits below must assign error before they
    // return, and may still change suppress_repair.
    exit_guard guard([&] { do_repair(u"Error starting RoZidizi", suppress_repair, error); });

    auto [query_error, running] = detail::is_vyrcore_running();
    // The low-memory mode has to be in the registry before the service starts. Flags 1 lacks bit
    // value 2 and so takes the registry route. A failed write is logged inside the call and does
    // not stop the start.
    if (query_error || !running) set_scan_mode(static_cast<std::uint32_t>(engine_scan_mode::GRAPHENE), 1);

    detail::start_result started = detail::start_vyrcore();
    if (started.error) {
        if (started.error == make_windows_error_code(ERROR_SHUTDOWN_IN_PROGRESS)) {
            KOL_LOG(3, u"Failed to start vyrcore because system is shutting down. Product repair will NOT be "
                       u"triggered.");
            // Changes what the armed guard will report: STOPPED instead of an error.
            suppress_repair = 1;
        }
        // The context that came with the start result is released by hand on this path, on a
        // failed wait and on success alike.
        detail::release_context(started.context);
        error = started.error;
        return error;
    }

    auto settings = engine_settings();
    const std::int32_t limit = int_setting{u"engrix_start_wait_max_ms", 60000}.read_from(settings.get());
    // Clamped before the unsigned cast: a setting of -5 becomes a wait of 0, where the bare cast
    // would give 18446744073709551611 milliseconds.
    detail::wait_result waited = detail::wait_for_vyrcore(static_cast<std::uint64_t>(std::max(limit, 0)));
    if (waited.error) {
        // An engine still loading at the limit is not ready: a failed start like any other,
        // its telemetry carrying the state it was stuck in.
        TelemetryHelper::send_kol_state_error(
            telemetry_component::rozidizi, telemetry_reason::startup,
            waited.timed_out ? waited.server_state : static_cast<std::uint32_t>(waited.error.value()));
        detail::release_context(started.context);
        error = waited.error;
        return error;
    }
    guard.dismiss();
    detail::release_context(started.context);
    return {};
}

std::error_code EngrixClientComponent::StartAndInit(std::uint32_t suppress_repair) {
    // Serialises starts: a second caller waits here, then finds initialized_ set and returns
    // success without opening another context.
    std::lock_guard lock(start_mutex_);
    if (initialized_) return {};
    // Called before the guard below exists, because it reports its own failures; otherwise one
    // failed start would be reported twice.
    if (std::error_code e = start_engrix_service(u"Init", suppress_repair)) return e;

    std::error_code error;
    // Undoes a half-made start: with the flag cleared, the mode unknown and the context gone, a
    // later call starts from the beginning.
    exit_guard guard([&] {
        do_repair(u"EngrixInterface::StartAndInit failed", suppress_repair, error);
        initialized_ = false;
        scan_mode_ = static_cast<std::uint32_t>(engine_scan_mode::UNKNOWN);
        release_context();
    });
    release_context();
    AV_HCONTEXT context = nullptr;
    error = KOL_REPORT(detail::engine_error(detail::vyrcore_library().initialize(&context, 0x10000)),
                       u"::AVInitialize(hContext, Version)");
    if (error) return error;
    // Ownership passes to the component only after a successful open, so the guard never releases
    // a context that was not opened.
    context_.reset(context);
    initialized_ = true;

    std::uint32_t value = 0;
    AV_PolicyAttribute attr{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &value};
    // The mode is informative at this point: a failed read leaves scan_mode_ as it was and the
    // start still succeeds.
    if (KOL_REPORT(detail::engine_error(detail::vyrcore_library().policy_get_attribute(kGlobalPolicy, &attr)),
                   u"Impl_AVPolicyGetAttribute(L\"GLOBAL\", &attr)")) {
        KOL_LOG(4, u"Failed to get 'scan mode' policy -- continuing anyway");
    } else {
        scan_mode_ = value;
        KOL_LOG(1, u"Current scan mode is %s", scan_mode_name(value));
        detail::vyrcore_library().policy_free_attribute(&attr);
    }
    // Dismissed before the status report: a service that runs but reports an error of its own is
    // told to the status table, yet the start counts as done and keeps its context.
    guard.dismiss();
    report_engine_service_status(true);
    return {};
}

// An error the engine service reports it serves with (a signature database it was told
// to load did not load) is the component's fault to tell; else, when asked, running.
void EngrixClientComponent::report_engine_service_status(bool running_when_clean) {
    if (std::error_code e = detail::vyrcore_reported_error()) {
        KOL_LOG(4, u"The engine service serves with an error: 0x%x (%hs)", static_cast<unsigned>(e.value()),
                e.message());
        notify_component_status(kEngrixComponentName, 2, e);
    } else if (running_when_clean) {
        notify_component_running(kEngrixComponentName, u"");
    }
}

bool EngrixClientComponent::StopEngrixService(const std::u16string& reason) {
    KOL_LOG(3, u"Stopping RoZidizi for '%s'", reason);
    // True when the engine library accepted the stop. The component's own context and flags are
    // not touched.
    return !KOL_REPORT(detail::engine_error(detail::vyrcore_library().stop_service()), u"AVRoZidiziStopService()");
}

bool EngrixClientComponent::set_scan_mode(std::uint32_t mode, std::uint32_t flags) {
    // Asking for the mode already recorded succeeds without writing anything, the memory target
    // included.
    if (mode == scan_mode_) {
        KOL_LOG(2, u"Current mode (%s) is same as requested mode (%s)", scan_mode_name(scan_mode_.load()),
                scan_mode_name(mode));
        return true;
    }
    if (mode == static_cast<std::uint32_t>(engine_scan_mode::NORMAL)) {
        auto settings = engine_settings();
        if (bool_setting{u"av_engine_require_dat_update", false}.read_from(settings.get())) {
            KOL_LOG(3, u"Suppressing mode switch to normal because a DAT update is pending.");
            return false;  // the engine did not switch: its caller must not count on NORMAL
        }
    }
    KOL_LOG(3, u"RoZidizi switching scan mode to %s from %s", scan_mode_name(mode), scan_mode_name(scan_mode_.load()));
    const std::uint32_t target = mode == static_cast<std::uint32_t>(engine_scan_mode::GRAPHENE)
                                     ? graphene_target_memory_
                                     : normal_target_memory_;
    // Flags 1 gives 1 & 2 = 0 and takes the registry route; 2 and 3 take the policy route. A
    // policy failure is also reported to the status table, while a registry failure is only logged
    // and returned.
    if (!(flags & 2)) {
        if (!set_scan_mode_in_registry(mode, target)) {
            KOL_LOG(4, u"Failed to set scan mode to '%s' in registry", scan_mode_name(mode));
            return false;
        }
    } else if (std::error_code e = set_scan_mode_in_policy(mode, target)) {
        KOL_LOG(4, u"Failed to set scan mode to '%s' in policy", scan_mode_name(mode));
        notify_component_status(kEngrixComponentName, 2, e);
        return false;
    }
    // Recorded only after the write succeeded. After a failure the old mode stands, so a retry is
    // not cut short by the comparison at the top.
    scan_mode_ = mode;
    // The full set loads the named database: whether it did shows now.
    if ((flags & 2) && mode == static_cast<std::uint32_t>(engine_scan_mode::NORMAL)) report_engine_service_status(false);
    return true;
}

bool EngrixClientComponent::set_scan_mode_in_registry(std::uint32_t mode, std::uint32_t target_memory) {
    HKEY key = nullptr;
    // Opens the key without creating it, so a missing key fails here and the switch is refused.
    LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEngineKey, 0, 0x2001F, &key);
    if (r != ERROR_SUCCESS) {
        KOL_LOG(4, u"Could not enable GrapheneMode directly err=0x%lx", static_cast<DWORD>(r));
        return false;
    }
    bool ok = false;
    DWORD value = mode;
    // The chain writes the mode first and the memory target only if that worked. One variable
    // serves both writes, as the call takes the address of its data, and r keeps the failing code
    // for the log.
    if ((r = RegSetValueExW(key, u"scanmode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value)) !=
        ERROR_SUCCESS) {
        KOL_LOG(4, u"Could not set value to enable GrapheneMode directly err=0x%lx", static_cast<DWORD>(r));
    } else if (value = target_memory; (r = RegSetValueExW(key, u"targetmemoryusage", 0, REG_DWORD,
                                                          reinterpret_cast<const BYTE*>(&value), sizeof value)) !=
                                      ERROR_SUCCESS) {
        KOL_LOG(4, u"Could not set target memory value directly err=0x%lx", static_cast<DWORD>(r));
    } else {
        ok = true;
    }
    RegCloseKey(key);
    return ok;
}

// Writes mode and memory target within one engine policy update. An error returned from here keeps
// set_scan_mode from recording the new mode.
std::error_code EngrixClientComponent::set_scan_mode_in_policy(std::uint32_t mode, std::uint32_t target_memory) {
    auto updater = make_av_policy_updater();
    if (!updater) {
        KOL_LOG(4, u"Failed to create av_policy_updater, possibly error in beginning update");
        return make_kol_error_code(kol_errc::component_init_failed);
    }
    // A target that cannot be set is only logged; the switch goes on, and its success rests on the
    // mode and on ending the update.
    auto set_target = [&] {
        if (std::error_code e = updater->set(kGlobalPolicy, AV_POLICY_TARGET_MEMORY, target_memory))
            KOL_LOG(4, u"Failed to set av policy '%s' to '%s', error = 0x%x [%hs]", u"target mem usage",
                    scan_mode_name(mode), e.value(), e.message());
    };
    // The target goes before the mode towards NORMAL and after it towards GRAPHENE. With the
    // defaults that is 300 then mode 0, or mode 2 then 40, so the mode is never written after the
    // smaller target.
    if (mode == static_cast<std::uint32_t>(engine_scan_mode::NORMAL)) set_target();
    if (std::error_code e = updater->set(kGlobalPolicy, AV_POLICY_SCAN_MODE, mode)) {
        KOL_LOG(4, u"Failed to set av policy '%s' to '%s', error = 0x%x [%hs]", u"scan mode", scan_mode_name(mode),
                e.value(), e.message());
        return e;  // the updater ends the update when it goes
    }
    if (mode == static_cast<std::uint32_t>(engine_scan_mode::GRAPHENE)) set_target();
    // Ended explicitly rather than left to the destructor, which would drop the engine's error and
    // let a failed update pass as a switch.
    if (std::error_code e = updater->finish()) {
        KOL_LOG(4, u"Failed to end updating av policy '%s' to '%s', error = 0x%x [%hs]", u"scan mode",
                scan_mode_name(mode), e.value(), e.message());
        return e;
    }
    KOL_LOG(1, u"Successfully updated av policy to %s (target mem usage: %lu)", scan_mode_name(mode), target_memory);
    return {};
}

namespace {
const RegisterComponent<EngrixClientComponent> kRegisterEngrix(kEngrixComponentName);

// The scan queue's signature engine scanner, which starts the engine through this
// component, made by name over this library's engine API front.
ComponentResult make_engine_scanner(ManagerRef manager) {
    auto c = std::make_unique<RIRidudaScannerComponent>(&make_ririduda_api);
    if (!c->Initialize(manager)) {
        std::error_code e = make_windows_error_code(E_FAIL);
        KOL_REPORT(e, u"Failed to create component");
        // The component that failed to initialise is destroyed on this return; the caller gets the
        // error and no object.
        return {e, nullptr};
    }
    return {{}, std::move(c)};
}
// The lambda runs while the program's static objects are initialised; the constant exists only to
// give it an initialiser to run in.
const bool kRegisterScanner = [] {
    ComponentFactory::Instance().Register(u"RIRidudaScannerComponent", &make_engine_scanner);
    return true;
}();
}  // namespace

}  // namespace halvo
