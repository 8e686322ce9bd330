// The connectivity monitor: one per process, shared by count through
// AcquireConnectivityMonitor / ReleaseConnectivityMonitor. A thread of its own (its own
// single-threaded apartment) subscribes to the Network List Manager's events; the
// process-wide offline flag follows them and registered callbacks hear each change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "host/os/netlist.h"

// What the monitor's users hold.
class IConnectivityMonitor {
public:
    virtual ~IConnectivityMonitor() = default;
    // The process-wide offline flag (no lock).
    virtual bool IsOffline() = 0;
    // Stores the callable under a new id (ids are never reused) and returns the id. The
    // callable gets the new offline state; it runs with the callbacks lock held, so it
    // must not register or unregister on the same monitor.
    virtual std::int32_t RegisterCallback(std::function<void(bool)> callback) = 0;
    // Removes the id's callable; an unknown id changes nothing.
    virtual void UnregisterCallback(std::int32_t id) = 0;
};

// The process's monitor: made by the first Acquire, destroyed by the last Release.
IConnectivityMonitor* AcquireConnectivityMonitor();
void ReleaseConnectivityMonitor();

namespace Network {

class ConnectivityMonitor final : public INetworkListManagerEvents, public IConnectivityMonitor {
public:
    // Makes the manager object (tests put a double or a failure in its place).
    using ManagerFactory = std::function<HRESULT(INetworkListManager** manager)>;

    // Returns once the thread has subscribed and read the connectivity, or failed (then
    // offline-ness is unknown and counts as online; no callback is ever called).
    ConnectivityMonitor();
    explicit ConnectivityMonitor(ManagerFactory factory);
    ~ConnectivityMonitor() override;
    ConnectivityMonitor(const ConnectivityMonitor&) = delete;
    ConnectivityMonitor& operator=(const ConnectivityMonitor&) = delete;

    // IConnectivityMonitor
    bool IsOffline() override;
    std::int32_t RegisterCallback(std::function<void(bool)> callback) override;
    void UnregisterCallback(std::int32_t id) override;

    // INetworkListManagerEvents: the object's life is not governed by COM counts.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY value) override;

    // The process-wide flag, set back for tests that need a known start.
    static void ResetOfflineForTesting(bool offline);

private:
    void run();
    void subscribe_and_wait(std::unique_lock<std::mutex>& stop);

    std::map<std::int32_t, std::function<void(bool)>> callbacks_;
    std::mutex callbacks_mutex_;
    std::thread thread_;
    std::mutex start_mutex_;
    std::condition_variable start_signal_;
    bool started_ = false;
    std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    bool stop_ = false;
    ManagerFactory factory_;
};

}  // namespace Network
