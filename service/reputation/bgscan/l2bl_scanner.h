// The background scanner: walks the places where the files users run and open are found
// (the scan sets), and hands each path, one at a time, to its owner's callback from a
// consumer thread, while a producer thread in background mode pulls the paths.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/reputation/bgscan/priority_thread.h"
#include "service/reputation/bgscan/scan_set.h"

namespace rvn {

// The set mask: which scan sets a scan walks (0x20 selects nothing).
enum L2blSetBits : std::uint32_t {
    kRunningProcesses = 0x01,
    kAppHistoryInStartMenu = 0x02,
    kDocumentHistory = 0x04,
    kInvokedOnStartup = 0x08,
    kProgramFiles = 0x10,
    kDesktopFiles = 0x40,
};

// Returns when the path's scan is done; the result is ignored.
using L2blScanCallback = std::uint64_t (*)(const char16_t* path, void* context);

class RvnL2blScannerInterface {
public:
    virtual ~RvnL2blScannerInterface() = default;
    // 0; 632 without a callback (nothing starts); 1247 when initialised before.
    virtual std::uint32_t Initialize(std::uint32_t calling_pid, std::uint32_t cpu_busy_factor, bool flag,
                                     L2blScanCallback callback, void* context, std::uint32_t set_mask,
                                     bool estimate_total, std::uint32_t max_age_days) = 0;
    // True when the producer has ended or never started; 0xFFFFFFFF waits without limit.
    virtual bool WaitForCompletion(std::uint32_t milliseconds) = 0;
    virtual std::uint32_t Resume() = 0;  // 0, 21 not started, 731 the event did not follow
    virtual std::uint32_t Pause() = 0;   // 0, 21, 731
    virtual std::uint32_t Cancel() = 0;  // 0, 731 when nothing was started
    virtual std::uint64_t GetTotalItems() = 0;
    virtual std::uint32_t GetScannedCount() = 0;
};

inline constexpr std::uint32_t kL2blNotReady = 21;
inline constexpr std::uint32_t kL2blNoCallback = 632;
inline constexpr std::uint32_t kL2blEventState = 731;
inline constexpr std::uint32_t kL2blAlreadyInitialized = 1247;

// Counts each path and gives it to the owner's callback (on the consumer thread).
class L2blRvnOdsScan final : public ITokenWorker<std::u16string> {
public:
    L2blRvnOdsScan(L2blScanCallback callback, void* context) : callback_(callback), context_(context) {}
    bool Work(const std::u16string& path) override;
    std::uint32_t count() const;

private:
    L2blScanCallback callback_;
    mutable std::mutex mutex_;
    std::uint32_t count_ = 0;
    void* context_;
};

// Makes the six sets (in set-mask bit order) of one scan; tests give their own.
using PopulatorFactory =
    std::function<std::vector<std::unique_ptr<ScanSetPopulator>>(std::uint32_t calling_pid, std::uint64_t age_threshold)>;

class L2blScanner final : public RvnL2blScannerInterface {
public:
    // Default: the service's sets over its own sources.
    explicit L2blScanner(PopulatorFactory populators = {}, PriorityThreadHooks hooks = {});
    ~L2blScanner() override;
    L2blScanner(const L2blScanner&) = delete;
    L2blScanner& operator=(const L2blScanner&) = delete;

    std::uint32_t Initialize(std::uint32_t calling_pid, std::uint32_t cpu_busy_factor, bool flag,
                             L2blScanCallback callback, void* context, std::uint32_t set_mask, bool estimate_total,
                             std::uint32_t max_age_days) override;
    bool WaitForCompletion(std::uint32_t milliseconds) override;
    std::uint32_t Resume() override;
    std::uint32_t Pause() override;
    std::uint32_t Cancel() override;
    std::uint64_t GetTotalItems() override;
    std::uint32_t GetScannedCount() override;

    // The age threshold Initialize computed (seconds since 1970, 0: no age filter).
    std::uint64_t age_threshold() const { return age_threshold_; }
    // Whom the scan acts for: the user the thread that called Initialize impersonated
    // (every thread of the scan takes that identity), none for the service.
    const std::optional<host::process::Credentials>& identity() const { return identity_; }
    const ScanSetList* set_list() const { return sets_.get(); }

private:
    PopulatorFactory populators_;
    PriorityThreadHooks hooks_;
    void* context_ = nullptr;
    std::uint32_t busy_factor_ = 0;
    std::uint32_t calling_pid_ = 0;
    L2blScanCallback callback_ = nullptr;
    bool flag_ = false;
    bool estimate_ = false;
    std::uint64_t age_threshold_ = 0;
    std::optional<host::process::Credentials> identity_;
    std::unique_ptr<ScanSetList> sets_;
    std::unique_ptr<L2blScanItems> collector_;
    std::shared_ptr<TDropBox<std::u16string>> box_;
    std::unique_ptr<L2blRvnOdsScan> worker_;
    std::unique_ptr<TManagedPriorityThread<std::u16string>> producer_;
    std::unique_ptr<TConsumerThread<std::u16string>> consumer_;
    std::shared_future<int> initialised_;
    std::promise<int> promise_;
    // Orders Initialize against Cancel (and the destructor), which the owner may call
    // from different threads; nothing the consumer's callback calls takes it.
    std::mutex lifecycle_;
};

}  // namespace rvn
