#include "vscan_module/scan_bus.h"

#include "host/text/utf.h"
#include "vscan_module/log_levels.h"

namespace Orvik {

namespace {


// The counts and texts a progress broadcast or response carries; a missing count is
// logged with `missing_format` and stays 0.
struct Progress {
    std::int32_t progress = 0, scanned = 0, found = 0, resolved = 0;
    std::u16string container, item, scan_type;

    void read(JSONParser& payload, const char16_t* missing_format) {
        const std::pair<const char16_t*, std::int32_t*> counts[] = {
            {u"progress", &progress}, {u"scanned", &scanned}, {u"found", &found}, {u"resolved", &resolved}};
        for (auto& [name, value] : counts) {
            if (!payload.getInt(name, *value)) {
                *value = 0;
                HALVO_LOG(kWarning, missing_format, name);
            }
        }
        payload.readString(u"current_container", container);
        payload.readString(u"current_item", item);
        payload.readString(u"scan_type", scan_type);
    }

    void post(MessageCourier* courier, std::int32_t status) const {
        ScanProgressResponse record(status, progress);
        record.setInt(u"items_scanned", scanned);
        record.setInt(u"issues_found", found);
        record.setInt(u"issues_resolved", resolved);
        record.setString(u"scanning_container", container);
        record.setString(u"scanning_item", item);
        record.setString(u"scan_type", scan_type);
        record.setBool(u"can_pause", true);
        if (courier) courier->postMessage(record);
    }
};

}  // namespace

bool CoreActivityHandler::post(const char16_t* topic, const char16_t* sender_id) {
    CoreRequest request(topic, sender_id);
    if (courier_) courier_->postMessage(request);
    return true;
}

bool CoreActivityHandler::startOrbelt(std::shared_ptr<ScanRequest> request) {
    if (!request) return false;
    std::int32_t type = 0;
    switch (request->scanType()) {
        case ScanRequest::kFull: type = 0; break;
        case ScanRequest::kQuick: type = 1; break;
        case ScanRequest::kRemovableDrive: type = 2; break;
        default:
            HALVO_LOG(kError, u"Failed to process start scan request: unknown scan type");
            return false;
    }
    CoreRequest start(u"kol.start_scan", kol_sender::kStartScan);
    start.setInt(u"type", type);
    // The service acts for the asker, not for this root process; a request nobody vouched
    // for has no bus form.
    const auto& asker = request->asker();
    if (!asker) {
        HALVO_LOG(kError, u"Failed to process start scan request: nobody to scan for");
        return false;
    }
    start.setInt64(u"callingpid", asker->pid);
    start.setInt64(u"callinguid", asker->uid);
    start.setInt64(u"callinggid", asker->gid);
    start.setInt64(u"callingsession", asker->session_id);
    if (courier_) courier_->postMessage(start);
    return true;
}

bool CoreActivityHandler::reportThreats() {
    if (cached_) cached_->replay();
    return true;
}

bool CoreActivityHandler::forward_flag(const std::u16string& user_data, const char16_t* member, const char16_t* topic,
                                       const char16_t* sender_id, const char16_t* failure_format, bool log_sending) {
    JSONParser parser;
    bool value = false;
    if (!parser.parse(user_data) || !parser.getBool(member, value)) {
        HALVO_LOG(kError, failure_format, user_data);
        return false;
    }
    if (log_sending) HALVO_LOG(kInformation, u"Sending %s", topic);
    CoreRequest request(topic, sender_id);
    request.setBool(member, value);
    if (courier_) courier_->postMessage(request);
    return true;
}

bool CoreActivityHandler::toggle_removable_drive_scan(const std::u16string& user_data) {
    return forward_flag(user_data, u"enable", u"kol.toggle_removable_drive_scan", kol_sender::kRemovableDrive,
                        u"Failed to get value for enable, message: '%s'");
}

bool CoreActivityHandler::toggle_remember_drive_scan(const std::u16string& user_data) {
    return forward_flag(user_data, u"always_scan", u"kol.toggle_remember_drive_scan", kol_sender::kRemovableDrive,
                        u"Failed to get value for always_scan, message: '%s'");
}

bool CoreActivityHandler::set_scan_parameters(const std::u16string& user_data) {
    return forward_flag(user_data, u"shutdown_on_complete", u"kol.set_scan_parameters",
                        kol_sender::kSetScanParameters, u"Failed to get value for shutdown_on_complete, message: '%s'",
                        true);
}

bool CoreActivityHandler::get_scan_parameters(const std::u16string& user_data) {
    JSONParser parser;
    if (!parser.parse(user_data)) {
        HALVO_LOG(kError, u"Invalid message: '%s'", user_data);
        return false;
    }
    HALVO_LOG(kInformation, u"Sending %s", u"kol.get_scan_parameters");
    return post(u"kol.get_scan_parameters", kol_sender::kGetScanParameters);
}

MODULE_STATUS CoreProgressMessageHandler::handleBroadcast(const CoreBroadcast& broadcast) {
    JSONParser payload;
    if (!payload.parse(broadcast.payload())) {
        HALVO_LOG(kError, u"Failed to parse Kol core broadcast message: %ls", broadcast.payload());
        return MODULE_STATUS_DATA_ERROR;
    }
    const std::int32_t code = broadcast.messageType();
    if (code == CoreBroadcast::kScanStarted) return reportStarting();
    if (code >= CoreBroadcast::kScanProgress && code <= CoreBroadcast::kScanSaved) return reportProgress(broadcast);
    HALVO_LOG(kInformation, u"Skip unsupported Kol core broadcast: %ls", broadcast.payload());
    return MODULE_STATUS_DATA_ERROR;
}

MODULE_STATUS CoreProgressMessageHandler::reportStarting() {
    HALVO_LOG(kNormal, u"Virus scan starting");
    ScanProgressResponse record(0, 0);
    record.setBool(u"KOL", true);
    if (courier_) courier_->postMessage(record);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS CoreProgressMessageHandler::reportProgress(const CoreBroadcast& broadcast) {
    const std::int32_t code = broadcast.messageType();
    std::int32_t status = 0, summary = -1;
    switch (code) {
        case CoreBroadcast::kScanProgress: status = 1; break;
        case CoreBroadcast::kScanPaused: status = 2; break;
        case CoreBroadcast::kScanFinished: status = 5; summary = 0; break;
        case CoreBroadcast::kScanStopped: status = 3; break;
        case CoreBroadcast::kScanCancelled: status = 4; summary = 2; break;
        default:
            HALVO_LOG(kError, u"Skip processing Kol core broadcast due to unsupported progress event: %d", code);
            return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    JSONParser payload;
    payload.parse(broadcast.payload());
    Progress p;
    p.read(payload, u"Missing numeric property in Kol core broadcast: %ls");
    HALVO_LOG(kNormal, u"Virus scan progress. Event: %d, progress: %d%%, scanned: %d, found: %d, resolved: %d", code,
              p.progress, p.scanned, p.found, p.resolved);
    p.post(courier_, status);
    if (summary >= 0) {
        HALVO_LOG(kNormal, u"Virus scan summary. Status: %d, scanned: %d, found: %d, resolved: %d", summary, p.scanned,
                  p.found, p.resolved);
        ScanSummaryResponse results(summary, p.scanned, p.found, p.resolved);
        results.setBool(u"KOL", true);
        if (courier_) courier_->saveMessage(results, false);
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS CoreProgressMessageHandler::handleResponse(const CoreResponse& response) {
    JSONParser payload;
    if (!payload.parse(response.payload())) {
        HALVO_LOG(kError, u"Failed to parse Kol core response message: %ls", response.payload());
        return MODULE_STATUS_DATA_ERROR;
    }
    std::int32_t state = 0;
    if (!payload.getInt(u"state", state)) {
        HALVO_LOG(kError, u"Skip processing Kol core response due to missing progress state");
        return MODULE_STATUS_DATA_ERROR;
    }
    static constexpr std::int32_t kStatus[] = {3, 1, 2, 5, 4, 3};
    if (state < 0 || state > 5) {
        HALVO_LOG(kError, u"Skip processing Kol core response due to unsupported progress state: %d", state);
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    Progress p;
    p.read(payload, u"Missing numeric property in Kol core response: %ls");
    HALVO_LOG(kNormal, u"Virus scan progress. State: %d, progress: %d%%, scanned: %d, found: %d, resolved: %d", state,
              p.progress, p.scanned, p.found, p.resolved);
    p.post(courier_, kStatus[state]);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS CoreInfectionMessageHandler::handleBroadcast(const CoreBroadcast& broadcast) {
    if (addInfection(broadcast.payload())) return MODULE_STATUS_SUCCESS;
    HALVO_LOG(kError, u"Failed to process Kol core broadcast message: %ls", broadcast.payload());
    return MODULE_STATUS_DATA_ERROR;
}

bool CoreInfectionMessageHandler::addInfection(const std::u16string& text) {
    JSONParser payload;
    if (!payload.parse(text)) {
        HALVO_LOG(kError, u"Failed to parse scan infected message");
        return false;
    }
    std::u16string item, malware, type;
    std::int32_t status = -1;
    if (!payload.readString(u"item_name", item)) {
        HALVO_LOG(kError, u"Scan infected message is missing item name");
        return false;
    }
    if (!payload.readString(u"malware_name", malware)) {
        HALVO_LOG(kError, u"Scan infected message is missing malware name");
        return false;
    }
    if (!payload.readString(u"malware_type", type)) {
        HALVO_LOG(kError, u"Scan infected message is missing malware type");
        return false;
    }
    if (!payload.getInt(u"status", status)) {
        HALVO_LOG(kError, u"Scan infected message is missing status");
        return false;
    }
    if (status < 0 || status > 4) {
        HALVO_LOG(kError, u"Unsupported infection status in scan infected message: %d", status);
        return false;
    }
    auto make = [&](std::size_t n) {
        return std::make_shared<ODSThreat>(static_cast<std::uint32_t>(n + 1), host::text::to_utf16(std::to_string(n)),
                                           0, malware, item, status);
    };
    auto record = cached_ ? cached_->append(make) : make(0);
    if (courier_) courier_->postMessage(*record);
    return true;
}

}  // namespace Orvik
