// The scan callback holder (CoQvObScanCallback), through which the progress bridge reaches
// a scan session, and the infection-map report of a finished scan (CQvVirusMap), sent to
// the suite's obmap service when a session closes.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "host/com/com.h"
#include "host/obmap/obmap.h"
#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/qvl_object.h"

namespace halvo {

// The session's side of a scan callback: its progress entry, with the session's count.
class IQvObODSSessionProgress {
public:
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT Progress(LONG lProgressID, VARIANT vInfo1, VARIANT vInfo2) = 0;

protected:
    ~IQvObODSSessionProgress() = default;
};

// Forwards each Progress to its session; one without a session (the detached holder a
// closing session switches its bridge to) answers success.
class CQvObScanCallback final : public ods::qvobps_object<IQvObScanCallback> {
public:
    // A holder with one reference, pointing at `session` (counted) or at none.
    static HRESULT Create(IQvObODSSessionProgress* session, CQvObScanCallback** out);

    HRESULT STDMETHODCALLTYPE Progress(LONG lProgressID, VARIANT vInfo1, VARIANT vInfo2) override;

private:
    explicit CQvObScanCallback(IQvObODSSessionProgress* session);
    ~CQvObScanCallback() override;
    IQvObODSSessionProgress* session_;
};

// One infection-map report: a record per detection name with how its files were dealt
// with, numbered from 1, through one info object of the obmap service.
class CQvVirusMap {
public:
    struct virus_info {
        LONG virus_type = 0;
        LONG files_scanned = 0;
        LONG infected = 0, cleaned = 0, deleted = 0, quarantined = 0, trusted = 0;
        std::optional<std::u16string> hash_list;  // none while no detection had a hash text
    };
    // Detection names in code-unit order (the names are the engine's ASCII texts).
    using virus_map = std::map<std::u16string, virus_info>;

    CQvVirusMap();
    ~CQvVirusMap();
    CQvVirusMap(const CQvVirusMap&) = delete;
    CQvVirusMap& operator=(const CQvVirusMap&) = delete;

    // The session's entry: nothing when the security-history switch is on or the
    // collection is empty; otherwise one report. 0 or the first failure.
    static HRESULT ReportScanResult(IQvObScanResult* collection);

    // The service object (made as the service, its module verified) and its info object.
    HRESULT InitializeObject();
    HRESULT ReleaseObject();
    HRESULT SendVirusMap(IQvObScanResult* collection);
    static HRESULT ScanResult2VirusMap(IQvObScanResult* collection, virus_map& map);
    HRESULT SendVirusInfo(LONG sequence, const std::u16string& name, const virus_info& info);

private:
    HRESULT add(const char16_t* name, const std::u16string& value);

    host::com::ComPtr<host::obmap::IQvObMapReport> map_report_;
    host::com::ComPtr<host::obmap::IQvObMapInfo> virus_info_;
};

}  // namespace halvo
