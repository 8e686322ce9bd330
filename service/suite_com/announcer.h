// The status server "YSS OB Announcer": the real-time scan state object (VyrObAnnState),
// the administration object (VyrObAnnAdmin) and the engine-service reference counter
// (CoRoZidiziRefCounter), one shared object per class, served to local clients with the
// type library ObAnnLib (resource 2 of the service program).
//
// Everyone may read the state; turning scanning off or on, the e-mail switch and the
// administration object's Shutdown need an administrator (host/com's caller: root or
// "halvo-admin"), else E_ACCESSDENIED with the result code of error 5.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "host/sync/sync.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/reg_table_api.h"
#include "service/suite_com/qvl.h"
#include "service/suite_com/suite_interfaces.h"
#include "service/suite_com/worker_thread.h"

namespace halvo {

// RTS states of the administration object.
enum rts_state : std::int32_t {
    RTS_STATE_UNKNOWN = 0,
    RTS_STATE_PERMANENTLY_DISABLED = 1,
    RTS_STATE_TEMPORARILY_DISABLED = 2,
    RTS_STATE_ENABLED = 3,
};
const char16_t* to_string(rts_state state);

// Result codes: ((0x200 + component) << 17) | Win32 error; component 1 the real-time
// scan objects, 8 the e-mail switch.
constexpr LONG rts_result(DWORD error) { return static_cast<LONG>((0x201u << 17) | error); }
constexpr LONG email_result(DWORD error) { return static_cast<LONG>((0x208u << 17) | error); }
static_assert(rts_result(14) == 0x0402000E && email_result(1627) == 0x0410065B);

// The marker of a suspension: "isRTSReenabledAfterReboot" under HKLM "SOFTWARE\Tarvex\VyrAV".
bool RegWriteRTSReenableAfterReboot();
bool RegQueryIsRTSReenableAfterReboot();
bool RegWriteDeleteRTSReenableAfterReboot();

class CVyrObAnnState final : public suite::dual_object<IVyrObAnnState, 2, IQvObAnn> {
public:
    // The settings manager: the service's "Settings Manager Component" unless given.
    explicit CVyrObAnnState(std::shared_ptr<SettingsManager> settings = get_settings_manager());

    HRESULT STDMETHODCALLTYPE GetState(ULONG* pdwState, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetExtendedState(ULONG* pdwExtendedState, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE RegisterClient(ULONG dwProcessID, ULONG* pdwClientID, ULONGLONG* phShutdown,
                                             ULONGLONG* phStateChange, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE UnregisterClient(ULONG dwClientID, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetExtendedState2(ULONG featureId, ULONG* pExtendedState, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE is_email_scan_enabled(VARIANT_BOOL* enabled, LONG* plResult) override;

private:
    HRESULT read_state(ULONG* word, LONG* plResult, ULONG on, ULONG off, bool trace_state);
    std::shared_ptr<SettingsManager> settings_;
};

class CVyrObAnnAdmin final : public suite::dual_object<IVyrObAnnAdmin, 2, IQvObAnnAdmin, IQvObAnnAdmin2> {
public:
    explicit CVyrObAnnAdmin(std::shared_ptr<SettingsManager> settings = get_settings_manager());
    ~CVyrObAnnAdmin() override;

    HRESULT STDMETHODCALLTYPE Suspend(LONG bSuspend, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Shutdown(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Suspend2(LONG bSuspend, ULONG dwSuspendLength, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Suspend3(ULONG featureId, VARIANT_BOOL Suspend, ULONG suspendLength,
                                       LONG* pResult) override;
    HRESULT STDMETHODCALLTYPE get_BlockList(ULONG featureId, BSTR* pBlockList) override;
    HRESULT STDMETHODCALLTYPE put_BlockList(ULONG featureId, BSTR list) override;
    HRESULT STDMETHODCALLTYPE get_TrustList(ULONG featureId, BSTR* pTrustList) override;
    HRESULT STDMETHODCALLTYPE put_TrustList(ULONG featureId, BSTR list) override;
    HRESULT STDMETHODCALLTYPE email_scan_enable(VARIANT_BOOL enable, LONG* pResult) override;

    rts_state state();
    // The service's own steps (no caller check): Shutdown of the status server.
    HRESULT shutdown_locally();
    // The length of a suspension's minute (tests shorten it); returns the previous one.
    static std::chrono::milliseconds set_minute(std::chrono::milliseconds minute);

private:
    class SetReenableTimer;
    class ReleaseOnWorker;
    HRESULT suspend(LONG bSuspend, ULONG dwSuspendLength, LONG* plResult);
    HRESULT shutdown();
    void arm_timer(ULONG suspend_length);
    void cancel_timer_locked();
    static void on_reenable_timer(LPVOID self, DWORD, DWORD);

    std::recursive_mutex lock_;
    std::shared_ptr<SettingsManager> settings_;
    rts_state rts_state_ = RTS_STATE_UNKNOWN;
    HANDLE reenable_timer_ = nullptr;
    bool timer_holds_reference_ = false;  // an armed timer's callback holds the object
    bool reenable_on_shutdown_ = false;
    bool timer_expired_ = false;
    suite::WorkerThread* worker_thread_ = nullptr;  // one reference
    bool shut_down_ = false;
};

class CRoZidiziRefCounter final
    : public suite::dual_object<IRoZidiziRefCounterOp, 2, IRoZidiziRefCounter> {
public:
    HRESULT STDMETHODCALLTYPE Increment() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Decrement() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE increment_for(tagROZIDIZI_OPERATION) override { return S_OK; }
};

// The server component: class objects, registration, type library.
class YssObAnn {
public:
    // The objects' settings manager: the service's "Settings Manager Component" unless given.
    explicit YssObAnn(std::shared_ptr<SettingsManager> settings = nullptr);
    ~YssObAnn();
    YssObAnn(const YssObAnn&) = delete;
    YssObAnn& operator=(const YssObAnn&) = delete;

    std::error_code start();
    std::error_code register_server();
    std::error_code unregister_server();
    void Shutdown();

    CVyrObAnnAdmin* admin() const { return admin_; }

private:
    shared::RegTableAPI reg_table_;
    std::shared_ptr<SettingsManager> settings_;
    CRoZidiziRefCounter* counter_ = nullptr;
    CVyrObAnnAdmin* admin_ = nullptr;
    CVyrObAnnState* state_ = nullptr;
    IUnknown* counter_factory_ = nullptr;
    IUnknown* admin_factory_ = nullptr;
    IUnknown* state_factory_ = nullptr;
    DWORD counter_cookie_ = 0, admin_cookie_ = 0, state_cookie_ = 0;
    bool started_ = false;
};

// The registration table of the status server.
const shared::registry_table_row* announcer_registry_table();

}  // namespace halvo
