// The scan-activity monitor of a running scan: watches pairs of "pause" and "resume"
// events (running on battery, connected standby on battery) on a thread of its own and
// tells its owner, the progress bridge, when to pause the scan and when to resume it.
// CQvScanConfig is the bridge's scan configuration, which says whether battery power
// pauses the scan.
#pragma once

#include <array>
#include <vector>

#include "host/com/oleauto.h"
#include "host/win/types.h"

// 51 settings, all empty when made.
class CQvScanConfig {
public:
    static constexpr int kSettings = 51;
    static constexpr int kPauseOnBattery = 24;
    CQvScanConfig();
    ~CQvScanConfig();
    CQvScanConfig(const CQvScanConfig&) = delete;
    CQvScanConfig& operator=(const CQvScanConfig&) = delete;

    // VT_BOOL, or VT_I4/VT_UI4 of at most 1, is a boolean; anything else is logged. The
    // answer is the setting's 16-bit value, nonzero or not. An index outside the array is
    // false.
    bool GetBoolSetting(int index) const;
    VARIANT& setting(int index) { return settings_[index]; }

private:
    std::array<VARIANT, kSettings> settings_;
};

class CQvScanActiveMonitor {
public:
    class IQvCallback {
    public:
        virtual ~IQvCallback() = default;
        // Pause the scan.
        virtual HRESULT OnSystemActiveBegin() = 0;
        // Resume the scan.
        virtual HRESULT OnSystemActiveEnd() = 0;
    };

    CQvScanActiveMonitor() = default;
    ~CQvScanActiveMonitor();
    CQvScanActiveMonitor(const CQvScanActiveMonitor&) = delete;
    CQvScanActiveMonitor& operator=(const CQvScanActiveMonitor&) = delete;

    // Opens the event pairs the configuration asks for and starts the thread when there is
    // one, and returns once the thread has dropped the conditions already present; 0
    // also when no pair could be had (no thread then). The callback must outlive Stop.
    HRESULT Start(const CQvScanConfig& config, IQvCallback* callback);
    // Ends the thread and waits until it has ended (a callback may still be running),
    // then closes every handle. Logs a thread slower than a second.
    HRESULT Stop();

private:
    enum class state { start, manual_paused, check_pause_events, wait_pause_events, wait_resume_events, exit };
    static DWORD thread_proc(void* self);
    HRESULT run();
    state OnStart();
    state OnManualPaused(HRESULT& hr);
    state OnCheckPauseEvents();
    state OnWaitPauseEvents(HRESULT& hr);
    state OnWaitResumeEvents(HRESULT& hr);
    void drop_pair(std::size_t i);
    void CloseHandles();

    std::vector<HANDLE> m_resumeEvents;
    std::vector<HANDLE> m_pauseEvents;
    HANDLE m_resumedEvent = nullptr;
    HANDLE m_pausedEvent = nullptr;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_thread = nullptr;
    HANDLE m_readyEvent = nullptr;  // set once the thread first waits for a pause, or ends
    IQvCallback* m_callback = nullptr;
};
