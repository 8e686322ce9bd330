#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "host/loader/loader.h"
#include "host/os/power.h"
#include "host/qvutil/qvutil.h"
#include "host/os/power_source.h"
#include "host/process/sessions.h"
#include "host/process/token.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "service/ods_com/monitors.h"
#include "service/ods_com/qvutil_library.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/scan_settings.h"
#include "service/ods_com/scheduler.h"
#include "service/ods_com/session_monitor.h"
#include "testing/testing.h"

namespace monitors_test {

using host::sync::UniqueHandle;
namespace fs = std::filesystem;

bool signalled(HANDLE h, DWORD ms = 10000) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

// ---- the thread base ----

// A worker that stays in Main until released, then looks at its stop event.
class HeldWorker final : public halvo::CQvThread {
public:
    UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<DWORD> stop_seen{0xFFFFFFFF};
    HRESULT init_result = S_OK;
    std::atomic<int> uninits{0};
    ~HeldWorker() override {
        SetEvent(release.get());
        Stop();
        Wait(INFINITE);
    }

private:
    HRESULT Init(void*) override { return init_result; }
    void Uninit(void*) override { ++uninits; }
    HRESULT Main(void*) override {
        WaitForSingleObject(release.get(), INFINITE);
        stop_seen = WaitForSingleObject(stop_event(), 0);
        return S_OK;
    }
};

// A worker that outlives Wait's time-out still has its stop event: the handles go only
// once it has ended.
TEST(CQvThreadBase, WaitTimingOutKeepsTheHandlesUntilTheWorkerEnds) {
    HeldWorker w;
    ASSERT_EQ(w.Start(nullptr), S_OK);
    EXPECT_EQ(w.Start(nullptr), HRESULT_FROM_WIN32(ERROR_BUSY));
    EXPECT_EQ(w.Stop(), S_OK);
    EXPECT_EQ(w.Wait(10), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    SetEvent(w.release.get());
    EXPECT_EQ(w.Wait(), S_OK);
    EXPECT_EQ(w.stop_seen.load(), WAIT_OBJECT_0);
    EXPECT_EQ(w.uninits.load(), 1);
    // Ended: Stop and Wait do nothing.
    EXPECT_EQ(w.Stop(), S_OK);
    EXPECT_EQ(w.Wait(), S_OK);
}

TEST(CQvThreadBase, StartAnswersInitsFailureAndUninitRan) {
    HeldWorker w;
    w.init_result = E_ACCESSDENIED;
    EXPECT_EQ(w.Start(nullptr), E_ACCESSDENIED);
    EXPECT_EQ(w.uninits.load(), 1);
    EXPECT_EQ(w.Stop(), S_OK);
    EXPECT_EQ(w.Wait(), S_OK);
}

// ---- the scheduler, over doubles of the scan service object and its sessions ----

// Every session method answers E_NOTIMPL unless the double overrides it.
#define DOUBLE_METHOD(name, params, ...) \
    HRESULT STDMETHODCALLTYPE name(HALVO_IDL_DROP(HALVO_IDL_DECL(params))) override { return E_NOTIMPL; }
struct SessionBase : IQvObODSSession7 {
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HALVO_IQvObODSSession_METHODS(DOUBLE_METHOD)
    HALVO_IQvObODSSession2_METHODS(DOUBLE_METHOD)
    HALVO_IQvObODSSession3_METHODS(DOUBLE_METHOD)
    HALVO_IQvObODSSession4_METHODS(DOUBLE_METHOD)
    HALVO_IQvObODSSession5_METHODS(DOUBLE_METHOD)
    HALVO_IQvObODSSession6_METHODS(DOUBLE_METHOD)
    HALVO_IQvObODSSession7_METHODS(DOUBLE_METHOD)
};

struct Scan {
    LONG type;
    int nice;
    int io_class;
};

int thread_nice() {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}
int thread_io_class() { return static_cast<int>(syscall(SYS_ioprio_get, 1, static_cast<int>(syscall(SYS_gettid))) >> 13); }

// The scan service object as the scheduler sees it: a session per request, refused
// (0x800700B7) while a user's session or another scheduler session is open, or failing as
// told; the session closing wakes the scheduler, as CQvObODS::CloseSession does.
class ServiceDouble final : public halvo::CQvScheduledScanHost {
public:
    explicit ServiceDouble(halvo::CQvScheduler& scheduler) : scheduler_(scheduler) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT CreateScheduledScanSession(LONG type, IQvObODSSession7** out) override;

    void scanned(LONG type) {
        std::lock_guard l(m);
        scans.push_back({type, thread_nice(), thread_io_class()});
    }
    std::vector<Scan> seen() {
        std::lock_guard l(m);
        return scans;
    }
    bool wait_scans(std::size_t n) {
        return halvo::testing::eventually([&] { return seen().size() >= n; });
    }
    void close_open() {
        host::com::ComPtr<IQvObODSSession7> s;
        {
            std::lock_guard l(m);
            s = std::move(open);
        }
        LONG r = 0;
        if (s) s->CloseSession(&r);
    }
    void closed() { scheduler_.OnSessionClosed(); }

    std::atomic<ULONG> refs{0};
    std::atomic<int> fail_next{0};
    std::atomic<int> refuse_next{0};      // starts the session refuses, closing itself
    std::atomic<int> live_sessions{0};    // made and not yet closed
    std::atomic<int> asked_while_open{0};
    std::atomic<bool> user_session{false}, keep_open{false};
    std::atomic<int> attempts{0};
    std::mutex m;
    std::vector<Scan> scans;
    host::com::ComPtr<IQvObODSSession7> open;

private:
    halvo::CQvScheduler& scheduler_;
};

class SessionDouble final : public SessionBase {
public:
    SessionDouble(ServiceDouble* service, LONG type) : service_(service), type_(type) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IQvObODSSession6::iid || riid == IQvObODSSession7::iid) {
            *ppv = static_cast<IQvObODSSession7*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetScanType(LONG* type) override {
        *type = type_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetConfigId(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CloseSession(LONG* result) override {
        *result = 0;
        if (closed_.exchange(true)) return S_OK;  // closed once: a second close tells nobody
        --service_->live_sessions;
        service_->closed();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StartScanFromProcess(VARIANT, VARIANT, ULONG, LONG* result) override {
        if (service_->refuse_next > 0) {  // the bridge refused: the session closes itself, as the real one does
            --service_->refuse_next;
            *result = 1627;
            LONG r = 0;
            CloseSession(&r);
            return S_FALSE;
        }
        *result = 0;
        service_->scanned(type_);
        if (service_->keep_open) {
            std::lock_guard l(service_->m);
            service_->open = host::com::ComPtr<IQvObODSSession7>(this);
        } else {
            LONG r = 0;
            CloseSession(&r);
        }
        return S_OK;
    }

private:
    ServiceDouble* service_;
    LONG type_;
    std::atomic<ULONG> refs_{0};
    std::atomic<bool> closed_{false};
};

HRESULT ServiceDouble::CreateScheduledScanSession(LONG type, IQvObODSSession7** out) {
    ++attempts;
    if (fail_next > 0) {
        --fail_next;
        return E_FAIL;
    }
    if (user_session) return static_cast<HRESULT>(0x800700B7);
    if (live_sessions > 0) {
        ++asked_while_open;
        return static_cast<HRESULT>(0x800700B7);
    }
    ++live_sessions;
    *out = new SessionDouble(this, type);
    (*out)->AddRef();
    return S_OK;
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        // The restart scan's files are kept by the suite's settings library of the install.
        const auto install = *host::trust::system_path_from_linux(halvo::testing::PrivateRoot::install());
        ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
                              REG_SZ, install.c_str(), static_cast<DWORD>((install.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        scheduler.Stop();
        EXPECT_EQ(scheduler.Wait(), S_OK);
        EXPECT_EQ(service.refs.load(), 0u);
    }
    // A restart scan of a file, as the scan service object asks for one.
    HRESULT restart() {
        halvo::CQvODSAx settings;
        HRESULT hr = settings.InitializeObject(8);
        SAFEARRAY* files = SafeArrayCreateVector(VT_BSTR, 0, 1);
        LONG i = 0;
        host::com::Bstr file{u"C:\\data\\in-use.exe"};
        SafeArrayPutElement(files, &i, file.get());
        if (SUCCEEDED(hr)) hr = settings.AddFolders(files);
        SafeArrayDestroy(files);
        return SUCCEEDED(hr) ? scheduler.SetScanRequest(8) : hr;
    }
    halvo::testing::PrivateRoot root_;
    halvo::CQvScheduler scheduler;
    ServiceDouble service{scheduler};
};

// Both pending at the first wake: the restart scan first, at the process's priority,
// then the scheduled scan in background mode; later requests of either kind are served
// (a restart request after the first pass, and requests after a failed start).
TEST_F(Scheduler, ServesEveryRequestRestartFirstScheduledInBackground) {
    // Read before any scan: background mode lowers every thread of the process while its
    // scan runs, this one too, and the last scan may still run when the checks below read.
    const int normal = thread_nice();
    ASSERT_EQ(restart(), S_OK);  // before the thread runs: pending at its first wake
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    ASSERT_EQ(scheduler.Start(&service), S_OK);
    ASSERT_TRUE(service.wait_scans(2));
    ASSERT_EQ(restart(), S_OK);
    ASSERT_TRUE(service.wait_scans(3));
    service.fail_next = 1;
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    ASSERT_TRUE(halvo::testing::eventually([&] { return service.attempts.load() == 4; }));
    // Asked again until a start is tried: a request made before the failed one was cleared
    // would count as served by it.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        scheduler.SetScanRequest(4);
        return service.attempts.load() == 5;
    }));
    ASSERT_TRUE(service.wait_scans(4));
    auto scans = service.seen();
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[0].type, 8);
    EXPECT_EQ(scans[0].nice, normal);
    EXPECT_EQ(scans[1].type, 4);
    if (geteuid() == 0) {  // background mode lowers nice; only root may raise it again
        EXPECT_EQ(scans[1].nice, 19);
        EXPECT_EQ(scans[1].io_class, 3);
    }
    EXPECT_EQ(scans[2].type, 8);
    EXPECT_EQ(scans[2].nice, normal);
    EXPECT_EQ(scans[3].type, 4);
}

// A request while its kind scans is served by that scan; a user's session skips the scan.
TEST_F(Scheduler, ARequestDuringTheScanIsServedByItAndAUserSessionSkipsIt) {
    service.keep_open = true;
    ASSERT_EQ(scheduler.Start(&service), S_OK);
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    ASSERT_TRUE(service.wait_scans(1));
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    service.keep_open = false;
    service.close_open();
    ASSERT_EQ(restart(), S_OK);  // a marker: served after everything before it
    ASSERT_TRUE(service.wait_scans(2));
    service.user_session = true;
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    ASSERT_TRUE(halvo::testing::eventually([&] { return service.attempts.load() == 3; }));
    service.user_session = false;
    ASSERT_EQ(restart(), S_OK);
    ASSERT_TRUE(service.wait_scans(3));
    auto scans = service.seen();
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[0].type, 4);
    EXPECT_EQ(scans[1].type, 8);
    EXPECT_EQ(scans[2].type, 8);
    EXPECT_EQ(service.attempts.load(), 4);
}

// A start the session refuses closes that session (it closes itself, and the scheduler's
// own close changes nothing); its close does not count for the next scan, whose session
// the scheduler waits for before it asks for another.
TEST_F(Scheduler, ARefusedStartLeavesNoWakeUpForTheNextScan) {
    service.refuse_next = 1;
    service.keep_open = true;
    ASSERT_EQ(scheduler.Start(&service), S_OK);
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    ASSERT_TRUE(halvo::testing::eventually([&] { return service.refuse_next.load() == 0; }));
    EXPECT_EQ(service.live_sessions.load(), 0);
    ASSERT_TRUE(halvo::testing::eventually([&] {
        scheduler.SetScanRequest(4);  // a request made before the refused start was cleared by it
        return service.seen().size() == 1;
    }));
    ASSERT_EQ(restart(), S_OK);  // asked while the scan's session is open: served after it closes
    service.keep_open = false;
    service.close_open();
    ASSERT_TRUE(service.wait_scans(2));
    auto scans = service.seen();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].type, 4);
    EXPECT_EQ(scans[1].type, 8);
    EXPECT_EQ(service.asked_while_open.load(), 0);
    EXPECT_EQ(service.live_sessions.load(), 0);
}

// Stopped while its scan runs: the session gets a grace period to close, then the
// thread ends.
TEST_F(Scheduler, StopDuringAScanEndsTheThread) {
    service.keep_open = true;
    ASSERT_EQ(scheduler.Start(&service), S_OK);
    ASSERT_EQ(scheduler.SetScanRequest(4), S_OK);
    ASSERT_TRUE(service.wait_scans(1));
    scheduler.Stop();
    EXPECT_EQ(scheduler.Wait(), S_OK);
    service.close_open();
}

// ---- connected standby on battery ----

class CSMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        host::os::set_power_supply_dir(supplies_);
        host::os::set_mem_sleep_file(mem_sleep_);
        halvo::testing::write_file(mem_sleep_, "[s2idle] deep\n");
        power(false);
    }
    void TearDown() override {
        host::os::set_power_supply_dir({});
        host::os::set_mem_sleep_file({});
    }
    void power(bool battery) {
        fs::remove_all(supplies_);
        halvo::testing::write_file(supplies_ / "AC" / "type", "Mains\n");
        halvo::testing::write_file(supplies_ / "AC" / "online", battery ? "0\n" : "1\n");
        halvo::testing::write_file(supplies_ / "BAT0" / "type", "Battery\n");
        halvo::testing::write_file(supplies_ / "BAT0" / "status", battery ? "Discharging\n" : "Charging\n");
        host::os::recheck_power_source();
    }
    halvo::testing::PrivateRoot root_;
    halvo::testing::TempDir temp_{"cs-monitor"};
    fs::path supplies_ = temp_ / "power_supply";
    fs::path mem_sleep_ = temp_ / "mem_sleep";
};

// "On" only while standby and battery hold together; either ending turns it off.
TEST_F(CSMonitor, OnOnlyInConnectedStandbyOnBattery) {
    halvo::CQvCSMonitor monitor;
    ASSERT_EQ(monitor.Start(nullptr), S_OK);
    HANDLE on = nullptr, off = nullptr;
    ASSERT_EQ(halvo::GenerateCSEvents(&on, &off), S_OK);
    UniqueHandle hold_on(on), hold_off(off);
    ASSERT_TRUE(signalled(off));
    power(true);
    host::os::post_power_event(PBT_APMSUSPEND);
    ASSERT_TRUE(signalled(on));
    EXPECT_FALSE(signalled(off, 0));
    power(false);  // plugged in during standby
    ASSERT_TRUE(signalled(off));
    EXPECT_FALSE(signalled(on, 0));
    power(true);
    ASSERT_TRUE(signalled(on));
    host::os::post_power_event(PBT_APMRESUMEAUTOMATIC);  // standby ends on battery
    ASSERT_TRUE(signalled(off));
    EXPECT_FALSE(signalled(on, 0));
    monitor.Stop();
    EXPECT_EQ(monitor.Wait(), S_OK);
}

// CPU time (user and system, clock ticks) of each thread of this process, by thread id.
std::map<pid_t, std::uint64_t> thread_cpu_ticks() {
    std::map<pid_t, std::uint64_t> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // A thread that ends while this reads is skipped: the stream library throws
        // on the read error its vanished /proc file gives.
        const int fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n <= 0) continue;
        const std::string text(buf, static_cast<std::size_t>(n));
        const auto end_of_name = text.rfind(')');
        if (end_of_name == std::string::npos) continue;
        std::istringstream fields(text.substr(end_of_name + 1));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {  // the fields after the name start at 3
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        out[static_cast<pid_t>(std::stol(task.path().filename().string()))] = utime + stime;
    }
    return out;
}

// Started and with nothing happening, a monitor's threads (its worker and those it
// started) wait: over a few seconds they spend next to no CPU time. A loop whose wait
// returns at once spends all of it.
TEST_F(CSMonitor, IdleMonitorsSpendNoCpuTime) {
    // Each monitor is in its loop once it has set what it sets first.
    const auto cs_off_set = [] {
        HANDLE on = nullptr, off = nullptr;
        if (halvo::GenerateCSEvents(&on, &off) != S_OK) return false;
        UniqueHandle hold_on(on), hold_off(off);
        return signalled(off);
    };
    const auto utility_loaded = [] {
        return halvo::testing::eventually([] { return GetModuleHandleW(u"QvUtil.dll") != nullptr; });
    };
    struct Case {
        const char* name;
        std::function<std::unique_ptr<halvo::CQvThread>()> make;
        std::function<bool()> in_loop;
    } cases[] = {
        {"connected standby", [] { return std::make_unique<halvo::CQvCSMonitor>(); }, cs_off_set},
        {"system activity", [] { return std::make_unique<halvo::CQvActiveMonitor>(); }, utility_loaded},
    };
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    constexpr auto kWindow = std::chrono::seconds(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = thread_cpu_ticks();
        auto monitor = c.make();
        ASSERT_EQ(monitor->Start(nullptr), S_OK);
        ASSERT_TRUE(c.in_loop());
        const auto start = thread_cpu_ticks();
        std::this_thread::sleep_for(kWindow);  // the span measured, not a wait for something
        const auto end = thread_cpu_ticks();
        std::uint64_t spent = 0;
        std::size_t threads = 0;
        for (const auto& [tid, ticks] : start) {
            if (before.count(tid) || !end.count(tid)) continue;
            ++threads;
            spent += end.at(tid) - ticks;
        }
        EXPECT_GE(threads, 1u);
        // A tenth of the span: far above what waiting threads spend, far below a busy one.
        EXPECT_LT(spent, static_cast<std::uint64_t>(ticks_per_second * kWindow.count() / 10))
            << spent << " ticks in " << kWindow.count() << " s";
        monitor->Stop();
        EXPECT_EQ(monitor->Wait(), S_OK);
    }
}

// ---- full-screen periods ----

TEST(ActiveMonitor, AFullScreenPeriodSetsBeginUntilACheckFindsItOverOrASessionEndsIt) {
    halvo::testing::PrivateRoot root;
    halvo::CQvActiveMonitor monitor;
    monitor.EndSystemActivity();  // before Init: nothing, no events made
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, halvo::CQvActiveMonitor::kEndEvent), nullptr);
    monitor.set_poll_ms(50);
    ASSERT_EQ(monitor.Start(nullptr), S_OK);
    UniqueHandle begin(OpenEventW(SYNCHRONIZE, FALSE, halvo::CQvActiveMonitor::kBeginEvent));
    UniqueHandle end(OpenEventW(SYNCHRONIZE, FALSE, halvo::CQvActiveMonitor::kEndEvent));
    ASSERT_TRUE(begin && end);
    EXPECT_TRUE(signalled(end.get(), 0));
    EXPECT_FALSE(signalled(begin.get(), 0));
    // The monitor's own utility library (loaded by its thread) drives the periods.
    HalvoQvUtilSetFullScreenFn set = nullptr;
    ASSERT_TRUE(halvo::testing::eventually([&] {
        HMODULE lib = GetModuleHandleW(u"QvUtil.dll");
        set = lib ? reinterpret_cast<HalvoQvUtilSetFullScreenFn>(GetProcAddress(lib, "HalvoQvUtilSetFullScreen")) : nullptr;
        return set != nullptr;
    }));
    // A period begins once the monitor watches (until then a start goes unseen: start again).
    auto full_screen = [&] {
        return halvo::testing::eventually([&] {
            set(FALSE);
            set(TRUE);
            return signalled(begin.get(), 100);
        });
    };
    ASSERT_TRUE(full_screen());
    EXPECT_FALSE(signalled(end.get(), 0));
    set(FALSE);  // the next check ends it
    ASSERT_TRUE(signalled(end.get()));
    EXPECT_FALSE(signalled(begin.get(), 0));
    ASSERT_TRUE(full_screen());
    monitor.EndSystemActivity();  // a scan session began: the period ends at once
    EXPECT_TRUE(signalled(end.get(), 0));
    EXPECT_FALSE(signalled(begin.get(), 0));
    set(FALSE);
    monitor.Stop();
    EXPECT_EQ(monitor.Wait(), S_OK);
}

// ---- login sessions ----

class Handler final : public halvo::CQvSessionHandler {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    void OnUserLogon(DWORD id, bool admin) override {
        note("on " + std::to_string(id) + (admin ? " admin" : ""));
        if (hold) WaitForSingleObject(release.get(), 30000);
    }
    void OnUserLogoff(DWORD id, bool admin) override { note("off " + std::to_string(id) + (admin ? " admin" : "")); }
    // The next `n` notices, in order; fewer when they do not come.
    std::vector<std::string> next(std::size_t n) {
        halvo::testing::eventually([&] {
            std::lock_guard l(m_);
            return seen_.size() >= n;
        });
        std::lock_guard l(m_);
        std::vector<std::string> out(seen_.begin(), seen_.begin() + static_cast<long>(std::min(n, seen_.size())));
        seen_.erase(seen_.begin(), seen_.begin() + static_cast<long>(out.size()));
        return out;
    }

private:
    void note(std::string s) {
        std::lock_guard l(m_);
        seen_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> seen_;

public:
    std::atomic<ULONG> refs{0};
    std::atomic<bool> hold{false};  // a notice waits for `release`
    UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

TEST(SessionMonitor, AnnouncesSessionsWithUsersAndReportsTheOnesGone) {
    HALVO_REQUIRE_ROOT();  // the process's SeTcbPrivilege and any session's user token
    halvo::testing::PrivateRoot root;
    auto source = std::make_shared<host::process::ManualSessionSource>();
    auto previous = host::process::set_session_source(source);
    source->logon(1, 0);
    source->logon(2, 65534);
    source->logon(3, 65534);
    source->set_state(3, WTSDisconnected);  // a user still logged on
    source->logon(4, 65534);
    source->set_state(4, WTSListen);  // not a user's session
    {
        Handler handler;
        halvo::CQvSessionMonitor monitor;
        ASSERT_EQ(monitor.Start(static_cast<halvo::CQvSessionHandler*>(&handler)), S_OK);
        EXPECT_EQ(handler.next(3), (std::vector<std::string>{"on 1 admin", "on 2", "on 3"}));
        source->logoff(2);
        EXPECT_EQ(handler.next(3), (std::vector<std::string>{"off 2", "on 1 admin", "on 3"}));
        monitor.Enumerate();
        EXPECT_EQ(handler.next(2), (std::vector<std::string>{"on 1 admin", "on 3"}));
        source->logoff(1);  // the flag recorded for it goes with its logoff
        EXPECT_EQ(handler.next(2), (std::vector<std::string>{"off 1 admin", "on 3"}));
        monitor.Stop();
        EXPECT_EQ(monitor.Wait(), S_OK);
    }
    host::process::set_session_source(previous);
}

// Writes the interactive shell's program name where the session monitor looks for it;
// null removes it.
void set_shell(const char16_t* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value) {
        const std::u16string text(value);
        EXPECT_EQ(RegSetValueExW(key, u"Shell", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
    } else {
        RegDeleteValueW(key, u"Shell");
    }
    RegCloseKey(key);
}

// Without a session manager to ask, the sessions are the interactive shell's alone: a
// running program whose file name is the "Shell" value's last part (exactly) is session 0,
// with its user's administrator flag.
TEST(IntegrationSessionMonitor, WithoutTheSessionListTheShellProcessIsSessionZero) {
    halvo::testing::PrivateRoot root;
    auto source = std::make_shared<host::process::ManualSessionSource>();
    auto previous = host::process::set_session_source(source);
    source->logon(5, ::geteuid());
    source->fail_listing(RPC_S_SERVER_UNAVAILABLE);
    halvo::testing::TempDir folder("halvo-shell");
    const std::string program = "halvo-shell-" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", folder / program);
    halvo::testing::ChildProcess shell({(folder / program).string(), "600"});
    HANDLE own = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
    bool present = false, enabled = false;
    ASSERT_TRUE(halvo::detail::token_administrators(own, &present, &enabled));
    CloseHandle(own);
    const DWORD admin = present ? 1 : 0;

    const std::u16string name = host::text::to_utf16(program);
    const std::u16string in_folder = u"C:\\Windows\\" + name;
    std::u16string upper = name;
    for (auto& c : upper) c = static_cast<char16_t>(std::toupper(c));
    struct Case {
        const char* what;
        const char16_t* shell;
        HRESULT result;
        halvo::CQvSessionMonitor::session_table sessions;
    } cases[] = {
        {"a full path", in_folder.c_str(), S_OK, {{0, admin}}},
        {"a bare name", name.c_str(), S_OK, {{0, admin}}},
        {"another case", upper.c_str(), S_OK, {}},
        {"a program nobody runs", u"C:\\Windows\\explorer.exe", S_OK, {}},
        {"no shell value", nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), {}},
    };
    for (const Case& c : cases) {
        set_shell(c.shell);
        halvo::CQvSessionMonitor::session_table sessions{{9, 1}};
        HRESULT hr = E_FAIL;
        // The copy shows under its own name once its exec has mapped it.
        halvo::testing::eventually([&] {
            hr = halvo::CQvSessionMonitor::EnumerateCurrentSession(sessions);
            return hr != c.result || sessions == c.sessions;
        });
        EXPECT_EQ(hr, c.result) << c.what;
        EXPECT_EQ(sessions, c.sessions) << c.what;
    }

    // The session manager answers again: its sessions, the shell no longer counts.
    source->fail_listing(0);
    set_shell(name.c_str());
    halvo::CQvSessionMonitor::session_table sessions;
    EXPECT_EQ(halvo::CQvSessionMonitor::EnumerateCurrentSession(sessions), S_OK);
    EXPECT_EQ(sessions.count(0), 0u);
    host::process::set_session_source(previous);
}

// A stop whose wait runs out while a notice is under way leaves the handler held until
// the monitor's thread has ended.
TEST(SessionMonitor, HoldsItsHandlerUntilItsThreadEnds) {
    HALVO_REQUIRE_ROOT();  // the process's SeTcbPrivilege and any session's user token
    halvo::testing::PrivateRoot root;
    auto source = std::make_shared<host::process::ManualSessionSource>();
    auto previous = host::process::set_session_source(source);
    source->logon(1, 0);
    Handler handler;
    handler.hold = true;
    {
        halvo::CQvSessionMonitor monitor;
        ASSERT_EQ(monitor.Start(static_cast<halvo::CQvSessionHandler*>(&handler)), S_OK);
        EXPECT_EQ(handler.next(1), std::vector<std::string>{"on 1 admin"});
        monitor.Stop();
        EXPECT_EQ(monitor.Wait(0), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        EXPECT_EQ(handler.refs.load(), 1u);
        SetEvent(handler.release.get());
        EXPECT_EQ(monitor.Wait(), S_OK);
        EXPECT_EQ(handler.refs.load(), 0u);
    }
    host::process::set_session_source(previous);
}

}  // namespace monitors_test
