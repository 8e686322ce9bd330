/*
 * Builds and sends a single analytics event from a header, a list of texts and a list of numbers.
 * send_telemetry_event checks consent first, then creates the event, sets category and action,
 * adds the named dimensions and sends it. The two add functions pair each entry with a name by
 * position, so the caller's order carries the meaning.
 */
#include "service/Utils/telemetry_events.h"

#include <array>

#include "service/Utils/service_folders.h"

namespace halvo {

namespace {

// Fills the buffer from the back: 305 writes 5, 0, 3 and returns "305". Ten places fit the largest
// value, 4294967295, and the do-while gives "0" for zero.
std::u16string decimal(std::uint32_t n) {
    char16_t digits[10];
    std::size_t i = sizeof digits / sizeof digits[0];
    do {
        digits[--i] = static_cast<char16_t>(u'0' + n % 10);
        n /= 10;
    } while (n);
    return std::u16string(digits + i, digits + sizeof digits / sizeof digits[0]);
}

}  // namespace

std::unique_ptr<Orvik::Analytics::v2::CEvent> make_telemetry_event(const telemetry_event_header& header) {
    return std::make_unique<Orvik::Analytics::v2::CEvent>(header.unique_id);
}

void add_label_dimensions(Orvik::Analytics::v2::CEvent& event, std::span<const std::u16string> texts) {
    static constexpr std::array<const char16_t*, 6> kNames = {u"Event.Label", u"Hit.Label.1", u"Hit.Label.2",
                                                              u"Hit.Label.3", u"Hit.Label.4", u"Hit.Label.5"};
    // Stops at the shorter of the two lists; further texts are left out without a log line.
    for (std::size_t i = 0; i < texts.size() && i < kNames.size(); ++i)
        event.Add(std::u16string(kNames[i]), texts[i]);
}

void add_value_dimensions(Orvik::Analytics::v2::CEvent& event, std::span<const std::uint32_t> numbers) {
    static constexpr std::array<const char16_t*, 5> kNames = {u"Event.Value", u"Metric1", u"Metric2",
                                                              u"Metric3", u"Metric4"};
    for (std::size_t i = 0; i < numbers.size() && i < kNames.size(); ++i)
        event.Add(std::u16string(kNames[i]), decimal(numbers[i]));
}

void send_telemetry_event(const telemetry_event_header& header, std::span<const std::u16string> labels,
                          std::span<const std::uint32_t> numbers) {
    // Asked per event: consent withdrawn after a report was counted still holds it back.
    if (!shared::IsTelemetryEnabled()) return;
    auto event = make_telemetry_event(header);
    event->SetCategory(header.category);
    event->SetAction(header.action);
    add_label_dimensions(*event, labels);
    add_value_dimensions(*event, numbers);
    event->Send();
}

}  // namespace halvo
