/*
 * Hands the results of on-demand scans to the history library as records: one per detection, one
 * for the statistics, one summary array and one per kept event. Each logging call checks the
 * logging switch, asks for the shared logger, fills a record whose pointers refer to local buffers
 * or variants, and passes it on while those are still alive. Positive Win32 answers become failing
 * HRESULTs on the way back. Detections logged by index may also land in recent_events_, the one
 * state kept between calls, which ReportRecentEvents later sends and empties.
 */
#include "service/ods_com/ods_log.h"

#include <vector>

#include "host/process/token.h"
#include "host/registry/registry.h"
#include "host/text/format.h"
#include "service/ComponentManager/kol_log.h"
#include "service/results/security_history.h"

namespace halvo {

namespace ods_log_cpp {

// The first three tell log_report which layout the untyped record has: kFinished and kCancelled go
// with scan_statistics, kSummary with the 48-byte array of LogStatistics2. The fourth goes to
// recent_event instead.
constexpr std::uint32_t kFinished = 0x10000000;
constexpr std::uint32_t kCancelled = 0x10000010;
constexpr std::uint32_t kSummary = 0x10000002;
constexpr std::uint32_t kRecentEventType = 4;

// The scan statistics record (natural alignment).
struct scan_statistics {
    std::uint32_t scan_type;
    double start;
    double end;
    std::uint32_t files[2];       // object kind 5, then 0
    std::uint32_t files_8_6[2];   // object kinds 8 and 6
    std::uint32_t detected[2];    // object kind 5, then 0
    std::uint32_t detected_8_6[2];
    const void* engine_version;
    const WCHAR* content_date;
    std::uint32_t quarantined;
};
// The record crosses to the library as a plain pointer, so its layout is part of the contract.
// scan_type takes 4 bytes and 4 bytes of padding follow, which puts start at 8, end at 16 and
// files at 24. A field added or reordered above breaks the build here.
static_assert(offsetof(scan_statistics, start) == 8 && offsetof(scan_statistics, files) == 24 &&
              offsetof(scan_statistics, detected_8_6) == 48 && offsetof(scan_statistics, engine_version) == 56 &&
              offsetof(scan_statistics, content_date) == 64 && offsetof(scan_statistics, quarantined) == 72);

bool logging_off() { return detail::lvt_enabled(); }

// A positive Win32 answer of the library as an HRESULT; a negative one unchanged.
HRESULT as_hresult(std::uint32_t answer) {
    const auto value = static_cast<std::int32_t>(answer);
    // Without the conversion a Win32 error would pass SUCCEEDED: 5 becomes 0x80070005, while 0
    // stays S_OK.
    return value > 0 ? HRESULT_FROM_WIN32(answer) : value;
}

// The thread's impersonation is put aside while the history is written.
class without_impersonation {
public:
    without_impersonation() {
        // The open fails when the thread carries no token, and then there is nothing to put aside
        // or restore. TRUE makes the access check use the process's identity, not the impersonated
        // one.
        if (OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &token_)) SetThreadToken(nullptr, nullptr);
        else token_ = nullptr;
    }
    ~without_impersonation() {
        if (!token_) return;
        // A null thread means the calling one, so the guard has to end on the thread that made it.
        // The token goes back on before its handle is closed.
        SetThreadToken(nullptr, token_);
        CloseHandle(token_);
    }
    // A copy would restore the token and close the same handle a second time.
    without_impersonation(const without_impersonation&) = delete;
    without_impersonation& operator=(const without_impersonation&) = delete;

private:
    HANDLE token_ = nullptr;
};

std::shared_ptr<yss_security_history_logger> history() { return get_security_history_logger(); }

// A result code of the server family is clean when its low 17 bits are 0.
bool clean(LONG result) { return (result & 0x1FFFF) == 0; }

WCHAR* copy_text(const std::u16string& s) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (p) std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
    return p;
}

std::u16string text_of(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : u""; }

// "ContentCreationDate" as a short date (month/day/year); empty when there is none.
std::u16string content_date() {
    // RRF_RT_ANY accepts a value of whatever registry type, so the size test below is what ensures
    // that all 8 bytes of the date were filled.
    DATE date = 0;
    DWORD bytes = sizeof date;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Orbelt\\InstallSettings\\Substitute",
                     u"ContentCreationDate", RRF_RT_ANY, nullptr, &date, &bytes) != ERROR_SUCCESS ||
        bytes != sizeof date)
        return u"";
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) {
        KOL_LOG(4, u"VariantTimeToSystemTime failed with error 0x%lx", static_cast<DWORD>(E_INVALIDARG));
        return u"";
    }
    // Month and day are not padded: 7 March 2024 reads 3/7/2024.
    return host::text::format(u"%u/%u/%04u", st.wMonth, st.wDay, st.wYear);
}

// Statistic `stat` (1 to 20) of object kind `kind` of the collection's table.
std::uint32_t stat_of(SAFEARRAY* table, LONG kind, LONG stat) {
    // An index outside the table, or an element that is not VT_I4, counts as 0. Callers can
    // therefore add several statistics without checking each one.
    LONG at[2] = {kind, stat};
    VARIANT v;
    VariantInit(&v);
    if (FAILED(SafeArrayGetElement(table, at, &v))) return 0;
    const std::uint32_t value = v.vt == VT_I4 ? static_cast<std::uint32_t>(v.lVal) : 0;
    VariantClear(&v);
    return value;
}

}  // namespace ods_log_cpp

using namespace ods_log_cpp;

// Matches single flag values only: 4 gives 15, but a combination such as 3 falls to the default 2.
std::uint32_t detail::ods_log_detection_type(LONG scan_type) {
    switch (scan_type) {
        case 1: return 14;
        case 2: return 19;
        case 4: return 15;
        case 8: return 16;
        case 16: return 17;
        case 32: return 18;
        case 64: return 20;
        default: return 2;
    }
}

CQvODSLog::CQvODSLog() {
    // With logging off the library is not even asked for here; the logging methods test the same
    // switch again on each call.
    if (logging_off()) return;
    // The library is bound once per process and stays while the service runs.
    const bool bound = history() != nullptr;
    KOL_LOG(bound ? 1 : 4, u"CQvODSLog::CQvODSLog: qoblog %s", bound ? u"bound" : u"unavailable");
}

CQvODSLog::~CQvODSLog() { recent_events_.clear(); }

// Reads one detection through IQvObInfection3 into an alert record and reports it. The callers
// have already tested the switch and put the impersonation aside. by_id says that the detection
// was picked singly, which is what lets it become a recent event.
HRESULT CQvODSLog::LogInfection(LONG scan_type, const VARIANT& detection, bool by_id) {
    auto logger = history();
    if (!logger) return E_FAIL;
    if (detection.vt != VT_DISPATCH || !detection.pdispVal) return E_INVALIDARG;
    host::com::ComPtr<IQvObInfection3> infection;
    if (HRESULT hr = detection.pdispVal->QueryInterface(IQvObInfection3::iid,
                                                       reinterpret_cast<void**>(infection.put()));
        FAILED(hr))
        return E_NOINTERFACE;
    LONG result = 0, object_type = 0, count = 0;
    VARIANT name, status;
    VariantInit(&name);
    VariantInit(&status);
    // The answers of these getters are not looked at. The variants and numbers start out empty, so
    // a getter that writes nothing leaves an empty name, status 0 or count 0.
    infection->GetFileName(&name, &result);
    infection->GetInfectionStatus(&status, &result);
    infection->GetObjectType(&object_type);
    infection->GetVirusCount(&count);
    const std::u16string file_name = text_of(name);
    VariantClear(&name);
    const std::uint32_t detection_status = status.vt == VT_I4 ? static_cast<std::uint32_t>(status.lVal) : 0;
    VariantClear(&status);
    // The bound comes before the vectors are sized: a negative count would turn into a huge
    // size_t.
    if (count < 0 || count > 1024) return E_INVALIDARG;

    std::vector<qvsuite::OASInfection> entries(static_cast<std::size_t>(count));
    std::vector<std::u16string> names(entries.size());
    for (LONG i = 0; i < count; ++i) {
        VARIANT type, virus, cleanable;
        VariantInit(&type);
        VariantInit(&virus);
        VariantInit(&cleanable);
        infection->GetVirusType(i, &type, &result);
        infection->GetVirusName(i, &virus, &result);
        infection->IsCleanable(i, &cleanable, &result);
        entries[i].type = static_cast<WORD>(type.vt == VT_I4 ? type.lVal : 0);
        names[i] = text_of(virus);
        entries[i].cleanable = cleanable.vt == VT_BOOL && cleanable.boolVal ? 1 : 0;
        VariantClear(&virus);
    }
    // The names are linked only after the loop has assigned them all, because assigning to a
    // string can move its buffer. The vector names must outlive log_report, since the entries
    // merely point into it.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = names[i].data();

    std::u16string file = file_name;
    qvsuite::OASAlertRecord report{};
    // Object types 1 and 6 carry the name as process_name, others as file_name. The field not
    // chosen stays null, and add_recent_event relies on that to tell which one was given.
    report.object_type = static_cast<WORD>(object_type);
    (object_type == 1 || object_type == 6 ? report.process_name : report.file_name) = file.data();
    report.infection_count = static_cast<DWORD>(count);
    report.infections = entries.empty() ? nullptr : entries.data();
    report.status = detection_status;
    // The event is kept before the report goes out, so it stays kept even if the library then
    // refuses the report.
    if (by_id && detection_status == 10) {
        if (HRESULT hr = add_recent_event(report); FAILED(hr)) return hr;
    }
    HRESULT hr = as_hresult(logger->log_report(detail::ods_log_detection_type(scan_type), &report));
    KOL_LOG(hr < 0 ? 4 : 1, u"CQvODSLog::LogInfection: hRC=0x%lx; entries=%ld", static_cast<DWORD>(hr), count);
    return hr;
}

// Merges detections by name, so one event can stand for many files. Two type 3 detections of the
// same name with file names a.exe and b.exe leave one event whose names[0] is "a.exe,b.exe".
HRESULT CQvODSLog::add_recent_event(const qvsuite::OASAlertRecord& report) {
    const WCHAR* fields[2] = {report.file_name, report.process_name};
    for (DWORD i = 0; i < report.infection_count; ++i) {
        const auto& entry = report.infections[i];
        if (entry.type != 3 || !entry.name) continue;
        // The first detection of a name fixes the status, object type and entry; later ones only
        // add their file names.
        auto [it, added] = recent_events_.try_emplace(entry.name);
        auto& event = it->second;
        if (added) {
            event.status = report.status;
            event.object_type = report.object_type;
            // The copied entry still holds a name pointer into LogInfection's local strings, which
            // end with that call. event.name owns the text, and ReportRecentEvents points the
            // entry at it before use.
            event.entry = entry;
            event.name = entry.name;
        }
        for (int f = 0; f < 2; ++f) {
            if (!fields[f]) continue;
            // The flag is separate from the text so that a field given as an empty string is still
            // reported as present, not as null.
            if (event.has_names[f] && !event.names[f].empty()) event.names[f] += u",";
            event.names[f] += fields[f];
            event.has_names[f] = true;
        }
    }
    return S_OK;
}

HRESULT CQvODSLog::LogInfections(LONG scan_type, IQvObScanResult* collection) {
    if (logging_off()) return S_OK;
    if (!collection) return E_POINTER;
    without_impersonation as_service;
    HRESULT hr = S_OK;
    LONG n = 0;
    // The collection's size is not asked for: the walk ends at the first index that Get refuses or
    // answers with an unclean result. A detection that cannot be logged ends it too. n is then the
    // number logged, and the caller gets S_OK whichever way it ended.
    for (;; ++n) {
        VARIANT detection;
        VariantInit(&detection);
        LONG result = 0;
        hr = collection->Get(n, &detection, &result);
        if (FAILED(hr) || !clean(result)) {
            VariantClear(&detection);
            break;
        }
        hr = LogInfection(scan_type, detection, false);
        VariantClear(&detection);
        if (FAILED(hr)) break;
    }
    KOL_LOG(hr < 0 ? 4 : 1, u"CQvODSLog::LogInfections: hRC=0x%lx; detections=%ld", static_cast<DWORD>(hr), n);
    return S_OK;
}

HRESULT CQvODSLog::LogInfectionById(LONG scan_type, IQvObScanResult* collection, LONG index) {
    if (logging_off()) return S_OK;
    if (!collection) return E_POINTER;
    without_impersonation as_service;
    VARIANT detection;
    VariantInit(&detection);
    LONG result = 0;
    HRESULT hr = collection->Get(index, &detection, &result);
    // An unclean server result is returned as it stands, without conversion, and nothing is logged
    // to the history for it.
    if (SUCCEEDED(hr)) hr = clean(result) ? LogInfection(scan_type, detection, true) : result;
    VariantClear(&detection);
    KOL_LOG(hr < 0 ? 4 : 1, u"CQvODSLog::LogInfectionById: hRC=0x%lx; index=%ld", static_cast<DWORD>(hr), index);
    return hr;
}

HRESULT CQvODSLog::LogStatistics(LONG scan_type, DATE start, DATE end, IQvObScanResult2* collection,
                                 bool cancelled) {
    if (logging_off()) return S_OK;
    without_impersonation as_service;
    // An end before the start is replaced by the current local time, so an end of 0 for a started
    // scan becomes now.
    if (start > end) {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        SystemTimeToVariantTime(&now, &end);
    }
    const std::u16string date = content_date();
    auto logger = history();
    HRESULT hr = logger ? S_OK : E_FAIL;
    VARIANT engine, dat, table;
    VariantInit(&engine);
    VariantInit(&dat);
    VariantInit(&table);
    LONG result = 0;
    // From here each step runs only while hr is a success, so every path reaches the VariantClear
    // calls at the end.
    if (SUCCEEDED(hr) && !collection) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = collection->GetEngineInfo(&engine, &dat, &result);
    if (SUCCEEDED(hr) && !clean(result)) hr = result;
    if (SUCCEEDED(hr)) hr = collection->GetStats2(&table, &result);
    if (SUCCEEDED(hr) && !clean(result)) hr = result;
    // stat_of reads the elements as VARIANTs, which is only right for an array of that type.
    if (SUCCEEDED(hr) && table.vt != (VT_ARRAY | VT_VARIANT)) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
        SAFEARRAY* t = table.parray;
        // Detections are statistics 2, 3 and 10; quarantined 6, 7 and 12.
        auto detected = [&](LONG kind) { return stat_of(t, kind, 2) + stat_of(t, kind, 3) + stat_of(t, kind, 10); };
        // The zeroed record leaves files[1] and detected[1] at 0, as the layout asks.
        scan_statistics s{};
        s.scan_type = static_cast<std::uint32_t>(scan_type);
        s.start = start;
        s.end = end;
        s.files[0] = stat_of(t, 5, 1);
        s.files_8_6[0] = stat_of(t, 8, 1);
        s.files_8_6[1] = stat_of(t, 6, 1);
        s.detected[0] = detected(5);
        s.detected_8_6[0] = detected(8);
        s.detected_8_6[1] = detected(6);
        // The pointer is borrowed from engine, and content_date from date, so both must stay
        // untouched until log_report has returned.
        s.engine_version = engine.vt == VT_BSTR ? static_cast<const void*>(engine.bstrVal) : nullptr;
        s.content_date = date.c_str();
        s.quarantined = stat_of(t, 5, 6) + stat_of(t, 5, 7) + stat_of(t, 5, 12);
        hr = as_hresult(logger->log_report(cancelled ? kCancelled : kFinished, &s));
    }
    VariantClear(&engine);
    VariantClear(&dat);
    VariantClear(&table);
    KOL_LOG(hr < 0 ? 4 : 1, u"CQvODSLog::LogStatistics: hRC=0x%lx", static_cast<DWORD>(hr));
    return S_OK;
}

// Unlike LogStatistics, this returns its failures to the caller and leaves the thread's
// impersonation in place.
HRESULT CQvODSLog::LogStatistics2(LONG scan_type, IQvObScanResult* collection, const session_counters& counters) {
    if (logging_off()) return S_OK;
    auto logger = history();
    if (!logger) return E_FAIL;
    if (!collection) return E_POINTER;
    VARIANT scanned;
    VariantInit(&scanned);
    LONG result = 0;
    HRESULT hr = collection->GetStats(1, &scanned, &result);
    if (FAILED(hr)) return hr;
    // Twelve 32-bit values make the 48 bytes: the scan type, statistic 1 as the scanned count,
    // then the ten session counters from index 2 on.
    std::uint32_t summary[12] = {static_cast<std::uint32_t>(scan_type),
                                 scanned.vt == VT_I4 ? static_cast<std::uint32_t>(scanned.lVal) : 0};
    VariantClear(&scanned);
    std::copy(std::begin(counters.values), std::end(counters.values), summary + 2);
    static_assert(sizeof summary == 48);
    hr = as_hresult(logger->log_report(kSummary, summary));
    if (FAILED(hr))
        KOL_LOG(4, u"CQvODSLog::LogStatistics2: lScanType=%ld; hRC=0x%lx; pScanResult=%p", scan_type,
                static_cast<DWORD>(hr), static_cast<void*>(collection));
    return hr;
}

HRESULT CQvODSLog::ReportRecentEvents() {
    if (logging_off()) return S_OK;
    without_impersonation as_service;
    auto logger = history();
    HRESULT hr = logger ? S_OK : E_FAIL;
    // The first failure ends the loop, and the clear below still drops the events not yet sent;
    // they are not tried again.
    for (auto it = recent_events_.begin(); SUCCEEDED(hr) && it != recent_events_.end(); ++it) {
        auto& event = it->second;
        qvsuite::OASInfection entry = event.entry;
        entry.name = event.name.data();
        qvsuite::OASAlertRecord record{};
        record.object_type = event.object_type;
        record.file_name = event.has_names[0] ? event.names[0].data() : nullptr;
        record.process_name = event.has_names[1] ? event.names[1].data() : nullptr;
        // Each kept event is one detection name, so the record has one infection, while its file
        // or process name may be a comma-separated list.
        record.infection_count = 1;
        record.infections = &entry;
        record.status = event.status;
        hr = as_hresult(logger->recent_event(kRecentEventType, &record, 1));
    }
    recent_events_.clear();
    KOL_LOG(hr < 0 ? 4 : 1, u"CQvODSLog::ReportRecentEvents: hRC=0x%lx", static_cast<DWORD>(hr));
    return hr;
}

}  // namespace halvo
