// Analytics events of the telemetry: one event per counter, category "kol", its key texts
// as labels and its numbers as values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/messaging/analytics_transport.h"

namespace halvo {

struct telemetry_event_header {
    const char16_t* unique_id;
    const char16_t* category;  // "kol"
    const char16_t* action;
};

// A new event carrying the header's unique id as "UniqueIdentifier".
std::unique_ptr<Orvik::Analytics::v2::CEvent> make_telemetry_event(const telemetry_event_header& header);
// "Event.Label", then "Hit.Label.1" to "Hit.Label.5": at most six texts.
void add_label_dimensions(Orvik::Analytics::v2::CEvent& event, std::span<const std::u16string> texts);
// "Event.Value", then "Metric1" to "Metric4", as unsigned decimal text: at most five.
void add_value_dimensions(Orvik::Analytics::v2::CEvent& event, std::span<const std::uint32_t> numbers);
// Builds one event (header, labels, values), sends it and destroys it; sends nothing
// when the product's telemetry consent is not given.
void send_telemetry_event(const telemetry_event_header& header, std::span<const std::u16string> labels,
                          std::span<const std::uint32_t> numbers);

}  // namespace halvo
