// The infected-PE filter ("InfectedPEFilterComponent"): when on-access scans do not
// block, convicted on-access events are held for a time window and twins of one item
// (same sensor key, same path) collapse into one delivery to the scan queue's delivery
// function. An event whose result has an identity is delivered at once; the window then
// only suppresses its twins.
//
// Deliveries never run under the queue lock. Once the worker has ended, FilterEvent
// refuses events (the caller delivers them itself), and detections still held when the
// filter shuts down are logged by path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_sensor_event.h"

namespace halvo {

class InfectedPEFilter final : public IComponent {
public:
    using FilterFunction = std::function<void(std::shared_ptr<IFileSensorEvent>)>;
    // System time in milliseconds.
    using Clock = std::function<std::uint64_t()>;

    InfectedPEFilter();
    ~InfectedPEFilter() override;
    InfectedPEFilter(const InfectedPEFilter&) = delete;
    InfectedPEFilter& operator=(const InfectedPEFilter&) = delete;

    std::u16string GetName() const override { return u"InfectedPEFilterComponent"; }
    void Shutdown() override;
    bool SetFilterFunction(FilterFunction function);
    // True when the filter took the event (delivered it or will); false when the caller
    // must deliver it.
    bool FilterEvent(const std::shared_ptr<IFileSensorEvent>& event);
    // Reads "InfectedPEFilterMaxCacheSize" and "InfectedPEFilterTimeoutMS"; always true.
    bool Initialize(ManagerRef manager);

    void set_limits(std::uint32_t max_size, std::uint32_t timeout_ms) {
        max_size_ = max_size;
        timeout_ms_ = timeout_ms;
    }
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    std::size_t held() const;

private:
    struct Entry {
        std::shared_ptr<IFileSensorEvent> event;
        std::uint64_t inserted = 0;
    };

    void UpdateQueue(const std::shared_ptr<IFileSensorEvent>& event);
    void ProcessCacheThread();
    // Entries due now (appended to `due`), and the wait in ms until the next one (0: none).
    std::uint64_t ProcessQueue(std::vector<std::shared_ptr<IFileSensorEvent>>& due);
    void deliver(const std::shared_ptr<IFileSensorEvent>& event);
    std::uint64_t now() const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    FilterFunction function_;
    bool shutdown_ = false;
    bool filled_ = false;
    bool worker_ended_ = false;
    std::thread worker_;
    std::uint32_t max_size_ = 100;
    std::uint32_t timeout_ms_ = 8000;
    Clock clock_;
};

}  // namespace halvo
