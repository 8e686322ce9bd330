/*
 * Tests two ends of a scan: CQvObScanCallback passing progress to its session, and CQvVirusMap
 * turning collected detections into report records. The first is checked with a session that
 * counts references and records calls. For the second, add fills a collection, ReportScanResult
 * sends it, and reports reads back the file that was written. The report library has to be
 * registered first, which InfectionMap does on top of the base fixture's COM setup.
 */
#include "service/ods_com/scan_callback.h"

#include <gtest/gtest.h>

#include <map>

#include "host/paths/paths.h"
#include "host/trust/system_path.h"
#include "service/ods_com/scan_results.h"
#include "testing/testing.h"

namespace scan_callback_test {

using host::com::ComPtr;
using host::com::Variant;

// The session's progress entry, recording what reaches it.
struct SessionDouble final : halvo::IQvObODSSessionProgress {
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Only counts and deletes nothing, as the double lives on the test's stack. A count of 0
    // therefore shows that the callback gave back its reference.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT Progress(LONG id, VARIANT info1, VARIANT) override {
        ids.push_back(id);
        last_vt = info1.vt;
        return answer;
    }
    ULONG refs = 0;
    std::vector<LONG> ids;
    VARTYPE last_vt = VT_EMPTY;
    HRESULT answer = S_OK;
};

struct ScanCallback : ::testing::Test {
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { CoUninitialize(); }
    halvo::testing::PrivateRoot root;
};

TEST_F(ScanCallback, ForwardsToItsSessionAndADetachedOneAnswersSuccess) {
    SessionDouble session;
    // A failure code, so that the answer can't be confused with the S_OK of a detached callback.
    session.answer = E_FAIL;
    halvo::CQvObScanCallback* made = nullptr;
    ASSERT_EQ(halvo::CQvObScanCallback::Create(&session, &made), S_OK);
    // Create hands over a reference, and adopt takes it without adding another. The reset below is
    // then enough to destroy the callback and release the session.
    auto attached = ComPtr<halvo::CQvObScanCallback>::adopt(made);
    EXPECT_EQ(session.refs, 1u);
    Variant info1, info2;
    info1.vt = VT_BOOL;
    info1.boolVal = VARIANT_TRUE;
    EXPECT_EQ(attached->Progress(4, info1, info2), E_FAIL) << "the session's answer";
    EXPECT_EQ(session.ids, std::vector<LONG>{4});
    EXPECT_EQ(session.last_vt, VT_BOOL);
    attached.reset();
    EXPECT_EQ(session.refs, 0u);

    ASSERT_EQ(halvo::CQvObScanCallback::Create(nullptr, &made), S_OK);
    auto detached = ComPtr<halvo::CQvObScanCallback>::adopt(made);
    EXPECT_EQ(detached->Progress(2, info1, info2), S_OK);
    ComPtr<IQvObScanCallback> as_callback;
    EXPECT_EQ(detached->QueryInterface(IQvObScanCallback::iid, as_callback.put_void()), S_OK);
}

struct InfectionMap : ScanCallback {
    void SetUp() override {
        // Comes first because it initializes COM for this thread.
        ScanCallback::SetUp();
        auto lib = host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "libobmap.so");
        ASSERT_TRUE(lib);
        ASSERT_EQ(host::obmap::register_obmap(*lib), S_OK);
    }
    static ComPtr<halvo::CQvObScanResult> collection() {
        halvo::CQvObScanResult* made = nullptr;
        EXPECT_EQ(halvo::CQvObScanResult::Create(&made), S_OK);
        return ComPtr<halvo::CQvObScanResult>::adopt(made);
    }
    static void add(halvo::CQvObScanResult* c, LONG status, std::vector<std::u16string> names) {
        halvo::CQvObInfection* rec = nullptr;
        ASSERT_EQ(halvo::CQvObInfection::Create(&rec), S_OK);
        rec->set_object_type(5);
        rec->set_file_name(u"C:\\f");
        for (auto& n : names) rec->add_virus_name(n);
        // The collection must keep the record by itself, since the local reference is released
        // right after this and the names are read only when the report is made.
        c->AddScanResult(status, rec, nullptr);
        rec->Release();
    }
    // Reads the records back from the report file in the data directory, so the tests check what
    // was stored and not just the return code.
    static std::vector<host::obmap::report> reports() {
        std::vector<host::obmap::report> out;
        host::obmap::read_reports(host::obmap::report_file(host::paths::data_dir()), out);
        return out;
    }
};

// One record per name, in name order, numbered from 1; a name repeated within one
// detection counts once; each record holds only its own pairs (the info object is
// cleared between records); no hash list without hashes.
TEST_F(InfectionMap, OneRecordPerNameWithHowItsFilesWereDealtWith) {
    auto c = collection();
    add(c.get(), 2, {u"EICAR"});
    add(c.get(), 4, {u"EICAR"});
    // Added last but expected first, because records are sorted by name. The name appears twice in
    // one detection and so gives 1 infected file, while EICAR in two detections gives 2.
    add(c.get(), 5, {u"Agent", u"Agent"});
    c->SetScannedCount(10);
    ASSERT_EQ(halvo::CQvVirusMap::ReportScanResult(c.get()), S_OK);
    const auto got = reports();
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::map<std::u16string, std::u16string>> records;
    for (const auto& r : got) {
        // Counted before the copy into a map, which would hide a repeated key.
        EXPECT_EQ(r.pairs.size(), 11u) << "exactly one record's pairs";
        records.emplace_back(r.pairs.begin(), r.pairs.end());
    }
    EXPECT_EQ(records[0][u"seq_num"], u"1");
    EXPECT_EQ(records[0][u"virusname"], u"Agent");
    EXPECT_EQ(records[0][u"infectedfiles"], u"1");
    EXPECT_EQ(records[0][u"deletedfiles"], u"1");
    EXPECT_EQ(records[1][u"seq_num"], u"2");
    EXPECT_EQ(records[1][u"virusname"], u"EICAR");
    EXPECT_EQ(records[1][u"infectedfiles"], u"2");
    // The detections with status 2 and 4 split into one cleaned and one quarantined file, which
    // together make up the 2 infected.
    EXPECT_EQ(records[1][u"cleanedfiles"], u"1");
    EXPECT_EQ(records[1][u"quarantinedfiles"], u"1");
    EXPECT_EQ(records[1][u"deletedfiles"], u"0");
    EXPECT_EQ(records[1][u"trustedpups"], u"0");
    EXPECT_EQ(records[1][u"virustype"], u"1");
    // This is the collection's scanned count, not the number of detections.
    EXPECT_EQ(records[1][u"fileCount"], u"10");
    EXPECT_EQ(records[1][u"sub_id"], u"1");
    // Uses count because operator[] would insert the missing key.
    EXPECT_EQ(records[1].count(u"hash_list"), 0u);
    EXPECT_EQ(records[1][u"report_datetime"].size(), 19u);
}

TEST_F(InfectionMap, AnEmptyCollectionSendsNothing) {
    auto c = collection();
    EXPECT_EQ(halvo::CQvVirusMap::ReportScanResult(c.get()), S_OK);
    // Success alone would not show that nothing was sent, so the test also checks that no report
    // file was created.
    EXPECT_FALSE(std::filesystem::exists(host::obmap::report_file(host::paths::data_dir())));
}

}  // namespace scan_callback_test
