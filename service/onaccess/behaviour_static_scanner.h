// The behaviour static scanner ("KestrinScannerComponent"): the scan queue's link to the
// behaviour engine. As a scanner it asks the engine for the static reputation of a
// process image (or of a file under deep detection); it hands processes to the engine
// for monitoring, each with a pending behaviour scan; it turns the engine's detection
// reports into scan requests for the scan queue; and it follows content updates, which
// bring the engine's scanner and static-model paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service/ComponentManager/consumer_bus.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/kestrin_scan.h"
#include "service/onaccess/livgard.h"
#include "service/onaccess/pending_behaviour.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

inline constexpr const char16_t* kKestrinScannerComponent = u"KestrinScannerComponent";
inline constexpr const char16_t* kContentUpdatedTopic = u"ContentUpdatedMessage";

// The data of dispatcher event 1 "process terminate" (raised by the sensor bridge as
// "Pyx"): the process's image path and its id.
struct process_terminate_data {
    const char16_t* path = nullptr;
    std::uint32_t process_id = 0;
};
inline constexpr std::uint16_t kProcessTerminateEvent = 1;

// The behaviour scanner's settings reader.
class KestrinSettings {
public:
    virtual ~KestrinSettings() = default;
    // The install folder, then "KestrinEnabled", "KestrinStartMode" and the "vq_start"
    // override; false when the install folder cannot be read.
    virtual bool ReadSettings();
    // "KestrinInstall" of HKLM "Software\Tarvex\VyrAV".
    virtual bool ReadKestrinInstallDir();

    bool enabled = true;
    std::u16string install_folder;
    bool start_mode = true;
};

// What the scanner calls outside itself; each empty member has the service's default.
struct kestrin_scan_deps {
    std::shared_ptr<livgard_impl> engine;       // get_livgard()
    pending_kestrin_scans* pending = nullptr;   // pending_kestrin_scans::instance()
    std::function<std::unique_ptr<KestrinSettings>()> make_settings;
    // A text setting ("kestrin_scanner_path", "livgard_static_scanner_path").
    std::function<std::u16string(const char16_t* name)> read_text;
    // "livgard_static_async_scan_timeout_ms".
    std::function<std::int64_t()> read_timeout;
    // The engine content version text ("major.minor").
    std::function<std::u16string()> content_version;
    // Tells the repair server a status of the component: "RUNNING" or "ERROR_OCCURRED"
    // (default: the components' status table, YssKolRepairHelpers).
    std::function<void(const char16_t* status, std::error_code error)> notify_status;
    // Hands a detection's event to the scan queue (default: the "Scan Queue Component").
    std::function<bool(std::shared_ptr<IFileSensorEvent>, const kestrin_detection&)> hand_to_queue;
    std::shared_ptr<IMessageBusSubscriber> subscriber;  // "Message Bus Subscriber Component"
    livgard_quarantine_ops quarantine;  // repair_quarantine_ops()
};

// A scan request made from a detection report of the behaviour engine.
class KestrinEvent final : public PyxFileSensorEvent {
public:
    // Empty when it cannot be made.
    static std::shared_ptr<KestrinEvent> Create(const kestrin_detection& detection);
};

class KestrinScanComponent final : public KestrinScan {
public:
    explicit KestrinScanComponent(kestrin_scan_deps deps = {});
    ~KestrinScanComponent() override;
    KestrinScanComponent(const KestrinScanComponent&) = delete;
    KestrinScanComponent& operator=(const KestrinScanComponent&) = delete;

    // IFileScanner
    void Start(StatusCallback callback) override;
    void ScanFile(std::shared_ptr<IFileSensorEvent> event) override;
    void SetResultCallback(ResultCallback callback) override;
    std::uint32_t GetScannerKind() override { return kBehaviourStatic; }
    bool should_scan(const std::shared_ptr<IFileSensorEvent>& event) override;
    std::int64_t GetTimeout() override { return timeout_ms_.load(); }

    // IComponent
    std::u16string GetName() const override { return kKestrinScannerComponent; }
    void Shutdown() override { ready_.store(false); }

    bool Initialize(ManagerRef manager);
    bool is_ready() const { return ready_.load(); }
    // The monitor data carries the image's MD5 as one text of 32 hex digits, if known.
    void MonitorProcess(std::uint32_t process_id, const std::u16string& path,
                        const std::list<std::u16string>& monitor_data, std::uint32_t reputation) override;
    bool MonitorProcess(std::uint32_t process_id, const std::u16string& path, const std::vector<std::uint8_t>& md5,
                        std::int32_t cloud_reputation);
    bool MonitorProcess(std::uint32_t process_id, const std::u16string& path);
    bool able_to_scan() override;
    bool initialize_kestrin();
    std::error_code configure_livgard(const std::u16string& scanner_path);
    bool RegisterForFullContent();
    // Runs content_update_handler on a thread of its own, after the previous one ended.
    void OnContentUpdate(const std::u16string& payload);
    void content_update_handler(const std::u16string& payload);
    // Waits for the content-update thread, if one runs.
    void join_content_update();
    bool IsFullContent();
    std::error_code get_static_reputation(const std::u16string& path, kestrin_static_info& info,
                                          std::int32_t cloud_reputation, std::uint32_t reputation_hint,
                                          const std::vector<std::uint8_t>& md5);

    // What the engine's detection handler hands on.
    static void Report(const kestrin_detection& detection);
    // The tracing-complete handler lent to the engine: stops monitoring the process.
    static void TracingComplete(const std::u16string& path, std::uint32_t pid, std::int32_t result);

    std::u16string scanner_path() const;
    std::u16string static_model_path() const;

    // The cloud reputation levels the engine knows pass unchanged; any other becomes 1.
    static std::int32_t map_cloud_reputation(std::int32_t level);

private:
    std::error_code static_scan(const std::shared_ptr<IFileSensorEvent>& event, kestrin_static_info& info);
    void on_process_end(void* data, const char* sender);
    void report(const kestrin_detection& detection);
    pending_kestrin_scans& pending();
    void notify(const char16_t* status, std::error_code error);

    kestrin_scan_deps deps_;
    std::shared_ptr<livgard_impl> engine_;
    std::unique_ptr<KestrinSettings> settings_;
    std::uint64_t dispatcher_cookie_ = 0;
    std::mutex lock_;  // engine initialisation and monitoring requests
    std::mutex callback_lock_;
    ResultCallback result_callback_;
    std::atomic<bool> ready_{false};
    mutable std::mutex paths_lock_;
    std::u16string content_version_;
    std::u16string scanner_path_;
    std::u16string static_model_path_;
    std::mutex thread_lock_;
    std::thread content_thread_;
    std::atomic<std::int64_t> timeout_ms_{10000};
};

}  // namespace halvo
