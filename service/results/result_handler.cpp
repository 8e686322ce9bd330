/*
 * Reads identifying details of a scan request for result reporting, with neutral values when the
 * request does not carry them.
 */
#include "service/results/result_handler.h"

#include <span>

#include "service/Utils/file_md5.h"

namespace halvo {

std::uint64_t request_event_id(const IFileSensorEvent& event) {
    // The pointer form of the cast yields null, not an exception, for an event without
    // IScanRequestDetails; the id is then 0.
    auto* details = dynamic_cast<const IScanRequestDetails*>(&event);
    return details ? details->GetEventId() : 0;
}

std::vector<std::uint8_t> request_md5(const IFileSensorEvent& event) {
    auto* details = dynamic_cast<const IScanRequestDetails*>(&event);
    return details ? details->GetMd5() : std::vector<std::uint8_t>{};
}

std::u16string request_md5_text(const IFileSensorEvent& event) {
    // Without details the digest is empty, so the formatter gets a zero-length span.
    const std::vector<std::uint8_t> digest = request_md5(event);
    return md5::to_wide_hex_string(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::vector<std::pair<std::u16string, std::u16string>> request_creators(IFileSensorEvent& event) {
    return event.GetRepairRecords();
}

}  // namespace halvo
