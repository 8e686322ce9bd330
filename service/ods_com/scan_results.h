// The results of an on-demand scan as the scan API hands them to clients: infection
// records (CoQvObInfection), the ordered collection of one scan's records with its
// statistics (CoQvObScanResult), and the statistics table itself (CQvStatistic). The
// progress bridge fills a collection; sessions and clients read it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/com/com.h"
#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/qvl_object.h"
#include "service/results/security_history.h"

namespace halvo {

// Detections by object type (0 to 8) and statistic (1 to 20), with totals per statistic.
class CQvStatistic {
public:
    static constexpr int kObjects = 9;
    static constexpr int kStats = 20;
    // Counts a detection (object type, infection type 1 to 3, status); unless `repeat` or
    // status 1, counts it once more as detected (status 1). E_INVALIDARG for an object
    // type above 8 or a pair no statistic counts.
    HRESULT Increase(LONG object, LONG infection_type, LONG status, bool repeat = false);
    // Total of statistic 1 to 20; E_INVALIDARG otherwise, the value untouched.
    HRESULT GetValue(LONG stat, LONG* value) const;
    // The table as a two-dimensional array of VT_I4 VARIANTs: object types 0 to 8 by
    // statistics 1 to 20. An array already in the slot is destroyed first.
    HRESULT ToSafeArray(SAFEARRAY** slot) const;
    // Statistic 1 (files scanned) of object type 5 and of the totals.
    void SetScanned(LONG count);

private:
    std::int32_t values_[kObjects][kStats] = {};
    std::int32_t totals_[kStats] = {};
};

// One detection: read-only once added to a collection.
class CQvObInfection final : public ods::qvobps_object<IQvObInfection3, IQvObInfection, IQvObInfection2> {
public:
    // A new, empty record with one reference.
    static HRESULT Create(CQvObInfection** out);

    // Filled by the bridge before the record is added.
    void set_object_type(LONG type) { object_type_ = type; }
    void set_file_name(std::u16string name) { file_name_ = std::move(name); }
    // Appends {virus type 1, name, cleanable}. 0.
    HRESULT add_virus_name(const std::u16string& name);
    // 1 when any entry is of type 1, else 2 when any is of type 2, else 3.
    LONG virus_type() const;
    LONG object_type() const { return object_type_; }
    const std::u16string& file_name() const { return file_name_; }
    LONG status() const { return status_; }

    HRESULT STDMETHODCALLTYPE GetInfectionID(LONG* lInfectionID) override;
    HRESULT STDMETHODCALLTYPE GetObjectType(LONG* lObjectType) override;
    HRESULT STDMETHODCALLTYPE GetFileName(VARIANT* pvFileName, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetVirusCount(LONG* lVirusCount) override;
    HRESULT STDMETHODCALLTYPE GetVirusType(LONG lIndex, VARIANT* pvVirusType, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetVirusName(LONG lIndex, VARIANT* pvVirusName, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsCleanable(LONG lIndex, VARIANT* pvCleanable, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetInfectionStatus(VARIANT* pvVirusStatus, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsStealthing(LONG* plIsStealthing) override;
    HRESULT STDMETHODCALLTYPE GetFileHash(VARIANT* pvHash) override;

private:
    friend class CQvObScanResult;
    CQvObInfection() = default;
    ~CQvObInfection() override;
    struct virus_entry {
        LONG virus_type;
        std::u16string virus_name;
        std::uint32_t cleanable;
    };
    // The entry at lIndex, or null (plResult then says so).
    const virus_entry* entry(LONG lIndex, LONG* plResult) const;

    LONG infection_id_ = 0;
    LONG status_ = 0;
    LONG object_type_ = 0;
    std::u16string file_name_;
    std::vector<virus_entry> virus_entries_;
    std::uint32_t hash_length_ = 0;
    LONG stealthing_ = 0;
    LONG hash_kind_ = 4;
    BYTE* hash_bytes_ = nullptr;  // CoTaskMemAlloc
};

// One scan's detections in the order they came, with the scan's statistics.
class CQvObScanResult final : public ods::qvobps_object<IQvObScanResult2, IQvObScanResult> {
public:
    // A new, empty collection with one reference.
    static HRESULT Create(CQvObScanResult** out);

    // Appends a record (the collection keeps a reference), gives it its position and
    // status, counts it. *end_reached receives whether Next ran past the end since the
    // last record came, and that mark is cleared. 0.
    HRESULT AddScanResult(LONG lResult, CQvObInfection* record, LONG* end_reached);
    // The files scanned (statistic 1 of files and of the totals). 0.
    HRESULT SetScannedCount(LONG count);

    HRESULT STDMETHODCALLTYPE Next(VARIANT* pvInfection, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Get(LONG lIndex, VARIANT* pvInfection, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE PerformActionByID(VARIANT vIDs, LONG lActionID, IDispatch* pCallback,
                                                LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE PerformAction(LONG lActionID, IDispatch* pCallback, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetStatus(LONG* plStatus) override;
    HRESULT STDMETHODCALLTYPE GetStats(LONG lStat, VARIANT* pvStatVal, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetEngineInfo(VARIANT* pvEngineVersion, VARIANT* pvAVVDatVersion,
                                            LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE SetScanCallback2(IDispatch* pdispCallback, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetEngineInfo2(VARIANT* pvEngineVersion, VARIANT* pvAVVDatVersion,
                                             VARIANT* pvTRJDatVersion, VARIANT* pvPUPDatVersion,
                                             VARIANT* pvExtraDatVersion, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetStats2(VARIANT* pvarStatVals, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE PerformActionByID2(VARIANT vIDs, LONG lActionID, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE PerformAction2(LONG lActionID, LONG* plResult) override;

private:
    CQvObScanResult();
    ~CQvObScanResult() override;
    // The record at i as VT_DISPATCH, under lock_.
    void put_record(std::size_t i, VARIANT* out) const;

    mutable std::mutex lock_;
    std::vector<host::com::ComPtr<CQvObInfection>> infections_;
    LONG cursor_ = 0;
    LONG end_reached_ = 1;
    CQvStatistic statistics_;
    host::com::ComPtr<IDispatch> callback_;
    VARIANT engine_version_, avv_dat_version_, trj_dat_version_, pup_dat_version_, extra_dat_version_;
    LONG engine_info_result_ = 0;
};

}  // namespace halvo
