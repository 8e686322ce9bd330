#include "vscan_module/records.h"

#include <chrono>
#include <string_view>

#include "host/text/case.h"
#include "host/text/utf.h"
#include "vscan_module/log_levels.h"

namespace Orvik {
inline namespace module_records {

namespace {


std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Seconds since 1970 as the records write them: milliseconds, in 64 bits.
std::int64_t given_time(std::int64_t seconds) {
    // Beyond what any clock reaches; kept from wrapping all the same.
    constexpr std::int64_t kMax = INT64_MAX / 1000;
    if (seconds > kMax) seconds = kMax;
    if (seconds < -kMax) seconds = -kMax;
    return seconds * 1000;
}

std::u16string u16(std::string_view s) { return host::text::to_utf16(s); }

// The text of a code, or none after the log line the record gives for a code outside its table.
template <std::size_t N>
const char16_t* coded(const char16_t* const (&texts)[N], std::int32_t code, const char16_t* invalid_format) {
    if (code >= 0 && static_cast<std::size_t>(code) < N) return texts[code];
    HALVO_LOG(kError, invalid_format, code);
    return nullptr;
}

}  // namespace

MessageParser::MessageParser(std::u16string topic) : topic_(std::move(topic)) { parse(u"{}"); }

ScanRequest::ScanRequest(const std::u16string& payload) : Request(u"Core.Antivirus.RunScan") {
    if (!parse(payload)) {
        HALVO_LOG(kError, u"Failed to parse request: %s", payload);
        return;
    }
    std::u16string type;
    if (!readString(u"scan_type", type)) {
        HALVO_LOG(kError, u"Failed to get string");
    } else if (host::text::equals_nocase(type, u"quick")) {
        scan_type_ = kQuick;
    } else if (host::text::equals_nocase(type, u"full")) {
        scan_type_ = kFull;
    } else if (host::text::equals_nocase(type, u"right_click")) {
        if (getStringArray(u"paths", paths_) && !paths_.empty()) scan_type_ = kRightClick;
        else paths_.clear();
    } else if (host::text::equals_nocase(type, u"removable_drive")) {
        scan_type_ = kRemovableDrive;
    }
    valid_ = scan_type_ != kNone;
}

StateChangeRequest::StateChangeRequest(const std::u16string& payload) : Request(u"Core.Antivirus.ChangeRTSState") {
    if (!parse(payload)) {
        HALVO_LOG(kError, u"Failed to parse request: %s", payload);
        return;
    }
    std::u16string state;
    if (readString(u"state", state)) {
        if (host::text::equals_nocase(state, u"on")) state_ = kOn;
        else if (host::text::equals_nocase(state, u"off")) state_ = kOff;
    }
    valid_ = state_ != kNoState;
}

RTSExclusionChangeRequest::RTSExclusionChangeRequest(const std::u16string& payload)
    : Request(u"Core.Antivirus.ChangeRTSExclusion") {
    if (!parse(payload)) {
        HALVO_LOG(kError, u"Failed to parse request: %ls", payload);
        return;
    }
    valid_ = getStringArray(u"exclusion_paths", paths_);
    if (!valid_) paths_.clear();
}

std::int64_t pause_timeout_seconds(const std::u16string& payload) {
    JSONParser parser;
    std::int32_t minutes = 0;
    if (!parser.parse(payload)) {
        HALVO_LOG(kError, u"Failed to parse message: %s", payload);
        return 0;
    }
    if (!parser.getInt(u"timeout", minutes)) return 0;
    HALVO_LOG(ETWLogging::LevelInformation, u"Successfully got timeout value resuming scan in: %d minutes", minutes);
    return static_cast<std::int64_t>(minutes) * 60;
}

ScanProgressResponse::ScanProgressResponse(std::int32_t status, std::int32_t progress)
    : Response(u"Core.Antivirus.ScanProgress") {
    static constexpr const char16_t* kTexts[] = {u"starting",  u"running",   u"paused",   u"error",
                                                 u"cancelled", u"completed", u"no_action"};
    setUInt64(u"timestamp", now_ms());
    const char16_t* text = coded(kTexts, status, u"Invalid status: %d");
    setString(u"status", text ? text : u"");
    setInt(u"progress", progress < 0 ? 0 : progress > 100 ? 100 : progress);
}

ScanSummaryResponse::ScanSummaryResponse(std::int32_t status, std::int32_t scanned, std::int32_t found,
                                         std::int32_t resolved)
    : Response(u"Core.Antivirus.ScanResults") {
    static constexpr const char16_t* kTexts[] = {u"completed", u"error", u"cancelled"};
    setUInt64(u"timestamp", now_ms());
    const char16_t* text = coded(kTexts, status, u"Invalid status: %d");
    setString(u"status", text ? text : u"");
    setInt(u"files_scanned", scanned);
    setInt(u"issues_found", found);
    setInt(u"issues_resolved", resolved);
}

StateChangeResponse::StateChangeResponse(std::u16string topic, std::int32_t state, bool error)
    : Response(std::move(topic)) {
    static constexpr const char16_t* kStates[] = {u"on", u"off"};
    const char16_t* text = coded(kStates, state, u"Invalid state: %d");
    setString(u"state", text ? text : u"");
    setBool(u"error", error);
}

RTSStateChangeResponse::RTSStateChangeResponse(std::int32_t state, bool repairing, bool error)
    : StateChangeResponse(u"Core.Antivirus.RTSState", state, error) {
    setString(u"repair", repairing ? u"on" : u"off");
    setBool(u"starting", false);
}

ScheduledScanStateChangeResponse::ScheduledScanStateChangeResponse(std::int32_t state, std::int64_t next_run_seconds,
                                                                   bool error)
    : StateChangeResponse(u"Core.Antivirus.ScheduledState", state, error) {
    setInt64(u"time", given_time(next_run_seconds));
}

email_scan_state_response::email_scan_state_response(std::int32_t state)
    : StateChangeResponse(u"Core.Antivirus.EmailScanState", state, false) {}

RTSExclusionResponse::RTSExclusionResponse(const std::vector<std::u16string>& paths, bool error)
    : Response(u"Core.Antivirus.RTSExclusion") {
    setUInt64(u"timestamp", now_ms());
    setBool(u"error", error);
    setStringArray(u"exclusion_paths", paths);
}

LastScanTimeChangeResponse::LastScanTimeChangeResponse(std::int64_t last_scan_seconds, bool out_of_date)
    : Response(u"Core.Antivirus.LastScanTime") {
    setInt64(u"timestamp", given_time(last_scan_seconds));
    setBool(u"scan_out_of_date", out_of_date);
}

DATStateResponse::DATStateResponse(std::uint32_t major, std::uint32_t minor, bool out_of_date,
                                   std::int64_t content_seconds, std::int64_t next_update_seconds)
    : Response(u"Core.Antivirus.DATState") {
    setString(u"version", u16(std::to_string(major) + "." + std::to_string(minor)));
    setBool(u"dat_out_of_date", out_of_date);
    setInt64(u"timestamp", given_time(content_seconds));
    if (next_update_seconds != 0) setInt64(u"next_scheduled_update", given_time(next_update_seconds));
}

namespace {
constexpr const char16_t* kInfectionTypes[] = {u"virus", u"trojan", u"pup", u"cookie"};
}

ODSThreat::ODSThreat(std::uint32_t item_number, const std::u16string& id, std::int32_t infection_type,
                     const std::u16string& name, const std::u16string& location, std::int32_t infection_status)
    : Response(u"Core.Antivirus.ODSThreat") {
    static constexpr const char16_t* kStatuses[] = {u"quarantined", u"fixed", u"deleted", u"detected",
                                                    u"repair_failed"};
    setUInt64(u"timestamp", now_ms());
    setUInt(u"item_number", item_number);
    setString(u"id", id);
    if (const char16_t* type = coded(kInfectionTypes, infection_type, u"Invalid infection type: %d"))
        setString(u"type", type);
    setString(u"name", name);
    setString(u"location", location);
    if (const char16_t* status = coded(kStatuses, infection_status, u"Invalid infection status %d"))
        setString(u"status", status);
}

ThreatNotCleanedResponse::ThreatNotCleanedResponse(std::int32_t infection_type, std::uint32_t id, bool restart,
                                                   const std::vector<std::u16string>& names,
                                                   const std::vector<std::u16string>& locations)
    : Response(u"Core.Antivirus.ThreatNotCleaned") {
    setString(u"scanner", u"ODS");
    setUInt(u"id", id);
    const char16_t* type = coded(kInfectionTypes, infection_type, u"Invalid type: %d");
    setString(u"type", type ? type : u"");
    setStringArray(u"names", names);
    setStringArray(u"locations", locations);
    setBool(u"restart", restart);
}

RebootRequiredResponse::RebootRequiredResponse() : Response(u"Core.Antivirus.ODS.ThreatNotCleaned.RebootRequired") {
    setUInt64(u"timestamp", now_ms());
}

BlockedPUPResponse::BlockedPUPResponse(std::uint32_t id, const std::u16string& name,
                                       const std::vector<std::u16string>& locations)
    : Response(u"Core.Antivirus.BlockedPUP") {
    setString(u"scanner", u"ODS");
    setUInt(u"id", id);
    setString(u"name", name);
    setStringArray(u"locations", locations);
}

CoreBroadcast::CoreBroadcast(const std::u16string& payload) : MessageParser(u"core_broadcast") {
    static constexpr const char16_t* kTypes[] = {
        u"scan_started",   u"scan_progress", u"scan_paused",     u"scan_finished",   u"scan_stopped",
        u"scan_cancelled", u"scan_saved",    u"scan_infected",   u"device_status_update", u"items_deleted",
        u"items_restored", u"settings_update", u"update_started", u"update_error",  u"update_finished",
        u"update_progress", u"kol_restarted", u"new_quarantine_item"};
    if (!parse(payload)) {
        HALVO_LOG(kError, u"Failed to parse Kol core broadcast message: %ls", payload);
        return;
    }
    std::u16string type;
    if (readString(u"msg_type", type)) {
        for (std::int32_t i = 0; i < 18; ++i) {
            if (host::text::equals_nocase(type, kTypes[i])) {
                message_type_ = i + 1;
                break;
            }
        }
    }
    getValueAsString(u"payload", payload_);
}

CoreResponse::CoreResponse(const std::u16string& payload) : MessageParser(u"core_response") {
    if (!parse(payload)) {
        HALVO_LOG(kError, u"Failed to parse Kol response message: %ls", payload);
        return;
    }
    readString(u"sender_id", sender_id_);
    getValueAsString(u"payload", payload_);
}

std::u16string CoreRequest::toString() {
    return u"{\"sender_id\":\"" + sender_id_ + u"\",\"payload\":" + MessageParser::toString() + u"}";
}

void CoreCachedResponseHandler::keep(std::shared_ptr<ODSThreat> threat) {
    ++added_;
    threats_.push_back(std::move(threat));
    if (threats_.size() > kMaxThreats) threats_.pop_front();
}

void CoreCachedResponseHandler::add(std::shared_ptr<ODSThreat> threat) {
    std::lock_guard lock(mutex_);
    keep(std::move(threat));
}

std::shared_ptr<ODSThreat> CoreCachedResponseHandler::append(
    const std::function<std::shared_ptr<ODSThreat>(std::size_t)>& make) {
    std::lock_guard lock(mutex_);
    auto record = make(added_);
    if (record) keep(record);
    return record;
}

void CoreCachedResponseHandler::clear() {
    std::lock_guard lock(mutex_);
    threats_.clear();
    added_ = 0;
}

void CoreCachedResponseHandler::replay() {
    std::list<std::shared_ptr<ODSThreat>> copy;
    {
        std::lock_guard lock(mutex_);
        copy = threats_;
    }
    if (!courier_) return;
    for (auto& threat : copy) courier_->postMessage(*threat);
}

std::size_t CoreCachedResponseHandler::size() {
    std::lock_guard lock(mutex_);
    return threats_.size();
}

std::u16string extended_oas_state_text(std::uint32_t state) {
    auto bit = [&](int n) { return u16(std::to_string((state >> n) & 1u)); };
    return u"Extended OAS state [scannerIsEnabled=" + bit(0) + u", datReloadPending=" + bit(1) +
           u", rebootRequired=" + bit(2) + u", asyncEnablePending=" + bit(3) + u", userDisabled=" + bit(4) +
           u", repairAttempted=" + bit(5) + u", enableDisableReason=" + u16(std::to_string((state >> 6) & 7u)) +
           u", initPeriodExpired=" + bit(9) + u"]";
}

}  // namespace module_records
}  // namespace Orvik
