// Which delivery callbacks the calling thread is running. A callback may remove its own
// subscription; its holder must then outlive the call, so whoever drops it hands it
// here and it goes when that delivery returns.
#pragma once

#include <memory>
#include <vector>

namespace Orvik::detail {

class DeliveryScope {
public:
    explicit DeliveryScope(const void* context);
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    // Keeps `holder` until the delivery running it on this thread returns; false when no
    // delivery of it runs here (the caller may drop it at once).
    static bool keepWhileRunning(std::shared_ptr<void> holder);

private:
    const void* context_;
    std::vector<std::shared_ptr<void>> kept_;
    DeliveryScope* outer_;
};

}  // namespace Orvik::detail
