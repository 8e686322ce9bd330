// The module's scans end to end in halvo-modhost: another client's scan mirrored, a quick
// scan over the bus, the protection service killed in the middle of a scan; and the scan
// worker's stop while the server's status event never appears.
#include <future>

#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/tests/com_doubles.h"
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
        // Held in its first files until the module follows it: its "starting" record comes
        // once it holds the session and polls it (the scan of two small files may otherwise
        // end before the module looks). Not "running": that record comes only for a change
        // the module sees while the server's progress id is a running one, and the bridge
        // shows the first file before it sets that id, so a poll between the two takes the
        // change in and nothing changes again while the files are held.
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
    const std::u16string results = scan_results_once(uR"("status":"completed")");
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

// The scan server as the driver sees it: sessions whose scans run until the test ends
// them.
class ScanServerDouble : public OdsApi {
public:
    class Unanswered : public ods_test::dispatch_stub<IQvObODSSession6> {
    public:
        HALVO_IQvObODSSession_METHODS(ODS_TEST_NOTIMPL)
        HALVO_IQvObODSSession2_METHODS(ODS_TEST_NOTIMPL)
        HALVO_IQvObODSSession3_METHODS(ODS_TEST_NOTIMPL)
        HALVO_IQvObODSSession4_METHODS(ODS_TEST_NOTIMPL)
        HALVO_IQvObODSSession5_METHODS(ODS_TEST_NOTIMPL)
        HALVO_IQvObODSSession6_METHODS(ODS_TEST_NOTIMPL)
    };
    class Session final : public Unanswered {
    public:
        HRESULT STDMETHODCALLTYPE GetScanInformation(VARIANT* id, VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*,
                                                     VARIANT*, VARIANT*, VARIANT*) override {
            ++polls;
            id->vt = VT_I4;
            id->lVal = finished ? 4 : 2;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE CloseSession(LONG* result) override {
            if (!finished) closed_while_running = true;
            *result = 0;
            return S_OK;
        }
        std::atomic<bool> finished{false}, closed_while_running{false};
        std::atomic<int> polls{0};
    };
    class Scanner final : public ods_test::dispatch_stub<IQvObScan2> {
    public:
        HALVO_IQvObScan_METHODS(ODS_TEST_NOTIMPL)
        HALVO_IQvObScan2_METHODS(ODS_TEST_NOTIMPL)
    };
    class ScannerApi final : public OdsScannerApi {
    public:
        using OdsScannerApi::OdsScannerApi;
        HRESULT Scan2(VARIANT, VARIANT, VARIANT, LONG* result) override {
            *result = 0;
            return S_OK;
        }
    };
    class SessionApi final : public OdsSessionApi {
    public:
        using OdsSessionApi::OdsSessionApi;
        std::shared_ptr<OdsScannerApi> GetScanner() override {
            auto scanner = ComPtr<Scanner>::adopt(new Scanner);
            scanner->AddRef();
            return std::make_shared<ScannerApi>(scanner.get());
        }
    };

    std::u16string statusEventName() const override {
        return u"Global\\orqmod-test-server-" + host::text::to_utf16(std::to_string(::getpid()));
    }
    DWORD eventRetryInterval() const override { return 10; }
    DWORD pollInterval() const override { return 10; }
    std::shared_ptr<OdsSessionApi> openOdsSessionApi(bool create, LONG, std::u16string&) override {
        if (!create) return nullptr;
        std::lock_guard lock(m_);
        auto session = ComPtr<Session>::adopt(new Session);
        session->AddRef();
        sessions_.push_back(session);
        cv_.notify_all();
        return std::make_shared<SessionApi>(session.get());
    }
    ComPtr<Session> session(std::size_t i, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return sessions_.size() > i; })) return nullptr;
        return sessions_[i];
    }
    std::size_t made() {
        std::lock_guard lock(m_);
        return sessions_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ComPtr<Session>> sessions_;
};

// Starts queued while no session was held: the second, which the driver takes from the
// queue during the first scan's wait (another request wakes it), waits for that scan's
// end; it never closes the running scan's session.
TEST(OrqModComDriver, AQueuedStartWaitsForTheRunningScansEnd) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto api = std::make_shared<ScanServerDouble>();
    HANDLE status = CreateEventW(nullptr, TRUE, FALSE, api->statusEventName().c_str());
    ASSERT_NE(status, nullptr);
    {
        ScanActivityTask task(api, nullptr);
        ASSERT_TRUE(task.startOrbelt(std::make_shared<ScanRequest>(uR"({"scan_type":"quick"})")));
        ASSERT_TRUE(task.startOrbelt(std::make_shared<ScanRequest>(uR"({"scan_type":"full"})")));
        task.start();
        auto first = api->session(0);
        ASSERT_TRUE(first);
        ASSERT_TRUE(halvo::testing::eventually([&] { return first->polls >= 1; }, 30s));
        ASSERT_TRUE(task.refreshScanProgress());
        // Polled on after the driver took the second start from the queue (or closed for it).
        const int polled = first->polls;
        ASSERT_TRUE(halvo::testing::eventually([&] { return first->polls >= polled + 3 || api->made() > 1; }, 30s));
        first->finished = true;
        auto second = api->session(1);
        EXPECT_TRUE(second) << "the second start runs after the first scan";
        EXPECT_FALSE(first->closed_while_running);
        if (second) second->finished = true;
        task.stop();
    }
    CloseHandle(status);
    CoUninitialize();
}

// Starts queued while no session is held wait one of a kind at a time: anyone may send
// them, and each would keep its whole request.
TEST(OrqModComDriver, OneStartOfAKindWaitsAtATime) {
    ScanActivityTask task(std::make_shared<NeverCreatedStatusEvent>(), nullptr);  // its worker never runs
    const struct {
        const char16_t* payload;
        bool queued;
    } starts[] = {
        {uR"({"scan_type":"quick"})", true},
        {uR"({"scan_type":"quick"})", false},
        {uR"({"scan_type":"full"})", true},
        {uR"({"scan_type":"right_click","paths":["C:\\a"]})", true},
        {uR"({"scan_type":"right_click","paths":["C:\\b"]})", false},
        {uR"({"scan_type":"full"})", false},
    };
    for (const auto& s : starts)
        EXPECT_EQ(task.startOrbelt(std::make_shared<ScanRequest>(s.payload)), s.queued) << host::text::to_utf8(s.payload);
}

}  // namespace orqmod_scan_end_to_end_test
