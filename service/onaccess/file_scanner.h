// The interface of every scanner of the scan queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

class IFileScanner {
public:
    using StatusCallback = std::function<void(std::uint32_t status)>;
    using ResultCallback = std::function<void(const std::shared_ptr<IFileSensorEvent>&, const ScanResult&)>;

    // The kinds GetScannerKind answers (not the scanner_type numbers).
    static constexpr std::uint32_t kSignatureEngine = 1;
    static constexpr std::uint32_t kZtkScanner = 2;
    static constexpr std::uint32_t kBehaviourStatic = 3;

    virtual ~IFileScanner() = default;
    // Calls the callback with 0 or an error before it returns.
    virtual void Start(StatusCallback callback) = 0;
    // Scans on the calling thread; delivers through the result callback at most once.
    virtual void ScanFile(std::shared_ptr<IFileSensorEvent> event) = 0;
    virtual void SetResultCallback(ResultCallback callback) = 0;
    virtual std::uint32_t GetScannerKind() = 0;
    virtual bool should_scan(const std::shared_ptr<IFileSensorEvent>& event) = 0;
    virtual std::int64_t GetTimeout() = 0;
    // A scan ahead of the scanner's turn: scans on the calling thread and hands back what
    // delivers its answer (the result callback, and what the scanner counts of its scans)
    // for the event that takes it, run once the answer is taken; an answer never taken is
    // neither delivered nor counted. The event taking it may be another request for the
    // same file (a program's start scans the image its open then takes).
    // Only a scanner whose `scans_ahead` is true is asked.
    using ahead_delivery = std::function<void(const std::shared_ptr<IFileSensorEvent>&)>;
    virtual bool scans_ahead() const { return false; }
    virtual ahead_delivery ScanAhead(const std::shared_ptr<IFileSensorEvent>&) {
        return [](const std::shared_ptr<IFileSensorEvent>&) {};
    }
};

}  // namespace halvo
