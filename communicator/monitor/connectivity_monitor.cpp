/*
 * Keeps a process-wide offline flag in step with the Network List Manager and passes changes on to
 * registered callables. The constructor starts a thread and waits; that thread enters COM,
 * registers the object as event sink, stores the first reading, wakes the constructor and sleeps
 * until the destructor sets the stop flag. Events then arrive through ConnectivityChanged, which
 * shares the callbacks lock with registration. Separate mutexes guard start, stop, callbacks and
 * the shared instance.
 */
#include "communicator/monitor/connectivity_monitor.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "communicator/trace/trace.h"
#include "host/com/com.h"
#include "host/text/utf.h"

namespace {

// Process-wide, not per monitor: the flag outlives a monitor; ids are never reused.
std::atomic<bool> g_offline{false};
std::atomic<std::int32_t> g_last_id{0};

std::mutex g_share_mutex;
std::uint32_t g_users = 0;
IConnectivityMonitor* g_monitor = nullptr;

// Trace points of the monitor unit.
constexpr USHORT kTraceFailure = 10;
constexpr USHORT kTraceChanged = 11;

// A failed call of the subscription: a system error for a Win32 HRESULT, otherwise a
// runtime error naming the HRESULT; `line` tells which call failed.
void check(HRESULT hr, int line) {
    if (SUCCEEDED(hr)) return;
    char text[96];
    // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) is 0x80070005, so it becomes a system_error with
    // code 5; REGDB_E_CLASSNOTREG, 0x80040154, has another facility and ends as a runtime_error.
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        std::snprintf(text, sizeof text, "Error in %s(%d)", "ConnectivityMonitor", line);
        throw std::system_error(HRESULT_CODE(hr), std::system_category(), text);
    }
    // The step through uint32_t keeps a negative HRESULT from being sign-extended to sixteen
    // digits where long has 64 bits.
    std::snprintf(text, sizeof text, "Error in %s(%d): HRESULT is 0x%08lx.", "ConnectivityMonitor", line,
                  static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    throw std::runtime_error(text);
}

HRESULT create_manager(INetworkListManager** manager) {
    return CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_INPROC_SERVER, IID_INetworkListManager,
                            reinterpret_cast<void**>(manager));
}

// Releases what it holds when it goes (also when a step threw).
template <class I>
struct Held {
    I* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
};

}  // namespace

IConnectivityMonitor* AcquireConnectivityMonitor() {
    std::lock_guard g(g_share_mutex);
    ++g_users;
    if (!g_monitor) g_monitor = new Network::ConnectivityMonitor();
    return g_monitor;
}

void ReleaseConnectivityMonitor() {
    std::lock_guard g(g_share_mutex);
    if (g_users == 0) return;
    if (--g_users == 0) {
        // The destructor joins the monitor's thread while the share mutex is held, so an Acquire
        // on another thread waits and then builds a new monitor.
        delete g_monitor;
        g_monitor = nullptr;
    }
}

namespace Network {

ConnectivityMonitor::ConnectivityMonitor() : ConnectivityMonitor(create_manager) {}

ConnectivityMonitor::ConnectivityMonitor(ManagerFactory factory) : factory_(std::move(factory)) {
    std::unique_lock start(start_mutex_);
    // Started in the body because the thread uses members declared after thread_, which must be
    // constructed first.
    thread_ = std::thread([this] { run(); });
    start_signal_.wait(start, [this] { return started_; });
}

ConnectivityMonitor::~ConnectivityMonitor() {
    {
        std::lock_guard g(stop_mutex_);
        stop_ = true;
    }
    stop_signal_.notify_all();
    thread_.join();
}

bool ConnectivityMonitor::IsOffline() { return g_offline.load(); }

std::int32_t ConnectivityMonitor::RegisterCallback(std::function<void(bool)> callback) {
    std::lock_guard g(callbacks_mutex_);
    const std::int32_t id = ++g_last_id;
    callbacks_[id] = std::move(callback);
    return id;
}

void ConnectivityMonitor::UnregisterCallback(std::int32_t id) {
    // A round of callbacks holds this lock too, so once this returns the callable is neither
    // running nor called again, and what it refers to may go.
    std::lock_guard g(callbacks_mutex_);
    callbacks_.erase(id);
}

HRESULT ConnectivityMonitor::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_INetworkListManagerEvents || riid == IID_IUnknown) {
        *ppv = static_cast<INetworkListManagerEvents*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOTIMPL;
}

HRESULT ConnectivityMonitor::ConnectivityChanged(NLM_CONNECTIVITY value) {
    // Only the disconnected value counts as offline; a local network without internet is online.
    const bool offline = value == NLM_CONNECTIVITY_DISCONNECTED;
    Trace::Point(Trace::Unit::Monitor, kTraceChanged, Trace::kInfo, offline ? u"true" : u"false");
    if (offline == g_offline.load()) return S_OK;
    std::lock_guard g(callbacks_mutex_);
    g_offline = offline;
    for (auto& [id, callback] : callbacks_) {
        if (!callback) continue;
        try {
            // A throwing callback must not keep later ones from hearing the change, nor let its
            // exception reach the COM caller.
            callback(offline);
        } catch (...) {
        }
    }
    return S_OK;
}

void ConnectivityMonitor::ResetOfflineForTesting(bool offline) { g_offline = offline; }

void ConnectivityMonitor::run() {
    // Held from here until the wait in subscribe_and_wait or the unlock below, so the destructor
    // cannot set stop_ and notify before the thread is ready to see it.
    std::unique_lock stop(stop_mutex_);
    bool com = false;
    try {
        check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 46);
        // Set only after success, since a failed CoInitializeEx must not be matched by
        // CoUninitialize.
        com = true;
        subscribe_and_wait(stop);
    } catch (const std::exception& e) {
        const char* what = e.what();
        Trace::Point(Trace::Unit::Monitor, kTraceFailure, Trace::kError,
                     host::text::to_utf16(what && *what ? what : "Unknown exception"));
        g_offline = false;  // not knowing counts as online
    }
    // Releases the constructor whether or not the subscription worked.
    {
        std::lock_guard g(start_mutex_);
        started_ = true;
    }
    start_signal_.notify_all();
    stop.unlock();
    if (com) CoUninitialize();
}

void ConnectivityMonitor::subscribe_and_wait(std::unique_lock<std::mutex>& stop) {
    Held<INetworkListManager> manager;
    check(factory_(&manager.p), 54);
    if (!manager.p) check(E_POINTER, 54);
    Held<IConnectionPointContainer> container;
    check(manager.p->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p)), 58);
    Held<IConnectionPoint> point;
    check(container.p->FindConnectionPoint(IID_INetworkListManagerEvents, &point.p), 63);
    DWORD cookie = 0;
    check(point.p->Advise(static_cast<INetworkListManagerEvents*>(this), &cookie), 66);
    try {
        NLM_CONNECTIVITY value = NLM_CONNECTIVITY_DISCONNECTED;
        // Read after Advise, so a change that follows the reading already has a sink.
        check(manager.p->GetConnectivity(&value), 72);
        // Both ways: a flag left set by an earlier monitor would otherwise keep a machine
        // that is online now offline until the next change.
        g_offline = value == NLM_CONNECTIVITY_DISCONNECTED;
    } catch (...) {
        // Held only releases the point; without this the point could keep calling a sink whose
        // monitor is gone.
        point.p->Unadvise(cookie);
        throw;
    }
    {
        std::lock_guard g(start_mutex_);
        started_ = true;
    }
    start_signal_.notify_all();
    stop_signal_.wait(stop, [this] { return stop_; });
    point.p->Unadvise(cookie);
}

}  // namespace Network
