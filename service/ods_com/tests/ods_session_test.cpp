#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/com/com.h"
#include "host/obmap/obmap.h"
#include "host/os/power_source.h"
#include "host/paths/paths.h"
#include "host/qoblog/qoblog.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/orq_config_object.h"
#include "service/Utils/tests/telemetry_test_support.h"
#include "service/Utils/settings_object.h"
#include "service/Utils/telemetry.h"
#include "service/ods_com/monitors.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/ods_session.h"
#include "service/ods_com/scan_settings.h"
#include "service/ods_com/tests/ods_test_root.h"
#include "service/results/security_history.h"
#include "testing/testing.h"

namespace ods_session_test {

using host::com::ComPtr;
using halvo::testing::PrivateRoot;

// What the progress bridges of this process were asked. The bridge lives in the
// service's engine half, which these tests do not run; a double stands for it and
// answers as the bridge does.
struct BridgeLog {
    std::mutex mutex;
    struct Entry {
        int starts = 0, shutdowns = 0, stops = 0;
        LONG scan_type = 0;
        DWORD pid = 0;
        std::vector<std::u16string> paths;
        ComPtr<IQvObScanCallback> callback;
    };
    std::vector<Entry> bridges;
    bool refuse = false;  // the engine refuses the next starts
};
BridgeLog& bridge_log() {
    static BridgeLog log;
    return log;
}

class BridgeDouble final : public halvo::IComponent, public halvo::IKolODSProgressBridge {
public:
    BridgeDouble() {
        std::lock_guard lock(bridge_log().mutex);
        index_ = bridge_log().bridges.size();
        bridge_log().bridges.emplace_back();
    }
    std::u16string GetName() const override { return halvo::kProgressBridgeComponentName; }
    void Shutdown() override { with([](auto& e) { ++e.shutdowns; }); }
    bool SetCallback(ComPtr<IQvObScanCallback> callback) override {
        if (!callback) return false;
        with([&](auto& e) { e.callback = callback; });
        return true;
    }
    bool StartScan(LONG type, const VARIANT& what, DWORD pid) override {
        with([&](auto& e) {
            ++e.starts;
            e.scan_type = type;
            e.pid = pid;
            e.paths.clear();
            if (what.vt != (VT_ARRAY | VT_BSTR) || !what.parray) return;
            for (LONG i = 0; i < static_cast<LONG>(what.parray->rgsabound[0].cElements); ++i) {
                BSTR b = nullptr;
                SafeArrayGetElement(what.parray, &i, &b);
                e.paths.emplace_back(b ? b : u"");
                SysFreeString(b);
            }
        });
        if (std::lock_guard lock(bridge_log().mutex); bridge_log().refuse) return false;
        // As the bridge: a restart scan of no files has nothing to scan.
        return type != 8 || (what.vt == (VT_ARRAY | VT_BSTR) && what.parray && what.parray->rgsabound[0].cElements);
    }
    bool StopScan() override {
        with([](auto& e) { ++e.stops; });
        return true;
    }
    bool PauseScan() override { return true; }
    bool ResumeScan() override { return true; }
    bool scan_synchronous(LONG type, const VARIANT& what, DWORD pid, scan_finished_info_* info) override {
        if (!StartScan(type, what, pid)) return false;
        *info = scan_finished_info_{1, 1, 0, 3, 4, 0};
        return true;
    }
    LONG IsPauseAllowed() const override { return 1; }
    LONG IsSkipAllowed() const override { return 0; }
    LONG IsPausingOrPaused() const override { return 0; }
    LONG GetProgressPercentage() const override { return 0; }
    std::u16string GetCurrentFile() override { return {}; }
    void set_follows_every_scan(bool) override {}

private:
    template <class F>
    void with(F f) {
        std::lock_guard lock(bridge_log().mutex);
        f(bridge_log().bridges[index_]);
    }
    std::size_t index_ = 0;
};

// COM plumbing of the doubles below.
template <class Itf>
class dispatch_double : public Itf {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!accepts(riid)) return E_NOINTERFACE;
        *ppv = static_cast<Itf*>(this);
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (!n) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    virtual ~dispatch_double() = default;

protected:
    virtual bool accepts(REFIID riid) const = 0;

private:
    host::com::RefCount refs_{0};
};

// The callback holder as the session uses it: Progress goes to the session.
class CallbackDouble final : public dispatch_double<IQvObScanCallback> {
public:
    explicit CallbackDouble(halvo::CQvObODSSession* s) : session_(s) {}
    HRESULT STDMETHODCALLTYPE Progress(LONG id, VARIANT a, VARIANT b) override {
        return session_ ? session_->Progress(id, a, b) : S_OK;
    }

private:
    bool accepts(REFIID riid) const override {
        return riid == IID_IUnknown || riid == IID_IDispatch || riid == IQvObScanCallback::iid;
    }
    ComPtr<halvo::CQvObODSSession> session_;
};

HRESULT make_callback_double(halvo::CQvObODSSession* s, IQvObScanCallback** out) {
    *out = new CallbackDouble(s);
    (*out)->AddRef();
    return S_OK;
}

// Log lines, with a wait for one to appear.
class Log {
public:
    Log() {
        halvo::kol_log::set_sink([this](DWORD, std::u16string_view text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
            cv_.notify_all();
        });
    }
    ~Log() { halvo::kol_log::set_sink(nullptr); }
    bool wait(const std::u16string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return count_locked(text) > 0; });
    }
    std::size_t count(const std::u16string& text) {
        std::lock_guard lock(mutex_);
        return count_locked(text);
    }

private:
    std::size_t count_locked(const std::u16string& text) const {
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::u16string::npos;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::u16string> lines_;
};

class OdsSession : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        saved_ = halvo::ComponentFactory::Instance().Save();
        halvo::ComponentFactory::Instance().Register(halvo::kProgressBridgeComponentName, [](halvo::ManagerRef) {
            return halvo::ComponentResult{{}, std::make_unique<BridgeDouble>()};
        });
        previous_maker_ = halvo::set_scan_callback_maker(&make_callback_double);
        {
            std::lock_guard lock(bridge_log().mutex);
            bridge_log().bridges.clear();
        }
        ASSERT_EQ(CQvGITHelper::Create(), S_OK);
        server_ = new halvo::CQvObODS;
    }
    void TearDown() override {
        server_->OnShutdown();
        server_->Release();
        CQvGITHelper::Destroy();
        {
            std::lock_guard lock(bridge_log().mutex);
            bridge_log().bridges.clear();  // the callbacks hold the sessions
            bridge_log().refuse = false;
        }
        halvo::set_scan_callback_maker(previous_maker_);
        halvo::ComponentFactory::Instance().Restore(std::move(saved_));
        CoUninitialize();
    }
    ComPtr<IQvObODSSession7> scheduled(LONG type = 4) {
        IQvObODSSession7* s = nullptr;
        EXPECT_EQ(server_->CreateScheduledScanSession(type, &s), S_OK);
        return ComPtr<IQvObODSSession7>::adopt(s);
    }
    static BridgeLog::Entry bridge(std::size_t i) {
        std::lock_guard lock(bridge_log().mutex);
        return bridge_log().bridges.at(i);
    }
    static HRESULT progress(std::size_t bridge_index, LONG id, VARIANT info1 = {}) {
        VARIANT empty;
        VariantInit(&empty);
        return bridge(bridge_index).callback->Progress(id, info1, empty);
    }
    static VARIANT boolean(bool b) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return v;
    }
    // The product's settings of the staging install, where the session reads its delay.
    static void load_settings() {
        auto stage = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
                              REG_SZ, stage.c_str(), static_cast<DWORD>((stage.size() + 1) * 2)),
                  ERROR_SUCCESS);
        ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
    }
    static LSTATUS set_delay(DWORD delay) {
        return SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL",
                           u"ods_session_close_delay_ms", REG_DWORD, &delay, 4);
    }
    static LONG progress_id(IQvObODSSession7* s) {
        host::com::Variant id, a, b;
        s->GetScanProgress(&id, &a, &b);
        return id.lVal;
    }

    PrivateRoot root_;
    halvo::ComponentFactory::Registrations saved_;
    halvo::ScanCallbackMaker previous_maker_ = nullptr;
    halvo::CQvObODS* server_ = nullptr;
};

TEST_F(OdsSession, ResultCodes) {
    EXPECT_EQ(halvo::make_result_code(2, 87), 0x04040057);
    EXPECT_EQ(halvo::make_win32_result_code(0x20000), 0x20000);
    EXPECT_EQ(halvo::make_result_code(5, 0), 0);
    EXPECT_EQ(halvo::make_win32_result_code(1168), 0x04040490);
}

// Without the bridge's component (or the callback holder) a session cannot be made, and
// the server says so.
TEST_F(OdsSession, NoBridgeNoSession) {
    halvo::ComponentFactory::Instance().Restore(saved_);
    saved_ = halvo::ComponentFactory::Instance().Save();
    Log log;
    IQvObODSSession7* s = nullptr;
    EXPECT_EQ(server_->CreateScheduledScanSession(4, &s), E_OUTOFMEMORY);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(log.count(u"Unable to create a Kol ODS Progress Bridge component."), 1u);
}

TEST_F(OdsSession, InitialisedClosedOnceAndStillAnswering) {
    auto s = scheduled();
    ASSERT_TRUE(s);
    LONG v = 0;
    EXPECT_EQ(s->GetScanType(&v), S_OK);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(s->GetConfigId(&v), S_OK);
    EXPECT_EQ(v, 0);  // the scheduler's session
    EXPECT_EQ(s->SetConfigId(7), S_OK);
    EXPECT_EQ(s->GetConfigId(&v), S_OK);
    EXPECT_EQ(v, 7);
    v = 55;
    EXPECT_EQ(s->StartDATUpdate(&v), E_NOTIMPL);
    EXPECT_EQ(v, 55);
    EXPECT_EQ(progress_id(s.get()), 0x10000);
    EXPECT_EQ(s->GetScanType(nullptr), E_INVALIDARG);

    // A second scheduled session waits until this one is gone.
    IQvObODSSession7* other = nullptr;
    Log log;
    for (int i = 0; i < 2; ++i) {
        LONG r = -1;
        EXPECT_EQ(s->CloseSession(&r), S_OK);
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(bridge(0).shutdowns, 1);
    // Published once (the test has no bus: the failure is what is logged).
    EXPECT_EQ(log.count(u"Failed to publish message."), 1u);
    EXPECT_EQ(progress_id(s.get()), 0x10003);
    EXPECT_EQ(server_->CreateScheduledScanSession(4, &other), S_OK);
    if (other) other->Release();
}

// The session's scanner: made once, of the session's scan type, called back through the
// session; a closed session's scanner is stopped.
TEST_F(OdsSession, GetScannerHandsOutOneScannerOfTheSession) {
    auto s = scheduled();
    ASSERT_TRUE(s);
    IDispatch* first = nullptr;
    IDispatch* second = nullptr;
    ASSERT_EQ(s->GetScanner(&first), S_OK);
    ASSERT_EQ(s->GetScanner(&second), S_OK);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    host::com::ComPtr<IQvObScan3> scanner;
    ASSERT_EQ(first->QueryInterface(IQvObScan3::iid, reinterpret_cast<void**>(scanner.put())), S_OK);
    LONG type = 0;
    EXPECT_EQ(scanner->GetScanType(&type), S_OK);
    EXPECT_EQ(type, 2);  // the scanner keeps the index of the session type's bit (4)
    first->Release();
    second->Release();
    EXPECT_EQ(s->GetScanner(nullptr), E_INVALIDARG);
    LONG r = -1;
    EXPECT_EQ(s->CloseSession(&r), S_OK);
}

TEST_F(OdsSession, ProgressNotifications) {
    auto s = scheduled();
    ASSERT_TRUE(s);
    LONG control = -1;
    // 19 takes only a boolean; it comes from the service's own broadcast.
    VARIANT i4;
    VariantInit(&i4);
    i4.vt = VT_I4;
    i4.lVal = 1;
    EXPECT_EQ(progress(0, 19, i4), S_OK);
    s->GetControl(&control);
    EXPECT_EQ(control, 0);
    EXPECT_EQ(progress(0, 19, boolean(true)), S_OK);
    s->GetControl(&control);
    EXPECT_EQ(control, 1);
    EXPECT_EQ(progress_id(s.get()), 0x10000);  // 19 and 20 are not stored
    EXPECT_EQ(progress(0, 2), S_OK);
    EXPECT_EQ(progress_id(s.get()), 2);
    // An error closes the session.
    EXPECT_EQ(progress(0, 18), S_OK);
    EXPECT_EQ(progress_id(s.get()), 0x10003);
    EXPECT_EQ(bridge(0).shutdowns, 1);
}

// Requests go to the session's bridge; a refused start closes the session.
TEST_F(OdsSession, ControlThroughTheBridge) {
    auto s = scheduled(4);
    ASSERT_TRUE(s);
    VARIANT none;
    VariantInit(&none);
    LONG r = -1;
    scan_finished_info_ info{};
    EXPECT_EQ(s->ScanSynchronous(none, none, 9, &info), S_OK);
    EXPECT_EQ(info.scanned, 3u);
    EXPECT_EQ(bridge(0).pid, 9u);  // the service's own call names any process
    EXPECT_EQ(s->StopScan(&r), S_OK);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(bridge(0).stops, 1);
    host::com::Variant file;
    EXPECT_EQ(s->GetCurrentFile(&file, &r), E_INVALIDARG);  // between scans
    EXPECT_EQ(r, 0x0405271E);
    s->CloseSession(&r);

    auto restart = scheduled(8);  // the bridge refuses a restart scan of no files
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->StartScan(none, none, none, &r), S_FALSE);
    EXPECT_EQ(r, 1627);
    EXPECT_EQ(progress_id(restart.get()), 0x10003);
    EXPECT_EQ(bridge(1).shutdowns, 1);
}

// A full-screen period of the system-activity monitor ends at once when a session is made
// and when a session starts a scan, at once or synchronously.
TEST_F(OdsSession, MakingASessionAndStartingItsScansEndAFullScreenPeriod) {
    auto& monitor = halvo::CQvActiveMonitor::Instance();
    ASSERT_EQ(monitor.Start(nullptr), S_OK);
    struct StopAtEnd {
        halvo::CQvActiveMonitor& m;
        ~StopAtEnd() {
            m.Stop();
            m.Wait();
        }
    } stop_at_end{monitor};
    HANDLE begin = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, halvo::CQvActiveMonitor::kBeginEvent);
    HANDLE end = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, halvo::CQvActiveMonitor::kEndEvent);
    struct CloseAtEnd {
        HANDLE a, b;
        ~CloseAtEnd() {
            if (a) CloseHandle(a);
            if (b) CloseHandle(b);
        }
    } close_at_end{begin, end};
    ASSERT_TRUE(begin && end);
    // A period as the monitor marks one: begin set, end reset.
    const auto full_screen = [&] {
        SetEvent(begin);
        ResetEvent(end);
    };
    const auto period_ended = [&] {
        return WaitForSingleObject(end, 0) == WAIT_OBJECT_0 && WaitForSingleObject(begin, 0) == WAIT_TIMEOUT;
    };
    full_screen();
    ASSERT_FALSE(period_ended());
    auto s = scheduled(4);
    ASSERT_TRUE(s);
    EXPECT_TRUE(period_ended()) << "session made";
    VARIANT none;
    VariantInit(&none);
    LONG r = -1;
    full_screen();
    ASSERT_EQ(s->StartScanFromProcess(none, none, 0, &r), S_OK);
    EXPECT_TRUE(period_ended()) << "scan started";
    full_screen();
    scan_finished_info_ info{};
    ASSERT_EQ(s->ScanSynchronous(none, none, 0, &info), S_OK);
    EXPECT_TRUE(period_ended()) << "synchronous scan";
    s->CloseSession(&r);
}

// The machine goes off at the end of a clean, completed scan only when asked for it,
// and never for a scan that was stopped.
TEST_F(OdsSession, PowerOffAtScanEnd) {
    std::vector<bool> calls;
    auto previous = host::os::set_power_off_call([&](bool reboot) {
        calls.push_back(reboot);
        return DWORD{0};
    });
    struct Case {
        bool asked;
        bool stopped;
        std::size_t off;
    } cases[] = {{false, false, 0}, {true, true, 0}, {true, false, 1}};
    for (const auto& c : cases) {
        calls.clear();
        auto s = scheduled(4);
        ASSERT_TRUE(s);
        std::size_t b;
        {
            std::lock_guard lock(bridge_log().mutex);
            b = bridge_log().bridges.size() - 1;
        }
        progress(b, 19, boolean(c.asked));
        progress(b, 4, boolean(c.stopped));
        EXPECT_EQ(calls.size(), c.off) << c.asked << c.stopped;
        LONG r = 0;
        s->CloseSession(&r);
    }
    host::os::set_power_off_call(previous);
}

// A completed scheduled scan with nothing outstanding closes its session after the delay,
// unless the client asks for the details first.
TEST_F(OdsSession, ScheduledSessionClosesAfterTheDelay) {
    ASSERT_NO_FATAL_FAILURE(load_settings());
    ASSERT_EQ(set_delay(100), ERROR_SUCCESS);
    {
        Log log;
        auto s = scheduled();
        ASSERT_TRUE(s);
        progress(0, 4, boolean(false));
        ASSERT_TRUE(log.wait(u"Closed session with result = 0"));
        EXPECT_EQ(progress_id(s.get()), 0x10003);
    }
    // The end of the completed scheduled scan is recorded: for the user it ran for (the
    // service's own, as nobody called) and for the machine.
    struct Stamp {
        const char16_t *section, *user, *name;
    } stamps[] = {{u"Orq\\ODS\\ScheduledScan", u"S-1-5-18", u"Previous_scan_date"},
                  {u"Orq\\ODS\\SCHEDULEDSCAN", nullptr, u"Previous_Scan_Completed_date"}};
    for (const auto& stamp : stamps) {
        halvo::settings_object settings;
        host::com::Variant date;
        ASSERT_EQ(settings.Open(stamp.section, stamp.user), S_OK);
        EXPECT_EQ(settings.GetValue(stamp.name, &date), S_OK);
        EXPECT_EQ(date.vt, VT_DATE);
    }
    ASSERT_EQ(set_delay(60000), ERROR_SUCCESS);
    Log log;
    auto s = scheduled();
    ASSERT_TRUE(s);
    progress(1, 4, boolean(false));
    host::com::Variant list;
    EXPECT_EQ(s->GetInfectionList(1, 7, &list), S_OK);
    ASSERT_TRUE(log.wait(u"Skipping closing of session. User has requested scan details."));
    EXPECT_EQ(progress_id(s.get()), 4);
}

// The security-history library and the infection-map server of the private root, as the
// suite installs them; what they were handed, read back.
struct SuiteRecords {
    std::shared_ptr<halvo::yss_security_history_logger> previous;
    SuiteRecords() {
        const std::u16string folder = *host::trust::system_path_from_linux(PrivateRoot::install());
        EXPECT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir 64",
                              REG_SZ, folder.c_str(), static_cast<DWORD>((folder.size() + 1) * 2)),
                  ERROR_SUCCESS);
        halvo::detail::reset_lvt_run_switch();
        std::shared_ptr<halvo::yss_security_history_logger> logger;
        EXPECT_FALSE(halvo::detail::make_security_history_logger(logger));
        previous = halvo::detail::set_security_history_logger(logger);
        auto lib = host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "libobmap.so");
        EXPECT_EQ(host::obmap::register_obmap(*lib), S_OK);
    }
    ~SuiteRecords() {
        halvo::detail::set_security_history_logger(previous);
        halvo::detail::reset_lvt_run_switch();
    }
    static std::vector<std::uint32_t> history_types() {
        std::vector<host::qoblog::entry> entries;
        std::string error;
        host::qoblog::read_history(host::qoblog::history_file(host::paths::data_dir()), entries, error);
        std::vector<std::uint32_t> types;
        for (const auto& e : entries) types.push_back(e.type);
        return types;
    }
    static std::vector<host::obmap::report> reports() {
        std::vector<host::obmap::report> out;
        host::obmap::read_reports(host::obmap::report_file(host::paths::data_dir()), out);
        return out;
    }
};

// A collection of the engine's kind holding one detection.
VARIANT one_detection() {
    halvo::CQvObScanResult* made = nullptr;
    EXPECT_EQ(halvo::CQvObScanResult::Create(&made), S_OK);
    halvo::CQvObInfection* record = nullptr;
    EXPECT_EQ(halvo::CQvObInfection::Create(&record), S_OK);
    record->set_object_type(5);
    record->set_file_name(u"C:\\data\\eicar.com");
    record->add_virus_name(u"Eicar-Test-Signature");
    made->AddScanResult(4, record, nullptr);  // quarantined: nothing outstanding
    made->SetScannedCount(3);
    record->Release();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = static_cast<IQvObScanResult2*>(made);
    return v;
}

// However a session closes (its client, the delay after a scheduled scan, the service's
// stop), it says so on the bus once and writes the infection-map report and the scan's
// statistics and summary once; the scan's detections were written at its end.
TEST_F(OdsSession, ClosingWritesTheScanLogAndTheInfectionMapOnceWhateverClosesIt) {
    ASSERT_NO_FATAL_FAILURE(load_settings());
    SuiteRecords suite;
    enum class Closer { client, delay, service_stop };
    std::size_t b = 0;
    for (Closer closer : {Closer::client, Closer::delay, Closer::service_stop}) {
        SCOPED_TRACE(static_cast<int>(closer));
        // The library keeps its file open: what each case adds is read after what was there.
        const std::size_t history_before = SuiteRecords::history_types().size();
        const std::size_t reports_before = SuiteRecords::reports().size();
        const auto added = [&] {
            auto all = SuiteRecords::history_types();
            return std::vector<std::uint32_t>(all.begin() + static_cast<long>(std::min(history_before, all.size())),
                                              all.end());
        };
        ASSERT_EQ(set_delay(closer == Closer::delay ? 100 : 600000), ERROR_SUCCESS);
        Log log;
        auto s = scheduled();
        ASSERT_TRUE(s);
        VARIANT result = one_detection();
        progress(b, 1, result);
        VariantClear(&result);
        progress(b, 4, boolean(false));  // nothing read as outstanding: the delay starts
        EXPECT_EQ(added(), std::vector<std::uint32_t>{15u}) << "a scheduled scan's detection";
        LONG r = 0;
        switch (closer) {
            case Closer::client: EXPECT_EQ(s->CloseSession(&r), S_OK); break;
            case Closer::delay: ASSERT_TRUE(log.wait(u"Closed session with result = 0")); break;
            case Closer::service_stop: server_->OnShutdown(); break;
        }
        EXPECT_EQ(s->CloseSession(&r), S_OK);  // a second close adds nothing
        EXPECT_EQ(log.count(u"Failed to publish message."), 1u);  // published once (the test has no bus)
        EXPECT_EQ(added(), (std::vector<std::uint32_t>{15u, 0x10000000u, 0x10000002u}));
        const auto reports = SuiteRecords::reports();
        ASSERT_EQ(reports.size(), reports_before + 1);
        const std::map<std::u16string, std::u16string> pairs(reports.back().pairs.begin(), reports.back().pairs.end());
        EXPECT_EQ(pairs.at(u"virusname"), u"Eicar-Test-Signature");
        EXPECT_EQ(pairs.at(u"fileCount"), u"3");
        ++b;
    }
}

// The scan's start in the security history is its first progress 1, not the one the
// bridge repeats as the scan ends.
TEST_F(OdsSession, TheHistorysScanStartIsTheFirstProgressOne) {
    ASSERT_NO_FATAL_FAILURE(load_settings());
    SuiteRecords suite;
    ASSERT_EQ(set_delay(600000), ERROR_SUCCESS);
    const auto now = [] {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        DATE d = 0;
        SystemTimeToVariantTime(&st, &d);
        return d;
    };
    auto s = scheduled();
    ASSERT_TRUE(s);
    VARIANT result = one_detection();
    progress(0, 17);
    progress(0, 1, result);
    const DATE started = now();
    ASSERT_TRUE(halvo::testing::eventually([&] { return now() > started; }, std::chrono::seconds(5)));
    progress(0, 1, result);
    VariantClear(&result);
    progress(0, 4, boolean(false));
    LONG r = 0;
    EXPECT_EQ(s->CloseSession(&r), S_OK);
    std::vector<host::qoblog::entry> entries;
    std::string error;
    host::qoblog::read_history(host::qoblog::history_file(host::paths::data_dir()), entries, error);
    const auto stats = std::find_if(entries.rbegin(), entries.rend(),
                                    [](const auto& e) { return e.kind == host::qoblog::payload_kind::statistics; });
    ASSERT_NE(stats, entries.rend()) << error;
    EXPECT_LE(stats->statistics_record.start, started);
    EXPECT_GT(stats->statistics_record.end, started);
}

// The scan-result collection and its records, as the collection hands them to the
// session: Next gives each record once, then 259; the statistics are a CQvStatistic's.
struct Record {
    LONG id, object_type, status;
    std::vector<std::pair<LONG, std::u16string>> viruses;  // type, name
};

class InfectionDouble final : public dispatch_double<IQvObInfection3> {
public:
    explicit InfectionDouble(Record r) : r_(std::move(r)) {}
    HRESULT STDMETHODCALLTYPE GetInfectionID(LONG* v) override { return *v = r_.id, S_OK; }
    HRESULT STDMETHODCALLTYPE GetObjectType(LONG* v) override { return *v = r_.object_type, S_OK; }
    HRESULT STDMETHODCALLTYPE GetFileName(VARIANT* v, LONG* r) override {
        v->vt = VT_BSTR;
        v->bstrVal = SysAllocString(u"C:\\data\\file.exe");
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVirusCount(LONG* v) override { return *v = static_cast<LONG>(r_.viruses.size()), S_OK; }
    HRESULT STDMETHODCALLTYPE GetVirusType(LONG i, VARIANT* v, LONG* r) override {
        v->vt = VT_I4;
        v->lVal = r_.viruses.at(static_cast<std::size_t>(i)).first;
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVirusName(LONG i, VARIANT* v, LONG* r) override {
        v->vt = VT_BSTR;
        v->bstrVal = SysAllocString(r_.viruses.at(static_cast<std::size_t>(i)).second.c_str());
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsCleanable(LONG, VARIANT* v, LONG* r) override {
        v->vt = VT_BOOL;
        v->boolVal = VARIANT_TRUE;
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInfectionStatus(VARIANT* v, LONG* r) override {
        v->vt = VT_I4;
        v->lVal = r_.status;
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsStealthing(LONG* v) override { return *v = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetFileHash(VARIANT*) override { return E_NOTIMPL; }

private:
    bool accepts(REFIID riid) const override {
        return riid == IID_IUnknown || riid == IID_IDispatch || riid == IQvObInfection::iid ||
               riid == IQvObInfection2::iid || riid == IQvObInfection3::iid;
    }
    Record r_;
};

class ScanResultDouble final : public dispatch_double<IQvObScanResult2> {
public:
    explicit ScanResultDouble(std::vector<Record> records) : records_(std::move(records)) {
        for (const auto& r : records_) {
            LONG type = 3;
            for (const auto& v : r.viruses) type = std::min(type, v.first);
            stats_.Increase(r.object_type, type, r.status);
        }
    }
    HRESULT STDMETHODCALLTYPE Next(VARIANT* v, LONG* r) override {
        if (next_ >= records_.size()) return *r = 259, S_OK;
        v->vt = VT_DISPATCH;
        v->pdispVal = new InfectionDouble(records_[next_++]);
        v->pdispVal->AddRef();
        return *r = 0, S_OK;
    }
    HRESULT STDMETHODCALLTYPE Get(LONG, VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PerformActionByID(VARIANT, LONG, IDispatch*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PerformAction(LONG, IDispatch*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStatus(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStats(LONG, VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEngineInfo(VARIANT*, VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetScanCallback2(IDispatch*, LONG* r) override { return *r = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetEngineInfo2(VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetStats2(VARIANT* v, LONG* r) override {
        SAFEARRAY* sa = nullptr;
        HRESULT hr = stats_.ToSafeArray(&sa);
        v->vt = VT_ARRAY | VT_VARIANT;
        v->parray = sa;
        *r = 0;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE PerformActionByID2(VARIANT, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PerformAction2(LONG, LONG*) override { return E_NOTIMPL; }

private:
    bool accepts(REFIID riid) const override {
        return riid == IID_IUnknown || riid == IID_IDispatch || riid == IQvObScanResult::iid ||
               riid == IQvObScanResult2::iid;
    }
    std::vector<Record> records_;
    std::size_t next_ = 0;
    halvo::CQvStatistic stats_;
};

// Detections as the session lists them: by id (gaps never listed), PUPs grouped by name.
TEST_F(OdsSession, DetectionsAndTheirCounts) {
    auto s = scheduled();
    ASSERT_TRUE(s);
    VARIANT result;
    VariantInit(&result);
    result.vt = VT_DISPATCH;
    result.pdispVal = new ScanResultDouble({
        {5, 5, 1, {{1, u"EICAR-Test"}}},     // a virus in a file, not dealt with
        {6, 5, 2, {{3, u"Toolbar"}}},        // a PUP member, cleaned
        {7, 5, 3, {{3, u"Toolbar"}}},        // a PUP member, deleted
        {8, 6, 6, {{2, u"Trojan.Mem"}}},     // a process: needs a reboot
    });
    result.pdispVal->AddRef();
    EXPECT_EQ(progress(0, 1, result), S_OK);
    VariantClear(&result);
    EXPECT_EQ(progress(0, 3), S_OK);

    host::com::Variant list;
    ASSERT_EQ(s->GetInfectionList(1, 7, &list), S_OK);
    ASSERT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(list.parray, 1, &lo);
    SafeArrayGetUBound(list.parray, 1, &hi);
    ASSERT_EQ(hi - lo, 0);
    host::com::Variant first;
    SafeArrayGetElement(list.parray, &lo, &first);
    EXPECT_EQ(first.lVal, 5);

    LONG status = 0, r = 0;
    EXPECT_EQ(s->GetInfectionStatus(-1, &status), static_cast<HRESULT>(0x80070490));
    EXPECT_EQ(s->GetInfectionStatus(2, &status), static_cast<HRESULT>(0x80070490));  // a gap
    EXPECT_EQ(s->GetInfectionStatus(8, &status), S_OK);
    EXPECT_EQ(status, 999);
    host::com::Variant v[8];
    EXPECT_EQ(s->GetInfectionDetails(-1, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &r), S_OK);
    EXPECT_EQ(r, static_cast<LONG>(0x80070490));

    // One PUP of two members, cleaned and deleted.
    EXPECT_EQ(s->GetPUPStatus(0, &status), S_OK);
    EXPECT_EQ(status, 198);
    EXPECT_EQ(s->GetPUPStatus(1, &status), static_cast<HRESULT>(0x80070490));
    host::com::Variant cookies;
    cookies.vt = VT_I4;
    cookies.lVal = 42;
    EXPECT_EQ(s->GetPUPDetails(0, &v[0], &v[1], &v[2], &v[3], &cookies, &v[4], &v[5], &r), S_OK);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(std::u16string(v[1].bstrVal), u"Toolbar");
    EXPECT_EQ(cookies.lVal, 42);  // never written

    host::com::Variant reboot, restart;
    EXPECT_EQ(s->GetRebootInfo(&reboot, &restart), S_OK);
    EXPECT_EQ(reboot.lVal, 1);
    EXPECT_EQ(restart.lVal, 0);

    host::com::Variant total_scanned, total_detected, total_resolved, scanned, by_object, detected, resolved;
    ASSERT_EQ(s->GetScanStatistic(&total_scanned, &total_detected, &total_resolved, &scanned, &by_object, &detected,
                                  &resolved, &r),
              S_OK);
    EXPECT_EQ(total_detected.lVal, 3);  // one virus, one PUP, one trojan
    LONG index = 3;
    host::com::Variant pups;
    SafeArrayGetElement(detected.parray, &index, &pups);
    EXPECT_EQ(pups.lVal, 1);
    LONG actionable = -1;
    EXPECT_EQ(s->HasActionableItem(&actionable), S_OK);
    EXPECT_EQ(actionable, 1);  // the virus in the file
}

// A file in use is scanned again after a restart: the session asks its server for the
// restart scan as the service (a client's ScheduleRestartScan is for administrators only).
TEST_F(OdsSession, AFileInUseIsScannedAgainAfterARestart) {
    const auto install = *host::trust::system_path_from_linux(PrivateRoot::install());
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", REG_SZ,
                          install.c_str(), static_cast<DWORD>((install.size() + 1) * 2)),
              ERROR_SUCCESS);
    const std::u16string program = u"C:\\opt\\halvo\\VyrAVSvc";
    ASSERT_EQ(SHSetValueW(HKEY_CLASSES_ROOT, u"CLSID\\{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}\\QvLocalServer32", nullptr,
                          REG_SZ, program.c_str(), static_cast<DWORD>((program.size() + 1) * 2)),
              ERROR_SUCCESS);
    auto s = scheduled();
    ASSERT_TRUE(s);
    VARIANT result;
    VariantInit(&result);
    result.vt = VT_DISPATCH;
    result.pdispVal = new ScanResultDouble({{1, 5, 6, {{1, u"EICAR-Test"}}}});
    result.pdispVal->AddRef();
    EXPECT_EQ(progress(0, 1, result), S_OK);
    VariantClear(&result);
    EXPECT_EQ(progress(0, 3), S_OK);

    LONG status = 0;
    EXPECT_EQ(s->GetInfectionStatus(1, &status), S_OK);
    EXPECT_EQ(status, 97);
    host::com::Variant reboot, restart;
    EXPECT_EQ(s->GetRebootInfo(&reboot, &restart), S_OK);
    EXPECT_EQ(restart.lVal, 1);
    halvo::CQvODSAx restart_settings;
    ASSERT_EQ(restart_settings.InitializeObject(8), S_OK);
    host::com::Variant folders;
    ASSERT_EQ(restart_settings.GetValue(&folders), S_OK);
    ASSERT_EQ(folders.vt, VT_ARRAY | VT_BSTR);
    LONG index = 0;
    BSTR first = nullptr;
    SafeArrayGetElement(folders.parray, &index, &first);
    EXPECT_EQ(std::u16string(first ? first : u""), u"C:\\data\\file.exe");
    SysFreeString(first);
}

// The scheduler's restart scan scans the files asked for, and one scheduler scan runs at
// a time: each waits for its own session, also after a start the engine refused.
TEST_F(OdsSession, TheSchedulerRunsTheRestartScanAndWaitsForEachOwnSession) {
    const auto install = *host::trust::system_path_from_linux(PrivateRoot::install());
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", REG_SZ,
                          install.c_str(), static_cast<DWORD>((install.size() + 1) * 2)),
              ERROR_SUCCESS);
    // The program the after-boot task runs.
    const std::u16string program = u"C:\\opt\\halvo\\VyrAVSvc";
    ASSERT_EQ(SHSetValueW(HKEY_CLASSES_ROOT, u"CLSID\\{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}\\QvLocalServer32", nullptr,
                          REG_SZ, program.c_str(), static_cast<DWORD>((program.size() + 1) * 2)),
              ERROR_SUCCESS);
    const auto task_exists = [] {
        HKEY key = nullptr;
        const std::u16string path = u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\orq_odsrestarttask";
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    };
    const auto ask_restart = [&](std::u16string path) {
        VARIANT what;
        VariantInit(&what);
        what.vt = VT_ARRAY | VT_BSTR;
        what.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
        LONG i = 0;
        host::com::Bstr b{path};
        SafeArrayPutElement(what.parray, &i, b.get());
        LONG result = -1;
        EXPECT_EQ(server_->schedule_restart_scan(1, what, &result), S_OK);
        EXPECT_EQ(result, 0);
        VariantClear(&what);
    };
    const auto started = [](std::size_t n) {
        return halvo::testing::eventually([&] {
            std::lock_guard lock(bridge_log().mutex);
            return bridge_log().bridges.size() == n && bridge_log().bridges.back().starts == 1;
        });
    };
    ask_restart(u"C:\\data\\in-use.exe");
    ask_restart(u"C:\\data\\in-use.exe");  // found in use again
    ASSERT_TRUE(task_exists());
    Log log;
    auto& scheduler = halvo::CQvScheduler::Instance();
    ASSERT_EQ(scheduler.Start(static_cast<halvo::CQvScheduledScanHost*>(server_)), S_OK);
    struct stopper {
        halvo::CQvScheduler& s;
        ~stopper() {
            s.Stop();
            s.Wait();
        }
    } stop_at_end{scheduler};
    ASSERT_EQ(scheduler.SetScanRequest(8), S_OK);
    ASSERT_TRUE(started(1));
    EXPECT_EQ(bridge(0).scan_type, 8);
    EXPECT_EQ(bridge(0).paths, std::vector<std::u16string>{u"C:\\data\\in-use.exe"});
    // Started: the files and the after-boot task are done with.
    EXPECT_TRUE(halvo::testing::eventually([&] { return !task_exists(); }));
    // While it runs, no other scheduler session is made over it.
    IQvObODSSession7* second = nullptr;
    EXPECT_EQ(server_->CreateScheduledScanSession(4, &second), static_cast<HRESULT>(0x800700B7));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(progress(0, 18), S_OK);  // the scan fails: its session closes
    // A request made before the scheduler is done with that scan would be taken as served.
    ASSERT_TRUE(log.wait(u"CQvScanRequest::ResetScanRequest"));

    ask_restart(u"C:\\data\\again.exe");
    {
        std::lock_guard lock(bridge_log().mutex);
        bridge_log().refuse = true;
    }
    ASSERT_EQ(scheduler.SetScanRequest(8), S_OK);
    ASSERT_TRUE(halvo::testing::eventually([&] { return bridge_log().bridges.size() == 2 && bridge(1).shutdowns == 1; }));
    EXPECT_EQ(bridge(1).paths, std::vector<std::u16string>{u"C:\\data\\again.exe"});
    {
        std::lock_guard lock(bridge_log().mutex);
        bridge_log().refuse = false;
    }
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    ASSERT_TRUE(started(3));
    // Stopped while its scheduled scan runs: it was still waiting for that session, which
    // gets its grace period.
    scheduler.Stop();
    EXPECT_EQ(scheduler.Wait(), S_OK);
    EXPECT_EQ(log.count(u"CQvScheduler::WaitForSessionCloseOrTimeout"), 1u);
    EXPECT_EQ(bridge(2).shutdowns, 0);
}

// The telemetry component as the session reports to it.
class TelemetryDouble final : public halvo::ITelemetry, public halvo::IComponent {
public:
    std::u16string GetName() const override { return halvo::kTelemetryComponentName; }
    void Shutdown() override {}
    std::vector<std::string> calls;
    std::uint64_t flush_cache() override { return 0; }
    bool set_kol_cache_size(std::uint64_t) override { return true; }
    bool set_xrg_cache_size(std::uint64_t) override { return true; }
    bool send_kol_state(halvo::telemetry_component, halvo::telemetry_reason) override { return true; }
    bool send_kol_state_error(const char16_t*, halvo::telemetry_reason, std::uint32_t, halvo::telemetry_updating,
                              halvo::telemetry_repairing, halvo::telemetry_pending_reboot) override {
        return true;
    }
    bool send_kol_state_error(halvo::telemetry_component, halvo::telemetry_reason, std::uint32_t,
                              halvo::telemetry_updating, halvo::telemetry_repairing,
                              halvo::telemetry_pending_reboot) override {
        return true;
    }
    bool send_kol_scan(halvo::telemetry_component, halvo::telemetry_reason) override { return true; }
    bool send_kol_scan_error(halvo::telemetry_component, halvo::telemetry_reason, std::uint32_t,
                             halvo::telemetry_updating, halvo::telemetry_repairing,
                             halvo::telemetry_pending_reboot) override {
        return true;
    }
    bool send_kol_detection(halvo::telemetry_component, halvo::telemetry_item_type, std::int32_t,
                            const char16_t*) override {
        return true;
    }
    bool send_kol_user_scan(halvo::telemetry_scan_type type, halvo::telemetry_user_scan_operation op) override {
        calls.push_back("user_scan " + std::to_string(static_cast<int>(type)) + " " +
                        std::to_string(static_cast<int>(op)));
        return true;
    }
    bool send_kol_scanned_items(halvo::telemetry_scan_type type, std::uint32_t scanned, std::uint32_t detected,
                                std::uint32_t resolved, std::uint32_t) override {
        calls.push_back("scanned_items " + std::to_string(static_cast<int>(type)) + " " + std::to_string(scanned) +
                        " " + std::to_string(detected) + " " + std::to_string(resolved));
        return true;
    }
    bool send_kol_diagnostic(const char16_t*, halvo::telemetry_component, halvo::telemetry_reason, const char16_t*,
                             const char16_t*, std::uint32_t) override {
        return true;
    }
    bool send_kol_xrg_user_event(halvo::xrg_user_event, const char16_t*) override { return true; }
    bool send_kol_xrg_event_error(halvo::xrg_error_category, halvo::xrg_error_operation, std::uint32_t) override {
        return true;
    }
    bool send_kol_xrg_disk_space(halvo::xrg_disk_space_state, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return true;
    }
    bool send_kol_xrg_detection_details(halvo::xrg_math_model, halvo::xrg_audible, const char16_t*, const char16_t*,
                                        const char16_t*) override {
        return true;
    }
    bool send_kol_amsi_memory_detection_details(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                                std::uint64_t, std::uint64_t) override {
        return true;
    }
    bool send_kol_av_vendor(const char16_t*, const char16_t*, const char16_t*, halvo::av_vendor_operation) override {
        return true;
    }
};

// Each start, whether it goes to the bridge or runs synchronously, tells analytics the
// scan's kind, also when the bridge refuses it.
TEST_F(OdsSession, ScanStartAnalytics) {
    telemetry_test_support::TransportScope analytics;
    VARIANT none;
    VariantInit(&none);
    LONG r = -1;
    scan_finished_info_ info{};
    // One scheduler session at a time: each is closed before the next.
    auto s = scheduled(4);
    EXPECT_EQ(s->ScanSynchronous(none, none, 9, &info), S_OK);
    s->CloseSession(&r);
    EXPECT_EQ(scheduled(8)->StartScan(none, none, none, &r), S_FALSE);  // refused: it closes itself
    s = scheduled(16);
    EXPECT_EQ(s->StartScan(none, none, none, &r), S_OK);
    s->CloseSession(&r);
    std::vector<std::u16string> triggers;
    for (auto& e : analytics.transport->events()) {
        EXPECT_EQ(e[u"UniqueIdentifier"], u"orq_orbelt_scan_start");
        EXPECT_EQ(e[u"Event.Action"], u"Scan Started");
        EXPECT_EQ(e.count(u"Feature"), 0u);
        triggers.push_back(e[u"Trigger"]);
    }
    EXPECT_EQ(triggers, (std::vector<std::u16string>{u"SCHEDULED", u"RESTART", u"QUICK"}));
}

// A completed scan reports what it scanned; a stopped scheduled scan reports the cancel;
// both tell analytics how the scan ended and its totals.
TEST_F(OdsSession, ScanEndTelemetry) {
    static TelemetryDouble* telemetry = nullptr;
    TelemetryDouble double_;
    telemetry = &double_;
    halvo::ComponentFactory::Instance().RegisterSingleton(halvo::kTelemetryComponentName,
                                                          [](halvo::ManagerRef) -> halvo::IComponent* { return telemetry; });
    struct Case {
        bool stopped;
        std::vector<std::string> calls;
    } cases[] = {{true, {"user_scan 3 4"}}, {false, {"scanned_items 3 1 1 0"}}};
    std::size_t b = 0;
    for (const auto& c : cases) {
        double_.calls.clear();
        auto s = scheduled();
        ASSERT_TRUE(s);
        VARIANT result;
        VariantInit(&result);
        result.vt = VT_DISPATCH;
        result.pdispVal = new ScanResultDouble({{0, 5, 1, {{1, u"EICAR-Test"}}}});
        result.pdispVal->AddRef();
        progress(b, 1, result);
        VariantClear(&result);
        progress(b, 3);
        telemetry_test_support::TransportScope analytics;
        progress(b, 4, boolean(c.stopped));
        EXPECT_EQ(double_.calls, c.calls);
        auto events = analytics.transport->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0][u"UniqueIdentifier"], u"orq_orbelt_scan_end");
        EXPECT_EQ(events[0][u"Event.Action"], c.stopped ? u"Scan Cancelled" : u"Scan Completed");
        EXPECT_EQ(events[0][u"Trigger"], u"SCHEDULED");
        EXPECT_EQ(events[0][u"scan.size"], u"1");
        EXPECT_EQ(events[0][u"Event.Value"], u"1");
        EXPECT_EQ(events[0][u"scan.clean"], u"0");
        LONG r = 0;
        s->CloseSession(&r);
        ++b;
    }
}

TEST(CQvStatistic, CountsDetectionsAndTheirResolutions) {
    halvo::CQvStatistic stat;
    EXPECT_EQ(stat.Increase(5, 1, 2), S_OK);  // cleaned: also counted as detected
    LONG v = 0;
    EXPECT_EQ(stat.GetValue(4, &v), S_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(stat.GetValue(2, &v), S_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(stat.GetValue(1, &v), S_OK);
    EXPECT_GE(v, 1);
    EXPECT_EQ(stat.GetValue(0, &v), E_INVALIDARG);
    EXPECT_EQ(stat.GetValue(21, &v), E_INVALIDARG);
    EXPECT_EQ(stat.Increase(9, 1, 1), E_INVALIDARG);
    EXPECT_EQ(stat.Increase(5, 1, 77), E_INVALIDARG);
    SAFEARRAY* sa = nullptr;
    ASSERT_EQ(stat.ToSafeArray(&sa), S_OK);
    LONG index[2] = {5, 4};
    host::com::Variant cell;
    ASSERT_EQ(SafeArrayGetElement(sa, index, &cell), S_OK);
    EXPECT_EQ(cell.lVal, 1);
    SafeArrayUnlock(sa);
    SafeArrayDestroy(sa);
}

// ---- through a client process ----

class RootOdsSession : public OdsSession {
protected:
    void SetUp() override {
        OdsSession::SetUp();
        if (halvo::testing::is_root()) ods_test::share_run_dir(root_);
    }
    // The client in a login session of its own, as `as` (root when null).
    static std::string client(const std::string& command, const char* as) {
        std::vector<std::string> argv{HALVO_ODS_TEST_CLIENT, "--login", "1000"};
        if (as) argv.insert(argv.end(), {"--as", as});
        argv.push_back(command);
        auto r = halvo::testing::run(argv, {}, std::chrono::seconds(60));
        return r.out + r.err;
    }
    // Clients one after the other in one login session: `login` is written to the shell's
    // loginuid (a uid: a new login session; 4294967295: none). Each runs "session" as its
    // user ("root": as root). The outputs in order.
    static std::vector<std::string> clients_in_one_login(const std::string& login,
                                                         const std::vector<std::string>& users) {
        std::vector<std::string> argv{
            "/bin/sh", "-c",
            "echo \"$1\" > /proc/self/loginuid || exit 3; client=\"$2\"; shift 2; for as in \"$@\"; do "
            "if [ \"$as\" = root ]; then \"$client\" session; else \"$client\" --as \"$as\" session; fi; "
            "echo '#end'; done",
            "sh", login, HALVO_ODS_TEST_CLIENT};
        argv.insert(argv.end(), users.begin(), users.end());
        auto r = halvo::testing::run(argv, {}, std::chrono::seconds(120));
        std::vector<std::string> outs;
        std::string::size_type from = 0;
        for (auto at = r.out.find("#end\n"); at != std::string::npos; at = r.out.find("#end\n", from)) {
            outs.push_back(r.out.substr(from, at - from));
            from = at + 5;
        }
        if (outs.size() != users.size()) ADD_FAILURE() << r.out << r.err;
        return outs;
    }
    static std::string value(const std::string& out, const std::string& name) {
        auto at = ("\n" + out).find("\n" + name + "=");
        if (at == std::string::npos) return {};
        at += name.size() + 1;
        return out.substr(at, out.find('\n', at) - at);
    }
};

// Each login session has its own scan: another user's client neither finds it nor gets
// it, a non-administrator may not have the machine powered off and scans as itself, and
// a logoff closes only its own session's scan.
TEST_F(RootOdsSession, EachLoginSessionHasItsOwnScan) {
    HALVO_REQUIRE_ROOT();
    ASSERT_EQ(ods_test::register_qvobodslib(), S_OK);  // sessions go out as IDispatch
    halvo::CQvODSApp app;
    ASSERT_FALSE(app.start());
    ASSERT_EQ(CoResumeClassObjects(), S_OK);

    const std::string user = client("session", "65534");
    EXPECT_EQ(value(user, "OPEN_RESULT"), "0x80070490") << user;
    EXPECT_EQ(value(user, "CREATE_RESULT"), "0x00000000") << user;
    EXPECT_EQ(value(user, "CREATED"), "1") << user;
    EXPECT_EQ(value(user, "SETCONTROL"), "0x80070005") << user;
    EXPECT_EQ(value(user, "CONTROL"), "0") << user;
    EXPECT_EQ(value(user, "START_RESULT"), "0x00000000") << user;

    const std::string admin = client("session", nullptr);
    EXPECT_EQ(value(admin, "OPEN_RESULT"), "0x80070490") << admin;  // not the user's scan
    EXPECT_EQ(value(admin, "CREATED"), "1") << admin;
    EXPECT_EQ(value(admin, "SETCONTROL"), "0x00000000") << admin;
    EXPECT_EQ(value(admin, "CONTROL"), "1") << admin;
    ASSERT_NE(value(user, "SESSIONID"), value(admin, "SESSIONID"));

    ASSERT_EQ(bridge_log().bridges.size(), 2u);
    // The user's callingPid (1) is replaced by its own; the administrator's stands.
    EXPECT_EQ(std::to_string(bridge(0).pid), value(user, "PID"));
    EXPECT_EQ(bridge(1).pid, 1u);

    server_->Release();
    server_ = app.server();
    server_->AddRef();
    Log log;
    server_->OnUserLogoff(static_cast<DWORD>(std::stoul(value(user, "SESSIONID"))), false);
    EXPECT_EQ(bridge(0).shutdowns, 1);
    EXPECT_EQ(bridge(1).shutdowns, 0);
    EXPECT_EQ(log.count(u"Failed to publish message."), 1u);  // released once (the test has no bus)
}

// Users who share a login session (su, sudo) or who have none (as services and daemons)
// each have their own scan: none finds or gets another's, whichever made one first.
TEST_F(RootOdsSession, UsersSharingALoginSessionOrHavingNoneHaveTheirOwnScans) {
    HALVO_REQUIRE_ROOT();
    ASSERT_EQ(ods_test::register_qvobodslib(), S_OK);  // sessions go out as IDispatch
    halvo::CQvODSApp app;
    ASSERT_FALSE(app.start());
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    server_->Release();
    server_ = app.server();
    server_->AddRef();
    const std::string kNone = "4294967295";
    struct Case {
        std::string login;
        std::vector<std::string> users;
    } cases[] = {
        {"1000", {"root", "65534"}},
        {"1000", {"65534", "root"}},
        {"1000", {"65534", "65533"}},
        {kNone, {"root", "65534"}},
        {kNone, {"65534", "root"}},
        {kNone, {"65534", "65533"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login + ": " + c.users[0] + " then " + c.users[1]);
        const auto outs = clients_in_one_login(c.login, c.users);
        ASSERT_EQ(outs.size(), c.users.size());
        const std::string login = value(outs[0], "SESSIONID");
        if (c.login == kNone) EXPECT_EQ(login, kNone);
        for (const auto& out : outs) {
            EXPECT_EQ(value(out, "SESSIONID"), login) << out;
            EXPECT_EQ(value(out, "OPEN_RESULT"), "0x80070490") << out;  // nobody else's scan is found
            EXPECT_EQ(value(out, "CREATED"), "1") << out;                // nor handed out
            EXPECT_EQ(value(out, "START_RESULT"), "0x00000000") << out;
        }
        // That login session ends: every user's scan in it closes, so the next case starts
        // with none.
        server_->OnUserLogoff(login == kNone ? 0 : static_cast<DWORD>(std::stoul(login)), false);
    }
}

// A user session stays only while someone can use it: a new session asked for replaces
// the caller's finished one, and once every client of a session has gone and its scan is
// not running, the scheduled scan no longer finds it in its way.
TEST_F(RootOdsSession, FinishedAndAbandonedSessionsGiveWay) {
    HALVO_REQUIRE_ROOT();
    ASSERT_EQ(ods_test::register_qvobodslib(), S_OK);  // sessions go out as IDispatch
    halvo::CQvODSApp app;
    ASSERT_FALSE(app.start());
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    server_->Release();
    server_ = app.server();
    server_->AddRef();
    const auto latest = [] {
        std::lock_guard lock(bridge_log().mutex);
        return bridge_log().bridges.size() - 1;
    };
    const auto scheduled_made = [&] {
        IQvObODSSession7* s = nullptr;
        const HRESULT hr = server_->CreateScheduledScanSession(4, &s);
        if (s) {
            LONG r = 0;
            s->CloseSession(&r);
            s->Release();
        }
        return hr;
    };
    {
        halvo::testing::ChildProcess again({HALVO_ODS_TEST_CLIENT, "--login", "1000", "--as", "65534", "again"});
        ASSERT_TRUE(again.wait_for_output("START_RESULT=0x00000000", std::chrono::seconds(60)))
            << again.stdout_so_far() << again.stderr_so_far();
        // The client holds its session: the scheduled scan waits for it.
        EXPECT_EQ(scheduled_made(), static_cast<HRESULT>(0x800700B7));
        ASSERT_EQ(progress(latest(), 4), S_OK);
        const auto r = again.wait(std::chrono::seconds(60));
        EXPECT_EQ(value(r.out, "ENDED"), "4") << r.out;
        EXPECT_EQ(value(r.out, "AGAIN_RESULT"), "0x00000000") << r.out;
        EXPECT_EQ(value(r.out, "AGAIN_CREATED"), "1") << r.out;
    }
    // Its client is gone, with the new session it never started.
    EXPECT_TRUE(halvo::testing::eventually([&] { return scheduled_made() == S_OK; }));

    // A client that started a scan and went away: its scan runs on and holds the machine.
    const std::string user = client("session", "65534");
    ASSERT_EQ(value(user, "START_RESULT"), "0x00000000") << user;
    const auto running = latest();
    EXPECT_EQ(scheduled_made(), static_cast<HRESULT>(0x800700B7));
    EXPECT_EQ(bridge(running).shutdowns, 0);
    ASSERT_EQ(progress(running, 4), S_OK);
    EXPECT_TRUE(halvo::testing::eventually([&] { return scheduled_made() == S_OK; }));
    EXPECT_EQ(bridge(running).shutdowns, 1);
}

// An interactive scan starting (progress 17) tells the user interface of its login
// session, which gets the session; a scheduled scan tells nobody.
TEST_F(RootOdsSession, AnInteractiveScanStartingTellsTheUserInterfaceOfItsLoginSession) {
    HALVO_REQUIRE_ROOT();
    ASSERT_EQ(ods_test::register_qvobodslib(), S_OK);  // the session goes out as IDispatch
    {
        Log log;
        auto s = scheduled();
        ASSERT_TRUE(s);
        EXPECT_EQ(progress(0, 17), S_OK);
        EXPECT_EQ(log.count(u"CQvObODSEvent::OnODSScan"), 0u);
        LONG r = 0;
        s->CloseSession(&r);
    }
    halvo::CQvODSApp app;
    ASSERT_FALSE(app.start());
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    const std::string user = client("session", "65534");
    ASSERT_EQ(value(user, "START_RESULT"), "0x00000000") << user;
    const std::string login = value(user, "SESSIONID");

    const auto dir = halvo::testing::staging_install_dir();
    halvo::testing::ChildProcess broker({(dir / "QVGenSettings").string()});
    ASSERT_TRUE(broker.wait_for_output("READY", std::chrono::seconds(20))) << broker.stderr_so_far();
    halvo::testing::ChildProcess ui({(dir / "halvo-oas-session").string(), "--session", login, "--ods"});
    ASSERT_TRUE(ui.wait_for_output("READY session=" + login, std::chrono::seconds(20))) << ui.stderr_so_far();
    EXPECT_EQ(progress(1, 17), S_OK);
    EXPECT_TRUE(ui.wait_for_output("ODS_SESSION dispatch=1\n", std::chrono::seconds(20))) << ui.stdout_so_far();
    ui.signal(SIGTERM);
    EXPECT_EQ(ui.wait(std::chrono::seconds(10)).exit_code, 0);
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait(std::chrono::seconds(10)).exit_code, 0);
}

}  // namespace ods_session_test
