// What the scan session uses of two neighbours: the session's progress bridge (the
// component "Kol ODS Progress Bridge Component", halvo::KolODSProgressBridge in
// service/ondemandscan) and the scan callback holder (CoQvObScanCallback). Only the
// operations the session calls are listed; the bridge implements this interface.
#pragma once

#include <string>

#include "host/com/com.h"
#include "service/ods_com/ods_interfaces.h"

namespace halvo {

inline constexpr const char16_t* kProgressBridgeComponentName = u"Kol ODS Progress Bridge Component";

// The session's side of the progress bridge. Booleans report success.
class IKolODSProgressBridge {
public:
    virtual ~IKolODSProgressBridge() = default;
    // Unsubscribes from the bus; later requests are refused or do nothing.
    virtual void Shutdown() = 0;
    // An administrator's (or the service's) session follows every scan the engine runs;
    // another follows only its own. Set before the first scan.
    virtual void set_follows_every_scan(bool every) = 0;
    virtual bool SetCallback(host::com::ComPtr<IQvObScanCallback> callback) = 0;
    virtual bool StartScan(LONG scan_type, const VARIANT& what_to_scan, DWORD calling_pid) = 0;
    virtual bool StopScan() = 0;
    virtual bool PauseScan() = 0;
    virtual bool ResumeScan() = 0;
    // Waits for the scan's end (at most 10 s) and fills `info_out`.
    virtual bool scan_synchronous(LONG scan_type, const VARIANT& what_to_scan, DWORD calling_pid,
                                  scan_finished_info_* info_out) = 0;
    virtual LONG IsPauseAllowed() const = 0;
    virtual LONG IsSkipAllowed() const = 0;
    virtual LONG IsPausingOrPaused() const = 0;
    virtual LONG GetProgressPercentage() const = 0;
    virtual std::u16string GetCurrentFile() = 0;
};

class CQvObODSSession;

// Makes a callback holder: with a session, its Progress is the session's Progress (the
// holder keeps a counted reference to it); without one (detached), Progress answers S_OK.
using ScanCallbackMaker = HRESULT (*)(CQvObODSSession* session, IQvObScanCallback** out);
// The holder's maker; none until the holder is linked in, and then a session cannot be
// initialised ("Unable to create the scan callback object."). Returns the previous one.
ScanCallbackMaker set_scan_callback_maker(ScanCallbackMaker maker);
HRESULT make_scan_callback(CQvObODSSession* session, IQvObScanCallback** out);

}  // namespace halvo
