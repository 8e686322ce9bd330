/*
 * Passes scan progress on to the session, and turns a result collection into an infection report
 * with one entry for each detected name. ReportScanResult drives the report: InitializeObject
 * obtains the COM objects, SendVirusMap has ScanResult2VirusMap total the records by name, and
 * SendVirusInfo then sends the totals name by name. The totals are complete before the first entry
 * is sent, so a record that cannot be read stops the report before anything goes out.
 * InitializeObject has to succeed first, as SendVirusInfo refuses to work without its two objects.
 */
#include "service/ods_com/scan_callback.h"

#include <ctime>
#include <new>
#include <set>
#include <string>

#include "host/text/utf.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/scan_results.h"

namespace halvo {

// ---- scan callback holder ----

HRESULT CQvObScanCallback::Create(IQvObODSSessionProgress* session, CQvObScanCallback** out) {
    // On success the caller receives a reference of its own and must release it.
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) CQvObScanCallback(session);
    if (!*out) return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
}

CQvObScanCallback::CQvObScanCallback(IQvObODSSessionProgress* session) : session_(session) {
    // Holds the session until the destructor releases it. A null session is allowed; Progress then
    // drops the message and returns S_OK.
    if (session_) session_->AddRef();
}

CQvObScanCallback::~CQvObScanCallback() {
    if (session_) session_->Release();
}

HRESULT CQvObScanCallback::Progress(LONG lProgressID, VARIANT vInfo1, VARIANT vInfo2) {
    if (session_) return session_->Progress(lProgressID, vInfo1, vInfo2);
    KOL_LOG(1, u"Session object is NULL but returning Success???");
    return S_OK;
}

// ---- infection-map report ----

namespace {

std::optional<std::u16string> bstr_text(const VARIANT& v) {
    // Keeps "no text" apart from an empty string: add_detection leaves a missing hash out of the
    // list but counts a missing name under the empty name.
    if (v.vt != VT_BSTR || !v.bstrVal) return std::nullopt;
    return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

std::u16string number(LONG n) { return host::text::to_utf16(std::to_string(n)); }

// Counts one detection under each distinct name of its entries.
HRESULT add_detection(IDispatch* record, CQvVirusMap::virus_map& map) {
    host::com::ComPtr<IQvObInfection3> infection;
    HRESULT hr = record->QueryInterface(IQvObInfection3::iid, infection.put_void());
    if (FAILED(hr)) return hr;
    host::com::Variant status_v, hash_v;
    LONG result = 0, count = 0;
    if (FAILED(hr = infection->GetInfectionStatus(&status_v, &result))) return hr;
    if (FAILED(hr = infection->GetFileHash(&hash_v))) return hr;
    if (FAILED(hr = infection->GetVirusCount(&count))) return hr;
    const LONG status = status_v.vt == VT_I4 ? status_v.lVal : 0;
    const std::optional<std::u16string> hash = bstr_text(hash_v);
    std::set<std::u16string> seen;
    for (LONG i = 0; i < count; ++i) {
        host::com::Variant name_v, type_v;
        if (FAILED(hr = infection->GetVirusName(i, &name_v, &result))) return hr;
        const std::u16string name = bstr_text(name_v).value_or(u"");
        // A record listing A, A and B adds one to A and one to B, so infected counts records, not
        // entries.
        if (!seen.insert(name).second) continue;
        if (FAILED(hr = infection->GetVirusType(i, &type_v, &result))) return hr;
        auto [it, added] = map.try_emplace(name);
        CQvVirusMap::virus_info& info = it->second;
        // The type comes from the first detection of a name; later ones only add to the counters.
        if (added) info.virus_type = type_v.vt == VT_I4 ? type_v.lVal : 0;
        ++info.infected;
        // A status not listed here, or one that was not a VT_I4 and so became 0, raises infected
        // alone.
        switch (status) {
        case 2: ++info.cleaned; break;
        case 4: ++info.quarantined; break;
        case 5: ++info.deleted; break;
        case 10: ++info.trusted; break;
        default: break;
        }
        // Distinct hashes are joined with a slash: H1 and then H2 give "H1/H2", and a further H1
        // changes nothing. The list stays unset until a detection brings a hash.
        if (info.hash_list) {
            if (hash && info.hash_list->find(*hash) == std::u16string::npos) *info.hash_list += u"/" + *hash;
        } else {
            info.hash_list = hash;
        }
    }
    return S_OK;
}

}  // namespace

CQvVirusMap::CQvVirusMap() { KOL_LOG(1, u"CQvVirusMap::CQvVirusMap"); }

CQvVirusMap::~CQvVirusMap() { KOL_LOG(1, u"CQvVirusMap::~CQvVirusMap"); }

HRESULT CQvVirusMap::ReportScanResult(IQvObScanResult* collection) {
    if (detail::lvt_enabled()) return 0;
    if (!collection) return E_INVALIDARG;
    host::com::Variant first;
    LONG result = 0;
    HRESULT hr = collection->Get(0, &first, &result);
    if (FAILED(hr)) return hr;
    if (result != 0) return 0;  // no detection: nothing to report
    // A separate object does the work, so its COM references last only for this report.
    CQvVirusMap report;
    hr = report.InitializeObject();
    if (SUCCEEDED(hr)) {
        hr = report.SendVirusMap(collection);
        report.ReleaseObject();
    }
    return hr;
}

HRESULT CQvVirusMap::InitializeObject() {
    host::com::ComPtr<host::obmap::IQvObMapReport> report;
    HRESULT hr = QvCreateInstance(report);
    if (FAILED(hr)) return hr;
    if (!report) return E_NOINTERFACE;
    host::com::ComPtr<host::obmap::IQvObMapInfo> info;
    hr = report->CreateVirusInfo(info.put());
    if (FAILED(hr)) return hr;
    // The members are set only when both objects were obtained, so a failure leaves nothing for
    // ReleaseObject to undo.
    map_report_ = std::move(report);
    virus_info_ = std::move(info);
    return 0;
}

HRESULT CQvVirusMap::ReleaseObject() {
    virus_info_.reset();
    map_report_.reset();
    return 0;
}

HRESULT CQvVirusMap::ScanResult2VirusMap(IQvObScanResult* collection, virus_map& map) {
    map.clear();
    HRESULT hr = S_OK;
    for (LONG i = 0;; ++i) {
        host::com::Variant record;
        LONG result = 0;
        // This is the normal end of the collection and leaves hr at S_OK. Only the low 17 bits of
        // result count: 1 ends the loop, 0x20000 does not. A failure in add_detection, by
        // contrast, is returned.
        if (FAILED(collection->Get(i, &record, &result)) || (result & 0x1FFFF) != 0) break;
        if (record.vt != VT_DISPATCH || !record.pdispVal) break;
        if (FAILED(hr = add_detection(record.pdispVal, map))) break;
    }
    if (SUCCEEDED(hr)) {
        host::com::Variant scanned;
        LONG result = 0;
        collection->GetStats(1, &scanned, &result);
        const LONG files = scanned.vt == VT_I4 ? scanned.lVal : 0;
        // The scanned-file total belongs to the whole scan, so each name carries the same number,
        // or 0 when the statistic is not a VT_I4.
        for (auto& [name, info] : map) info.files_scanned = files;
    }
    KOL_LOG(FAILED(hr) ? 4 : 1, u"virusMap.size ()=%zu", map.size());
    return hr;
}

HRESULT CQvVirusMap::SendVirusMap(IQvObScanResult* collection) {
    virus_map map;
    HRESULT hr = ScanResult2VirusMap(collection, map);
    if (FAILED(hr)) return hr;
    LONG sequence = 0;
    // Entries are numbered from 1 in the map's order. The first failure ends the loop, but entries
    // sent before it stay sent.
    for (const auto& [name, info] : map)
        if (FAILED(hr = SendVirusInfo(++sequence, name, info))) break;
    return hr;
}

HRESULT CQvVirusMap::add(const char16_t* name, const std::u16string& value) {
    host::com::Bstr n{std::u16string_view(name)}, v{value};
    if (!n.get() || !v.get()) return E_OUTOFMEMORY;
    return virus_info_->AddInfo(n.get(), v.get());
}

HRESULT CQvVirusMap::SendVirusInfo(LONG sequence, const std::u16string& name, const virus_info& info) {
    if (!map_report_ || !virus_info_) return E_UNEXPECTED;
    // The same info object serves one name after another, and hash_list is added only for names
    // that have one, so the previous name's fields must be cleared first.
    HRESULT hr = virus_info_->ClearInfo();
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    // The time is UTC at the moment of sending. tm_year counts from 1900 and tm_mon from 0, so 124
    // and 0 print as 2024-01.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::pair<const char16_t*, std::u16string> pairs[] = {
        {u"report_datetime", host::text::to_utf16(stamp)},
        {u"sub_id", u"1"},
        {u"seq_num", number(sequence)},
        {u"virusname", name},
        {u"virustype", number(info.virus_type)},
        {u"fileCount", number(info.files_scanned)},
        {u"infectedfiles", number(info.infected)},
        {u"cleanedfiles", number(info.cleaned)},
        {u"deletedfiles", number(info.deleted)},
        {u"quarantinedfiles", number(info.quarantined)},
        {u"trustedpups", number(info.trusted)},
    };
    // After the first failure the remaining fields and the send are skipped, and the log line
    // below still records the error.
    for (const auto& [field, value] : pairs)
        if (SUCCEEDED(hr)) hr = add(field, value);
    if (SUCCEEDED(hr) && info.hash_list) hr = add(u"hash_list", *info.hash_list);
    if (SUCCEEDED(hr)) hr = map_report_->SendVirusInfo(virus_info_.get());
    KOL_LOG(FAILED(hr) ? 4 : 1, u"SendVirusInfo: hr=0x%lx; seq_num=%ld; virusname=%s", static_cast<DWORD>(hr), sequence,
            name);
    return hr;
}

}  // namespace halvo
