/*
 * Keeps the detections of one scan and answers questions about them. AddScanResult is the way in:
 * it gives a record its ID and status, appends it and counts it in the statistics table under the
 * collection's lock, and Next and Get hand the records out as counted IDispatch pointers. Where a
 * method has a plResult, a bad index or statistic is reported there while the HRESULT stays S_OK,
 * so a caller must look at both. Records have no lock of their own and must be filled before they
 * are added.
 */
#include "service/ods_com/scan_results.h"

#include <algorithm>
#include <new>

#include "host/registry/registry.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo {

namespace scan_results_cpp {

// A null argument: one line naming the method and the parameter.
#define QV_REQUIRE(arg)                                                                          \
    do {                                                                                         \
        if (!(arg)) {                                                                            \
            KOL_LOG(4, u"%hs:assertion_failed=%hs", __PRETTY_FUNCTION__, #arg);                  \
            return E_INVALIDARG;                                                                 \
        }                                                                                        \
    } while (0)

constexpr LONG kNoMoreItems = make_win32_result_code(259);
constexpr LONG kNotFound = make_win32_result_code(1168);
constexpr LONG kBadVirusIndex = 0x04052712;
constexpr LONG kNotSupported = make_win32_result_code(50);  // ERROR_NOT_SUPPORTED

// The statistic a detection counts, searched in this order.
struct stat_row {
    LONG infection_type, status, stat;
};
// A row reads {infection type, status, statistic}: infection type 1 with status 5 counts in
// statistic 8. Statuses 9, 8 and 13 share one statistic for each type: 18, 19 and 20 for types 1,
// 2 and 3. Statistic 1 has no row, because it is set by SetScanned and raised at the end of
// Increase.
constexpr stat_row kStatRows[] = {
    {1, 1, 2},   {1, 2, 4},   {1, 5, 8},   {1, 4, 6},   {1, 11, 14}, {2, 1, 10}, {2, 2, 11},
    {2, 5, 13},  {2, 4, 12},  {2, 11, 16}, {3, 1, 3},   {3, 2, 5},   {3, 5, 9},  {3, 4, 7},
    {3, 11, 15}, {3, 10, 17}, {1, 9, 18},  {1, 8, 18},  {1, 13, 18}, {2, 9, 19}, {2, 8, 19},
    {2, 13, 19}, {3, 9, 20},  {3, 8, 20},  {3, 13, 20},
};
static_assert(std::size(kStatRows) == 25);

// Overwrites the VARIANT without clearing it, so it must hold nothing that needs freeing. An empty
// text becomes a BSTR of length 0, not a null one. On failure the VARIANT is left as it was.
HRESULT copy_text(const std::u16string& text, VARIANT* out) {
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    out->bstrVal = b;
    return S_OK;
}

}  // namespace scan_results_cpp

using namespace scan_results_cpp;

// ---- statistics ----

HRESULT CQvStatistic::Increase(LONG object, LONG infection_type, LONG status, bool repeat) {
    if (object < 0 || object >= kObjects) {
        KOL_LOG(4, u"%hs:assertion_failed=%hs", __PRETTY_FUNCTION__,
                "object >= OBJECT_LOWER_BOUND && object <= OBJECT_UPPER_BOUND");
        return E_INVALIDARG;
    }
    auto row = std::find_if(std::begin(kStatRows), std::end(kStatRows), [&](const stat_row& r) {
        return r.infection_type == infection_type && r.status == status;
    });
    if (row == std::end(kStatRows)) return E_INVALIDARG;
    // Object type 5, infection type 1, status 2 finds row {1, 2, 4} and raises statistic 4; the
    // nested call below then finds {1, 1, 2} and raises statistic 2 as well.
    ++values_[object][row->stat - 1];
    ++totals_[row->stat - 1];
    HRESULT hr = S_OK;
    // The nested call passes status 1, which stops the recursion at one level. Each of the three
    // infection types has a row for status 1, so it finds one.
    if (!repeat && status != 1) hr = Increase(object, infection_type, 1, true);
    // Keeps the files scanned from falling below statistic 2, the detections of infection type 1.
    // With 0 files reported and three such detections, statistic 1 becomes 3. The next line does
    // the same for object type 5 alone.
    totals_[0] = std::max(totals_[0], totals_[1]);
    values_[5][0] = std::max(values_[5][0], values_[5][1]);
    return hr;
}

HRESULT CQvStatistic::GetValue(LONG stat, LONG* value) const {
    // Statistics are numbered from 1 and the array from 0, so statistic 20 is read from
    // totals_[19].
    if (stat < 1 || stat > kStats) {
        KOL_LOG(4, u"%hs:assertion_failed=%hs", __PRETTY_FUNCTION__,
                "stat >= STAT_LOWER_BOUND(1) && stat <= STAT_UPPER_BOUND(20)");
        return E_INVALIDARG;
    }
    *value = totals_[stat - 1];
    return S_OK;
}

HRESULT CQvStatistic::ToSafeArray(SAFEARRAY** slot) const {
    if (!slot) return E_INVALIDARG;
    if (*slot) {
        SafeArrayDestroy(*slot);
        *slot = nullptr;
    }
    // Each bound is {element count, lower bound}: 9 object types from 0 and 20 statistics from 1,
    // 180 elements in all. A client can therefore index with the object type and statistic numbers
    // as they are.
    SAFEARRAYBOUND bounds[2] = {{kObjects, 0}, {kStats, 1}};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (!array) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (LONG o = 0; o < kObjects; ++o) {
        for (LONG s = 1; s <= kStats; ++s) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_I4;
            v.lVal = values_[o][s - 1];
            LONG at[2] = {o, s};
            // The array takes its own copy of the VARIANT, so v can be a local.
            hr = SafeArrayPutElement(array, at, &v);
            if (FAILED(hr)) break;
        }
    }
    // Handed out unlocked: a client's VariantClear (also across processes) frees it.
    *slot = array;
    return hr;
}

void CQvStatistic::SetScanned(LONG count) {
    // Replaces the value instead of adding to it, so the caller must pass the whole count so far,
    // not an increment. A value that Increase had raised is overwritten too.
    values_[5][0] = count;
    totals_[0] = count;
}

// ---- infection record ----

HRESULT CQvObInfection::Create(CQvObInfection** out) {
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) CQvObInfection;
    // The nothrow form turns lack of memory into an HRESULT instead of an exception. The AddRef
    // that follows is the caller's reference, to be given back with Release.
    if (!*out) return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
}

CQvObInfection::~CQvObInfection() {
    if (hash_bytes_) CoTaskMemFree(hash_bytes_);
}

HRESULT CQvObInfection::add_virus_name(const std::u16string& name) {
    // Entries added here have virus type 1, so a record with at least one name reports type 1 from
    // virus_type and one without names reports 3. AddScanResult chooses the statistic by that
    // answer.
    virus_entries_.push_back({1, name, 1});
    return 0;
}

LONG CQvObInfection::virus_type() const {
    // The wanted type is the outer loop, so the order of the entries does not matter: entries of
    // types 2 and 1 give 1, even though the 2 comes first.
    for (LONG wanted : {1, 2})
        for (const auto& e : virus_entries_)
            if (e.virus_type == wanted) return wanted;
    return 3;
}

const CQvObInfection::virus_entry* CQvObInfection::entry(LONG lIndex, LONG* plResult) const {
    // The sign is tested before the cast to an unsigned type. plResult is written without a check,
    // so callers must have tested it. The returned pointer leads into the vector and holds only
    // until another name is added.
    if (lIndex < 0 || static_cast<std::size_t>(lIndex) >= virus_entries_.size()) {
        *plResult = kBadVirusIndex;
        return nullptr;
    }
    *plResult = 0;
    return &virus_entries_[static_cast<std::size_t>(lIndex)];
}

HRESULT CQvObInfection::GetInfectionID(LONG* lInfectionID) {
    QV_REQUIRE(lInfectionID);
    *lInfectionID = infection_id_;
    return S_OK;
}

HRESULT CQvObInfection::GetObjectType(LONG* lObjectType) {
    QV_REQUIRE(lObjectType);
    *lObjectType = object_type_;
    return S_OK;
}

HRESULT CQvObInfection::GetFileName(VARIANT* pvFileName, LONG* plResult) {
    QV_REQUIRE(pvFileName);
    QV_REQUIRE(plResult);
    // VariantInit does not free what the VARIANT held before, so the caller must pass one that is
    // empty or not yet initialised. The other getters here that fill a VARIANT work the same way.
    VariantInit(pvFileName);
    const HRESULT hr = copy_text(file_name_, pvFileName);
    // Lack of memory is returned as the HRESULT and leaves plResult unwritten.
    if (hr == E_OUTOFMEMORY) return hr;
    *plResult = make_win32_result_code(static_cast<std::uint32_t>(hr));
    return S_OK;
}

HRESULT CQvObInfection::GetVirusCount(LONG* lVirusCount) {
    QV_REQUIRE(lVirusCount);
    *lVirusCount = static_cast<LONG>(virus_entries_.size());
    return S_OK;
}

HRESULT CQvObInfection::GetVirusType(LONG lIndex, VARIANT* pvVirusType, LONG* plResult) {
    QV_REQUIRE(pvVirusType);
    QV_REQUIRE(plResult);
    // With a bad index only plResult changes: the VARIANT is not even initialised and the HRESULT
    // is still S_OK. A client must read plResult before it touches the VARIANT. GetVirusName and
    // IsCleanable follow the same pattern.
    if (const virus_entry* e = entry(lIndex, plResult)) {
        VariantInit(pvVirusType);
        pvVirusType->vt = VT_I4;
        pvVirusType->lVal = e->virus_type;
    }
    return S_OK;
}

HRESULT CQvObInfection::GetVirusName(LONG lIndex, VARIANT* pvVirusName, LONG* plResult) {
    QV_REQUIRE(pvVirusName);
    QV_REQUIRE(plResult);
    if (const virus_entry* e = entry(lIndex, plResult)) {
        VariantInit(pvVirusName);
        // entry has already set plResult to 0, so a failed copy shows only in the HRESULT.
        return copy_text(e->virus_name, pvVirusName);
    }
    return S_OK;
}

HRESULT CQvObInfection::IsCleanable(LONG lIndex, VARIANT* pvCleanable, LONG* plResult) {
    QV_REQUIRE(pvCleanable);
    QV_REQUIRE(plResult);
    if (const virus_entry* e = entry(lIndex, plResult)) {
        VariantInit(pvCleanable);
        pvCleanable->vt = VT_BOOL;
        // VARIANT_TRUE is -1, so the stored 1 has to be translated.
        pvCleanable->boolVal = e->cleanable ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return S_OK;
}

HRESULT CQvObInfection::GetInfectionStatus(VARIANT* pvVirusStatus, LONG* plResult) {
    QV_REQUIRE(pvVirusStatus);
    QV_REQUIRE(plResult);
    VariantInit(pvVirusStatus);
    pvVirusStatus->vt = VT_I4;
    // The status is the lResult given to AddScanResult; it is 0 until the record is added.
    pvVirusStatus->lVal = status_;
    *plResult = 0;
    return S_OK;
}

HRESULT CQvObInfection::IsStealthing(LONG* plIsStealthing) {
    QV_REQUIRE(plIsStealthing);
    *plIsStealthing = stealthing_;
    return S_OK;
}

HRESULT CQvObInfection::GetFileHash(VARIANT* pvHash) {
    if (!pvHash) return E_INVALIDARG;
    VariantInit(pvHash);
    // A null BSTR counts as an empty string, so a record without a hash still answers S_OK with a
    // valid VARIANT. A text needs bytes, a length above 0 and a kind below 4; a new record starts
    // with kind 4 and length 0.
    pvHash->vt = VT_BSTR;
    pvHash->bstrVal = nullptr;
    if (hash_length_ > 0 && hash_kind_ < 4 && hash_bytes_)
        return copy_text(shared::to_hex_wstring(hash_bytes_, hash_length_, true), pvHash);
    return S_OK;
}

// ---- scan-result collection ----

HRESULT CQvObScanResult::Create(CQvObScanResult** out) {
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) CQvObScanResult;
    if (!*out) return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
}

CQvObScanResult::CQvObScanResult() {
    // A VARIANT has no constructor. VariantCopy in GetEngineInfo2 and VariantClear in the
    // destructor both read its type, so it must be set from the start.
    for (VARIANT* v : {&engine_version_, &avv_dat_version_, &trj_dat_version_, &pup_dat_version_, &extra_dat_version_})
        VariantInit(v);
}

CQvObScanResult::~CQvObScanResult() {
    for (VARIANT* v : {&engine_version_, &avv_dat_version_, &trj_dat_version_, &pup_dat_version_, &extra_dat_version_})
        VariantClear(v);
}

HRESULT CQvObScanResult::AddScanResult(LONG lResult, CQvObInfection* record, LONG* end_reached) {
    QV_REQUIRE(record);
    host::com::ComPtr<CQvObInfection> held(record);
    const LONG virus_type = record->virus_type();
    {
        std::lock_guard lock(lock_);
        // The ID is the size of the list before the append: the first record gets 0, the third 2.
        // Records are not removed, so Get with that ID keeps finding the same one. ID and status
        // are set before the record becomes reachable through the list.
        record->infection_id_ = static_cast<LONG>(infections_.size());
        record->status_ = lResult;
        infections_.push_back(std::move(held));
        // Next sets this mark when it finds nothing more, and it starts at 1. Three records added
        // to a new collection with no Next between them therefore report 1, 0, 0, so the caller
        // learns once that a reader has caught up.
        if (end_reached) *end_reached = end_reached_;
        end_reached_ = 0;
        // A pair without a row, such as status 3, counts nothing, but the record stays in the
        // list.
        statistics_.Increase(record->object_type_, virus_type, lResult);
    }
    if (!detail::lvt_enabled())
        KOL_LOG(3, u"%hs lResult=%ld lInfectionID=%ld lObjectType=%ld lVirusType=%ld pwsFileName=%s",
                __PRETTY_FUNCTION__, lResult, record->infection_id_, record->object_type_, virus_type,
                record->file_name_.empty() ? std::u16string(u"{null}") : record->file_name_);
    return 0;
}

HRESULT CQvObScanResult::SetScannedCount(LONG count) {
    std::lock_guard lock(lock_);
    statistics_.SetScanned(count);
    return 0;
}

void CQvObScanResult::put_record(std::size_t i, VARIANT* out) const {
    VariantInit(out);
    out->vt = VT_DISPATCH;
    // The conversion through IQvObInfection3, one of three interfaces the class lists, settles
    // which IDispatch the client gets. The AddRef belongs to the client, whose VariantClear
    // releases it. The caller must have checked the index.
    IQvObInfection3* record = infections_[i].get();
    record->AddRef();
    out->pdispVal = record;
}

HRESULT CQvObScanResult::Next(VARIANT* pvInfection, LONG* plResult) {
    QV_REQUIRE(pvInfection);
    QV_REQUIRE(plResult);
    std::lock_guard lock(lock_);
    // The cursor belongs to the collection, so two clients calling Next share the records between
    // them. Reaching the end is not final: the cursor stays there, and a record added later is
    // returned by the next call.
    if (cursor_ >= 0 && static_cast<std::size_t>(cursor_) < infections_.size()) {
        put_record(static_cast<std::size_t>(cursor_++), pvInfection);
        *plResult = 0;
    } else {
        end_reached_ = 1;
        *plResult = kNoMoreItems;
    }
    return S_OK;
}

HRESULT CQvObScanResult::Get(LONG lIndex, VARIANT* pvInfection, LONG* plResult) {
    QV_REQUIRE(pvInfection);
    QV_REQUIRE(plResult);
    std::lock_guard lock(lock_);
    // The unsigned cast lets one comparison reject both sides: -1 becomes 4294967295, which is
    // past the end. Get does not move the cursor.
    if (static_cast<std::uint32_t>(lIndex) < infections_.size()) {
        put_record(static_cast<std::uint32_t>(lIndex), pvInfection);
        *plResult = 0;
    } else {
        *plResult = kNotFound;
    }
    return S_OK;
}

HRESULT CQvObScanResult::Reset() {
    std::lock_guard lock(lock_);
    // Only the cursor goes back; the end mark that AddScanResult reports stays as it is.
    cursor_ = 0;
    return S_OK;
}

// No action on detections is built: saying so, rather than reporting a success that
// changed nothing.
HRESULT CQvObScanResult::PerformActionByID(VARIANT, LONG lActionID, IDispatch* pCallback, LONG* plResult) {
    QV_REQUIRE(pCallback);
    QV_REQUIRE(plResult);
    KOL_LOG(2, u"Action %ld on chosen detections is not supported", lActionID);
    *plResult = kNotSupported;
    return S_OK;
}

HRESULT CQvObScanResult::PerformAction(LONG lActionID, IDispatch* pCallback, LONG* plResult) {
    QV_REQUIRE(pCallback);
    QV_REQUIRE(plResult);
    KOL_LOG(2, u"Action %ld on the detections is not supported", lActionID);
    *plResult = kNotSupported;
    return S_OK;
}

HRESULT CQvObScanResult::PerformActionByID2(VARIANT vIDs, LONG lActionID, LONG* plResult) {
    host::com::ComPtr<IDispatch> callback;
    {
        std::lock_guard lock(lock_);
        // The pointer is copied under the lock and used after it, so SetScanCallback2 may replace
        // the callback meanwhile without the copy going away. If none was set, the null copy makes
        // PerformActionByID answer E_INVALIDARG.
        callback = callback_;
    }
    return PerformActionByID(vIDs, lActionID, callback.get(), plResult);
}

HRESULT CQvObScanResult::PerformAction2(LONG lActionID, LONG* plResult) {
    host::com::ComPtr<IDispatch> callback;
    {
        std::lock_guard lock(lock_);
        callback = callback_;
    }
    return PerformAction(lActionID, callback.get(), plResult);
}

HRESULT CQvObScanResult::GetStatus(LONG* plStatus) {
    QV_REQUIRE(plStatus);
    *plStatus = 0;
    return S_OK;
}

HRESULT CQvObScanResult::GetStats(LONG lStat, VARIANT* pvStatVal, LONG* plResult) {
    QV_REQUIRE(pvStatVal);
    QV_REQUIRE(plResult);
    LONG value = 0;
    HRESULT hr;
    {
        std::lock_guard lock(lock_);
        hr = statistics_.GetValue(lStat, &value);
    }
    // For a statistic outside 1 to 20 the VARIANT is left untouched and only plResult tells of it.
    if (SUCCEEDED(hr)) {
        VariantInit(pvStatVal);
        pvStatVal->vt = VT_I4;
        pvStatVal->lVal = value;
    }
    *plResult = make_win32_result_code(static_cast<std::uint32_t>(hr));
    return S_OK;
}

HRESULT CQvObScanResult::GetStats2(VARIANT* pvarStatVals, LONG* plResult) {
    QV_REQUIRE(pvarStatVals);
    QV_REQUIRE(plResult);
    SAFEARRAY* array = nullptr;
    HRESULT hr;
    {
        std::lock_guard lock(lock_);
        // The whole table is copied under one lock, so the figures belong together even while a
        // scan is adding records.
        hr = statistics_.ToSafeArray(&array);
    }
    if (FAILED(hr)) {
        // ToSafeArray puts its array in the slot even when filling it failed, so it has to be
        // freed here.
        if (array) SafeArrayDestroy(array);
        *plResult = make_win32_result_code(static_cast<std::uint32_t>(hr));
        return S_OK;
    }
    VariantInit(pvarStatVals);
    pvarStatVals->vt = VT_ARRAY | VT_VARIANT;
    // The array passes to the client, whose VariantClear destroys it.
    pvarStatVals->parray = array;
    *plResult = 0;
    return S_OK;
}

HRESULT CQvObScanResult::GetEngineInfo2(VARIANT* pvEngineVersion, VARIANT* pvAVVDatVersion,
                                        VARIANT* pvTRJDatVersion, VARIANT* pvPUPDatVersion,
                                        VARIANT* pvExtraDatVersion, LONG* plResult) {
    QV_REQUIRE(pvEngineVersion);
    QV_REQUIRE(pvAVVDatVersion);
    QV_REQUIRE(pvTRJDatVersion);
    QV_REQUIRE(pvPUPDatVersion);
    QV_REQUIRE(pvExtraDatVersion);
    QV_REQUIRE(plResult);
    VARIANT* outs[] = {pvEngineVersion, pvAVVDatVersion, pvTRJDatVersion, pvPUPDatVersion, pvExtraDatVersion};
    const VARIANT* ins[] = {&engine_version_, &avv_dat_version_, &trj_dat_version_, &pup_dat_version_,
                            &extra_dat_version_};
    // VariantCopy clears its target first, so each target needs a valid type beforehand. It also
    // means that after a failed copy the remaining ones read as empty.
    for (VARIANT* v : outs) VariantInit(v);
    for (std::size_t i = 0; i < std::size(outs); ++i) {
        const HRESULT hr = VariantCopy(outs[i], ins[i]);
        if (FAILED(hr)) {
            *plResult = make_win32_result_code(static_cast<std::uint32_t>(hr));
            return S_OK;
        }
    }
    *plResult = engine_info_result_;
    return S_OK;
}

HRESULT CQvObScanResult::GetEngineInfo(VARIANT* pvEngineVersion, VARIANT* pvAVVDatVersion, LONG* plResult) {
    // GetEngineInfo2 refuses null targets, so the three versions not asked for go into locals.
    // They are cleared whatever the result, which works even after an early return because they
    // were initialised.
    VARIANT trj, pup, extra;
    VariantInit(&trj);
    VariantInit(&pup);
    VariantInit(&extra);
    const HRESULT hr = GetEngineInfo2(pvEngineVersion, pvAVVDatVersion, &trj, &pup, &extra, plResult);
    VariantClear(&trj);
    VariantClear(&pup);
    VariantClear(&extra);
    return hr;
}

HRESULT CQvObScanResult::SetScanCallback2(IDispatch* pdispCallback, LONG* plResult) {
    QV_REQUIRE(pdispCallback);
    QV_REQUIRE(plResult);
    {
        std::lock_guard lock(lock_);
        callback_ = pdispCallback;
    }
    *plResult = 0;
    return S_OK;
}

}  // namespace halvo
