/*
 * Feeds CQvODSLog from in-process COM doubles and checks what reaches the history file. The
 * fixture points the registry's install folder at a private root, swaps in a freshly made logger
 * and puts the previous one back afterwards. Each test fills a shared collection with detections,
 * makes the log calls and reads the entries back from disk, so call order decides entry order.
 * Expected numbers come from values the doubles compute.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/com/com.h"
#include "host/paths/paths.h"
#include "host/qoblog/qoblog.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ods_com/ods_log.h"
#include "service/ods_com/qvl_object.h"
#include "service/results/security_history.h"
#include "service/ods_com/tests/com_doubles.h"
#include "testing/testing.h"

namespace ods_log_test {

using ods_test::dispatch_stub;

// One named finding inside a detection. The type given here is what the history must show again: 3
// for PUP.Y comes back as infections[1].type.
struct virus {
    LONG type;
    std::u16string name;
};

// A detection as the bridge fills it.
class infection_double final : public dispatch_stub<IQvObInfection3> {
public:
    infection_double(std::u16string file, LONG status, std::vector<virus> viruses)
        : file_(std::move(file)), status_(status), viruses_(std::move(viruses)) {}
    // The assignment binds tighter than the comma, so this stores the value first and then returns
    // S_OK. The other one-line getters use the same form.
    HRESULT STDMETHODCALLTYPE GetInfectionID(LONG* id) override { return *id = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetObjectType(LONG* type) override { return *type = 5, S_OK; }
    HRESULT STDMETHODCALLTYPE GetFileName(VARIANT* v, LONG* r) override { return bstr(v, file_, r); }
    HRESULT STDMETHODCALLTYPE GetVirusCount(LONG* n) override { return *n = static_cast<LONG>(viruses_.size()), S_OK; }
    // The HRESULT only says the call was made; the outcome goes into *r, with 0 for success. at()
    // throws on an index outside the list, so a caller must stay below GetVirusCount.
    HRESULT STDMETHODCALLTYPE GetVirusType(LONG i, VARIANT* v, LONG* r) override {
        v->vt = VT_I4;
        v->lVal = viruses_.at(i).type;
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVirusName(LONG i, VARIANT* v, LONG* r) override { return bstr(v, viruses_.at(i).name, r); }
    HRESULT STDMETHODCALLTYPE IsCleanable(LONG, VARIANT* v, LONG* r) override {
        v->vt = VT_BOOL;
        v->boolVal = VARIANT_TRUE;
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInfectionStatus(VARIANT* v, LONG* r) override {
        v->vt = VT_I4;
        v->lVal = status_;
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsStealthing(LONG* s) override { return *s = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetFileHash(VARIANT*) override { return E_NOTIMPL; }

private:
    // Hands the caller a newly allocated string, which it must free, for instance with
    // VariantClear. Whatever the VARIANT held before is overwritten without being cleared.
    static HRESULT bstr(VARIANT* v, const std::u16string& s, LONG* r) {
        v->vt = VT_BSTR;
        v->bstrVal = SysAllocString(s.c_str());
        return *r = 0, S_OK;
    }
    std::u16string file_;
    LONG status_;
    std::vector<virus> viruses_;
};

// A scan's result collection: its detections and a statistics table where statistic s of
// object kind k is 100 * k + s.
class collection_double final : public dispatch_stub<IQvObScanResult2> {
public:
    std::vector<host::com::ComPtr<IQvObInfection3>> detections;

    HRESULT STDMETHODCALLTYPE Get(LONG i, VARIANT* v, LONG* r) override {
        // An index outside the list still returns S_OK and leaves *v untouched, so the caller has
        // to check *r before using the VARIANT. With two detections, index 5 takes this path.
        if (i < 0 || i >= static_cast<LONG>(detections.size())) return *r = 0x04040490, S_OK;
        v->vt = VT_DISPATCH;
        v->pdispVal = detections[i].get();
        // The VARIANT carries its own reference, which the caller gives up by clearing it. Without
        // this call that release would use up the reference held by the collection.
        v->pdispVal->AddRef();
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStats(LONG, VARIANT* v, LONG* r) override {
        v->vt = VT_I4;
        // One fixed answer whatever statistic is asked for; the summary entry must show it as
        // summary[1].
        v->lVal = 42;
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEngineInfo(VARIANT*, VARIANT*, LONG* r) override { return *r = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetStats2(VARIANT* v, LONG* r) override {
        // Each bound is a count and then a lower bound: kinds run from 0 to 8, but statistics from
        // 1 to 20. The loops below must keep to the same ranges.
        SAFEARRAYBOUND bounds[2] = {{9, 0}, {20, 1}};
        SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
        for (LONG k = 0; k < 9; ++k)
            for (LONG s = 1; s <= 20; ++s) {
                VARIANT e;
                e.vt = VT_I4;
                e.lVal = 100 * k + s;
                LONG at[2] = {k, s};
                // Stores a copy of the element, so the local VARIANT can be reused. Kind 5,
                // statistic 2 holds 100 * 5 + 2 = 502, and no two cells hold the same number.
                SafeArrayPutElement(a, at, &e);
            }
        // The array now belongs to the VARIANT; clearing it destroys the array and its elements.
        v->vt = VT_ARRAY | VT_VARIANT;
        v->parray = a;
        return *r = 0, S_OK;
    }
    ODS_TEST_NOTIMPL(Next, (out, VARIANT, a)(out, LONG, b))
    ODS_TEST_NOTIMPL(Reset, )
    ODS_TEST_NOTIMPL(PerformActionByID, (in, VARIANT, a)(in, LONG, b)(in, IDispatch*, c)(out, LONG, d))
    ODS_TEST_NOTIMPL(PerformAction, (in, LONG, a)(in, IDispatch*, b)(out, LONG, c))
    ODS_TEST_NOTIMPL(GetStatus, (out, LONG, a))
    ODS_TEST_NOTIMPL(SetScanCallback2, (in, IDispatch*, a)(out, LONG, b))
    ODS_TEST_NOTIMPL(GetEngineInfo2, (out, VARIANT, a)(out, VARIANT, b)(out, VARIANT, c)(out, VARIANT, d)
                                     (out, VARIANT, e)(out, LONG, f))
    ODS_TEST_NOTIMPL(PerformActionByID2, (in, VARIANT, a)(in, LONG, b)(out, LONG, c))
    ODS_TEST_NOTIMPL(PerformAction2, (in, LONG, a)(out, LONG, b))
};

// The byte count of a string must include its terminating null. A failed assertion leaves only
// this helper, not the test that called it.
void set_hklm(const char16_t* subkey, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), bytes);
    RegCloseKey(k);
}

class OdsLog : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const std::u16string folder = *host::trust::system_path_from_linux(halvo::testing::PrivateRoot::install());
        // UTF-16 takes two bytes a character, plus one more character for the null: a folder of 10
        // characters is written as 22 bytes.
        set_hklm(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir 64", REG_SZ, folder.c_str(),
                 static_cast<DWORD>((folder.size() + 1) * 2));
        // Reset here and again in TearDown, so that a switch turned on by one test doesn't carry
        // over into the next.
        halvo::detail::reset_lvt_run_switch();
        std::shared_ptr<halvo::yss_security_history_logger> logger;
        ASSERT_FALSE(halvo::detail::make_security_history_logger(logger));
        previous_ = halvo::detail::set_security_history_logger(logger);
        collection_ = new collection_double;
        // Held until TearDown, so the logging calls can take and drop references of their own
        // without ending the collection's life.
        collection_->AddRef();
    }
    void TearDown() override {
        collection_->Release();
        halvo::detail::set_security_history_logger(previous_);
        halvo::detail::reset_lvt_run_switch();
        CoUninitialize();
    }
    // Detections keep the order in which they are added, and that position is the index Get and
    // LogInfectionById use, starting at 0.
    void add(std::u16string file, LONG status, std::vector<virus> viruses) {
        collection_->detections.emplace_back(new infection_double(std::move(file), status, std::move(viruses)));
    }
    static std::vector<host::qoblog::entry> history() {
        std::vector<host::qoblog::entry> entries;
        std::string error;
        host::qoblog::read_history(host::qoblog::history_file(host::paths::data_dir()), entries, error);
        return entries;
    }
    halvo::testing::PrivateRoot root_;
    std::shared_ptr<halvo::yss_security_history_logger> previous_;
    collection_double* collection_ = nullptr;
};

TEST_F(OdsLog, DetectionsStatisticsAndSummaryReachTheHistory) {
    add(u"C:\\a.exe", 1, {{1, u"Eicar-Test"}});
    add(u"C:\\b.zip", 4, {{2, u"Trojan.X"}, {3, u"PUP.Y"}});
    halvo::CQvODSLog log;
    EXPECT_EQ(log.LogInfections(16, collection_), S_OK);
    // The start, 2.0, lies after the end, 1.0, on purpose, and the final true marks the scan as
    // cancelled; entry 2 below checks both effects.
    EXPECT_EQ(log.LogStatistics(16, 2.0, 1.0, collection_, true), S_OK);
    halvo::CQvODSLog::session_counters counters;
    // The counters become 1 to 10. The last, values[9] = 10, must turn up in summary[11], behind
    // the scan type and the fixed 42.
    for (std::uint32_t i = 0; i < 10; ++i) counters.values[i] = i + 1;
    EXPECT_EQ(log.LogStatistics2(16, collection_, counters), S_OK);

    auto entries = history();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].type, 17u);  // a quick scan's detection
    EXPECT_EQ(entries[0].detection_record.file_name, u"C:\\a.exe");
    EXPECT_EQ(entries[0].detection_record.infections.at(0).name, u"Eicar-Test");
    EXPECT_EQ(entries[1].detection_record.status, 4u);
    ASSERT_EQ(entries[1].detection_record.infections.size(), 2u);
    EXPECT_EQ(entries[1].detection_record.infections[1].type, 3u);
    EXPECT_EQ(entries[2].type, 0x10000010u);  // cancelled
    const auto& s = entries[2].statistics_record;
    EXPECT_EQ(s.scan_type, 16u);
    EXPECT_GT(s.end, s.start);  // a start after the end: the end became now
    EXPECT_EQ(s.counters[0], 501u);              // files scanned of kind 5
    // Statistics 2, 3 and 10 are added into one counter: 1515.
    EXPECT_EQ(s.counters[4], 502u + 503 + 510);  // detections of kind 5
    EXPECT_EQ(s.counters[8], 506u + 507 + 512);  // quarantined of kind 5
    EXPECT_EQ(entries[3].type, 0x10000002u);
    EXPECT_EQ(entries[3].summary[0], 16u);
    EXPECT_EQ(entries[3].summary[1], 42u);
    EXPECT_EQ(entries[3].summary[11], 10u);
}

// A trusted potentially unwanted program reported by index from two files is one recent
// event naming both.
TEST_F(OdsLog, ATrustedPupFromTwoFilesIsOneRecentEvent) {
    add(u"C:\\one.exe", 10, {{3, u"PUP.Toolbar"}});
    add(u"C:\\two.exe", 10, {{3, u"PUP.Toolbar"}});
    halvo::CQvODSLog log;
    EXPECT_EQ(log.LogInfectionById(2, collection_, 0), S_OK);
    EXPECT_EQ(log.LogInfectionById(2, collection_, 1), S_OK);
    // The collection's own code comes back as the return value. Its high bit is clear, so
    // SUCCEEDED would accept it. The call adds no history entry: the total below stays at two
    // detections and one recent event.
    EXPECT_EQ(log.LogInfectionById(2, collection_, 5), 0x04040490);
    EXPECT_EQ(log.ReportRecentEvents(), S_OK);
    EXPECT_EQ(log.ReportRecentEvents(), S_OK);  // nothing kept any more
    auto entries = history();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].type, 19u);  // a right-click scan's detection
    EXPECT_EQ(entries[2].call, 1u);
    EXPECT_EQ(entries[2].type, 4u);
    EXPECT_EQ(entries[2].flag, 1u);
    // File names are joined by a comma in the order they were reported.
    EXPECT_EQ(entries[2].detection_record.file_name, u"C:\\one.exe,C:\\two.exe");
    EXPECT_EQ(entries[2].detection_record.infections.at(0).name, u"PUP.Toolbar");
}

TEST_F(OdsLog, NothingIsLoggedWhileTheLvtRunSwitchIsOn) {
    const DWORD one = 1;
    set_hklm(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\LVTRun", u"dwLVTRun", REG_DWORD, &one, sizeof one);
    // Must follow the registry write: SetUp has already reset the switch once, before the value
    // existed.
    halvo::detail::reset_lvt_run_switch();
    add(u"C:\\a.exe", 1, {{1, u"Eicar-Test"}});
    halvo::CQvODSLog log;
    EXPECT_EQ(log.LogInfections(32, collection_), S_OK);
    // The calls still answer S_OK, so a caller can't tell that logging is off; only the history
    // shows it.
    EXPECT_EQ(log.LogStatistics2(32, collection_, {}), S_OK);
    EXPECT_TRUE(history().empty());
}

}  // namespace ods_log_test
