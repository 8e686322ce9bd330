// The engine scanner object: the service's one object over the signature engine's client
// library. Every signature scan, trust scan, repair, deletion and quarantine backup of
// the service goes through `RIRidudaScan::RIRidudaScanInterface`, implemented by
// `halvo::AVScanner` (one process-wide instance). Also the detection record a scan fills
// (`AmAvDetectionInfo`) and the mappings from the engine's records into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/bus/identity.h"
#include "host/engine/rozidizi.h"
#include "host/win/guid.h"
#include "service/Utils/result.h"
#include "service/onaccess/scan_result.h"
#include "service/engine/rozidizi_binding.h"

namespace halvo {

class IMessageBusSubscriber;
class settings_fetcher;

}  // namespace halvo

// What one engine scan hands back. Value-initialise it (`AmAvDetectionInfo info{};`) or
// call clear() before each use.
struct AmAvDetectionInfo {
    std::uint32_t header = 0;        // not written by the engine scanner
    std::uint32_t detect_type = 0;   // 0 (EDT_NO_VIRUS), 1, 2, 4 or 5
    std::uint32_t malware_type = 0;  // 0, 1, 6, 12 (EMT_PUO), 106 or 900
    std::uint32_t action_state = 0;  // 1, 4, 5, 6 or 7
    char16_t detection_name[256] = {};
    std::uint32_t engine_major = 0, engine_minor = 0, content_major = 0, content_minor = 0;
    std::int32_t event_value = 0;
    std::uint32_t reserved = 0;
    std::uint32_t prescan_needed = 0;
    std::uint32_t reputation = 0;    // ReputationValue: 1, 15, 50 or 99
    std::uint32_t final_status = 0;  // 1 to 7
    GUID backup_id{};
    std::vector<halvo::trv3_detection> trv3_detections;
    std::vector<halvo::trv3_telemetry> trv3_telemetry;

    void clear() { *this = AmAvDetectionInfo{}; }
};

namespace RIRidudaScan {

// Detection kinds of the record.
enum : std::uint32_t { EDT_NO_VIRUS = 0 };
// Malware types of the record.
enum : std::uint32_t { EMT_NONE = 0, EMT_MALWARE = 1, EMT_TEST = 6, EMT_PUO = 12, EMT_HEURISTIC = 106,
                       EMT_UNKNOWN = 900 };

// The answer of a trust scan; all zero when the engine has no trust information.
struct trust_scan_result {
    std::uint32_t flags = 0;
    bool trusted = false;
    bool trusted_installer = false;
};

// The file-is-the-system-maker's predicate the trust scans ask.
using msft_predicate = std::function<bool(const std::u16string& path)>;

// Scan profiles. Operations pass these constants; they are compared by address, and a
// text that is none of them selects an empty context-id list.
inline constexpr char16_t KOLEVENTSCAN[] = u"KOLEVENTSCAN";
inline constexpr char16_t KOLODSSCAN[] = u"KOLODSSCAN";
inline constexpr char16_t KOLODSTRUSTSCAN[] = u"KOLODSTRUSTSCAN";
inline constexpr char16_t KOLPROCESSSCAN[] = u"KOLPROCESSSCAN";
inline constexpr char16_t KOLROOTKITSCAN[] = u"KOLROOTKITSCAN";
inline constexpr char16_t KOLEMAILSCAN[] = u"KOLEMAILSCAN";
inline constexpr char16_t KOLPATHREPAIROAS[] = u"KOLPATHREPAIROAS";
inline constexpr char16_t KOLPATHREPAIRODS[] = u"KOLPATHREPAIRODS";
inline constexpr char16_t KOLDATREPAIROAS[] = u"KOLDATREPAIROAS";
inline constexpr char16_t KOLDATREPAIRODS[] = u"KOLDATREPAIRODS";

// One engine backup (quarantine) in progress. Only Finish ends the backup, and it
// destroys the object; deleting it without Finish makes no engine call.
class IQuarantine {
public:
    virtual ~IQuarantine() = default;
    virtual bool AddFile(const std::u16string& path) = 0;
    // The file open at `fd` (the caller's descriptor, read from its start), kept under the
    // name `path`, which only names it: the bytes kept are the file held, whatever the
    // path names now.
    virtual bool AddFileDescriptor(const std::u16string& path, int fd) {
        (void)path, (void)fd;
        return false;
    }
    // Registry entries of the backup, entry kinds 2, 3, 4 and 5.
    virtual bool AddRegKind2(const std::u16string& first, const std::u16string& second) = 0;
    virtual bool AddRegKind3(const std::u16string& first, const std::u16string& second) = 0;
    virtual bool AddRegKind4(const std::u16string& first, const std::u16string& second) = 0;
    virtual bool AddRegKind5(const std::u16string& first, const std::u16string& second) = 0;
    // Ends the backup (the engine writes its id) and destroys this object, also on failure.
    virtual bool Finish(GUID* backup_id) = 0;
};

// Code Quarantine answers when no backup could be started.
inline constexpr std::uint32_t kQuarantineFailed = 0xA7F00000;

// The engine scanner object's interface. Error codes are in halvo::engrix_category()
// (the engine's 32-bit code), success 0. Scan sources: 0 on-access, 1 on-demand, 2 AMSI.
class RIRidudaScanInterface {
public:
    virtual ~RIRidudaScanInterface() = default;
    virtual std::error_code initialize(msft_predicate predicate) = 0;
    virtual std::error_code unload() = 0;
    virtual void CancelScanning() = 0;
    // `fd`: the caller's open descriptor of the file (the path then only names it), or -1
    // to have the engine client open the path.
    virtual halvo::result<trust_scan_result> trust_scan_file_direct(const std::u16string& path, int fd) = 0;
    // The trust scan from the engine's cache, after a scan of the file; `fd` as above.
    virtual halvo::result<trust_scan_result> trust_scan_file(const std::u16string& path, std::uint32_t source,
                                                             int fd) = 0;
    virtual std::error_code ScanFile(const std::u16string& path, AmAvDetectionInfo* record, std::uint32_t source) = 0;
    // The same on the caller's open descriptor (the path only names it in the record and
    // the log): the file an access opened is the file judged, whatever the path names now.
    virtual std::error_code ScanFileDescriptor(const std::u16string& path, int fd, AmAvDetectionInfo* record,
                                               std::uint32_t source) {
        (void)path, (void)fd, (void)record, (void)source;
        return std::make_error_code(std::errc::function_not_supported);
    }
    // `stream` is an IStream* the engine reads through; `value` is not used.
    virtual std::error_code ScanStream(void* stream, std::uint64_t value, AmAvDetectionInfo* record,
                                       std::uint32_t source) = 0;
    virtual std::error_code ScanProcess(std::uint32_t process_id, AmAvDetectionInfo* record) = 0;
    virtual std::error_code ScanRootkit(AmAvDetectionInfo* record, std::int32_t rootkit_type) = 0;
    // `detection_name` may be null ("Missing malware name." then, and no name on the backup).
    // `fd`: the descriptor of the file the detection was made on; the repair reads it and
    // deletes the path's file only while it is that file. -1: the path is opened.
    virtual std::error_code PathRepair(const std::u16string& path, const char16_t* detection_name,
                                       AmAvDetectionInfo* record, std::uint32_t source, int fd = -1) = 0;
    virtual std::error_code DatRepair(const std::u16string& path, const char16_t* detection_name,
                                      AmAvDetectionInfo* record, std::uint32_t source, int fd = -1) = 0;
    virtual std::uint32_t GetPPInfo(std::uint32_t data_id, std::uint32_t* size, void* buffer) = 0;
    // 0 with a new quarantine object in `*out`, else kQuarantineFailed and null.
    virtual std::uint32_t Quarantine(IQuarantine** out, std::int32_t detect_type, std::int32_t malware_type,
                                     const char16_t* detection_name, std::uint32_t value1, std::uint32_t value2,
                                     std::uint32_t value3, void* pointer) = 0;
    virtual std::error_code ScanEmail(const std::u16string& path, AmAvDetectionInfo* record) = 0;
    virtual std::uint32_t DeleteFileW(const std::u16string& path, const char16_t* detection_name,
                                      std::uint32_t malware_type) = 0;
};

// ---- Mappings (pure; exposed for the repair module and tests) -----------------------------

// "AVF_RESULT_CLEAN" and so on; "Unknown" for 14, 15 and values past 16.
const char16_t* final_result_name(std::uint32_t final_result);
// Writes action_state, final_status and prescan_needed from an engine final result.
void map_final_result(std::uint32_t final_result, AmAvDetectionInfo& record);
// The detection of a scan event into the record (MapToAmAvDetectType).
void map_detection(std::uint32_t detect_type, const AV_Detection* detection, std::int32_t event_value,
                   AmAvDetectionInfo* record, const GUID* backup_id);
// "AVS_CRASH" ... "AVS_RESTARTED"; empty for other states.
const char16_t* engine_state_name(std::int32_t state);
// Malware type → engine virus type: 1 → 1, 6 → 14, 12 → 2, else 0.
std::uint32_t malware_type_to_virus_type(std::uint32_t malware_type);
// Detect type → backup detection kind: 0..5 → 1..6, else 1.
std::uint32_t detect_type_to_detection_kind(std::int32_t detect_type);
// Names of the set trust bits joined by " | ".
std::u16string trust_flags_text(std::uint32_t flags);
// "AVO_FILE" and so on, "unknown" for others.
const char16_t* object_type_name(std::uint32_t object_type);
// The trust evaluation of an engine trust answer (object type and flags).
trust_scan_result evaluate_trust(const std::u16string& path, std::uint32_t object_type, std::uint32_t flags,
                                 const msft_predicate& predicate);
// Names of the reputation scanner ids ("Unknown" for others).
const char16_t* rvn_scanner_name(std::uint32_t scanner_id);

}  // namespace RIRidudaScan

namespace halvo {

// The scan record of the scan queue from the engine scanner's record.
engine_scan_record to_engine_scan_record(const AmAvDetectionInfo& info);

// Event 3's data: a content signature the reputation client reports as bad.
struct bad_signature_event {
    const char16_t* content_id = nullptr;
    std::uint32_t scanner_id = 0;
    std::uint32_t unused = 0;
    std::uint8_t engine_version[16] = {};   // major and minor: u16 at offsets 8 and 10
    std::uint8_t content_version[16] = {};
};
static_assert(offsetof(bad_signature_event, engine_version) == 16 && sizeof(bad_signature_event) == 48);

// The TRV3 state of the engine scanner.
enum class trv3_state : std::int32_t { unknown = 0, enabled = 1, disabled = 2 };

class av_scan_context;

class AVScanner final : public RIRidudaScan::RIRidudaScanInterface {
public:
    // Where the object finds what it uses; tests give their own.
    struct dependencies {
        // The engine's calls (null: the process's binding).
        const engine::rozidizi_functions* engine = nullptr;
        // Settings of the "KOL" section (null: the service's fetcher).
        std::shared_ptr<settings_fetcher> settings;
        // The bus subscriber for "kol.enable_trv3" (null: the component).
        std::function<std::shared_ptr<IMessageBusSubscriber>()> subscriber;
    };

    // The process-wide instance, made on first use and kept for the life of the process.
    static AVScanner& instance();

    AVScanner();
    explicit AVScanner(dependencies deps);
    ~AVScanner() override;
    AVScanner(const AVScanner&) = delete;
    AVScanner& operator=(const AVScanner&) = delete;

    std::error_code initialize(RIRidudaScan::msft_predicate predicate) override;
    std::error_code unload() override;
    void CancelScanning() override;
    result<RIRidudaScan::trust_scan_result> trust_scan_file_direct(const std::u16string& path, int fd) override;
    result<RIRidudaScan::trust_scan_result> trust_scan_file(const std::u16string& path, std::uint32_t source,
                                                            int fd) override;
    std::error_code ScanFile(const std::u16string& path, AmAvDetectionInfo* record, std::uint32_t source) override;
    std::error_code ScanFileDescriptor(const std::u16string& path, int fd, AmAvDetectionInfo* record,
                                       std::uint32_t source) override;
    std::error_code ScanStream(void* stream, std::uint64_t value, AmAvDetectionInfo* record,
                               std::uint32_t source) override;
    std::error_code ScanProcess(std::uint32_t process_id, AmAvDetectionInfo* record) override;
    std::error_code ScanRootkit(AmAvDetectionInfo* record, std::int32_t rootkit_type) override;
    std::error_code PathRepair(const std::u16string& path, const char16_t* detection_name, AmAvDetectionInfo* record,
                               std::uint32_t source, int fd = -1) override;
    std::error_code DatRepair(const std::u16string& path, const char16_t* detection_name, AmAvDetectionInfo* record,
                              std::uint32_t source, int fd = -1) override;
    std::uint32_t GetPPInfo(std::uint32_t data_id, std::uint32_t* size, void* buffer) override;
    std::uint32_t Quarantine(RIRidudaScan::IQuarantine** out, std::int32_t detect_type, std::int32_t malware_type,
                             const char16_t* detection_name, std::uint32_t value1, std::uint32_t value2,
                             std::uint32_t value3, void* pointer) override;
    std::error_code ScanEmail(const std::u16string& path, AmAvDetectionInfo* record) override;
    std::uint32_t DeleteFileW(const std::u16string& path, const char16_t* detection_name,
                              std::uint32_t malware_type) override;

    // ---- TRV3 state and bad signatures ----
    // Re-determines the TRV3 state (event 6's handler).
    void update_trv3_state();
    // The handling of one "kol.enable_trv3" message, queued behind the pending one. A
    // sender that is not root, an administrator or a platform service is refused.
    void on_trv3_message(const std::optional<host::bus::SenderIdentity>& sender, const std::u16string& payload);
    // Waits until the queued TRV3 messages are handled.
    void wait_trv3_messages();
    // Event 3's handler.
    void disable_bad_signatures(const bad_signature_event& event);

    // ---- Observation ----
    bool initialized() const;
    trv3_state trv3() const { return static_cast<trv3_state>(trv3_state_.load()); }
    // A snapshot of a profile's context-id list (the memory-stream and rootkit type-0 lists
    // through their own names: "<memory-scan>" and "<rootkit-0>").
    std::vector<std::uint32_t> context_ids(const char16_t* profile) const;
    std::size_t tracked_contexts() const;
    std::int32_t max_tracked_contexts() const { return max_tracked_; }
    const engine::rozidizi_functions& engine() const;

    // The engine's state callback (the library calls it; public for tests).
    static std::uint32_t StateChangeEventCallback(const AV_StateEvent* event, void* cookie);

private:
    friend class av_scan_context;
    struct lists;
    struct versions {
        std::uint32_t engine_major = 0, engine_minor = 0, content_major = 0, content_minor = 0;
    };

    std::shared_ptr<av_scan_context> make_av_scan_context(const char16_t* profile, const char16_t* target,
                                                          AmAvDetectionInfo* record, std::uint32_t source,
                                                          bool io_callback);
    std::error_code run_scan(const av_scan_context& ctx, const AV_ScanObject& obj, std::uint32_t event_source,
                             AmAvDetectionInfo* record, std::uint32_t& final_result);
    // `fd` >= 0: the engine reads that descriptor, never the path.
    std::error_code InternalFileScan(const std::u16string& path, const char16_t* profile, AmAvDetectionInfo* record,
                                     std::uint32_t source, int fd = -1);
    std::error_code repair(const std::u16string& path, const char16_t* name, AmAvDetectionInfo* record,
                           const char16_t* profile, int fd = -1);
    void AddDetectNameToCustomStream(const char16_t* name, const GUID& backup_id);
    void update_detection_info_versions(AmAvDetectionInfo* record);
    versions fetch_engine_version_info();
    bool check_av_engine_content_versions(std::uint32_t engine_major, std::uint32_t engine_minor,
                                          std::uint32_t content_major, std::uint32_t content_minor);
    trv3_state is_trv3_enabled();
    std::error_code set_ktn_lookup_level_policy(trv3_state state);
    void handle_trv3_message(const std::u16string& payload);
    std::shared_ptr<settings_fetcher> settings();
    std::error_code perform_trust_scan(const std::u16string& path, bool direct, int fd, AV_TrustInfo** info);

    dependencies deps_;
    std::unique_ptr<lists> lists_;
    AV_HCONTEXT context_ = nullptr;
    bool initialized_ = false;
    mutable std::mutex mutex_;
    std::atomic<std::int32_t> trv3_state_{0};
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::shared_future<void> pending_trv3_;
    std::mutex trv3_mutex_;       // guards pending_trv3_
    std::mutex trv3_handling_;    // serialises the handling of TRV3 messages
    RIRidudaScan::msft_predicate predicate_;
    std::int32_t max_tracked_ = 4;
    std::vector<std::weak_ptr<av_scan_context>> tracked_;
    std::uint64_t bad_signature_cookie_ = 0;
    std::uint64_t trv3_cookie_ = 0;
    mutable std::mutex versions_mutex_;
    versions versions_;
    std::uint64_t versions_generation_ = 0;
};

}  // namespace halvo
