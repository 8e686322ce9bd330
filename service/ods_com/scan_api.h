// The scan API object (CoQvObScan): the scanner a session hands out. It keeps no scan
// state of its own: each scan operation fetches the session from the process's global
// interface table by its cookie and forwards the call, so it serves any apartment and
// other processes. Made by its own class it has no session and its forwarding fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/qvl_object.h"

namespace halvo {

class CQvObScan final : public ods::qvobps_object<IQvObScan3, IQvObScan, IQvObScan2> {
public:
    CQvObScan() = default;
    ~CQvObScan() override;

    // Set by the session that made the scanner.
    void SetSessionCookie(DWORD cookie) { session_cookie_ = cookie; }
    // The session's progress bridge; anything with GetProgressPercentage().
    template <typename Bridge>
    void SetBridge(std::shared_ptr<Bridge> bridge) {
        std::function<std::int32_t()> percentage;
        if (bridge) percentage = [b = bridge.get()] { return static_cast<std::int32_t>(b->GetProgressPercentage()); };
        std::lock_guard lock(lock_);
        bridge_ = std::move(bridge);
        percentage_ = std::move(percentage);
    }

    HRESULT STDMETHODCALLTYPE Reserved() override;
    HRESULT STDMETHODCALLTYPE Scan(VARIANT variantWhatToScanFile, IDispatch* pdispCallback, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE EnableNotification(LONG lType, LONG lValue, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetCurrentFile(VARIANT* pvFileName, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Skip(BSTR bstrFileName, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Pause(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Resume(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Stop(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE SetScanCallback2(IDispatch* pdispCallback, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Scan2(VARIANT variantWhatToScanRegistry, VARIANT variantWhatToScanCookies,
                                    VARIANT variantWhatToScanFile, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsPauseAllowed(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsSkipAllowed(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsPausingOrPaused(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetProgressPercentage(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE SetScanType(LONG lScanType) override;
    HRESULT STDMETHODCALLTYPE GetScanType(LONG* plScanType) override;
    HRESULT STDMETHODCALLTYPE SetUserSid(BSTR bstrUserSid) override;
    HRESULT STDMETHODCALLTYPE GetUserSid(BSTR* pbstrUserSid) override;
    HRESULT STDMETHODCALLTYPE Scan3(VARIANT variantWhatToScanRegistry, VARIANT variantWhatToScanFile, ULONG callingPid,
                                    LONG* plResult) override;

private:
    // The session under the cookie; E_FAIL when the table holds none.
    HRESULT session(host::com::ComPtr<IQvObODSSession6>& out, LONG* plResult);
    HRESULT forward(LONG* plResult, const WCHAR* method, HRESULT (IQvObODSSession6::*operation)(LONG*),
                    const WCHAR* failure_text);
    HRESULT StartScan(const VARIANT& registry, const VARIANT& file, IDispatch* callback, ULONG calling_pid,
                      LONG* plResult);

    std::mutex lock_;  // callback_, user_sid_, bridge_, percentage_
    host::com::ComPtr<IDispatch> callback_;
    BSTR user_sid_ = nullptr;
    DWORD session_cookie_ = 0;
    LONG scan_type_index_ = 0;
    std::shared_ptr<void> bridge_;
    std::function<std::int32_t()> percentage_;
};

}  // namespace halvo
