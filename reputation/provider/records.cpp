/*
 * Builds one owned form of an event record from either of two layouts, a compact one and a full
 * one, so that its texts no longer depend on the caller's buffers. Both routes end in copy_text,
 * which stores a string in the copy and points the public text field at it; that pointer holds
 * only while the string stays unchanged. The remaining helpers serve the rest of the provider with
 * path text, elapsed time and decimal digits.
 */
#include "reputation/interfaces/records.h"

#include <cstdio>

#include "host/win/time.h"

namespace {

constexpr std::uint64_t kCompactTextFormSize = 104;
constexpr std::uint64_t kFullTextFormSize = 128;

// A null source becomes an empty string, so out is not null afterwards. A caller that must tell a
// missing text from an empty one has to look at the source record.
void copy_text(std::u16string& owned, const char16_t*& out, const char16_t* source, bool convert) {
    owned = source ? (convert ? rvn_provider::convert_path_text(source, 0) : std::u16string(source)) : u"";
    out = owned.c_str();
}

}  // namespace

void EventRecordCopy::from_event_record(EventRecordCopy& out, const Rvn::CompactEventRecord& r) {
    // The size is tested first because text_form may be read only when the record is long enough
    // to hold it: a 96-byte record is always converted.
    bool keep = r.size >= kCompactTextFormSize && r.text_form != 0;
    out.size = sizeof(Rvn::FullEventRecord);
    out.kind = r.kind;
    out.context = r.context;
    out.actor_sensor_value = r.actor_sensor_value;
    out.target_sensor_value = r.target_sensor_value;
    out.initiator = {r.initiator_pid, 0, 0};
    out.initiator_value = r.initiator_value;
    out.target = {r.target_pid, 0, 0};
    out.value88 = r.value60;
    out.object_kind = r.object_kind;
    out.operation = r.operation;
    out.disposition = r.disposition;
    copy_text(out.first_text_copy, out.first_text, r.first_text, !keep);
    copy_text(out.object_path_copy, out.object_path, r.object_path, !keep);
}

void EventRecordCopy::from_public_record(EventRecordCopy& out, const Rvn::FullEventRecord& r) {
    from_full_record(out, r, true);
}

void EventRecordCopy::from_full_record(EventRecordCopy& out, const Rvn::FullEventRecord& r, bool convert) {
    bool keep = r.size >= kFullTextFormSize && reinterpret_cast<const std::uint8_t*>(&r)[120] != 0;
    // This also copies the source's own text pointers, so both must be replaced below.
    static_cast<Rvn::FullEventRecord&>(out) = r;
    out.size = sizeof(Rvn::FullEventRecord);
    copy_text(out.first_text_copy, out.first_text, r.first_text, convert && !keep);
    copy_text(out.object_path_copy, out.object_path, r.object_path, convert && !keep);
}

void EventRecordCopy::clear_texts() {
    first_text_copy.clear();
    object_path_copy.clear();
    // Null, not empty: a cleared copy reads as having no texts.
    first_text = nullptr;
    object_path = nullptr;
}

namespace rvn_provider {

std::u16string convert_path_text(const char16_t* text, std::uint32_t) {
    // Paths arrive in drive or UNC form: there is no NT device form to resolve.
    return text ? std::u16string(text) : std::u16string();
}

double elapsed_seconds(std::int64_t difference) noexcept {
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0) return 0.0;
    return static_cast<double>(static_cast<std::uint64_t>(difference)) /
           static_cast<double>(static_cast<std::uint64_t>(frequency.QuadPart));
}

void append_decimal(std::u16string& text, std::uint64_t value) {
    char digits[24];
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
    int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    for (int i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(digits[i]));
}

}  // namespace rvn_provider
