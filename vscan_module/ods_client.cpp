/*
 * Runs on-demand virus scans through a COM server and turns what the server reports into
 * callbacks. OdsApi opens a session, the session yields a scanner, and ODSScanner holds both while
 * it starts, controls and polls a scan. A new scan goes through initForRequest, startScan,
 * repeated updateScanProgress calls until done is set, and then updateScanSummary, which reports
 * single threats before the totals. The progress methods share record_ and last_progress_id_ and
 * compare each new reading with them to choose the callbacks. cancelled_ follows the server's
 * answer, not the call to cancelScan.
 */
#include "vscan_module/ods_client.h"

#include "vscan_module/log_levels.h"
#include "service/ComponentManager/com_utils.h"

namespace Orvik {

namespace {


// Security settings belong to a single interface proxy and are not inherited by one obtained
// through QueryInterface. That is why the server object, the session and the scanner each get
// their own call before use. The impersonate level lets the server act under the caller's
// identity.
HRESULT set_blanket(IUnknown* proxy) {
    return CoSetProxyBlanket(proxy, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                             RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
}

// A call counts as good only if the HRESULT is not negative and the low 17 bits of the server's
// own result are zero. A result of 0x20000 passes because only a higher bit is set, while 1 and -1
// both fail.
bool ok(HRESULT hr, LONG result) { return hr >= 0 && (static_cast<ULONG>(result) & 0x1FFFFu) == 0; }

// VARIANTs cleared when they go.
struct Variants {
    // The storage is sized once in the constructor, so the pointers handed out by operator[] stay
    // valid as out-parameters for the object's whole life.
    std::vector<VARIANT> v;
    explicit Variants(std::size_t n) : v(n) {
        for (auto& x : v) VariantInit(&x);
    }
    // VariantClear frees BSTRs and arrays and releases interface pointers, so early returns need
    // no cleanup of their own. A pointer that must outlive the object needs its own reference
    // first.
    ~Variants() {
        for (auto& x : v) VariantClear(&x);
    }
    VARIANT* operator[](std::size_t i) { return &v[i]; }
};

// Converts other types to a LONG and gives 0 when conversion fails, so callers can't tell a
// failure from a real 0. An empty VARIANT also gives 0, and a VT_BOOL of VARIANT_TRUE gives -1,
// not 1.
LONG int_of(const VARIANT& v) {
    if (v.vt == VT_I4) return v.lVal;
    VARIANT c;
    VariantInit(&c);
    const LONG out = VariantChangeType(&c, &v, 0, VT_I4) >= 0 ? c.lVal : 0;
    VariantClear(&c);
    return out;
}

// Takes the length from the BSTR itself, so embedded null characters survive. Another type or a
// null BSTR gives an empty string.
std::u16string string_of(const VARIANT& v) {
    return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string();
}

// The non-null texts of an array of BSTRs or of VARIANTs holding BSTRs, in order.
std::vector<std::u16string> strings_of(const VARIANT& v) {
    std::vector<std::u16string> out;
    if (!(v.vt & VT_ARRAY) || !v.parray) return out;
    // These defaults make the loop run zero times if the bounds can't be read. The lower bound is
    // asked for because a SAFEARRAY need not start at 0.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(v.parray, 1, &low);
    SafeArrayGetUBound(v.parray, 1, &high);
    for (LONG i = low; i <= high; ++i) {
        if ((v.vt & VT_TYPEMASK) == VT_BSTR) {
            BSTR s = nullptr;
            // SafeArrayGetElement hands out a copy of the BSTR, which this code must free.
            // SysFreeString accepts null, so the call below also covers a failed read.
            if (SafeArrayGetElement(v.parray, &i, &s) >= 0 && s) out.emplace_back(s, SysStringLen(s));
            SysFreeString(s);
        } else if ((v.vt & VT_TYPEMASK) == VT_VARIANT) {
            VARIANT e;
            VariantInit(&e);
            if (SafeArrayGetElement(v.parray, &i, &e) >= 0 && e.vt == VT_BSTR && e.bstrVal)
                out.push_back(string_of(e));
            VariantClear(&e);
        }
    }
    return out;
}

// These are the statuses whose infectionStatusName text speaks of a restart. The answer is passed
// to the threat callbacks as their reboot flag.
bool reboot_status(LONG status) { return status == 8 || status == 9 || status == 13; }

}  // namespace

// Goes from the session's IDispatch to IQvObScan2, sets the blanket on that proxy and only then
// wraps it. Any failure on the way gives an empty pointer.
std::shared_ptr<OdsScannerApi> OdsSessionApi::GetScanner() {
    IDispatch* dispatch = nullptr;
    HRESULT hr = session_->GetScanner(&dispatch);
    if (hr < 0 || !dispatch) {
        HALVO_LOG(kError, u"Call failed: m_pSession->GetScanner, hr = %lx, pdispQvObScan2 = %p", static_cast<ULONG>(hr),
                  static_cast<void*>(dispatch));
        if (dispatch) dispatch->Release();
        return {};
    }
    IQvObScan2* scanner = nullptr;
    hr = dispatch->QueryInterface(IQvObScan2::iid, reinterpret_cast<void**>(&scanner));
    // The queried interface holds its own reference, so the IDispatch can go now whether or not
    // the query worked.
    dispatch->Release();
    if (hr < 0 || !scanner) {
        HALVO_LOG(kError, u"Call failed: pdispQvObScan2->QueryInterface (__uuidof(IQvObScan2),) hr = %lx, m_Scanner = %p",
                  static_cast<ULONG>(hr), static_cast<void*>(scanner));
        return {};
    }
    std::shared_ptr<OdsScannerApi> out;
    if (hr = set_blanket(scanner); hr < 0)
        HALVO_LOG(kError, u"Call failed: CoSetProxyBlanket(m_Scanner,) hr = %lx", static_cast<ULONG>(hr));
    else
        out = std::make_shared<OdsScannerApi>(scanner);
    // Balances the reference from QueryInterface on both paths. On success OdsScannerApi took its
    // own in its constructor, so the scanner stays alive.
    scanner->Release();
    return out;
}

// Works in fixed steps: create the server object, set its blanket, ask for a session, query the
// session interface, set that blanket, and set the config id. A failure at any step gives an empty
// pointer. Only a refused session changes error; otherwise the caller's text stays, which is why
// acquireScanner fills in a general message beforehand.
std::shared_ptr<OdsSessionApi> OdsApi::openOdsSessionApi(bool create, LONG scan_type, std::u16string& error) {
    auto ods = halvo::com_utils::make_co_instance<IQvObODS>(CLSID_CoQvObODS, CLSCTX_ALL, true);
    if (!ods.object) {
        const auto hr = static_cast<ULONG>(ods.error.value());
        // Two failed remote procedure calls and an unregistered class are the signs of a service
        // that isn't running, so they are logged as information and not as an error.
        if (hr == 0x800706BEu || hr == 0x800706BFu || hr == 0x80040154u)
            HALVO_LOG(kInformation, u"Call failed: QvCreateInstance2(IID_IQvObODS) service is probably NOT running");
        else
            HALVO_LOG(kError, u"Call failed: QvCreateInstance2(IID_IQvObODS) hr = %lx, pQvObODS = %p", hr,
                      static_cast<void*>(nullptr));
        return {};
    }
    if (HRESULT hr = set_blanket(ods.object.get()); hr < 0) {
        HALVO_LOG(kError, u"Call failed: CoSetProxyBlanket(pQvObODS,) hr = %lx", static_cast<ULONG>(hr));
        return {};
    }
    Variants out(3);
    // Starting at -1 means a result the server never wrote is taken as a failure by ok().
    LONG result = -1;
    HRESULT hr = ods.object->GetScanSession(create ? 1 : 3, scan_type, out[0], out[1], out[2], &result);
    if (!ok(hr, result) || out[0]->vt != VT_DISPATCH || !out[0]->pdispVal) {
        error = u"Unable to get scan session";
        HALVO_LOG(kNormal, u"Call failed: pQvObODS->GetScanSession, hr = %lx, lResult = %lx, vdispQvObODSSession.pdispVal = %p",
                  static_cast<ULONG>(hr), static_cast<ULONG>(result),
                  static_cast<void*>(out[0]->vt == VT_DISPATCH ? out[0]->pdispVal : nullptr));
        return {};
    }
    // The session needs a reference of its own, because out releases the IDispatch it came from
    // when this method returns.
    IQvObODSSession6* session = nullptr;
    hr = out[0]->pdispVal->QueryInterface(IQvObODSSession6::iid, reinterpret_cast<void**>(&session));
    if (hr < 0 || !session) {
        HALVO_LOG(kError,
                  u"Call failed: vdispQvObODSSession.pdispVal->QueryInterface(IID_IQvObODSSession,) hr = %lx, "
                  u"pQvObODSSession = %p",
                  static_cast<ULONG>(hr), static_cast<void*>(session));
        return {};
    }
    std::shared_ptr<OdsSessionApi> api;
    if (hr = set_blanket(session); hr < 0) {
        HALVO_LOG(kError, u"Call failed: CoSetProxyBlanket(pSession,) hr = %lx", static_cast<ULONG>(hr));
    } else if (hr = session->SetConfigId(scan_type == 1 ? 0 : -1); hr < 0) {
        HALVO_LOG(kError, u"Call failed: pSession->SetConfigId hr = %lx", static_cast<ULONG>(hr));
    } else {
        api = std::make_shared<OdsSessionApi>(session);
    }
    session->Release();
    return api;
}

// Closes the server session only if this object created it. A virtual call made in a destructor
// reaches this class's closeSession, not an override in a derived class.
ODSScanner::~ODSScanner() { closeSession(false); }

// Ids that end a scan. The initial -1 is not among them, so a scan that has not been polled yet
// counts as unfinished.
bool ODSScanner::finished(std::int32_t id) { return id == 4 || id == 11 || id == 12 || id == 16 || id == 0x10003; }

// Folds the server's ids into a few statuses: 1 while the scan runs, 2 when paused, 4 when
// cancelled, 5 when completed and 6 for the rest. Id 11 gives 5, or 4 if cancelled_ is set. Id
// 0x10003 gives 6 although finished() accepts it, and so does -1 before the first reading.
std::int32_t ODSScanner::statusOf(std::int32_t id) const {
    switch (id) {
        case 1: case 2: case 3: case 6: case 7: case 8: case 9: case 10: case 14: case 15: case 17: case 0x10000:
            return 1;
        case 5:
            return 2;
        case 4: case 11: case 12: case 16:
            return cancelled_ ? 4 : 5;
        default:
            return 6;
    }
}

// Turns the numeric type from the server into the text kept in the record. Type 16, which
// initForRequest uses for a quick scan, becomes "quick_scan".
const char16_t* ODSScanner::scanTypeName(LONG type) {
    switch (type) {
        case 2: return u"custom_scan";
        case 4: return u"scheduled_scan";
        case 16: return u"quick_scan";
        case 32: return u"full_scan";
        case 64: return u"plugin_scan";
        default: return u"unknown";
    }
}

const char16_t* ODSScanner::infectionTypeName(LONG type) {
    static constexpr const char16_t* kNames[] = {u"Virus", u"Trojan", u"Program", u"Cookie"};
    // Types count from 1 and the table from 0, so type 2 reads kNames[1], "Trojan". The range
    // check must come before the subtraction is used as an index.
    return type >= 1 && type <= 4 ? kNames[type - 1] : u"Unknown";
}

// Statuses 0 to 14 index the table directly, so the order of its entries matters and a new one can
// only go at the end together with the upper limit. The sparse codes from 101 upwards are handled
// in the switch.
const char16_t* ODSScanner::infectionStatusName(LONG status) {
    static constexpr const char16_t* kNames[] = {
        u"Not scanned", u"Detected", u"Cleaned", u"Unable to delete", u"Quarantined", u"Deleted",
        u"Unable to delete", u"Deleted to complete clean", u"Will be cleaned after PC restart",
        u"Deleted (restart required)", u"Excluded from scan", u"Renamed after scan", u"Error occurred during action",
        u"Will be quarantined after PC restart", u"Quarantine Failed"};
    switch (status) {
        case 101: return u"Potentially unwanted program detected";
        case 105: return u"Deleted";
        case 106: return u"Unable to delete";
        case 109: return u"Will be cleaned after PC restart";
        case 110: return u"Trusted";
        case 198: return u"Partially deleted";
        default: return status >= 0 && status <= 14 ? kNames[status] : u"Unknown";
    }
}

// Picks the server's scan type for the request and creates a session with it. An unsupported
// request returns false before any state is reset.
bool ODSScanner::initForRequest(const ScanRequest& request) {
    switch (request.scanType()) {
        case ScanRequest::kQuick: return init(true, 16);
        case ScanRequest::kFull: return init(true, 32);
        case ScanRequest::kRightClick: return init(true, 2);
        case ScanRequest::kRemovableDrive: return init(true, 64);
        default: return false;
    }
}

// Attaches to a session without creating one. Since init then leaves owns_session_ false, the
// destructor won't close that session on the server.
bool ODSScanner::openExisting() { return init(false, 1); }

bool ODSScanner::init(bool create, LONG type) {
    // The old readings go before the session is acquired, so even a failed init leaves no progress
    // from an earlier scan. With -1 as the last id and percentage, the first real reading counts
    // as a change.
    last_progress_id_ = -1;
    record_.progress = -1;
    record_.scanned = record_.found = record_.resolved = 0;
    record_.current_item.clear();
    record_.can_pause = false;
    std::u16string error;
    if (acquireScanner(create, type, error)) {
        // Ownership is recorded only once both session and scanner exist. It decides whether
        // closeSession(false) ends the session on the server.
        owns_session_ = create;
        if (create) {
            HALVO_LOG(kNormal, u"Reset scan cancellation status due to new session");
            // A new session starts uncancelled. One that was merely opened keeps the flag until
            // getScanProgress reads an id that changes it.
            cancelled_ = false;
        }
        return true;
    }
    if (create) HALVO_LOG(kError, u"Failed to create ODS session and scanner. Error: %s", error);
    return false;
}

bool ODSScanner::acquireScanner(bool create, LONG type, std::u16string& error) {
    // Serves as the fallback text. openOdsSessionApi replaces it when the session is refused, and
    // it is cleared once a scanner is available.
    error = u"A system error has occurred";
    scanner_.reset();
    session_ = api_ ? api_->openOdsSessionApi(create, type, error) : nullptr;
    if (!session_) {
        HALVO_LOG(kNormal, u"Failed to %s session. Error: %s", create ? u"create" : u"open", error);
        return false;
    }
    scanner_ = session_->GetScanner();
    if (scanner_) {
        error.clear();
        return true;
    }
    HALVO_LOG(kError, u"Failed to get scanner from ODS session object");
    // Only a session created by this call is closed. One that was opened existed before and is
    // left running.
    if (create) {
        LONG result = 0;
        session_->get()->CloseSession(&result);
    }
    return false;
}

// With force, a session that was only opened is closed too; without it, such a session is just let
// go. In both cases the local scanner and session references are dropped, while record_ and
// cancelled_ stay readable afterwards.
void ODSScanner::closeSession(bool force) {
    scanner_.reset();
    if ((owns_session_ || force) && session_) {
        LONG result = 0;
        const HRESULT hr = session_->get()->CloseSession(&result);
        if (hr < 0 || result != 0) {
            HALVO_LOG(kError, u"Failed to close ODS session. Error: %lx, result: %ld", static_cast<ULONG>(hr),
                      static_cast<long>(result));
        } else if (Information info; getScanProgress(info)) {
            // The reading has to be taken while session_ is still set, because getScanProgress
            // returns false without it.
            store(info);
        }
    }
    session_.reset();
    owns_session_ = false;
}

// Passes the paths as an array of BSTRs in the third argument. An empty list leaves all three
// arguments as empty VARIANTs. True means that the server accepted the scan, not that it has
// finished.
bool ODSScanner::startScan(const std::vector<std::u16string>& paths) {
    HALVO_LOG(kNormal, u"Starting Scan");
    if (!scanner_) {
        HALVO_LOG(kError, u"Failed to start scan as ODS scanner is unavailable");
        return false;
    }
    Variants args(3);
    if (!paths.empty()) {
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(paths.size()));
        if (!array) return false;
        for (LONG i = 0; i < static_cast<LONG>(paths.size()); ++i) {
            BSTR s = SysAllocStringLen(paths[i].data(), static_cast<UINT>(paths[i].size()));
            // The array stores its own copy of the string, so the local BSTR is freed right after.
            SafeArrayPutElement(array, &i, s);
            SysFreeString(s);
        }
        args[2]->vt = VT_ARRAY | VT_BSTR;
        // From here args owns the array and frees it on every way out, after Scan2 has returned.
        args[2]->parray = array;
    }
    LONG result = 0;
    const HRESULT hr = scanner_->Scan2(*args[0], *args[1], *args[2], &result);
    if (!ok(hr, result)) {
        HALVO_LOG(kError, u"Call failed: m_odsScanner->Scan2, hr = %lx, lResult = %lx", static_cast<ULONG>(hr),
                  static_cast<ULONG>(result));
        return false;
    }
    return true;
}

// The lambda runs only after both pointers are checked, so callers may dereference either one. The
// text in failed is a format string and must take exactly two %lx values, the HRESULT and then the
// result.
bool ODSScanner::control(const char16_t* what, const char16_t* unavailable, const char16_t* failed,
                         const std::function<HRESULT(LONG*)>& call) {
    HALVO_LOG(kNormal, what);
    if (!scanner_ || !session_) {
        HALVO_LOG(kError, unavailable);
        return false;
    }
    LONG result = 0;
    const HRESULT hr = call(&result);
    if (!ok(hr, result)) {
        HALVO_LOG(kError, failed, static_cast<ULONG>(hr), static_cast<ULONG>(result));
        return false;
    }
    return true;
}

// Stop goes to the scanner, while pause and resume go to the session. It doesn't touch cancelled_;
// that changes when a later reading shows progress id 4.
bool ODSScanner::cancelScan() {
    return control(u"Cancelling Scan", u"Failed to cancel scan as ODS scanner is unavailable",
                   u"Call failed: m_odsScanner->Stop, hr = %lx, lResult = %lx",
                   [this](LONG* result) { return scanner_->Stop(result); });
}

bool ODSScanner::pauseScan() {
    return control(u"Pausing Scan", u"Failed to pause scan as ODS scanner is unavailable",
                   u"Call failed: m_odsSession->Pause, hr = %lx, lResult = %lx",
                   [this](LONG* result) { return session_->get()->Pause(result); });
}

bool ODSScanner::resumeScan() {
    return control(u"Resuming Scan", u"Failed to resume scan as ODS scanner is unavailable",
                   u"Call failed: m_odsSession->Resume, hr = %lx, lResult = %lx",
                   [this](LONG* result) { return session_->get()->Resume(result); });
}

// Fills info without writing to record_, so callers can still compare the new reading with the old
// one. It does update cancelled_, which makes even a plain poll change what statusOf returns.
bool ODSScanner::getScanProgress(Information& info) {
    if (!session_) return false;
    Variants v(9);
    const HRESULT hr =
        session_->get()->GetScanInformation(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    if (hr < 0) {
        HALVO_LOG(kError, u"Call failed: m_odsSession->GetScanInformation, hr = %lx", static_cast<ULONG>(hr));
        return false;
    }
    info.scan_type = v[3]->vt == VT_I4 ? scanTypeName(v[3]->lVal) : record_.scan_type;
    info.progress_id = int_of(*v[0]);
    const LONG percent = int_of(*v[4]);
    // Keeps the percentage within 0 to 100: -1 becomes 0 and 130 becomes 100.
    info.percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    info.current_item = string_of(*v[8]);
    info.can_pause = int_of(*v[6]) == 1;
    if (info.progress_id == 4) {
        HALVO_LOG(kNormal, u"Update scan cancellation status to %d for progressId %ld", int_of(*v[1]),
                  static_cast<long>(info.progress_id));
        // Accepts the flag as a real boolean or as a number equal to -1, the value VARIANT_TRUE
        // has as an integer. A plain integer 1 therefore means not cancelled. The other finishing
        // ids 11, 12 and 16 leave the flag as it was.
        cancelled_ = v[1]->vt == VT_BOOL ? v[1]->boolVal == VARIANT_TRUE : int_of(*v[1]) == -1;
    } else if (info.progress_id == 17 || info.progress_id == 0x10003) {
        HALVO_LOG(kNormal, u"Reset scan cancellation status due to progressID %ld", static_cast<long>(info.progress_id));
        cancelled_ = false;
    }
    return true;
}

// Leaves the scanned, found and resolved counts alone, as they come from getScanStats.
void ODSScanner::store(const Information& info) {
    last_progress_id_ = info.progress_id;
    record_.progress = info.percent;
    record_.current_item = info.current_item;
    record_.scan_type = info.scan_type;
    record_.can_pause = info.can_pause;
}

// Writes the three outputs only on success, so callers set their own starting values.
bool ODSScanner::getScanStats(std::int32_t& scanned, std::int32_t& detected, std::int32_t& resolved) {
    if (!session_) return false;
    Variants v(7);
    LONG result = 0;
    const HRESULT hr = session_->get()->GetScanStatistic(v[0], v[1], v[2], v[3], v[4], v[5], v[6], &result);
    if (!ok(hr, result)) {
        // This code, E_UNEXPECTED, is treated as statistics not being ready yet. It is logged as
        // information, but the method still returns false.
        if (hr == static_cast<HRESULT>(0x8000FFFF))
            HALVO_LOG(kInformation,
                      u"Call failed: m_odsSession->GetScanStatistic. Scan statistic is not available yet. hr = %lx, "
                      u"result = %lx",
                      static_cast<ULONG>(hr), static_cast<ULONG>(result));
        else
            HALVO_LOG(kError, u"Call failed: m_odsSession->GetScanStatistic, hr = %lx, result = %lx",
                      static_cast<ULONG>(hr), static_cast<ULONG>(result));
        return false;
    }
    scanned = int_of(*v[0]);
    detected = int_of(*v[1]);
    resolved = int_of(*v[2]);
    return true;
}

// Without poll it answers from the last stored id and makes no server call, so it returns true
// before any reading. With poll it asks the server, and a failed reading counts as not in
// progress.
bool ODSScanner::isScanInProgress(bool poll) {
    if (!poll) return !finished(last_progress_id_);
    Information info;
    if (!getScanProgress(info)) {
        HALVO_LOG(kError, u"Failed to obtain scan progress information");
        return false;
    }
    if (finished(info.progress_id)) {
        // Only a finished reading is stored, so that progress() and progressStatus() show the end
        // of the scan. Storing an unfinished one here would hide the change from
        // reportScanProgress, which would then miss a callback such as onScanPaused.
        store(info);
        return false;
    }
    return true;
}

// Sets done only when it returns true. The id it tests was refreshed by reportScanProgress just
// before.
bool ODSScanner::updateScanProgress(bool& done) {
    if (!hasSession()) return false;
    if (!reportScanProgress()) {
        HALVO_LOG(kError, u"A system error has occurred.  Scan can not complete.");
        return false;
    }
    done = finished(last_progress_id_);
    return true;
}

bool ODSScanner::reportScanProgress() {
    Information info;
    if (!getScanProgress(info)) {
        HALVO_LOG(kError, u"Failed to obtain scan progress information");
        return false;
    }
    std::int32_t scanned = 0, detected = 0, resolved = 0;
    if (!getScanStats(scanned, detected, resolved)) {
        HALVO_LOG(kWarning, u"Failed to get scan statistics. Skip reporting scan statistics information");
        // Missing statistics don't stop the report; progress and pause state are still handled,
        // with all counts taken as 0.
        scanned = detected = resolved = 0;
    }
    // The stored values must be logged before they are overwritten below, or both lines would show
    // the same state.
    HALVO_LOG(kNormal,
              u"Last update:- {progress:%ld %%, items_scanned:%ld, issues_found:%ld, issues_resolved:%ld, "
              u"current_item:%s, can_pause:%d, progress_id:%ld}",
              static_cast<long>(record_.progress), static_cast<long>(record_.scanned), static_cast<long>(record_.found),
              static_cast<long>(record_.resolved), record_.current_item, record_.can_pause ? 1 : 0,
              static_cast<long>(last_progress_id_));
    HALVO_LOG(kNormal,
              u"Current:- {progress: %ld %%, items_scanned: %ld, items_found: %ld, items_resolved: %ld, "
              u"current_item:%s, can_pause:%d, progress_id:%ld}",
              static_cast<long>(info.percent), static_cast<long>(scanned), static_cast<long>(detected),
              static_cast<long>(resolved), info.current_item, info.can_pause ? 1 : 0,
              static_cast<long>(info.progress_id));
    // onScanResumed needs a changed value and also id 2 or 6. Going from 40 to 41 percent under id
    // 6 sends it, while an identical second reading sends nothing. The record is filled first, so
    // the callback sees the new values.
    if (info.percent != record_.progress || scanned != record_.scanned || detected != record_.found ||
        resolved != record_.resolved || info.current_item != record_.current_item ||
        info.can_pause != record_.can_pause || info.scan_type != record_.scan_type) {
        record_.progress = info.percent;
        record_.scanned = scanned;
        record_.found = detected;
        record_.resolved = resolved;
        record_.current_item = info.current_item;
        record_.scan_type = info.scan_type;
        record_.can_pause = info.can_pause;
        if ((info.progress_id == 2 || info.progress_id == 6) && callback_) {
            HALVO_LOG(kInformation, u"Sending Core.Antivirus.ScanProgress resume");
            callback_->onScanResumed(record_);
        }
    }
    // Reports a pause once, when the id becomes 5. For the readings 6, 5, 5 only the second one
    // calls onScanPaused, which works because last_progress_id_ is updated after this test.
    if (info.progress_id == 5 && info.progress_id != last_progress_id_ && callback_) {
        HALVO_LOG(kInformation, u"Sending Core.Antivirus.ScanProgres paused");
        callback_->onScanPaused(record_);
    }
    last_progress_id_ = info.progress_id;
    return true;
}

// Polls the server first and refuses while the scan is unfinished. If that poll fails, the scan
// counts as not in progress, and the statistics call in reportScanSummary then decides the
// outcome.
bool ODSScanner::updateScanSummary(std::int64_t start, std::int64_t end, bool notify) {
    if (!session_) return false;
    if (isScanInProgress(true)) {
        HALVO_LOG(kInformation, u"Skip updating scan summary as a scan is likely in progress");
        return false;
    }
    return reportScanSummary(start, end, notify);
}

// The start and end times are used only for the logged duration. Without statistics nothing is
// reported and the record keeps its old counts.
bool ODSScanner::reportScanSummary(std::int64_t start, std::int64_t end, bool notify) {
    HALVO_LOG(kInformation, u"Reporting scan summary");
    std::int32_t scanned = 0, detected = 0, resolved = 0;
    if (!getScanStats(scanned, detected, resolved)) {
        HALVO_LOG(kError, u"Failed to get scan statistics");
        return false;
    }
    record_.scanned = scanned;
    record_.found = detected;
    record_.resolved = resolved;
    if (detected > 0) {
        HALVO_LOG(kInformation, u"Infections detected. Count: %ld", static_cast<long>(detected));
        // Threats are sent before the totals, and notify doesn't hold them back; it controls
        // onSummary alone. A list that can't be read doesn't stop the other types or change the
        // return value.
        for (LONG type = 1; type <= 4; ++type) reportInfections(type);
    }
    if (notify && callback_) callback_->onSummary(record_, cancelled_);
    HALVO_LOG(kInformation, u"Scan summary reported. Duration: %lld, scanned: %ld, detected: %ld, resolved: %ld",
              static_cast<long long>(end - start), static_cast<long>(scanned), static_cast<long>(detected),
              static_cast<long>(resolved));
    return true;
}

// Fetches the ids for one infection type and reports each by its kind. Types 1 and 2 share
// reportInfection and type 3 uses reportPUP, while ids of type 4 are read but not passed on.
// session_ must be set, which updateScanSummary has checked.
bool ODSScanner::reportInfections(LONG type) {
    Variants list(1);
    const HRESULT hr = session_->get()->GetInfectionList(type, 7, list[0]);
    if (hr < 0 || !(list[0]->vt & VT_ARRAY) || !list[0]->parray) {
        HALVO_LOG(kError, u"Failed to get infection list. Error: 0x%lx", static_cast<ULONG>(hr));
        return false;
    }
    LONG low = 0, high = -1;
    SafeArrayGetLBound(list[0]->parray, 1, &low);
    SafeArrayGetUBound(list[0]->parray, 1, &high);
    for (LONG i = low; i <= high; ++i) {
        LONG id = 0;
        if ((list[0]->vt & VT_TYPEMASK) == VT_VARIANT) {
            VARIANT e;
            VariantInit(&e);
            if (SafeArrayGetElement(list[0]->parray, &i, &e) < 0) continue;
            id = int_of(e);
            VariantClear(&e);
        } else if (SafeArrayGetElement(list[0]->parray, &i, &id) < 0) {
            continue;
        }
        // Item numbers start at 1 whatever the array's lower bound: with low 0 and i 2 the item is
        // 3. An element that can't be read is skipped but keeps its number, so the numbers can
        // have gaps.
        const std::int32_t item = i - low + 1;
        if (type == 1 || type == 2) reportInfection(item, type, id);
        else if (type == 3) reportPUP(item, id);
    }
    return true;
}

// Each infection whose details can be read goes to onThreatFound, and those with a status in
// kNotCleaned go to onThreatNotCleaned as well. Status 3 triggers both calls, status 4
// ("Quarantined") only the first, and status 8 triggers both with reboot true.
void ODSScanner::reportInfection(std::int32_t item, LONG type, LONG id) {
    Variants v(9);
    LONG result = 0;
    const HRESULT hr =
        session_->get()->GetInfectionDetails(id, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], &result);
    if (!ok(hr, result)) {
        HALVO_LOG(kError, u"Call failed: m_odsSession->GetInfectionDetails, hr = %lx, result = %lx",
                  static_cast<ULONG>(hr), static_cast<ULONG>(result));
        return;
    }
    const LONG status = int_of(*v[0]);
    const std::u16string location = string_of(*v[2]);
    HALVO_LOG(kInformation, u"Virus or trojan detected. Location: %s, type: %ld (%s), status: %ld (%s)", location,
              static_cast<long>(type), infectionTypeName(type), static_cast<long>(status), infectionStatusName(status));
    const std::vector<std::u16string> names = strings_of(*v[5]);
    for (const auto& n : names)
        HALVO_LOG(kInformation, u"Virus/Trojan at location \"%s\" identified as: %s", location, n);
    // onThreatFound takes a single name, so it gets the first one, or an empty string if there is
    // none. onThreatNotCleaned receives the whole list.
    const std::u16string name = names.empty() ? std::u16string() : names.front();
    const bool reboot = reboot_status(status);
    if (callback_) callback_->onThreatFound(item, type, status, id, reboot, name, location);
    static constexpr LONG kNotCleaned[] = {1, 3, 6, 8, 9, 12, 13, 14, 97, 999};
    if (std::find(std::begin(kNotCleaned), std::end(kNotCleaned), status) != std::end(kNotCleaned)) {
        HALVO_LOG(kInformation, u"Threat is not cleaned on infection with status: %ld (%s), type: %ld (%s)",
                  static_cast<long>(status), infectionStatusName(status), static_cast<long>(type),
                  infectionTypeName(type));
        if (callback_) callback_->onThreatNotCleaned(type, id, reboot, names, {location});
    } else {
        HALVO_LOG(kInformation, u"Threat is cleaned on infection with status: %ld (%s), type: %ld (%s)",
                  static_cast<long>(status), infectionStatusName(status), static_cast<long>(type),
                  infectionTypeName(type));
    }
}

// Follows the same pattern as reportInfection, but here one name can belong to several files.
// onThreatFound gets the first file as its location, and the later callbacks get them all.
void ODSScanner::reportPUP(std::int32_t item, LONG id) {
    Variants v(7);
    LONG result = 0;
    const HRESULT hr = session_->get()->GetPUPDetails(id, v[0], v[1], v[2], v[3], v[4], v[5], v[6], &result);
    if (!ok(hr, result)) {
        HALVO_LOG(kError, u"Call failed: m_odsSession->GetPUPDetails, hr = %lx, result = %lx", static_cast<ULONG>(hr),
                  static_cast<ULONG>(result));
        return;
    }
    const LONG status = int_of(*v[0]);
    std::u16string name = string_of(*v[1]);
    // Only a missing name becomes "unknown". A BSTR that is present but empty stays empty.
    if (v[1]->vt != VT_BSTR || !v[1]->bstrVal) name = u"unknown";
    HALVO_LOG(kInformation, u"PUP detected. Name: %s, status: %ld (%s)", name, static_cast<long>(status),
              infectionStatusName(status));
    const std::vector<std::u16string> files = strings_of(*v[2]);
    for (const auto& f : files) HALVO_LOG(kInformation, u"PUP \"%s\" associated with file: %s", name, f);
    const std::u16string location = files.empty() ? std::u16string() : files.front();
    const bool reboot = reboot_status(status);
    if (callback_) callback_->onThreatFound(item, 3, status, id, reboot, name, location);
    // onThreatFound has already been sent for any status at this point; the switch only chooses a
    // second callback. Status 101 reports a blocked program and 106 one that was not cleaned. The
    // reboot argument is a plain false there because reboot_status is never true for 106.
    switch (status) {
        case 101:
            if (callback_) callback_->onPUPBlocked(id, name, files);
            break;
        case 106:
            if (callback_) callback_->onThreatNotCleaned(3, id, false, {name}, files);
            break;
        case 4: case 10: case 105: case 109: case 110: case 198:
            HALVO_LOG(kInformation, u"Skip reporting unactionable PUP having status: %ld (%s)", static_cast<long>(status),
                      infectionStatusName(status));
            break;
        default:
            HALVO_LOG(kError, u"Skip reporting PUP having unsupported status: %ld (%s)", static_cast<long>(status),
                      infectionStatusName(status));
    }
}

}  // namespace Orvik
