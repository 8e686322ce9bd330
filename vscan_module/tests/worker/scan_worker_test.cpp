// The COM scan driver's worker drops its scanner when it ends while bus threads still ask
// the driver for it. Run under ThreadSanitizer in CI: the scanner is read and dropped under
// its lock only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vscan_module/scan_com.h"

namespace orqmod_worker_test {

// The bus, which the refused requests' records would go to.
class NoCourier final : public Orvik::MessageCourier {
public:
    void postMessage(Orvik::MessageParser&) override {}
    void saveMessage(Orvik::MessageParser&, bool) override {}
};

// No on-demand scan server: the worker waits for its status event until it is stopped.
class NoServer final : public Orvik::OdsApi {
public:
    std::u16string statusEventName() const override { return u"Global\\halvo-orqmod-worker-test-no-server"; }
    DWORD eventRetryInterval() const override { return 10; }
};

TEST(OrqModScanWorker, BusThreadsAskForTheScannerWhileTheWorkerEnds) {
    NoCourier courier;
    for (int round = 0; round < 20; ++round) {
        Orvik::ScanActivityTask task(std::make_shared<NoServer>(), &courier);
        task.start();
        std::atomic<bool> stopped{false};
        std::atomic<int> asked{0};
        std::thread bus([&] {
            // Refused while no session is held: each asks the scanner, nothing is queued.
            while (!stopped.load() || asked.load() < 2) {
                EXPECT_FALSE(task.cancelOrbelt());
                EXPECT_FALSE(task.pauseOrbelt());
                ++asked;
            }
        });
        while (asked.load() == 0) std::this_thread::yield();
        task.stop();
        stopped = true;
        bus.join();
        // Once the worker has ended there is no scanner: requests are refused.
        EXPECT_FALSE(task.refreshScanProgress());
    }
}

}  // namespace orqmod_worker_test
