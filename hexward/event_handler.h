// The one object behind the library's exports: the cache of files being written, the
// backup or before-change measurement of each, and scoring on the pool when the last
// writer lets go of a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hexward/backup.h"
#include "hexward/hexward_abi.h"
#include "hexward/models.h"
#include "hexward/statistics.h"
#include "service/Utils/thread_pool.h"

namespace hexward {

class hexward_interface {
public:
    virtual std::uint32_t init(const hexward_config* config) = 0;
    virtual void uninit() = 0;
    virtual std::uint32_t on_file_event(hexward_file_event* event) = 0;
    virtual std::uint32_t on_process_event(const hexward_process_event* event) = 0;
    virtual std::uint32_t notify_event(const hexward_notification* notification) = 0;
    virtual ~hexward_interface() = default;
};

// The pool's largest size for a processor count: twice the count, at most 8.
std::uint32_t pool_maximum(std::uint32_t processors);

// The bytes the backups hold: each backup counted once, from when it is made until its
// file is gone (deleted by the library, or by the service after a restore or a verdict).
class backup_ledger {
public:
    void add(const std::u16string& path, std::uint64_t bytes);
    void remove(const std::u16string& path);
    // Drops backups whose files no longer exist, then answers the total.
    std::uint64_t current();
    std::uint64_t held() const { return usage_.load(); }
    void clear();

private:
    std::mutex mutex_;
    std::unordered_map<std::u16string, std::uint64_t> backups_;
    std::atomic<std::uint64_t> usage_{0};
};

class event_handler final : public hexward_interface {
public:
    struct cache_entry {
        std::uint64_t cookie = 0;
        std::uint64_t initial_size = 0;
        std::uint64_t initiator_size = 0;
        std::uint32_t state = not_processed;  // guarded by `mutex`
        bool retired = false;  // guarded by `mutex`: out of the cache, scored or dropped
        std::mutex mutex;
        std::u16string file_path;
        partial_mode_config rule{};
        std::u16string rule_extension;
        std::u16string backup_path;
        std::set<std::uint32_t> writers;  // guarded by the handler's mutex
        std::uint32_t last_pid = 0;
        std::u16string last_process_path;
        std::vector<file_statistics> pre_records;
        std::atomic<std::uint32_t> flags{0};  // bit 0: detection forced
    };

    event_handler();
    ~event_handler() override;

    std::uint32_t init(const hexward_config* config) override;
    void uninit() override;
    std::uint32_t on_file_event(hexward_file_event* event) override;
    std::uint32_t on_process_event(const hexward_process_event* event) override;
    std::uint32_t notify_event(const hexward_notification* notification) override;
    std::uint32_t handle_notify_force_detection(std::uint32_t pid);

private:
    struct scores_result {
        std::vector<double> scores;
        std::size_t before = 0, after = 0;
        bool detection = false;
    };

    std::uint32_t on_file_write(hexward_file_event* event);
    std::uint32_t on_file_cleanup(hexward_file_event* event);
    // The writer's figures are passed as read under the handler's mutex (another write may
    // change the entry's).
    bool should_try_backup(const cache_entry& entry, std::uint64_t initiator_size, const std::u16string& process);
    std::uint32_t make_backup(stealth_io_t& io, cache_entry& entry);
    void disk_report(std::uint32_t reason);
    std::uint32_t calculate_pre_modification(stealth_io_t& io, cache_entry& entry);
    bool process_entry(const std::shared_ptr<cache_entry>& entry);
    void clean_cache_entry(cache_entry& entry);
    void run_entry_with_model(const std::shared_ptr<cache_entry>& entry);
    scores_result calculate_scores(cache_entry& entry);
    const partial_mode_config& rule_for(std::u16string_view path, std::u16string& extension) const;

    std::mutex mutex_;
    std::unordered_map<std::u16string, std::shared_ptr<cache_entry>> cache_;

    std::unique_ptr<detection_model> model_;
    std::uint32_t model_kind_ = 0;
    std::u16string backup_folder_;
    hexward_detection_fn on_detection_ = nullptr;
    void* context_ = nullptr;
    stealth_io_t* io_ = nullptr;
    std::vector<partial_mode_config> partial_modes_;
    std::vector<std::u16string> partial_extensions_;
    partial_mode_config default_rule_[2];
    bool backup_enabled_ = true;
    hexward_disk_usage_fn on_disk_usage_ = nullptr;
    hexward_user_event_fn on_user_event_ = nullptr;
    hexward_error_fn on_error_ = nullptr;
    std::uint64_t max_initiator_size_ = 0x500000;
    bool folder_usable_ = false;
    std::unique_ptr<halvo::disk_monitor> disk_monitor_;
    std::unique_ptr<experimental::Keelbase::WinThreadPool> pool_;
    backup_ledger usage_;
};

}  // namespace hexward
