// On-demand scan events: a file found by an on-demand scan (or asked for directly) and a
// memory buffer, each handed to the scan queue and answered through a result callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/fs/fd.h"
#include "service/onaccess/file_sensor_event.h"

namespace halvo {

// What the engine builds for one file.
struct ods_scan_item {
    std::u16string path;
    std::uint32_t object_kind = 0;  // 0 or 1: a file
    std::int32_t process = 0;       // the requesting process, 0 for none
    bool is_pe = false;
    std::uint64_t resolutions_allowed = ~std::uint64_t{0};
    // The file as the walk opened it, when it did: that descriptor is judged (and repaired),
    // not whatever the path names by then.
    std::shared_ptr<const host::fs::UniqueFd> file;
};

inline constexpr std::uint64_t kNotPeFileFlag = 0x20000;

class CODSFileSensorEvent : public PyxFileSensorEvent {
public:
    using ResultCallback = std::function<void(const std::u16string& path, std::shared_ptr<IFileSensorEvent> event)>;

    // The only way to make one: the event knows its own shared owner. With `file`, the event
    // carries that descriptor (IObjectDescriptor) for the scanners.
    static std::shared_ptr<CODSFileSensorEvent> create(std::shared_ptr<const host::fs::UniqueFd> file = nullptr);
    ~CODSFileSensorEvent() override = default;

    std::uint32_t GetSource() const override { return source_; }
    // 1 on-demand scans; 2 the direct (AMSI) scans of the scan service object.
    void set_source(std::uint32_t source) { source_ = source; }
    void OnFinalScanResult(const ScanResult& result) override;

    bool Init(const ods_scan_item& item, ResultCallback callback);
    using PyxFileSensorEvent::Init;

    // The application name and download address of a direct scan.
    void set_caller_texts(std::u16string application, std::u16string original_url);
    const std::pair<std::u16string, std::u16string>* caller_texts() const { return caller_texts_.get(); }

    // Made without the factory: no shared owner is known (for tests of that path).
    static std::unique_ptr<CODSFileSensorEvent> create_unowned();

protected:
    CODSFileSensorEvent() = default;
    void set_callback(ResultCallback callback) { callback_ = std::move(callback); }
    std::weak_ptr<CODSFileSensorEvent> self_;
    ResultCallback callback_;
    std::unique_ptr<std::pair<std::u16string, std::u16string>> caller_texts_;
    // The callback runs for the first final result only: the engine gives a worker unit
    // back per call, and a later, escalated result must not give one back twice.
    std::atomic<bool> called_{false};
    std::uint32_t source_ = 1;
};

// A memory buffer (an AMSI stream) to scan.
class stream_sensor_event : public CODSFileSensorEvent {
public:
    static std::shared_ptr<stream_sensor_event> create(std::vector<std::uint8_t> buffer, std::u16string calling_application,
                                                       std::u16string object_name, std::u16string parent_process,
                                                       std::uint32_t process_id, std::uint64_t session_id,
                                                       ResultCallback callback);
    ~stream_sensor_event() override = default;

    // A new stream over the buffer on every call (the caller releases it).
    void* GetContentStream() const override;
    std::uint64_t GetContentValue() const override { return buffer_.size(); }
    bool Init();

    const std::u16string& calling_application() const { return calling_application_; }
    std::uint64_t session() const { return session_; }

private:
    stream_sensor_event() = default;
    std::vector<std::uint8_t> buffer_;
    std::u16string calling_application_;
    std::uint64_t session_ = 0;
};

}  // namespace halvo
