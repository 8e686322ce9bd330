#include "service/ods_com/scan_results.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace scan_results_test {

using host::com::ComPtr;
using host::com::Variant;

struct ScanResults : ::testing::Test {
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { CoUninitialize(); }
    halvo::testing::PrivateRoot root;

    static ComPtr<halvo::CQvObScanResult> collection() {
        halvo::CQvObScanResult* made = nullptr;
        EXPECT_EQ(halvo::CQvObScanResult::Create(&made), S_OK);
        return ComPtr<halvo::CQvObScanResult>::adopt(made);
    }
    // A record as the bridge makes one, with entries of the given virus types.
    static ComPtr<halvo::CQvObInfection> record(const std::u16string& file, std::vector<std::u16string> names = {u"EICAR"}) {
        halvo::CQvObInfection* made = nullptr;
        EXPECT_EQ(halvo::CQvObInfection::Create(&made), S_OK);
        made->set_object_type(5);
        made->set_file_name(file);
        for (auto& n : names) made->add_virus_name(n);
        return ComPtr<halvo::CQvObInfection>::adopt(made);
    }
    static LONG stat(halvo::CQvObScanResult* c, LONG which) {
        Variant v;
        LONG result = -1;
        EXPECT_EQ(c->GetStats(which, &v, &result), S_OK);
        EXPECT_EQ(result, 0);
        return v.vt == VT_I4 ? v.lVal : -1;
    }
};

// Next past the end marks it; the next record added reports the mark once. Records get
// their positions; Get refuses what is not there, negative indices included.
TEST_F(ScanResults, RecordsKeepTheirOrderAndTheEndMarkIsReportedOnce) {
    auto c = collection();
    Variant v;
    LONG result = 0;
    EXPECT_EQ(c->Next(&v, &result), S_OK);
    EXPECT_EQ(result, 0x04040103);
    LONG end = -1;
    EXPECT_EQ(c->AddScanResult(2, record(u"C:\\a").get(), &end), 0);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(c->AddScanResult(4, record(u"C:\\b").get(), &end), 0);
    EXPECT_EQ(end, 0);

    for (LONG i : {0, 1}) {
        Variant got;
        ASSERT_EQ(c->Next(&got, &result), S_OK);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(got.vt, VT_DISPATCH);
        ComPtr<IQvObInfection3> infection;
        ASSERT_EQ(got.pdispVal->QueryInterface(IQvObInfection3::iid, infection.put_void()), S_OK);
        LONG id = -1;
        infection->GetInfectionID(&id);
        EXPECT_EQ(id, i);
        Variant name, status;
        infection->GetFileName(&name, &result);
        EXPECT_EQ(std::u16string(name.bstrVal), i == 0 ? u"C:\\a" : u"C:\\b");
        infection->GetInfectionStatus(&status, &result);
        EXPECT_EQ(status.lVal, i == 0 ? 2 : 4);
        Variant hash;
        EXPECT_EQ(infection->GetFileHash(&hash), S_OK);
        EXPECT_EQ(hash.vt, VT_BSTR);
        EXPECT_EQ(hash.bstrVal, nullptr);
        Variant cleanable;
        infection->IsCleanable(0, &cleanable, &result);
        EXPECT_EQ(cleanable.boolVal, VARIANT_TRUE);
        Variant untouched;
        infection->GetVirusName(1, &untouched, &result);
        EXPECT_EQ(result, 0x04052712);
        EXPECT_EQ(untouched.vt, VT_EMPTY);
    }
    EXPECT_EQ(c->Next(&v, &result), S_OK);
    EXPECT_EQ(result, 0x04040103);
    c->Reset();
    Variant first;
    EXPECT_EQ(c->Next(&first, &result), S_OK);
    EXPECT_EQ(result, 0);
    for (LONG bad : {-1, 2}) {
        Variant none;
        EXPECT_EQ(c->Get(bad, &none, &result), S_OK);
        EXPECT_EQ(result, 0x04040490) << bad;
    }
    EXPECT_EQ(c->Next(nullptr, &result), E_INVALIDARG);
}

// Each detection counts under its virus type and status; a resolved one also as
// detected; the scanned count is the collection's own.
TEST_F(ScanResults, StatisticsCountByTypeAndStatus) {
    halvo::CQvStatistic s;
    EXPECT_EQ(s.Increase(5, 1, 2), S_OK);
    LONG v = 0;
    s.GetValue(4, &v);
    EXPECT_EQ(v, 1);
    s.GetValue(2, &v);
    EXPECT_EQ(v, 1) << "cleaned counts as detected too";
    s.GetValue(1, &v);
    EXPECT_EQ(v, 1) << "scanned is at least what was detected";
    EXPECT_EQ(s.Increase(9, 1, 1), E_INVALIDARG);
    EXPECT_EQ(s.Increase(5, 2, 7), E_INVALIDARG);
    v = 42;
    EXPECT_EQ(s.GetValue(0, &v), E_INVALIDARG);
    EXPECT_EQ(s.GetValue(21, &v), E_INVALIDARG);
    EXPECT_EQ(v, 42);

    // The bridge's records name detections (type 1); a record without names counts as type 3.
    auto c = collection();
    EXPECT_EQ(c->AddScanResult(1, record(u"C:\\y").get(), nullptr), 0);
    EXPECT_EQ(stat(c.get(), 2), 1);
    EXPECT_EQ(c->AddScanResult(1, record(u"C:\\z", {}).get(), nullptr), 0);
    EXPECT_EQ(stat(c.get(), 3), 1);
    c->SetScannedCount(7);
    EXPECT_EQ(stat(c.get(), 1), 7);
    Variant untouched;
    LONG result = 0;
    for (LONG bad : {0, 21}) {
        EXPECT_EQ(c->GetStats(bad, &untouched, &result), S_OK);
        EXPECT_EQ(result, static_cast<LONG>(0x80070057));
        EXPECT_EQ(untouched.vt, VT_EMPTY);
    }
    Variant table;
    ASSERT_EQ(c->GetStats2(&table, &result), S_OK);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(table.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(SafeArrayGetDim(table.parray), 2u);
    LONG lo = -1, hi = -1;
    SafeArrayGetLBound(table.parray, 2, &lo);
    SafeArrayGetUBound(table.parray, 2, &hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 20);
    LONG at[2] = {5, 1};
    Variant cell;
    ASSERT_EQ(SafeArrayGetElement(table.parray, at, &cell), S_OK);
    EXPECT_EQ(cell.lVal, 7);
}

// Actions on detections are not built: they say so instead of a success that changed
// nothing. Without the arguments they still fail first.
TEST_F(ScanResults, ActionsOnDetectionsAnswerNotSupported) {
    auto c = collection();
    c->AddScanResult(1, record(u"C:\\a").get(), nullptr);
    auto other = collection();  // any dispatch object serves as the caller's callback
    IDispatch* callback = static_cast<IQvObScanResult2*>(other.get());
    Variant ids;
    LONG result = 0;
    EXPECT_EQ(c->PerformActionByID(ids, 1, callback, &result), S_OK);
    EXPECT_EQ(result, 0x04040032);
    result = 0;
    EXPECT_EQ(c->PerformAction(1, callback, &result), S_OK);
    EXPECT_EQ(result, 0x04040032);
    EXPECT_EQ(c->PerformAction2(1, &result), E_INVALIDARG) << "no callback stored yet";
    ASSERT_EQ(c->SetScanCallback2(callback, &result), S_OK);
    result = 0;
    EXPECT_EQ(c->PerformActionByID2(ids, 1, &result), S_OK);
    EXPECT_EQ(result, 0x04040032);
    EXPECT_EQ(c->PerformAction(1, nullptr, &result), E_INVALIDARG);
}

// With the scan API's type library beside the program, a record answers IDispatch.
TEST_F(ScanResults, RecordsAnswerThroughTheirTypeInformation) {
    auto rec = record(u"C:\\a", {u"EICAR", u"Other"});
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(rec->QueryInterface(IID_IDispatch, dispatch.put_void()), S_OK);
    const LPCOLESTR name = u"GetVirusCount";
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(GUID{}, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    LONG count = 0;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BYREF | VT_I4;
    arg.plVal = &count;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXPECT_EQ(dispatch->Invoke(id, GUID{}, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(count, 2);
}

}  // namespace scan_results_test
