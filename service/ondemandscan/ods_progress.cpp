/*
 * Counts what a scan has handled and publishes its progress, finds and end as JSON messages on the
 * bus. BeginScan clears the counters and sets the sender and location; HandleScanResult then
 * raises the counters for each result and announces infected items, while SendScanStatus turns the
 * counters into a percentage and a summary. The counters are read and changed without the mutex,
 * which guards the texts and the time of the last status message. Messages go out through
 * CMessageBusHelper, which logs a failed publish and does not report it to the caller.
 */
#include "service/ondemandscan/ods_progress.h"

#include <chrono>
#include <filesystem>

#include "host/path/drives.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo {

// Milliseconds of a monotonic clock cut to 32 bits, which wrap after about 49.7 days. Unsigned
// subtraction stays right across a wrap: from 0xFFFFFF00 to 0x100 gives 0x200, or 512 ms.
std::uint32_t ods_tick_count() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void CMessageBusHelper::SendMessageToMB(const std::u16string& topic, const std::u16string& payload) {
    if (!publisher_) {
        KOL_LOG(4, u"Failed to send message due to null publisher pointer");
        return;
    }
    if (publisher_->Publish(topic, payload))
        KOL_LOG(1, u"Message sent successfully to MB Subject='%s', Payload='%s'", topic.c_str(), payload.c_str());
    else
        KOL_LOG(4, u"Failed to send message to server");
}

// The answer to one request: the result sits in a nested payload and the envelope carries the id
// of the sender it is meant for.
void CMessageBusHelper::SendCoreResponse(const std::u16string& sender_id, std::int16_t result) {
    Orvik::JSONParser payload;
    payload.setInt(u"result", result);
    Orvik::JSONParser envelope;
    envelope.setString(u"sender_id", sender_id);
    envelope.setJson(u"payload", payload.toString().c_str());
    SendMessageToMB(u"core_response", envelope.toString());
}

void CMessageBusHelper::SendCoreBroadcast(const std::u16string& msg_type, Orvik::JSONParser& payload) {
    Orvik::JSONParser envelope;
    envelope.setString(u"msg_type", msg_type);
    const std::u16string text = payload.toString();
    // A payload whose text is "null" is sent as an empty object, so receivers find an object
    // there.
    envelope.setJson(u"payload", text == u"null" ? u"{}" : text.c_str());
    SendMessageToMB(u"core_broadcast", envelope.toString());
}

void CMessageBusHelper::SendScanStarted() {
    Orvik::JSONParser payload;
    payload.setInt(u"result", 0);
    SendCoreBroadcast(u"scan_started", payload);
}

// The publisher is looked up once, here. If none is found, sending logs an error and drops the
// message.
CODSScanProgress::CODSScanProgress()
    : helper_(std::make_shared<CMessageBusHelper>(get_typed_component<IMessageBusPublisher>(kPublisherComponent))) {}

std::u16string CODSScanProgress::current_container() const {
    std::lock_guard lock(mutex_);
    return current_container_;
}

std::u16string CODSScanProgress::sender_id() const {
    std::lock_guard lock(mutex_);
    return sender_id_;
}

void CODSScanProgress::BeginScan(const std::u16string& sender_id, std::uint64_t files, const std::u16string& location) {
    total_files = files;
    ResetCounters();
    // ResetCounters has just set total_files to zero, so the count must be stored again after it.
    total_files = files;
    std::lock_guard lock(mutex_);
    last_send_ = 0;
    current_container_ = location;
    current_item_.clear();
    sender_id_ = sender_id;
}

void CODSScanProgress::ResetCounters() {
    total_files = 0;
    scanned = 0;
    bytes_scanned = 0;
    // While this is zero, progress is measured in files and IncrementScanned does not look up
    // sizes.
    total_bytes = 0;
    found = 0;
    cleaned = 0;
    quarantined = 0;
    messages_sent = 0;
}

// Gives the status code sent with an infected item. HandleScanResult counts 0 as quarantined and 1
// as cleaned; 3 and 4 raise neither counter, so such items remain among the open issues.
std::int32_t CODSScanProgress::infected_status(scan_result_state state) {
    switch (state) {
    case scan_result_state::RESTRICTED:
    case scan_result_state::QUARANTINED:
        return 0;
    case scan_result_state::CLEANED:
        return 1;
    case scan_result_state::DETECTED:
        return 4;
    default:
        return 3;
    }
}

// Holds the mutex until the message is published, so status messages from several threads go out
// one at a time and the interval check sees the latest send time.
void CODSScanProgress::SendScanStatus(std::int32_t state, const std::u16string& item) {
    if (!helper_) {
        KOL_LOG(4, u"MBHelper is null");
        return;
    }
    std::lock_guard lock(mutex_);
    current_item_ = item;
    const std::uint32_t now = ods_tick_count();
    // Only running progress (state 1) is throttled; pauses, ends and other states always go out.
    // The current item was stored above, even if this message is skipped.
    if (state == 1 && static_cast<std::uint32_t>(now - last_send_) <= kMessageInterval) return;

    Orvik::JSONParser payload;
    payload.setInt(u"state", state);
    const std::uint64_t bytes_total = total_bytes.load();
    double done, total;
    if (bytes_total != 0) {
        done = static_cast<double>(bytes_scanned.load());
        total = static_cast<double>(bytes_total);
    } else {
        done = static_cast<double>(scanned.load());
        const std::uint64_t files = total_files.load();
        // Without a file total, 100000 is assumed, which also avoids dividing by zero: 5000 files
        // scanned then show as 5 percent.
        total = files ? static_cast<double>(files) : 100000.0;
    }
    auto percent = static_cast<std::int64_t>(done / total * 100.0);
    // The value is held between 1 and 99, so an unfinished scan never shows 0 or 100. For example,
    // 3 of 1000 files truncates to 0 and is sent as 1, and 1200 of 1000 is sent as 99.
    if (percent <= 0) percent = 1;
    if (percent > 99) percent = 99;
    payload.setUInt(u"progress", static_cast<std::uint32_t>(percent));
    const std::uint64_t f = found.load(), c = cleaned.load(), q = quarantined.load();
    payload.setUInt64(u"scanned", scanned.load());
    payload.setUInt64(u"found", f);
    payload.setUInt64(u"resolved", c + q);
    // With 5 found, 2 cleaned and 1 quarantined, resolved is 3, issues is 2 and the status below
    // is 2. The status is 0 when nothing was found and 1 when everything found was resolved.
    payload.setUInt64(u"issues", f - c - q);
    payload.setString(u"current_container", current_container_);
    payload.setString(u"current_item", current_item_);
    payload.setString(u"measure", bytes_total ? u"remaining-disk-space" : u"remaining-files");
    payload.setInt(u"status", f == 0 ? 0 : (c + q == f ? 1 : 2));

    // The type for any state the switch does not list, such as 5.
    const char16_t* type = u"scan_stopped";
    switch (state) {
    case 0:
    case 3:
        type = u"scan_finished";
        payload.setUInt(u"progress", 100);
        // The counter is raised only after sending, so the 1 added here counts this message too:
        // after 7 messages it reports 8.
        payload.setInt(u"scan_messages_sent", static_cast<std::int32_t>(messages_sent.load() + 1));
        break;
    case 1:
        type = u"scan_progress";
        break;
    case 2:
        type = u"scan_paused";
        break;
    case 4:
        type = u"scan_cancelled";
        break;
    case 6:
        type = u"scan_saved";
        break;
    default:
        break;
    }
    helper_->SendCoreBroadcast(type, payload);
    ++messages_sent;
    last_send_ = ods_tick_count();
}

// Sent for each infected item without throttling, and counted in messages_sent like the status
// messages.
void CODSScanProgress::SendInfectedMessage(const std::u16string& item, std::int32_t status,
                                           const std::u16string& malware_name, const std::u16string& malware_type,
                                           const std::u16string& malware_sub_type) {
    if (!helper_) {
        KOL_LOG(4, u"MBHelper is null");
        return;
    }
    Orvik::JSONParser payload;
    payload.setString(u"item_name", item);
    payload.setString(u"malware_name", malware_name);
    payload.setString(u"malware_type", malware_type);
    payload.setString(u"malware_sub_type", malware_sub_type);
    payload.setInt(u"status", status);
    helper_->SendCoreBroadcast(u"scan_infected", payload);
    ++messages_sent;
}

void CODSScanProgress::IncrementScanned(const std::u16string& path) {
    ++scanned;
    // Sizes matter only when progress is measured in bytes, so file-count scans skip the disk
    // lookup.
    if (total_bytes.load() == 0) return;
    std::error_code ec;
    const host::LinuxPath linux = host::path::to_linux(host::WinPath(path), ec);
    std::filesystem::file_status st;
    if (!ec) st = std::filesystem::status(linux.str(), ec);
    if (ec || st.type() == std::filesystem::file_type::not_found || st.type() == std::filesystem::file_type::none ||
        st.type() == std::filesystem::file_type::unknown) {
        // A file that is gone or cannot be examined by now still adds a nominal 1000 bytes, so the
        // byte progress moves on.
        bytes_scanned += 1000;
        KOL_LOG(1, u"File '%s' doesn't exist : estimating size as %zu bytes", path.c_str(), std::size_t{1000});
        return;
    }
    if (st.type() == std::filesystem::file_type::regular) {
        const auto size = std::filesystem::file_size(linux.str(), ec);
        if (!ec) {
            bytes_scanned += size;
            return;
        }
    } else {
        // No error is set for an object that is not a regular file, so one is made up to give the
        // log line below a reason. Nothing is added to bytes_scanned in this case.
        ec = std::make_error_code(std::errc::is_a_directory);
    }
    KOL_LOG(4, u"Couldn't get file size for '%s', reason = '%hs'", path.c_str(), ec.message().c_str());
}

// Every result counts as scanned, but only infected ones go further. An item in state DETECTED
// with a COMPLETE_REPAIR reaction becomes CLEANED, gets status 1 and raises both found and
// cleaned.
void CODSScanProgress::HandleScanResult(const std::u16string& path, const std::shared_ptr<IFileSensorEvent>& event) {
    if (!event) {
        KOL_LOG(4, u"pEvent is null in result handle");
        return;
    }
    IncrementScanned(path);
    if (!event->IsInfected()) return;
    ++found;
    const ScanResult final_result = event->GetFinalResult();
    scan_result_state state = final_result.state;
    // A repair that went through decides what became of the object: a deletion (with its
    // backup) is a quarantine, a disinfection a clean.
    if (final_result.reaction == scan_reaction::PARTIAL_REPAIR) state = scan_result_state::QUARANTINED;
    if (final_result.reaction == scan_reaction::COMPLETE_REPAIR) state = scan_result_state::CLEANED;
    const std::int32_t status = infected_status(state);
    if (status == 0) ++quarantined;
    if (status == 1) ++cleaned;
    // A missing malware type is sent as an empty text, because a string must not be built from a
    // null pointer.
    SendInfectedMessage(path, status, event->GetThreatName(), event->GetMalwareType() ? event->GetMalwareType() : u"",
                        u"");
    KOL_LOG(1, u"File %s is infected, ActualReaction=%d MalwareType=%ld", path.c_str(), static_cast<int>(state), 0L);
}

}  // namespace halvo
