// The session client's progress reports, over doubles of the scan server's session and
// scanner (the server lies outside the module).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vscan_module/ods_client.h"

namespace orqmod_ods_client_test {

using namespace Orvik;

// Handed to the interface method lists, which expand it once per method, so every method gets a
// body that answers E_NOTIMPL. The override keyword makes the compiler check each signature
// against the interface.
#define ODS_CLIENT_DOUBLE_METHOD(name, params, ...) \
    HRESULT STDMETHODCALLTYPE name(HALVO_IDL_DROP(HALVO_IDL_DECL(params))) override { return E_NOTIMPL; }

// The count starts at 0, not 1: whoever creates a double must AddRef it before passing it on, or
// the first AddRef and Release pair elsewhere deletes it.
template <typename Itf>
class Counted : public Itf {
public:
    virtual ~Counted() = default;
    // Refuses every interface, IUnknown included, so the client has to get by with the typed
    // pointers it is handed.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because no member may be touched after the delete.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HALVO_IDispatch_METHODS(ODS_CLIENT_DOUBLE_METHOD)

private:
    std::atomic<ULONG> refs_{0};
};

class ScannerDouble final : public Counted<IQvObScan2> {
public:
    HALVO_IQvObScan_METHODS(ODS_CLIENT_DOUBLE_METHOD)
    HALVO_IQvObScan2_METHODS(ODS_CLIENT_DOUBLE_METHOD)
};

// The stubs sit in a base of their own so that SessionDouble can override just two of them; in one
// class the macro's bodies and the real ones would be defined twice.
class SessionBase : public Counted<IQvObODSSession6> {
public:
    HALVO_IQvObODSSession_METHODS(ODS_CLIENT_DOUBLE_METHOD)
    HALVO_IQvObODSSession2_METHODS(ODS_CLIENT_DOUBLE_METHOD)
    HALVO_IQvObODSSession3_METHODS(ODS_CLIENT_DOUBLE_METHOD)
    HALVO_IQvObODSSession4_METHODS(ODS_CLIENT_DOUBLE_METHOD)
    HALVO_IQvObODSSession5_METHODS(ODS_CLIENT_DOUBLE_METHOD)
    HALVO_IQvObODSSession6_METHODS(ODS_CLIENT_DOUBLE_METHOD)
};

// A session that answers the progress it is given.
class SessionDouble final : public SessionBase {
public:

    HRESULT STDMETHODCALLTYPE GetScanInformation(VARIANT* id, VARIANT* info1, VARIANT* info2, VARIANT* type,
                                                 VARIANT* percent, VARIANT* pausing, VARIANT* pause_allowed,
                                                 VARIANT* skip_allowed, VARIANT* item) override {
        // All nine start as VT_EMPTY, and info1, info2, pausing and skip_allowed stay that way.
        for (VARIANT* v : {id, info1, info2, type, percent, pausing, pause_allowed, skip_allowed, item}) VariantInit(v);
        number(id, progress_id);
        number(type, scan_type);
        number(percent, progress);
        number(pause_allowed, 1);
        item->vt = VT_BSTR;
        // A fresh string for each poll; it belongs to the caller, who frees it by clearing the
        // variant.
        item->bstrVal = SysAllocString(current.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetScanStatistic(VARIANT* scanned, VARIANT* detected, VARIANT* resolved, VARIANT* a,
                                               VARIANT* b, VARIANT* c, VARIANT* d, LONG* result) override {
        for (VARIANT* v : {scanned, detected, resolved, a, b, c, d}) VariantInit(v);
        // The same numbers at every poll, so the statistics can never be the reason for a new
        // report.
        number(scanned, 12);
        number(detected, 0);
        number(resolved, 0);
        *result = 0;
        return S_OK;
    }

    // Public so that a test can change one value between two polls and leave the rest as it was.
    // Scan type 16 comes out as quick_scan, 32 as full_scan.
    LONG progress_id = 2, scan_type = 16, progress = 40;
    std::u16string current = u"C:\\data\\a.txt";

private:
    // Overwrites without clearing, so the variant must hold nothing that needs freeing.
    static void number(VARIANT* v, LONG n) {
        v->vt = VT_I4;
        v->lVal = n;
    }
};

class SessionApiDouble final : public OdsSessionApi {
public:
    explicit SessionApiDouble(IQvObODSSession6* s) : OdsSessionApi(s) {}
    std::shared_ptr<OdsScannerApi> GetScanner() override {
        auto* scanner = new ScannerDouble;
        // Holds the scanner while the wrapper is built. The Release below gives this reference
        // back, which leaves the wrapper's as the one that keeps the scanner alive.
        scanner->AddRef();
        auto api = std::make_shared<OdsScannerApi>(scanner);
        scanner->Release();
        return api;
    }
};

class ApiDouble final : public OdsApi {
public:
    // The pointer is borrowed without a reference, so the test has to keep the session alive for
    // as long as this object is used.
    explicit ApiDouble(SessionDouble* s) : session_(s) {}
    std::shared_ptr<OdsSessionApi> openOdsSessionApi(bool, LONG, std::u16string&) override {
        return std::make_shared<SessionApiDouble>(session_);
    }

private:
    SessionDouble* session_;
};

// Keeps a copy of each resumed record. The other callbacks drop what they get, so a test would not
// notice them being called.
class Reports final : public ODSScannerStatusCallback {
public:
    void onScanResumed(const ScanProgressRecord& record) override { resumed.push_back(record); }
    void onScanPaused(const ScanProgressRecord&) override {}
    void onSummary(const ScanProgressRecord&, bool) override {}
    void onPUPBlocked(std::int32_t, const std::u16string&, const std::vector<std::u16string>&) override {}
    void onThreatNotCleaned(std::int32_t, std::int32_t, bool, const std::vector<std::u16string>&,
                            const std::vector<std::u16string>&) override {}
    void onThreatFound(std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool, const std::u16string&,
                       const std::u16string&) override {}
    std::vector<ScanProgressRecord> resumed;
};

// The scan's type is part of the progress: a change of it alone is reported, with the new
// type's name; a poll that finds nothing new reports nothing.
TEST(OrqModOdsClient, AChangedScanTypeAloneIsReported) {
    auto* session = new SessionDouble;
    session->AddRef();
    // A failed ASSERT returns from the test early; the destructor releases the session on that
    // path too. Declared ahead of the scanner, it runs after the scanner is gone.
    struct ReleaseAtEnd {
        SessionDouble* s;
        ~ReleaseAtEnd() { s->Release(); }
    } release_at_end{session};
    Reports reports;
    {
        ODSScanner scanner(std::make_shared<ApiDouble>(session), &reports);
        ASSERT_TRUE(scanner.openExisting());
        // Starts as true so that the EXPECT_FALSE proves the call wrote it.
        bool done = true;
        ASSERT_TRUE(scanner.updateScanProgress(done));
        EXPECT_FALSE(done);
        // The first poll has nothing to compare with, so it is reported, and it arrives through
        // onScanResumed.
        ASSERT_EQ(reports.resumed.size(), 1u);
        EXPECT_EQ(reports.resumed[0].scan_type, u"quick_scan");
        EXPECT_EQ(reports.resumed[0].progress, 40);

        // The call still succeeds when there is nothing to report; only the unchanged count shows
        // it.
        ASSERT_TRUE(scanner.updateScanProgress(done));
        EXPECT_EQ(reports.resumed.size(), 1u);  // nothing new

        // Percentage 40, the current item and the statistics stay as they were, so a second record
        // can come only from comparing the type.
        session->scan_type = 32;
        ASSERT_TRUE(scanner.updateScanProgress(done));
        ASSERT_EQ(reports.resumed.size(), 2u);
        EXPECT_EQ(reports.resumed[1].scan_type, u"full_scan");
        // The scanner's own record must carry the new type as well, not just the copy given to the
        // callback.
        EXPECT_EQ(scanner.progress().scan_type, u"full_scan");
    }
}

}  // namespace orqmod_ods_client_test
