/*
 * Serves real-time scan state, its administration and a reference counter as three COM classes,
 * and makes sure a temporary suspension of scanning ends. The OASEnabled setting links the two
 * main objects: the administration object writes it, and the state object reads it afresh on each
 * query. A suspension also leaves a registry marker, and a timed one sends a work item to a worker
 * thread, which arms a timer whose completion turns scanning back on. Shutdown ends a temporary
 * suspension too, and the constructor of the next administration object settles a marker left
 * behind. YssObAnn::start must run before clients can be served, and YssObAnn::Shutdown undoes it.
 */
#include "service/suite_com/announcer.h"

#include <atomic>

#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/update_manager.h"
#include "service/suite_com/orq_telemetry.h"

namespace halvo {
namespace announcer_cpp {

constexpr const char16_t* kOasEnabled = u"OASEnabled";
constexpr const char16_t* kEmailScan = u"EmailScan";
constexpr const char16_t* kProductKey = u"SOFTWARE\\Tarvex\\VyrAV";
constexpr const char16_t* kMarker = u"isRTSReenabledAfterReboot";
// As a suspension length this is a sentinel, not a number of minutes: suspend compares against it
// before it treats the length as a duration.
constexpr ULONG kForGood = 0xFFFFFFFF;
// Comes to 0x04020005: 0x201 shifted left by 17 is 0x04020000, and error 5 fills the low bits.
constexpr LONG kAccessDenied = rts_result(ERROR_ACCESS_DENIED);

// Atomic because set_minute may swap it on one thread while arm_timer reads it on the worker, and
// set_minute takes no lock.
std::atomic<std::int64_t> g_minute_ms{60000};

bool read_oas_enabled(SettingsManager& settings, bool& on) { return settings.GetBoolValue(kOasEnabled, on); }

// The product key with the rights the marker's operations need; never created here.
HKEY open_product_key() {
    // Stays null on failure, which the three marker functions test for. On success the caller owns
    // the handle and must close it.
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Error opening registry key %s: %lu", kProductKey, static_cast<DWORD>(rc));
        return nullptr;
    }
    return key;
}

// 12 is ENOMEM in the generic category. start uses this when an object or its factory could not be
// allocated.
std::error_code generic_failure() { return std::error_code(12, std::generic_category()); }
std::error_code hresult_error(HRESULT hr) { return make_windows_error_code(static_cast<DWORD>(hr)); }

}  // namespace announcer_cpp

using namespace announcer_cpp;

const char16_t* to_string(rts_state state) {
    switch (state) {
        case RTS_STATE_UNKNOWN: return u"RTS_STATE_UNKNOWN";
        case RTS_STATE_PERMANENTLY_DISABLED: return u"RTS_STATE_PERMANENTLY_DISABLED";
        case RTS_STATE_TEMPORARILY_DISABLED: return u"RTS_STATE_TEMPORARILY_DISABLED";
        case RTS_STATE_ENABLED: return u"RTS_STATE_ENABLED";
    }
    // Reached for a number outside the four enumerators, so the log line in suspend gets a
    // printable string whatever the value.
    return u"RTS_STATE_???";
}

// ---- the marker ----

bool RegWriteRTSReenableAfterReboot() {
    HKEY key = open_product_key();
    if (!key) return false;
    // Presence of the value is the signal; the query below does not look at the number stored.
    const DWORD one = 1;
    LSTATUS rc = RegSetValueExW(key, kMarker, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Error setting dword value %s: %lu", kMarker, static_cast<DWORD>(rc));
        return false;
    }
    KOL_LOG(3, u"Successfully wrote to registry: %s", kMarker);
    return true;
}

// True when the marker exists as a DWORD, whatever it holds: a stored 0 counts as much as a stored
// 1. A missing key, a missing value and a failed read all come back as false, so callers cannot
// tell them apart except through the log.
bool RegQueryIsRTSReenableAfterReboot() {
    HKEY key = open_product_key();
    if (!key) return false;
    DWORD data = 0, size = sizeof data, type = 0;
    LSTATUS rc = RegQueryValueExW(key, kMarker, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    // The read itself succeeds for a value of another type that fits in four bytes, so the type
    // has to be checked separately. Such a value then counts as no marker.
    if (rc == ERROR_SUCCESS && type != REG_DWORD) rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) {
        KOL_LOG(3, u"Found reenable_after_reboot entry in registry: %s", kMarker);
        return true;
    }
    // No marker is the normal case when no suspension is pending, hence the lower log level than
    // for a real read error.
    if (rc == ERROR_FILE_NOT_FOUND)
        KOL_LOG(1, u"Dword value %s does not exist (0x%lx)", kMarker, static_cast<DWORD>(rc));
    else
        KOL_LOG(4, u"Error querying dword value %s: %lu", kMarker, static_cast<DWORD>(rc));
    return false;
}

// Deleting a value that is not there is an error to the registry and gives false here, so callers
// query for the marker first.
bool RegWriteDeleteRTSReenableAfterReboot() {
    HKEY key = open_product_key();
    if (!key) return false;
    LSTATUS rc = RegDeleteValueW(key, kMarker);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Error deleting value %s: %lu", kMarker, static_cast<DWORD>(rc));
        return false;
    }
    KOL_LOG(3, u"Successfully deleted registry key %s", kMarker);
    return true;
}

// ---- the state object ----

CVyrObAnnState::CVyrObAnnState(std::shared_ptr<SettingsManager> settings) : settings_(std::move(settings)) {}

// Failures travel on two channels. Null pointers are refused through the HRESULT; a missing
// settings manager or a failed read returns S_OK with the error in *plResult. In those cases *word
// is left as it was, so a caller must look at *plResult before using it.
HRESULT CVyrObAnnState::read_state(ULONG* word, LONG* plResult, ULONG on_word, ULONG off_word, bool trace_state) {
    if (!word || !plResult) return E_INVALIDARG;
    if (!settings_) {
        KOL_LOG(4, u"No settings manager available");
        *plResult = rts_result(ERROR_OUTOFMEMORY);
        return S_OK;
    }
    bool on = false;
    if (!read_oas_enabled(*settings_, on)) {
        KOL_LOG(4, u"Failed to get OASEnabledSetting");
        *plResult = rts_result(ERROR_FUNCTION_FAILED);
        return S_OK;
    }
    if (trace_state) KOL_LOG(3, u"State = %d", on ? 1 : 0);
    *word = on ? on_word : off_word;
    *plResult = 0;
    return S_OK;
}

HRESULT CVyrObAnnState::GetState(ULONG* pdwState, LONG* plResult) {
    KOL_LOG(3, u"+GetState");
    // The off word 0xFFFFFFE4 reads as -28 when taken as a signed number. A timed, an open-ended
    // and a permanent suspension give the same answer here, since the setting just says on or off.
    HRESULT hr = read_state(pdwState, plResult, 3, 0xFFFFFFE4, true);
    KOL_LOG(3, u"-GetState");
    return hr;
}

HRESULT CVyrObAnnState::GetExtendedState(ULONG* pdwExtendedState, LONG* plResult) {
    KOL_LOG(3, u"+GetExtendedState");
    // Both words have bit 0x200 set and differ below it: 0x201 adds bit 0x001 for on, 0x210 adds
    // bit 0x010 for off.
    HRESULT hr = read_state(pdwExtendedState, plResult, 0x201, 0x210, false);
    KOL_LOG(3, u"-GetExtendedState");
    return hr;
}

// Client registration is not offered. The refusal shows in the HRESULT and in *plResult, and the
// id and the two handle outputs are not written.
HRESULT CVyrObAnnState::RegisterClient(ULONG, ULONG*, ULONGLONG*, ULONGLONG*, LONG* plResult) {
    KOL_LOG(4, u"Attempting to register client");
    if (!plResult) return E_INVALIDARG;
    *plResult = rts_result(ERROR_CALL_NOT_IMPLEMENTED);
    return E_NOTIMPL;
}

HRESULT CVyrObAnnState::UnregisterClient(ULONG, LONG* plResult) {
    KOL_LOG(4, u"Attempting to unregister client");
    if (!plResult) return E_INVALIDARG;
    *plResult = rts_result(ERROR_CALL_NOT_IMPLEMENTED);
    return E_NOTIMPL;
}

HRESULT CVyrObAnnState::GetExtendedState2(ULONG featureId, ULONG* pExtendedState, LONG* plResult) {
    KOL_LOG(3, u"+GetExtendedState2");
    // Stands for null pointers and for an unknown feature alike; a known feature replaces it with
    // the result of GetExtendedState.
    HRESULT hr = E_INVALIDARG;
    if (pExtendedState && plResult) {
        // These four features share one answer, the real-time scan setting. Another id, say 2,
        // returns E_INVALIDARG with 0x04020057 (error 87) in *plResult and leaves *pExtendedState
        // alone.
        if (featureId == 0 || featureId == 1 || featureId == 6 || featureId == 8)
            hr = GetExtendedState(pExtendedState, plResult);
        else
            *plResult = rts_result(ERROR_INVALID_PARAMETER);
    }
    KOL_LOG(3, u"-GetExtendedState2");
    return hr;
}

HRESULT CVyrObAnnState::is_email_scan_enabled(VARIANT_BOOL* enabled, LONG* plResult) {
    if (!enabled || !plResult) return E_INVALIDARG;
    bool on = true;  // the setting's default when it cannot be read
    // The assignment repeats the default so that the answer does not depend on what a failed read
    // left in the variable. Without a settings manager the answer is likewise enabled.
    if (settings_ && !settings_->GetBoolValue(kEmailScan, on)) on = true;
    *enabled = on ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// ---- the administration object ----

// Arms the re-enable timer on the worker thread, so its completion routine runs there.
// Holds the object until it ran.
class CVyrObAnnAdmin::SetReenableTimer final : public suite::WorkItem {
public:
    // Taking the reference in the constructor and dropping it in the destructor covers both
    // outcomes: the item is run, or the queue refuses it and it is destroyed without running.
    SetReenableTimer(CVyrObAnnAdmin* admin, ULONG suspend_length) : admin_(admin), suspend_length_(suspend_length) {
        admin_->AddRef();
    }
    // A waitable timer delivers its completion to the thread that set it, while that thread waits
    // alertably. Arming it directly in suspend would tie the completion to whichever thread the
    // client's call came in on.
    void Execute(suite::thread_context&, HANDLE) override { admin_->arm_timer(suspend_length_); }

private:
    // Private, so code outside cannot delete an item or put one on the stack; its life is governed
    // by its reference count.
    ~SetReenableTimer() override { admin_->Release(); }
    CVyrObAnnAdmin* admin_;
    ULONG suspend_length_;
};

// Takes effect the next time a timer is armed. One already running keeps the due time computed
// from the earlier value.
std::chrono::milliseconds CVyrObAnnAdmin::set_minute(std::chrono::milliseconds minute) {
    return std::chrono::milliseconds(g_minute_ms.exchange(minute.count()));
}

CVyrObAnnAdmin::CVyrObAnnAdmin(std::shared_ptr<SettingsManager> settings) : settings_(std::move(settings)) {
    KOL_LOG(3, u"+CVyrObAnnAdmin");
    // Created even when the settings cannot be read. If creation fails the handle is null, and
    // timed suspensions then go without a timer and rely on the marker and on shutdown.
    reenable_timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    bool on = false;
    // On failure the state stays RTS_STATE_UNKNOWN and the marker is not touched, so a later start
    // can still act on it.
    if (!settings_ || !read_oas_enabled(*settings_, on)) {
        KOL_LOG(3, u"Failed to get OASEnabledSetting");
    } else {
        // A setting that is off starts as permanently disabled; the marker check that follows is
        // what tells a leftover suspension from a lasting choice.
        rts_state_ = on ? RTS_STATE_ENABLED : RTS_STATE_PERMANENTLY_DISABLED;
        const bool marker = RegQueryIsRTSReenableAfterReboot();
        if (marker) {
            // A suspension the service did not live to end (a restart, a crash): scanning
            // comes back on, as the suspension promised.
            if (!on) {
                KOL_LOG(3, u"Setting OASEnabled to %s", u"true");
                if (settings_->SetValue(kOasEnabled, setting_value::of_bool(true)))
                    rts_state_ = RTS_STATE_ENABLED;
                else
                    KOL_LOG(4, u"Failed to set OASEnabled");
            }
            RegWriteDeleteRTSReenableAfterReboot();
            // Also true when the setting was already on, as after an orderly shutdown during a
            // suspension: that path turns scanning on but keeps the marker, and the event is sent
            // here at the next start.
            if (rts_state_ == RTS_STATE_ENABLED)
                send_telemetry_for_orq_rts_change(rts_change_trigger::reenable_rts_after_reboot);
        }
    }
    KOL_LOG(3, u"-CVyrObAnnAdmin rts state = %d", static_cast<int>(rts_state_));
}

CVyrObAnnAdmin::~CVyrObAnnAdmin() {
    KOL_LOG(3, u"+~CVyrObAnnAdmin");
    // Needed for an object dropped without an explicit shutdown; after an earlier one it does
    // nothing and gives S_FALSE. The worker is released afterwards because shutdown still uses it.
    shutdown();
    KOL_LOG(3, u"-~CVyrObAnnAdmin");
    if (worker_thread_) worker_thread_->Release();
}

rts_state CVyrObAnnAdmin::state() {
    std::lock_guard lock(lock_);
    return rts_state_;
}

// Carries the armed timer's reference to the worker thread and drops it there: a
// completion the worker took just before the cancel runs first, on a live object.
class CVyrObAnnAdmin::ReleaseOnWorker final : public suite::WorkItem {
public:
    explicit ReleaseOnWorker(CVyrObAnnAdmin* admin) : admin_(admin) {}
    // Nothing to do here, because the release sits in the destructor and so happens whether the
    // item ran or was refused.
    void Execute(suite::thread_context&, HANDLE) override {}

private:
    ~ReleaseOnWorker() override { admin_->Release(); }
    CVyrObAnnAdmin* admin_;
};

// The caller must hold lock_, which guards the flag and the handle. Calling it with no timer armed
// is harmless: the cancel has no effect and the flag stops a second release.
void CVyrObAnnAdmin::cancel_timer_locked() {
    if (!reenable_timer_) return;
    CancelWaitableTimer(reenable_timer_);
    if (!timer_holds_reference_) return;
    // Cleared before the release, so one armed timer gives back exactly one reference.
    timer_holds_reference_ = false;
    // Queued, the item lets go on the worker; refused (the worker has left its loop, so no
    // completion can run any more), it lets go here. Never the last reference: whoever
    // called in holds one.
    auto* release = new ReleaseOnWorker(this);
    // The local reference keeps the item alive across the queue call, whatever the queue does with
    // it. The Release below destroys the item at once if the queue did not keep it.
    release->AddRef();
    if (worker_thread_) worker_thread_->QueueWorkItem(release);
    release->Release();
}

// Length 0 means a suspension without a timer: it lasts until somebody resumes, the service shuts
// down or the next start finds the marker.
HRESULT CVyrObAnnAdmin::Suspend(LONG bSuspend, LONG* plResult) { return Suspend2(bSuspend, 0, plResult); }

// Entry point for clients, and the place where the caller is checked. The timer completion and
// shutdown call suspend directly, since they act for the service itself and not for a client.
HRESULT CVyrObAnnAdmin::Suspend2(LONG bSuspend, ULONG dwSuspendLength, LONG* plResult) {
    // Only administrators turn protection off or on; a refused call changes nothing, not
    // even a pending re-enable.
    if (!suite::caller_is_admin()) {
        if (plResult) *plResult = kAccessDenied;
        return E_ACCESSDENIED;
    }
    return suspend(bSuspend, dwSuspendLength, plResult);
}

// The feature id is ignored: the call acts on the one real-time scan setting whatever id is given.
HRESULT CVyrObAnnAdmin::Suspend3(ULONG, VARIANT_BOOL Suspend, ULONG suspendLength, LONG* pResult) {
    // Any nonzero value suspends, as Suspend and Suspend2 read theirs.
    return Suspend2(Suspend != 0 ? 1 : 0, suspendLength, pResult);
}

// Does the work for clients, for the timer and for shutdown. Zero in bSuspend resumes, and the
// length is then ignored. A setting that cannot be written gives S_OK with an error in *plResult,
// and state and marker stay as they were.
HRESULT CVyrObAnnAdmin::suspend(LONG bSuspend, ULONG dwSuspendLength, LONG* plResult) {
    // The mutex is recursive because shutdown calls in here while already holding it.
    std::lock_guard lock(lock_);
    KOL_LOG(3, u"+Suspend2 %s length = %ldms", bSuspend ? u"true" : u"false", static_cast<long>(dwSuspendLength));
    HRESULT hr = S_OK;
    // An earlier timer must not cut a new suspension short: with 10 minutes running and 60
    // requested, the old timer would otherwise resume scanning after 10.
    cancel_timer_locked();
    if (!plResult) {
        hr = E_INVALIDARG;
    } else if (!settings_) {
        *plResult = rts_result(ERROR_OUTOFMEMORY);
    } else {
        KOL_LOG(3, u"Setting OASEnabled to %s", bSuspend ? u"false" : u"true");
        // The setting is written before state and marker change, so those two follow a successful
        // write.
        if (!settings_->SetValue(kOasEnabled, setting_value::of_bool(bSuspend == 0))) {
            KOL_LOG(4, u"Failed to set OASEnabled");
            *plResult = rts_result(ERROR_FUNCTION_FAILED);
        } else {
            // Who asked for the resume decides what happens to the marker and the telemetry.
            // Shutdown and the timer announce themselves through their flags; with neither flag
            // set, it counts as the user's request.
            if (bSuspend == 0) {
                rts_state_ = RTS_STATE_ENABLED;
                // Keeps the marker, so the next start finds it, confirms that scanning is on,
                // reports the event and removes it. Both flags are cleared so that a later resume
                // is not taken for this one.
                if (reenable_on_shutdown_) {
                    reenable_on_shutdown_ = false;
                    timer_expired_ = false;
                } else if (timer_expired_) {
                    // The suspension ran its course: its marker would turn scanning on
                    // at the next start, whatever was set since.
                    timer_expired_ = false;
                    if (RegQueryIsRTSReenableAfterReboot()) RegWriteDeleteRTSReenableAfterReboot();
                } else {
                    // Just this branch reports a user action; the timer completion sends its own
                    // event before it gets here.
                    send_telemetry_for_orq_rts_change(rts_change_trigger::user_initiated);
                    if (RegQueryIsRTSReenableAfterReboot()) RegWriteDeleteRTSReenableAfterReboot();
                }
            } else if (dwSuspendLength == 0) {
                // No timer is armed. The temporary state makes shutdown resume scanning, and the
                // marker covers an end without a shutdown.
                rts_state_ = RTS_STATE_TEMPORARILY_DISABLED;
                RegWriteRTSReenableAfterReboot();
            } else if (dwSuspendLength == kForGood) {
                // This state also keeps shutdown from resuming, as shutdown acts on the temporary
                // one alone.
                rts_state_ = RTS_STATE_PERMANENTLY_DISABLED;
                // Off for good: no earlier suspension's marker may turn it on at the next start.
                if (RegQueryIsRTSReenableAfterReboot()) RegWriteDeleteRTSReenableAfterReboot();
            } else {
                rts_state_ = RTS_STATE_TEMPORARILY_DISABLED;
                // A timed suspension also ends with the service: should it die before the
                // timer fires, the next start turns scanning on.
                RegWriteRTSReenableAfterReboot();
                if (reenable_timer_) {
                    // The worker is started with the first timed suspension and kept for later
                    // ones. If it fails to start, the pointer goes back to null so the next timed
                    // suspension tries again; the current one still has its marker.
                    if (!worker_thread_) {
                        worker_thread_ = new suite::WorkerThread;
                        worker_thread_->AddRef();
                        if (!worker_thread_->Start()) {
                            worker_thread_->Release();
                            worker_thread_ = nullptr;
                        }
                    }
                    if (worker_thread_) {
                        // Arming happens later on the worker. arm_timer takes lock_ too, so it
                        // waits until this call has let go of it.
                        auto* item = new SetReenableTimer(this, dwSuspendLength);
                        item->AddRef();
                        if (worker_thread_->QueueWorkItem(item))
                            KOL_LOG(3, u"Successfully queued set timer job, dwSuspendLength = %lu", dwSuspendLength);
                        // If the queue refused the item, this destroys it and with it the
                        // reference it held on this object. The suspension itself stands.
                        item->Release();
                    }
                }
            }
            KOL_LOG(1, u"RTS state is %s", to_string(rts_state_));
            *plResult = 0;
            notify_protection_status_change();
        }
    }
    KOL_LOG(3, u"-Suspend2");
    return hr;
}

// Runs on the worker thread, through SetReenableTimer. The lock and the checks matter because
// shutdown may have closed the handle between queueing and running.
void CVyrObAnnAdmin::arm_timer(ULONG suspend_length) {
    std::lock_guard lock(lock_);
    if (!reenable_timer_ || suspend_length == 0 || shut_down_) return;
    // 64 bits all the way: a long suspension never wraps into a short one.
    const std::int64_t minute_ms = g_minute_ms.load();
    LARGE_INTEGER due;
    // A negative due time is relative to now, in units of 100 ns, 10000 to the millisecond. Five
    // minutes: 5 * 60000 * 10000 = 3000000000, stored as -3000000000, already too big for 32 bits.
    // The longest length, 0xFFFFFFFE, gives about 2.6e18 at the normal minute and still fits in
    // 64.
    due.QuadPart = -static_cast<std::int64_t>(suspend_length) * minute_ms * 10000;
    // The timer would fire again every minute after the due time; the cancel at the start of
    // suspend stops that after the first completion. The cap keeps a long minute within a LONG.
    const LONG period = static_cast<LONG>(std::min<std::int64_t>(minute_ms, 0x7FFFFFFF));
    // Setting a timer that is already armed replaces its due time, so the reference is taken once
    // and not per call.
    if (!timer_holds_reference_) {
        AddRef();
        timer_holds_reference_ = true;
    }
    SetWaitableTimer(reenable_timer_, &due, period, &CVyrObAnnAdmin::on_reenable_timer, this, FALSE);
    // The due time is negative, so five minutes is logged as -300.
    KOL_LOG(3, u"RTS re-enable timer set, due time %lld secs", static_cast<long long>(due.QuadPart / 10000000));
}

// Runs on the worker thread as the timer's completion routine, with the object passed as the
// argument given to SetWaitableTimer.
void CVyrObAnnAdmin::on_reenable_timer(LPVOID self, DWORD, DWORD) {
    auto* admin = static_cast<CVyrObAnnAdmin*>(self);
    admin->AddRef();  // the timer's own reference goes when Suspend2 cancels it
    send_telemetry_for_orq_rts_change(rts_change_trigger::suspension_timer_expired);
    {
        std::lock_guard lock(admin->lock_);
        // Set before the resume so that suspend takes the expired branch: it drops the marker and
        // does not report a user action.
        admin->timer_expired_ = true;
    }
    LONG result = 0;
    // The first argument, 0, means resume, so the length given has no effect.
    admin->suspend(0, kForGood, &result);
    admin->Release();
}

HRESULT CVyrObAnnAdmin::Shutdown(LONG*) {
    if (!suite::caller_is_admin()) return E_ACCESSDENIED;
    return shutdown();
}

HRESULT CVyrObAnnAdmin::shutdown_locally() { return shutdown(); }

// Does its work once and returns S_OK; later calls return S_FALSE. Clients get here through
// Shutdown after the caller check, the server and the destructor without it.
HRESULT CVyrObAnnAdmin::shutdown() {
    std::lock_guard lock(lock_);
    KOL_LOG(3, u"+Shutdown");
    HRESULT hr = S_FALSE;
    if (!shut_down_) {
        if (worker_thread_) worker_thread_->Stop(0);
        // A permanent suspension is left off, as it was meant to outlast the service.
        if (rts_state_ == RTS_STATE_TEMPORARILY_DISABLED) {
            // Tells suspend to leave the marker in place, so the next start can settle it.
            reenable_on_shutdown_ = true;
            LONG result = 0;
            suspend(0, 0, &result);
        }
        if (reenable_timer_) {
            // The cancel needs the open handle, so it comes before CloseHandle. The null handle
            // afterwards makes arm_timer and later suspensions skip the timer.
            cancel_timer_locked();
            CloseHandle(reenable_timer_);
            reenable_timer_ = nullptr;
        }
        shut_down_ = true;
        hr = S_OK;
    }
    KOL_LOG(3, u"-Shutdown");
    return hr;
}

// The block and trust lists are not supported: the four accessors fail without touching their
// arguments.
HRESULT CVyrObAnnAdmin::get_BlockList(ULONG, BSTR*) { return E_NOTIMPL; }
HRESULT CVyrObAnnAdmin::put_BlockList(ULONG, BSTR) { return E_NOTIMPL; }
HRESULT CVyrObAnnAdmin::get_TrustList(ULONG, BSTR*) { return E_NOTIMPL; }
HRESULT CVyrObAnnAdmin::put_TrustList(ULONG, BSTR) { return E_NOTIMPL; }

HRESULT CVyrObAnnAdmin::email_scan_enable(VARIANT_BOOL enable, LONG* pResult) {
    if (!suite::caller_is_admin()) {
        // Comes to 0x04100005: the e-mail switch has its own component number, so its codes differ
        // from the scan objects' for the same error.
        if (pResult) *pResult = email_result(ERROR_ACCESS_DENIED);
        return E_ACCESSDENIED;
    }
    std::lock_guard lock(lock_);
    if (!settings_) {
        if (pResult) *pResult = email_result(ERROR_OUTOFMEMORY);
        return S_OK;
    }
    // A failed write gives E_FAIL here, whereas suspend reports the same trouble with S_OK and a
    // code in the result.
    if (!settings_->SetValue(kEmailScan, setting_value::of_bool(enable != 0))) {
        if (pResult) *pResult = email_result(ERROR_FUNCTION_FAILED);
        return E_FAIL;
    }
    return S_OK;
}

// ---- the server ----

namespace announcer_cpp {

constexpr std::int32_t kNoEffect = 0x1000;
using shared::regtable_module_path;
constexpr const char* kAppIdValue = "{DECBF619-9830-47CD-870E-975F7FBC28BC}";
// Rows for one class: its key with a display name, the AppID that ties it to the shared
// application entry, and two server keys holding the module path. The path rows have no root of
// their own and belong to the class key above them, so their order matters. The class id must be a
// string literal, because it is pasted onto the "CLSID\\" prefix.
#define HALVO_ANNOUNCER_CLASS_ROWS(clsid, name)                                              \
    {HKEY_CLASSES_ROOT, "CLSID\\" clsid, nullptr, name, 4},                                  \
        {HKEY_CLASSES_ROOT, "CLSID\\" clsid, "AppID", kAppIdValue, kNoEffect},               \
        {nullptr, "LocalServer32", nullptr, regtable_module_path, kNoEffect | 2},            \
        {nullptr, "QvLocalServer32", nullptr, regtable_module_path, kNoEffect}
// A value on a class or application key is a row of that key with a root: the table
// writer writes nothing for a row without a key text.
const shared::registry_table_row kTable[] = {
    HALVO_ANNOUNCER_CLASS_ROWS("{DC7EF8E1-824F-4110-AB43-1604DA9B4F40}", "Tarvex Orbelt Announcer State Class"),
    HALVO_ANNOUNCER_CLASS_ROWS("{395633B1-EED9-4DFC-B67F-9788B51C9F06}",
                               "Tarvex Orbelt Announcer Administrative Class"),
    HALVO_ANNOUNCER_CLASS_ROWS("{55581CED-BB93-4A74-9620-A47C1DB83A8A}", "Tarvex RoZidizi Reference Counting Class"),
    {HKEY_CLASSES_ROOT, "AppID\\{DECBF619-9830-47CD-870E-975F7FBC28BC}", nullptr, "Tarvex Orbelt Announcer", 4},
    {HKEY_CLASSES_ROOT, "AppID\\{DECBF619-9830-47CD-870E-975F7FBC28BC}", "RunAs", "NT Authority\\System", kNoEffect},
    {nullptr, nullptr, nullptr, nullptr, shared::regtable_end},
};
#undef HALVO_ANNOUNCER_CLASS_ROWS

}  // namespace announcer_cpp

// The table is static and closed by a regtable_end row, so callers walk it to that row and free
// nothing.
const shared::registry_table_row* announcer_registry_table() { return kTable; }

YssObAnn::YssObAnn(std::shared_ptr<SettingsManager> settings) : settings_(std::move(settings)) {}

YssObAnn::~YssObAnn() {
    KOL_LOG(3, u"YssObAnn::~YssObAnn");
    Shutdown();
}

// Creates and registers the three classes in turn, stopping at the first failure. What was set up
// before the failure stays in the members: a second start replaces it, and Shutdown releases it.
// Once started, a further call succeeds without doing anything.
std::error_code YssObAnn::start() {
    if (started_) return {};
    auto settings = settings_ ? settings_ : get_settings_manager();
    auto register_class = [](const CLSID& clsid, IUnknown* object, const char16_t* object_name, IUnknown*& factory,
                             const char16_t* factory_name, const char16_t* query_name, DWORD& cookie) {
        // Allocation uses nothrow new, so a failure arrives here as a null object and becomes an
        // error code.
        if (!object) {
            KOL_LOG(4, u"Failed to create %s!", object_name);
            return generic_failure();
        }
        auto* made = new (std::nothrow) suite::shared_object_factory(object, query_name);
        if (!made) {
            KOL_LOG(4, u"Failed to create %s!", factory_name);
            return generic_failure();
        }
        made->AddRef();
        if (factory) factory->Release();
        factory = made;
        // Everyone may create the objects: the methods that change state ask who called.
        host::com::set_class_caller_rule(clsid, host::com::CallerRule::any_user());
        DWORD new_cookie = 0;
        // Registered suspended, so clients cannot activate a class until the process resumes its
        // class objects; none sees a half-started server.
        HRESULT hr = CoRegisterClassObject(clsid, static_cast<IQvClassFactory*>(made), CLSCTX_LOCAL_SERVER,
                                           REGCLS_SUSPENDED | REGCLS_MULTIPLEUSE, &new_cookie);
        // A nonzero cookie here comes from an earlier start that failed part of the way. The new
        // registration is made before the old one is revoked.
        if (cookie && FAILED(CoRevokeClassObject(cookie)))
            KOL_REPORT(hresult_error(E_FAIL), u"::CoRevokeClassObject(p)");
        // Stored before the result is checked, so the member no longer holds the cookie just
        // revoked.
        cookie = new_cookie;
        if (FAILED(hr))
            return KOL_REPORT(hresult_error(hr),
                              u"::CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_SUSPENDED | "
                              u"REGCLS_MULTIPLEUSE, &cookie)");
        return std::error_code();
    };
    auto keep = [](auto*& field, auto* made) {
        // The new object is referenced before the old one is released. A failed allocation still
        // clears the field, and the null returned makes register_class report it.
        if (made) made->AddRef();
        if (field) field->Release();
        field = made;
        return made;
    };
    auto* state = keep(state_, new (std::nothrow) CVyrObAnnState(settings));
    if (auto e = register_class(CLSID_VyrObAnnState, state, u"CoVyrObAnnState", state_factory_,
                                u"CoVyrObAnnStateClassFactory", u"IVyrObAnnState::QueryInterface failed", state_cookie_))
        return e;
    // Creating this object already acts on the system: its constructor settles a marker left by an
    // earlier run.
    auto* admin = keep(admin_, new (std::nothrow) CVyrObAnnAdmin(settings));
    if (auto e = register_class(CLSID_VyrObAnnAdmin, static_cast<IVyrObAnnAdmin*>(admin), u"CoVyrObAnnAdmin",
                                admin_factory_, u"CoVyrObAnnAdminClassFactory", u"", admin_cookie_))
        return e;
    auto* counter = keep(counter_, new (std::nothrow) CRoZidiziRefCounter);
    if (auto e = register_class(CLSID_CoRoZidiziRefCounter, static_cast<IRoZidiziRefCounterOp*>(counter),
                                u"CoRoZidiziRefCounter", counter_factory_, u"CoRoZidiziRefCounterClassFactory", nullptr,
                                counter_cookie_))
        return e;
    // Set once all three classes are registered; Shutdown uses it to decide whether to announce a
    // change.
    started_ = true;
    return {};
}

// Writes the registry table, then the type library, then the authentication level, and returns at
// the first failure without undoing the earlier steps.
std::error_code YssObAnn::register_server() {
    if (HRESULT hr = reg_table_.RegistryTableUpdateRegistry(nullptr, kTable, false, true, nullptr, nullptr); FAILED(hr))
        return KOL_REPORT(hresult_error(hr), u"m_regTableAPI->RegistryTableUpdateRegistry(nullptr, s_regTable, "
                                             u"false, true, nullptr, nullptr)");
    if (HRESULT hr = suite::register_program_type_library(2, true); FAILED(hr))
        return KOL_REPORT(hresult_error(hr), u"Typelib<2>::Register()");
    // Names the application key that the table wrote above; registry key names ignore case, so
    // AppId and AppID are the same key.
    const LSTATUS rc = suite::set_authentication_level(u"AppId\\{DECBF619-9830-47CD-870E-975F7FBC28BC}");
    if (rc != ERROR_SUCCESS)
        return KOL_REPORT(hresult_error(HRESULT_FROM_WIN32(rc)), u"m_registry.SetDWORDValue(L\"AuthenticationLevel\", 1)");
    return {};
}

// Mirrors register_server with the flag turned to false. If the table cannot be removed, the type
// library step is not reached.
std::error_code YssObAnn::unregister_server() {
    if (HRESULT hr = reg_table_.RegistryTableUpdateRegistry(nullptr, kTable, false, false, nullptr, nullptr); FAILED(hr))
        return KOL_REPORT(hresult_error(hr), u"m_regTableAPI->RegistryTableUpdateRegistry(nullptr, s_regTable, "
                                             u"false, false, nullptr, nullptr)");
    if (HRESULT hr = suite::register_program_type_library(2, false); FAILED(hr))
        return KOL_REPORT(hresult_error(hr), u"Typelib<2>::Unregister()");
    return {};
}

// Can be called more than once, and the destructor does: cookies and pointers are swapped for zero
// or null as they are used, so a second pass finds nothing to release.
void YssObAnn::Shutdown() {
    KOL_LOG(3, u"YssObAnn::Shutdown");
    auto revoke = [](DWORD& cookie, IUnknown*& factory) {
        DWORD c = std::exchange(cookie, 0);
        if (c && FAILED(CoRevokeClassObject(c))) KOL_REPORT(hresult_error(E_FAIL), u"::CoRevokeClassObject(p)");
        if (factory) std::exchange(factory, nullptr)->Release();
    };
    // The classes are revoked before the objects go, so no new client is handed an object that is
    // being shut down.
    revoke(state_cookie_, state_factory_);
    revoke(admin_cookie_, admin_factory_);
    revoke(counter_cookie_, counter_factory_);
    if (state_) std::exchange(state_, nullptr)->Release();
    if (admin_) {
        // A suspension ends with the service: scanning comes back on, the marker stays.
        admin_->shutdown_locally();
        // Clients may still hold references, so this need not destroy the object; that is why its
        // shutdown is called explicitly and not left to the destructor.
        std::exchange(admin_, nullptr)->Release();
    }
    if (counter_) std::exchange(counter_, nullptr)->Release();
    // Sent after the administration object has ended a temporary suspension, so listeners who then
    // read the setting see its final value.
    if (started_) notify_protection_status_change();
    started_ = false;
}

}  // namespace halvo
