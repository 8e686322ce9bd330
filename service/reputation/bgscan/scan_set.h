// Scan sets and the collector over them. A set enumerates its location on a thread of
// its own, started on first use, and hands out what its PE set accepted in arrival order
// while enumeration still runs; the collector drains the active sets one after another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/ods_com/abort_handle.h"
#include "service/reputation/bgscan/priority_thread.h"
#include "service/reputation/bgscan/sets/scan_sets.h"

namespace rvn {

class ScanSet {
public:
    virtual ~ScanSet() = default;
    virtual bool Next(std::u16string& path) = 0;
    virtual std::uint64_t Size() = 0;
    virtual void Cancel() = 0;
    virtual bool IsCancelled() = 0;
};

// A set over one populator of the sets' library; enumeration runs once per scan, acting
// as `identity` (none: the service), whichever thread started it.
class LazyInitScanSet final : public ScanSet, public ScanSetSink {
public:
    static constexpr std::uint64_t kPessimisticEstimate = 5000;

    LazyInitScanSet(std::unique_ptr<ScanSetPopulator> populator, std::shared_ptr<ScanDedup> dedup,
                    std::optional<host::process::Credentials> identity = std::nullopt);
    ~LazyInitScanSet() override;
    LazyInitScanSet(const LazyInitScanSet&) = delete;
    LazyInitScanSet& operator=(const LazyInitScanSet&) = delete;

    // Waits while enumeration runs and nothing is waiting; false once all was handed out.
    bool Next(std::u16string& path) override;
    // Exact once enumeration finished, else the pessimistic estimate.
    std::uint64_t Size() override;
    void Cancel() override;
    // The cancel flag, or the enumeration's abort signal.
    bool IsCancelled() override;
    void add_item_to_set(const std::u16string& path, const std::u16string& user) override;

    const std::u16string& name() const { return name_; }
    bool finished() const;

private:
    void start_locked();

    std::u16string name_;
    std::unique_ptr<ScanSetPopulator> populator_;
    bool started_ = false;
    std::atomic<bool> cancelled_{false};
    PeSet accepted_;
    std::size_t next_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::shared_ptr<experimental::Keelbase::detail::abort_handle> abort_;
    bool finished_ = false;
    std::optional<host::process::Credentials> identity_;
};

// The six sets of one scan, with their shared de-duplication sets, and the ones the set
// mask selects, in bit order. Their walks act as `identity` (none: the service).
class ScanSetList {
public:
    ScanSetList(std::vector<std::unique_ptr<ScanSetPopulator>> populators, std::uint32_t set_mask,
                const std::optional<host::process::Credentials>& identity = std::nullopt);
    const std::vector<ScanSet*>& active() const { return active_; }
    const std::vector<std::unique_ptr<LazyInitScanSet>>& all() const { return all_; }

private:
    std::shared_ptr<ScanDedup> dedup_;
    std::vector<std::unique_ptr<LazyInitScanSet>> all_;
    std::vector<ScanSet*> active_;
};

class L2blScanItems final : public ITokenCollector<std::u16string> {
public:
    L2blScanItems(const ScanSetList& sets, std::uint32_t start_index);
    bool Next(std::u16string& path) override;
    // Sum of every active set's size (starts the enumeration of each).
    std::uint64_t GetTotalItems();

private:
    const ScanSetList& sets_;
    std::uint32_t start_index_;
    std::uint32_t passed_ = 0;
    std::size_t current_;
    std::atomic<std::uint64_t> last_total_{0};
};

}  // namespace rvn
