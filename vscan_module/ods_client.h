// The client of the protection service's on-demand scan COM server: the server object and
// its sessions (OdsApi), thin owners of a session and of its scanner, and ODSScanner, the
// stateful client of one session at a time that starts, follows and reports scans.
// Every call runs on the scan driver's worker thread, in the multithreaded apartment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/ods_com/ods_interfaces.h"
#include "vscan_module/records.h"

namespace Orvik {

class OdsScannerApi {
public:
    explicit OdsScannerApi(IQvObScan2* scanner) : scanner_(scanner) { scanner_->AddRef(); }
    virtual ~OdsScannerApi() { scanner_->Release(); }
    OdsScannerApi(const OdsScannerApi&) = delete;
    OdsScannerApi& operator=(const OdsScannerApi&) = delete;
    virtual HRESULT Stop(LONG* result) { return scanner_->Stop(result); }
    virtual HRESULT Scan2(VARIANT registry, VARIANT cookies, VARIANT files, LONG* result) {
        return scanner_->Scan2(registry, cookies, files, result);
    }

private:
    IQvObScan2* scanner_;
};

class OdsSessionApi {
public:
    explicit OdsSessionApi(IQvObODSSession6* session) : session_(session) { session_->AddRef(); }
    virtual ~OdsSessionApi() { session_->Release(); }
    OdsSessionApi(const OdsSessionApi&) = delete;
    OdsSessionApi& operator=(const OdsSessionApi&) = delete;
    IQvObODSSession6* get() const { return session_; }
    // The session's scanner, with its blanket set; empty on failure (logged).
    virtual std::shared_ptr<OdsScannerApi> GetScanner();

private:
    IQvObODSSession6* session_;
};

class OdsApi {
public:
    virtual ~OdsApi() = default;
    virtual std::u16string statusEventName() const { return u"Global\\QVODS_C0906212-DEB8-4c98-B864-F331649A7B38"; }
    virtual DWORD eventRetryInterval() const { return 1000; }
    virtual DWORD idleTimeout() const { return 30000; }
    virtual DWORD pollInterval() const { return 1000; }
    // Creates (flags 1) or opens (flags 3) the caller's session; empty on failure, with
    // `error` set for a refused session.
    virtual std::shared_ptr<OdsSessionApi> openOdsSessionApi(bool create, LONG scan_type, std::u16string& error);
};

// What the scanner knows of the scan it follows.
struct ScanProgressRecord {
    std::int32_t progress = -1;
    std::int32_t scanned = 0, found = 0, resolved = 0;
    std::u16string current_item, scan_type;
    bool can_pause = false;
};

class ODSScannerStatusCallback {
public:
    virtual ~ODSScannerStatusCallback() = default;
    virtual void onScanResumed(const ScanProgressRecord& record) = 0;
    virtual void onScanPaused(const ScanProgressRecord& record) = 0;
    virtual void onSummary(const ScanProgressRecord& record, bool cancelled) = 0;
    virtual void onPUPBlocked(std::int32_t id, const std::u16string& name, const std::vector<std::u16string>& locations) = 0;
    virtual void onThreatNotCleaned(std::int32_t type, std::int32_t id, bool reboot,
                                    const std::vector<std::u16string>& names,
                                    const std::vector<std::u16string>& locations) = 0;
    virtual void onThreatFound(std::int32_t item_number, std::int32_t type, std::int32_t status, std::int32_t id,
                               bool reboot, const std::u16string& name, const std::u16string& location) = 0;
};

class ODSScanner {
public:
    ODSScanner(std::shared_ptr<OdsApi> api, ODSScannerStatusCallback* callback)
        : api_(std::move(api)), callback_(callback) {}
    virtual ~ODSScanner();

    virtual bool initForRequest(const ScanRequest& request);
    virtual bool openExisting();
    virtual bool hasSession() const { return session_ && scanner_; }
    virtual void closeSession(bool force);
    virtual bool startScan(const std::vector<std::u16string>& paths);
    virtual bool cancelScan();
    virtual bool pauseScan();
    virtual bool resumeScan();
    virtual bool isScanInProgress(bool poll);
    virtual bool isCancelled() const { return cancelled_; }
    virtual bool updateScanProgress(bool& done);
    virtual bool updateScanSummary(std::int64_t start, std::int64_t end, bool notify);
    virtual const ScanProgressRecord& progress() const { return record_; }
    virtual std::int32_t progressStatus() const { return statusOf(last_progress_id_); }

    // The "Core.Antivirus.ScanProgress" status of a progress id (the cancelled flag
    // decides between cancelled and completed for the finished ones).
    std::int32_t statusOf(std::int32_t progress_id) const;
    static bool finished(std::int32_t progress_id);
    static const char16_t* scanTypeName(LONG type);
    static const char16_t* infectionTypeName(LONG type);
    static const char16_t* infectionStatusName(LONG status);

private:
    struct Information {
        std::int32_t progress_id = -1, percent = -1;
        std::u16string current_item;
        std::u16string scan_type;  // the record's unless the session names a type
        bool can_pause = false;
    };
    bool init(bool create, LONG type);
    // A control call of the scan (stop, pause, resume) with its logs.
    bool control(const char16_t* what, const char16_t* unavailable, const char16_t* failed,
                 const std::function<HRESULT(LONG*)>& call);
    bool acquireScanner(bool create, LONG type, std::u16string& error);
    bool getScanProgress(Information& info);
    bool getScanStats(std::int32_t& scanned, std::int32_t& detected, std::int32_t& resolved);
    bool reportScanProgress();
    bool reportScanSummary(std::int64_t start, std::int64_t end, bool notify);
    bool reportInfections(LONG type);
    void reportInfection(std::int32_t item, LONG type, LONG id);
    void reportPUP(std::int32_t item, LONG id);
    void store(const Information& info);

    std::shared_ptr<OdsApi> api_;
    std::shared_ptr<OdsSessionApi> session_;
    std::shared_ptr<OdsScannerApi> scanner_;
    bool owns_session_ = false;
    bool cancelled_ = false;
    std::int32_t last_progress_id_ = -1;
    ScanProgressRecord record_;
    ODSScannerStatusCallback* callback_;
};

}  // namespace Orvik
