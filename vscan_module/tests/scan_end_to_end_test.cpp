// The module's scans end to end in halvo-modhost: another client's scan mirrored, a quick
// scan over the bus, the protection service killed in the middle of a scan; and the scan
// worker's stop while the server's status event never appears.
#include <future>

#include "service/ods_com/ods_interfaces.h"
#include "vscan_module/scan_com.h"
#include "vscan_module/tests/root_scan_fixture.h"

namespace orqmod_scan_end_to_end_test {

using namespace orqmod_root_scan;
using host::com::ComPtr;

constexpr LONG kClosedSession = 0x10003;

// Another client of the on-demand scan server in this login session (the module's too):
// its session of a custom scan, made new.
struct OtherClient {
    OtherClient() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~OtherClient() {
        session = nullptr;
        CoUninitialize();
    }
    bool start_scan(const fs::path& folder) {
        ComPtr<IQvClassFactory> factory;
        ComPtr<IQvObODS5> server;
        if (FAILED(CoGetClassObject(CLSID_CoQvObODS, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                    reinterpret_cast<void**>(factory.put()))) ||
            FAILED(factory->CreateInstance(IQvObODS5::iid, reinterpret_cast<void**>(server.put()))))
            return false;
        VARIANT dispatch, created, type;
        LONG result = -1;
        server->GetScanSession(2, 2, &dispatch, &created, &type, &result);
        if (dispatch.vt == VT_DISPATCH && dispatch.pdispVal)
            dispatch.pdispVal->QueryInterface(IQvObODSSession7::iid, reinterpret_cast<void**>(session.put()));
        VariantClear(&dispatch);
        if (!session) return false;
        const std::u16string path = *host::trust::system_path_from_linux(folder);
        VARIANT none, what;
        VariantInit(&none);
        VariantInit(&what);
        what.vt = VT_ARRAY | VT_BSTR;
        what.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
        LONG index = 0;
        BSTR b = SysAllocString(path.c_str());
        SafeArrayPutElement(what.parray, &index, b);
        SysFreeString(b);
        const HRESULT hr = session->StartScan(none, none, what, &result);
        VariantClear(&what);
        return hr == S_OK && result == 0;
    }
    LONG progress_id() {
        VARIANT id, a, b;
        VariantInit(&id);
        if (FAILED(session->GetScanProgress(&id, &a, &b))) return -1;
        VariantClear(&a);
        VariantClear(&b);
        return id.lVal;
    }
    ComPtr<IQvObODSSession7> session;
};

TEST_F(RootOrqModComScan, AnotherClientsScanIsMirroredAndItsSessionLeftOpen) {
    ASSERT_NO_FATAL_FAILURE(start_modhost());
    const fs::path folder = scan_folder();
    OtherClient client;
    {
        // Held in its first file until the module follows it.
        service_env::FrozenEngine frozen(env_.root);
        ASSERT_TRUE(frozen.frozen());
        ASSERT_TRUE(client.start_scan(folder)) << service_env::all_logs(env_.root.logs());
        ASSERT_TRUE(progress_record(0, {u"starting"}, 60s));
    }
    auto last = final_record();
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"completed");
    EXPECT_EQ(member(last, u"scan_type"), u"custom_scan");
    const auto seen = statuses();
    EXPECT_EQ(seen.front(), u"starting");
    EXPECT_NE(std::find(seen.begin(), seen.end(), u"running"), seen.end());
    auto found = threats();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(u"eicar.com"), std::u16string::npos) << host::text::to_utf8(found[0]);
    EXPECT_NE(scan_results().find(uR"("issues_found":1)"), std::u16string::npos);

    // Once the module is gone, whatever it did to the session is done: the session is still
    // the client's, open, with its ended scan.
    modhost_->signal(SIGTERM);
    EXPECT_EQ(modhost_->wait(30s).exit_code, 0);
    EXPECT_NE(client.progress_id(), kClosedSession);
    LONG result = -1;
    EXPECT_EQ(client.session->CloseSession(&result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(client.progress_id(), kClosedSession);
}

// The service killed while the module follows a scan it started: the poll that fails ends
// the scan with the error record; once the service is back, the next scan is reported.
TEST_F(RootOrqModComScan, AServiceKilledMidScanGivesTheErrorRecordAndTheNextScanIsReported) {
    ASSERT_NO_FATAL_FAILURE(start_modhost());
    const fs::path folder = scan_folder();
    {
        service_env::FrozenEngine frozen(env_.root);
        ASSERT_TRUE(frozen.frozen());
        right_click(folder);
        ASSERT_TRUE(progress_record(0, {u"starting"}, 60s));
        service_->signal(SIGKILL);
        EXPECT_FALSE(service_->wait(30s).timed_out);
    }
    auto last = progress_record(0, {u"completed", u"error"}, 30s);
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"error");

    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::size_t before = inbox_.size();
    right_click(folder);
    last = final_record(before);
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"completed");
    const auto seen = statuses(before);
    EXPECT_EQ(seen.front(), u"starting");
    auto found = threats();
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found.back().find(u"eicar.com"), std::u16string::npos) << host::text::to_utf8(found.back());
}

// Scans over the bus: a quick scan of a root whose start-up entries name EICAR.
class RootOrqModBusScan : public RootOrqModComScan {
protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        // Only EICAR convicts: the root's test signatures match the running test programs,
        // which the quick scan reaches.
        fs::remove(env_.root.data() / "engine/content/halvo-test.ndb");
        // The program folders the quick scan walks, kept small; EICAR run at start-up.
        const fs::path planted = env_.root.root() / "planted";
        fs::create_directories(planted / "programs");
        fs::create_directories(planted / "common");
        const std::u16string version = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
        service_env::set_string(version.c_str(), u"ProgramFilesDir",
                                *host::trust::system_path_from_linux(planted / "programs"));
        service_env::set_string(version.c_str(), u"CommonFilesDir",
                                *host::trust::system_path_from_linux(planted / "common"));
        eicar_ = planted / "eicar" / "orqmod_eicar.exe";
        halvo::testing::write_file(eicar_, service_env::kEicar);
        service_env::set_string((version + u"\\Run").c_str(), u"OrqModEicar",
                                *host::trust::system_path_from_linux(eicar_));
        RootOrqModComScan::SetUp();
    }
    fs::path eicar_;
};

TEST_F(RootOrqModBusScan, AQuickScanGivesItsProgressResultsAndOneThreatPerDetection) {
    use_bus_transport();
    ASSERT_NO_FATAL_FAILURE(start_modhost());
    ASSERT_NO_FATAL_FAILURE(watch_broadcasts());
    run_scan(R"({"scan_type":"quick"})");
    auto last = progress_record(0, {u"completed", u"error", u"cancelled"}, 240s);
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"completed");
    const auto seen = statuses();
    EXPECT_EQ(seen.front(), u"starting");
    EXPECT_NE(std::find(seen.begin(), seen.end(), u"running"), seen.end());
    EXPECT_EQ(seen.back(), u"completed");
    std::size_t infected = 0;
    for (auto& b : broadcasts_.all()) infected += b->getUserData().find(u"scan_infected") != std::u16string::npos;
    const auto found = threats();
    EXPECT_EQ(found.size(), infected);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(u"orqmod_eicar.exe"), std::u16string::npos) << host::text::to_utf8(found[0]);
    const std::u16string results = scan_results();
    EXPECT_NE(results.find(uR"("status":"completed")"), std::u16string::npos) << host::text::to_utf8(results);
    EXPECT_NE(results.find(uR"("issues_found":1)"), std::u16string::npos) << host::text::to_utf8(results);
}

// The server's status event never appears: the worker retries opening it once per
// interval (five minutes here), and a stop ends that wait rather than running it out.
class NeverCreatedStatusEvent : public OdsApi {
public:
    std::u16string statusEventName() const override {
        return u"Global\\orqmod-test-never-" + host::text::to_utf16(std::to_string(::getpid()));
    }
    DWORD eventRetryInterval() const override {
        asked.set_value();
        return 300000;
    }
    mutable std::promise<void> asked;
};

TEST(OrqModComDriver, AStopWhileTheStatusEventNeverAppearsEndsTheRetryWait) {
    auto api = std::make_shared<NeverCreatedStatusEvent>();
    auto asked = api->asked.get_future();
    ScanActivityTask task(api, nullptr);
    task.start();
    // The worker is about to try the event and wait out the interval.
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    auto stopped = std::async(std::launch::async, [&] { task.stop(); });
    EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waited for the retry interval";
}

}  // namespace orqmod_scan_end_to_end_test
