// File enumeration of full and custom scans: the enumeration manager owns one
// enumeration thread (and its size estimator) per scan, builds the file filter and
// honours pause and stop; the generic enumeration walks one location.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/win/types.h"
#include "service/ondemandscan/ods_types.h"

namespace halvo {

class CODSScanProgress;

struct drive_info {
    std::int32_t file_system_kind = 2;  // 0 "NTFS", 1 any other, 2 unreadable
    std::u16string root;
};

using file_callback = std::function<void(const std::u16string& path)>;
using keep_going_test = std::function<bool()>;
using ods_file_filter = std::function<bool(const char16_t* path)>;

class CBaseEnumeration {
public:
    virtual ~CBaseEnumeration() = default;
    virtual bool Enumerate(const std::u16string& location, const ods_file_filter& filter, const keep_going_test& keep_going,
                           const file_callback& callback);
    static void DetectAllDrivesType(std::vector<drive_info>& out);
    static drive_info DetectDriveType(const std::u16string& root);
    static UINT GetPathDriveType(const std::u16string& path);
    static std::vector<drive_info> DetectLocationDriveType(const SCAN_INPUT& input);
};

class CGenericEnumeration final : public CBaseEnumeration {
public:
    // Why the last location (or part of one) that could not be walked failed.
    const std::u16string& failure() const { return failure_; }
    bool Enumerate(const std::u16string& location, const ods_file_filter& filter, const keep_going_test& keep_going,
                   const file_callback& callback) override;
    bool EnumerateFiles(const std::u16string& path, const ods_file_filter& filter, const keep_going_test& keep_going,
                        const file_callback& callback);
    static bool GetUniversalPath(const std::u16string& path, std::u16string& out);

private:
    std::u16string failure_;
};

class CEnumerationManager {
public:
    CEnumerationManager() = default;
    ~CEnumerationManager();
    CEnumerationManager(const CEnumerationManager&) = delete;
    CEnumerationManager& operator=(const CEnumerationManager&) = delete;

    void set_progress(std::shared_ptr<CODSScanProgress> progress) { progress_ = std::move(progress); }
    // Full and custom scans only. With no completion event, returns once the walk ended.
    bool start(const SCAN_INPUT& input, file_callback callback, HANDLE completion);
    bool stop();
    void pause();
    void resume();
    // After the walk: whether it had targets and could walk none of them.
    bool nothing_walked() const { return targets_.load() != 0 && failed_.load() == targets_.load(); }
    // After the walk: why the first target that could not be walked failed; empty when none failed.
    std::u16string failure_reason();
    static bool CheckForADSSetting();
    static ods_file_filter BuildODSFilter(const SCAN_INPUT& input);

private:
    void enumeration_thread(SCAN_INPUT input, file_callback callback, HANDLE completion);
    void estimator_thread(const SCAN_INPUT& input);
    bool keep_going();

    std::shared_ptr<CODSScanProgress> progress_;
    std::thread thread_;
    ods_file_filter filter_;
    std::mutex lock_;
    bool ads_ = false;
    HANDLE run_event_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> targets_{0}, failed_{0};
    std::mutex failure_lock_;
    std::u16string failure_;  // under failure_lock_
};

}  // namespace halvo
