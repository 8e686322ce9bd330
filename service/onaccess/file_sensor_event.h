// The scan request event: the one object that travels through the scan pipeline, made by
// whoever wants an object judged, filled with one result per scanner while the scanners
// run, and completed with a final result, which releases whoever waits on it. Always
// held by std::shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/fs/fd.h"
#include "host/process/impersonation.h"
#include "host/win/guid.h"
#include "host/win/types.h"
#include "service/onaccess/kol_cache.h"
#include "service/onaccess/scan_result.h"
#include "service/onaccess/scan_types.h"

namespace halvo {

// The sensor event's description as the scanners receive it (96 bytes).
struct event_information {
    std::uint32_t size = 96;
    std::uint32_t pad0 = 0;
    std::uint32_t from_sensor = 0;
    std::uint32_t pad1 = 0;
    std::uint64_t self_value = 0;
    std::uint64_t further1 = 0;
    std::uint64_t further2 = 0;
    const char16_t* process_path = nullptr;
    std::uint32_t initiator_pid = 0;
    std::uint32_t further3 = 0;
    std::uint32_t object_pid = 0;
    std::uint32_t further3_again = 0;
    std::uint32_t raw_object_type = 0;
    std::uint32_t pad2 = 0;
    std::uint64_t further4 = 0;
    std::uint32_t further5 = 0;
    std::uint32_t pad3 = 0;
    const char16_t* object_path = nullptr;
};
static_assert(sizeof(event_information) == 96);
static_assert(offsetof(event_information, self_value) == 16);
static_assert(offsetof(event_information, process_path) == 40);
static_assert(offsetof(event_information, initiator_pid) == 48);
static_assert(offsetof(event_information, raw_object_type) == 64);
static_assert(offsetof(event_information, further4) == 72);
static_assert(offsetof(event_information, further5) == 80);
static_assert(offsetof(event_information, object_path) == 88);

// What Init needs of the access sensor's event object (the sensor library's own type).
class pyx_sensor_event {
public:
    virtual ~pyx_sensor_event() = default;
    // False when the object has no such path.
    virtual bool object_path(int form, std::u16string& out) const = 0;
    virtual bool process_path(std::u16string& out) const = 0;
    virtual std::uint32_t further_rule_count() const = 0;
    virtual GUID rule_id() const = 0;
    // The rule GUIDs of the related objects of kind {E179F170-519B-469D-AF72-BF56E2B1EED7}.
    virtual std::vector<GUID> related_rules() const = 0;
    virtual std::uint32_t initiator_process_id() const = 0;
    virtual std::uint64_t object_process_value() const = 0;
    virtual std::uint32_t object_type() const = 0;  // 1 file, 4 process, 6 section
    virtual std::uint64_t self_value() const = 0;
    virtual std::uint64_t further1() const = 0;
    virtual std::uint64_t further2() const = 0;
    virtual std::uint32_t further3() const = 0;
    virtual std::uint64_t further4() const = 0;
    virtual std::uint32_t further5() const = 0;
    // The process attribute object (kind 8, index 2): false when there is none; then
    // `ok` tells whether its command-line string could be read.
    virtual bool command_line(std::u16string& out, bool& ok) const = 0;
    // A pidfd of the object process taken when the sensor saw it, owned by the sensor
    // event; -1 when there is none.
    virtual int object_process_descriptor() const { return -1; }
};

// The scan queue's bookkeeping of one event: which scanners it still waits for, which
// it gave up, and the final handling, which runs one at a time per event.
class IFileSensorEvent;

struct scan_run_state {
    std::mutex final_mutex;           // held through one final handling
    std::mutex mutex;                 // guards the fields below
    std::uint64_t pending = 0;        // kinds whose answer is expected
    std::uint64_t given_up = 0;       // kinds counted as answered without an answer
    bool handled = false;             // final handling ran at least once
    int handled_rank = 0;             // severity of the last handled result
    bool incomplete = false;          // some selected scanner gave no answer
    // The user whose request this is (the thread that handed it in impersonated them):
    // its repair acts with that user's rights, whichever thread runs it.
    std::optional<host::process::Credentials> requester;
    // The file as its scan started: its verdict is stored for that file only.
    std::optional<kol_file_identity> scanned;
    // The file the scan judges when the request holds no descriptor of its own: opened
    // once as its scan began (with the requester's rights), so that its identity, the
    // scanners and the repair all meet that one file. Set once, kept while the request lives.
    std::shared_ptr<const host::fs::UniqueFd> opened;
    // A requester that answers the sensor itself (a program start) has its answer go out
    // before what the answer does not need: while it is awaited, such work is kept here in
    // order, and run once the requester has answered (given the event: it holds none).
    // Scanners started together (none reads another's answer) have their answers handled
    // in the order of the scanner list, as if each had run after the one before: the kinds
    // whose turn is still to come, answers that came before their turn, and the kinds whose
    // answers are dropped (an earlier answer ended the scan: in turn they would never have
    // run).
    struct early_item {
        scanner_type kind;
        bool answer;          // else given up
        ScanResult result;    // the answer
        int reason = 0;       // given up: 0 returned without an answer, 1 timed out, 2 refused
        std::int64_t timeout = 0;
    };
    std::vector<scanner_type> turns;
    std::vector<early_item> early;
    std::uint64_t dropped = 0;
    std::uint64_t answering = 0;  // early answers being handled in their turn
    bool timeout_reported = false;  // a give-up of the scanners started together was reported
    bool answer_awaited = false;
    std::vector<std::function<void(const std::shared_ptr<IFileSensorEvent>&)>> after_answer;
};

class IFileSensorEvent {
public:
    virtual ~IFileSensorEvent() = default;
    virtual void* GetSensorContext() const = 0;
    virtual scan_object_type GetObjectType() const = 0;
    virtual const char16_t* GetObjectPath() const = 0;
    virtual void* GetContentStream() const = 0;
    virtual std::uint64_t GetContentValue() const = 0;
    virtual const char16_t* GetProcessPath() const = 0;
    virtual bool IsBlocking() const = 0;
    virtual std::uint32_t GetInitiatorProcessId() const = 0;
    virtual std::uint32_t GetObjectProcessId() const = 0;
    virtual std::uint64_t GetObjectProcessValue() const = 0;
    virtual std::uint32_t GetReputation() const = 0;
    virtual std::uint32_t GetReputationHint() const = 0;
    virtual bool IsInfected() const = 0;
    virtual std::uint64_t GetAuxiliaryValue() const = 0;
    virtual std::uint32_t GetSource() const = 0;
    virtual const event_information* GetEventInfo() const = 0;
    virtual const event_information* GetEventInfo() = 0;
    virtual const char16_t* GetCommandLine() const = 0;
    virtual const char16_t* GetMalwareType() const = 0;
    virtual std::uint64_t GetOptionalValue() const = 0;
    virtual std::u16string GetThreatName() const = 0;
    virtual std::list<std::u16string> GetMonitorData() const = 0;
    virtual std::array<std::uint8_t, 16> GetResultIdentity() const = 0;
    virtual bool HasRule(const GUID& rule) const = 0;
    virtual bool IsDriver() const = 0;
    virtual std::uint32_t GetResultCount() const = 0;
    virtual scan_reaction GetReaction() const = 0;
    virtual std::vector<std::pair<std::u16string, std::u16string>>& GetRepairRecords() = 0;
    virtual std::uint32_t GetFinalReputationValue() const = 0;
    virtual bool IsOnline() const = 0;
    virtual bool IsTrustedInstaller() const = 0;
    virtual bool IsBehaviourScannerEvent() const = 0;
    virtual std::uint32_t AddScanResult(const ScanResult& result) = 0;
    virtual void OnFinalScanResult(const ScanResult& result) = 0;
    virtual void SetFinalReputationValue(std::uint32_t value) = 0;
    virtual bool SignalCompletion() = 0;
    virtual bool ResetScanEvent() = 0;
    virtual bool WaitForScanResult(HANDLE shutdown, DWORD milliseconds) = 0;
    virtual void SetScansStarted(std::int32_t count) = 0;
    virtual std::int32_t AddScanStarted() = 0;
    virtual std::int32_t SetScanCompleted() = 0;
    virtual std::int32_t GetScansStarted() const = 0;
    virtual bool WaitForELAMResult(DWORD milliseconds) = 0;
    virtual void SetRepairRecords(std::vector<std::pair<std::u16string, std::u16string>>& records) = 0;
    virtual void SetMonitorData(std::list<std::u16string>& data) = 0;
    virtual void SetReputationHint(std::uint32_t value) = 0;
    virtual void SetOnline(bool online) = 0;
    virtual void SetTrustedInstaller() = 0;
    virtual bool IsInfectionSeen() const = 0;
    virtual void SetInfectionSeen() = 0;
    virtual bool IsDeepDetection() const = 0;
    virtual void SetDeepDetection() = 0;
    virtual std::int32_t GetStaticScanMode() const = 0;
    virtual void SetStaticScanMode(std::int32_t mode) = 0;
    virtual std::uint64_t GetAnsweredScanners() const = 0;
    virtual std::vector<ScanResult> GetScanResults() const = 0;
    virtual std::int64_t GetRepairDuration() const = 0;
    virtual bool Init(const std::u16string& path, std::uint32_t process_id) = 0;
    virtual bool Init(const pyx_sensor_event* sensor_event, void* sensor_context, bool blocking) = 0;

    // Beyond the designed operations: the request bits and the scan queue's bookkeeping.
    virtual std::uint64_t GetActionMask() const = 0;
    virtual void SetActionMask(std::uint64_t mask) = 0;
    virtual std::uint64_t GetRequestFlags() const = 0;
    virtual void SetRequestFlags(std::uint64_t flags) = 0;
    virtual scan_run_state& RunState() = 0;
    virtual ScanResult GetFinalResult() const = 0;
    // A pidfd of the object process, taken when the process was first seen and held while
    // the event lives, so an action on the process never reaches another one that reuses
    // its id; -1 when none was taken (the process then counts as gone).
    virtual int GetObjectProcessDescriptor() const { return -1; }
};

// The descriptor of the file a request's scan judges: the one the request holds
// (IObjectDescriptor), else the one its scan opened as it began; -1 when there is none.
int scanned_descriptor(IFileSensorEvent& event);

// What the result handlers read of a request beyond the event interface: the request's
// correlation id (logged as "[0x%llx]") and the object's MD5 digest. An event class that
// knows them implements this as well; for other events the id is 0 and the digest
// unknown.
class IScanRequestDetails {
public:
    virtual ~IScanRequestDetails() = default;
    virtual std::uint64_t GetEventId() const = 0;
    virtual std::vector<std::uint8_t> GetMd5() const = 0;
};

class PyxFileSensorEvent : public IFileSensorEvent, public IScanRequestDetails {
public:
    PyxFileSensorEvent();
    ~PyxFileSensorEvent() override;
    PyxFileSensorEvent(const PyxFileSensorEvent&) = delete;
    PyxFileSensorEvent& operator=(const PyxFileSensorEvent&) = delete;

    void* GetSensorContext() const override { return sensor_context_; }
    scan_object_type GetObjectType() const override { return object_type_; }
    const char16_t* GetObjectPath() const override { return object_path_.c_str(); }
    void* GetContentStream() const override { return nullptr; }
    std::uint64_t GetContentValue() const override { return 0; }
    const char16_t* GetProcessPath() const override { return process_path_.c_str(); }
    bool IsBlocking() const override { return blocking_; }
    std::uint32_t GetInitiatorProcessId() const override { return initiator_pid_; }
    std::uint32_t GetObjectProcessId() const override { return object_pid_low_; }
    std::uint64_t GetObjectProcessValue() const override { return object_process_value_; }
    std::uint32_t GetReputation() const override;
    std::uint32_t GetReputationHint() const override { return reputation_hint_; }
    bool IsInfected() const override;
    std::uint64_t GetAuxiliaryValue() const override { return auxiliary_; }
    std::uint32_t GetSource() const override { return 0; }
    const event_information* GetEventInfo() const override { return &info_; }
    const event_information* GetEventInfo() override { return &info_; }
    const char16_t* GetCommandLine() const override {
        return command_line_.empty() ? nullptr : command_line_.c_str();
    }
    const char16_t* GetMalwareType() const override { return u"EMT_Virus"; }
    std::uint64_t GetOptionalValue() const override { return 0; }
    std::u16string GetThreatName() const override;
    std::list<std::u16string> GetMonitorData() const override;
    std::array<std::uint8_t, 16> GetResultIdentity() const override;
    bool HasRule(const GUID& rule) const override;
    bool IsDriver() const override;
    std::uint32_t GetResultCount() const override;
    scan_reaction GetReaction() const override;
    std::vector<std::pair<std::u16string, std::u16string>>& GetRepairRecords() override { return repair_records_; }
    std::uint32_t GetFinalReputationValue() const override { return final_reputation_.load(); }
    bool IsOnline() const override { return online_; }
    bool IsTrustedInstaller() const override { return trusted_installer_; }
    bool IsBehaviourScannerEvent() const override { return behaviour_scanner_event_; }
    std::uint32_t AddScanResult(const ScanResult& result) override;
    void OnFinalScanResult(const ScanResult& result) override;
    void SetFinalReputationValue(std::uint32_t value) override;
    bool SignalCompletion() override;
    bool ResetScanEvent() override;
    bool WaitForScanResult(HANDLE shutdown, DWORD milliseconds) override;
    void SetScansStarted(std::int32_t count) override { scans_started_.store(count); }
    std::int32_t AddScanStarted() override { return ++scans_started_; }
    std::int32_t SetScanCompleted() override;
    std::int32_t GetScansStarted() const override { return scans_started_.load(); }
    bool WaitForELAMResult(DWORD milliseconds) override;
    void SetRepairRecords(std::vector<std::pair<std::u16string, std::u16string>>& records) override;
    void SetMonitorData(std::list<std::u16string>& data) override;
    void SetReputationHint(std::uint32_t value) override { reputation_hint_ = value; }
    void SetOnline(bool online) override { online_ = online; }
    void SetTrustedInstaller() override { trusted_installer_ = true; }
    bool IsInfectionSeen() const override { return infection_seen_; }
    void SetInfectionSeen() override { infection_seen_ = true; }
    bool IsDeepDetection() const override { return deep_detection_; }
    void SetDeepDetection() override { deep_detection_ = true; }
    std::int32_t GetStaticScanMode() const override { return static_scan_mode_; }
    void SetStaticScanMode(std::int32_t mode) override { static_scan_mode_ = mode; }
    std::uint64_t GetAnsweredScanners() const override;
    std::vector<ScanResult> GetScanResults() const override;
    std::int64_t GetRepairDuration() const override;
    bool Init(const std::u16string& path, std::uint32_t process_id) override;
    bool Init(const pyx_sensor_event* sensor_event, void* sensor_context, bool blocking) override;

    std::uint64_t GetActionMask() const override { return action_mask_; }
    void SetActionMask(std::uint64_t mask) override { action_mask_ = mask; }
    std::uint64_t GetRequestFlags() const override { return request_flags_; }
    void SetRequestFlags(std::uint64_t flags) override { request_flags_ = flags; }
    scan_run_state& RunState() override { return run_state_; }
    ScanResult GetFinalResult() const override;
    int GetObjectProcessDescriptor() const override { return object_pidfd_; }

    // A process-wide serial number, unique for the life of the service (never 0).
    std::uint64_t GetEventId() const override { return event_id_; }
    // The object's digest as SetFileMd5 stored it (16 bytes when known, else empty).
    std::vector<std::uint8_t> GetMd5() const override;
    void SetFileMd5(std::vector<std::uint8_t> digest);

    // The service's own process-path text.
    static constexpr const char16_t* kServiceProcessPath = u"VyrAVSvc.exe";

protected:
    void ParseCommandLine(const pyx_sensor_event* sensor_event);
    // For an event made when the service first learns of its process from elsewhere than
    // the sensor (a behavioural detection): a pidfd opened now, before any repair waits.
    void take_object_process_descriptor(std::uint32_t pid);
    bool make_completion_event(const char16_t* failure_format);

    std::uint64_t action_mask_ = ~std::uint64_t{0};
    std::uint64_t request_flags_ = 0;
    std::vector<ScanResult> scanner_results_;
    ScanResult final_result_;
    std::uint64_t answered_scanners_ = 0;
    std::vector<GUID> rules_;
    std::vector<std::pair<std::u16string, std::u16string>> repair_records_;
    std::u16string object_path_;
    std::u16string process_path_;
    std::u16string command_line_;
    event_information info_;
    mutable std::mutex result_lock_;
    std::atomic<std::int32_t> scans_started_{0};
    scan_object_type object_type_ = scan_object_type::none;
    HANDLE completion_ = nullptr;
    void* sensor_context_ = nullptr;
    std::uint32_t initiator_pid_ = 0;
    std::uint32_t object_pid_low_ = 0;
    std::uint64_t object_process_value_ = 0;
    std::uint64_t auxiliary_ = 0;
    bool blocking_ = false;
    std::atomic<bool> online_{true};
    std::atomic<std::uint32_t> reputation_hint_{50};
    mutable std::mutex monitor_mutex_;
    std::list<std::u16string> monitor_data_;
    std::atomic<std::uint32_t> final_reputation_{0};
    std::atomic<bool> trusted_installer_{false};
    std::atomic<bool> infection_seen_{false};
    bool behaviour_scanner_event_ = false;
    std::atomic<bool> deep_detection_{false};
    std::int32_t static_scan_mode_ = 1;
    scan_run_state run_state_;
    const std::uint64_t event_id_;
    std::vector<std::uint8_t> md5_;  // under result_lock_
    int object_pidfd_ = -1;          // a duplicate of the sensor's, owned
};

}  // namespace halvo
