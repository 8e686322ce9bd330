// The suite's security history and infection report, fed by the protection service: the
// process-wide security-history logger over the suite's library qoblog, the mapping of a
// feature to a history report type (ObLogReport), and one infection report per on-access
// detection to the suite's obmap server, with one line per infection in the suite's
// on-access log. The suite's LVT-run switch turns both off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "host/obmap/obmap.h"
#include "host/qvgensettings/suite_api.h"
#include "host/win/types.h"
#include "service/results/oas_alert_enumerator.h"

namespace halvo {

class yss_security_history_logger {
public:
    virtual ~yss_security_history_logger() = default;
    // `record` is the address of a pointer to the alert record; 0 when the library took it.
    virtual std::uint32_t log_report(std::uint32_t type, void* record) = 0;
    virtual std::uint32_t recent_event(std::uint32_t type, void* data, std::uint8_t flag) = 0;
};

// The process-wide logger, loaded on first use; null when qoblog could not be loaded
// (not retried while the process runs).
std::shared_ptr<yss_security_history_logger> get_security_history_logger();

// Feature 24: false without a call; features other than 1, 6, 8: true without a call;
// else the logger's answer for report type 1 (features 1, 8) or 6 (feature 6).
bool ObLogReport(void* record, std::uint32_t feature);

// One infection report of the record and the item's counters; generic 129 when the
// LVT-run switch is on.
std::error_code ObInfectionReportImpl(const qvsuite::OASAlertRecord& record, const alert_item& counters);

namespace shared {

// A registry key of HKEY_LOCAL_MACHINE with the WOW64 view bits it was opened with.
class reg_key {
public:
    reg_key() = default;
    ~reg_key();
    reg_key(const reg_key&) = delete;
    reg_key& operator=(const reg_key&) = delete;

    // A Win32 code. On success the key held before is closed.
    LONG open_hklm(const std::u16string& subkey, REGSAM access);
    // Opening through a transaction: needs "RegOpenKeyTransactedW" of the loaded
    // "Advapi32.dll", which this system has not, so such a key object answers 1 unless
    // the transaction record allows the plain open.
    void set_transaction(HANDLE handle, bool fallback_allowed);

    HKEY get() const { return key_; }
    REGSAM view() const { return view_; }

private:
    HKEY key_ = nullptr;
    REGSAM view_ = 0;
    bool transacted_ = false;
    HANDLE transaction_ = nullptr;
    bool fallback_ = false;
};

}  // namespace shared

namespace detail {

// The LVT-run switch as the registry holds it now (HKLM
// "SOFTWARE\Tarvex\Orbelt\InstallSettings\LVTRun" "dwLVTRun", a non-zero REG_DWORD).
bool read_lvt_run_switch();
// The switch as the on-demand scan server's security-history log sees it: the first
// answer, kept.
bool lvt_enabled();
// Forgets the answers the users keep (tests).
void reset_lvt_run_switch();

// Loads qoblog as the process-wide logger does, without keeping it (tests); an error with
// its text when it cannot.
std::error_code make_security_history_logger(std::shared_ptr<yss_security_history_logger>& out);
// Makes the obmap report object (default: the class through the verified factory);
// tests replace it. Returns the previous maker.
using obmap_maker = std::function<std::error_code(host::obmap::IQvObMapReport** out)>;
obmap_maker set_obmap_maker(obmap_maker maker);

// Replaces the process-wide logger (tests); returns the previous one.
std::shared_ptr<yss_security_history_logger> set_security_history_logger(
    std::shared_ptr<yss_security_history_logger> logger);

}  // namespace detail

}  // namespace halvo
