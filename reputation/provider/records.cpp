#include "reputation/provider/records.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "host/win/time.h"
#include "reputation/runtime/rvn_rts.h"

namespace {

constexpr std::uint64_t kCompactTextFormSize = 104;
constexpr std::uint64_t kFullTextFormSize = 128;
constexpr std::uint8_t kTypeWideText = 6, kTypeNarrowText = 7, kTypeBuffer = 8, kTypeNumberList = 9;

bool owns_payload(std::uint8_t type) { return type >= kTypeWideText && type <= kTypeNumberList; }

// Bytes of a payload as its item measures it: texts to their terminator, buffers and
// lists by their length field (units for lists).
std::size_t payload_bytes(const Rvn::RvnComplexItem& v) {
    switch (v.type) {
    case kTypeWideText: {
        const char16_t* s = static_cast<const char16_t*>(v.payload);
        std::size_t n = 0;
        while (s[n]) ++n;
        return (n + 1) * sizeof(char16_t);
    }
    case kTypeNarrowText:
        return std::strlen(static_cast<const char*>(v.payload)) + 1;
    case kTypeBuffer:
        return v.length;
    default:
        return static_cast<std::size_t>(v.length) * sizeof(std::uint32_t);
    }
}

void copy_text(std::u16string& owned, const char16_t*& out, const char16_t* source, bool convert) {
    owned = source ? (convert ? rvn_provider::convert_path_text(source, 0) : std::u16string(source)) : u"";
    out = owned.c_str();
}

}  // namespace

void EventRecordCopy::from_event_record(EventRecordCopy& out, const Rvn::CompactEventRecord& r) {
    bool keep = r.size >= kCompactTextFormSize && r.text_form != 0;
    out.size = sizeof(Rvn::FullEventRecord);
    out.kind = r.kind;
    out.context = r.context;
    out.value24 = r.value24;
    out.value32 = r.value32;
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
    static_cast<Rvn::FullEventRecord&>(out) = r;
    out.size = sizeof(Rvn::FullEventRecord);
    copy_text(out.first_text_copy, out.first_text, r.first_text, convert && !keep);
    copy_text(out.object_path_copy, out.object_path, r.object_path, convert && !keep);
}

void EventRecordCopy::clear_texts() {
    first_text_copy.clear();
    object_path_copy.clear();
    first_text = nullptr;
    object_path = nullptr;
}

namespace rvn_provider {

void rvn_free(void* block) noexcept { Rvn::RvnFree(block); }

void free_complex_value(Rvn::RvnComplexItem& value) noexcept {
    if (owns_payload(value.type) && value.payload) rvn_free(value.payload);
    if (owns_payload(value.type)) value.payload = nullptr;
}

void free_complex_item(Rvn::RvnAttributeItem& item) noexcept { free_complex_value(item.value); }

void copy_attribute_item(Rvn::RvnAttributeItem& destination, const Rvn::RvnAttributeItem& source) {
    if (&destination == &source) return;
    free_complex_item(destination);
    destination.id = source.id;
    destination.value = source.value;
    if (owns_payload(source.value.type) && source.value.payload) {
        std::size_t n = payload_bytes(source.value);
        void* copy = Rvn::RvnAlloc(n);
        if (n) std::memcpy(copy, source.value.payload, n);
        destination.value.payload = copy;
    }
}

Rvn::RvnAttributeItem* alloc_complex_item_array(const Rvn::RvnAttributeItem* items, std::uint64_t count) noexcept {
    constexpr std::uint64_t kItem = sizeof(Rvn::RvnAttributeItem);
    // A size that overflows can never be had: no request is made for it.
    if (count > (std::numeric_limits<std::uint64_t>::max() - 8) / kItem) return nullptr;
    std::uint64_t bytes = 8 + count * kItem;
    void* block = nullptr;
    try {
        block = Rvn::RvnAlloc(bytes);
    } catch (...) {
        return nullptr;
    }
    if (!block) return nullptr;
    *static_cast<std::uint64_t*>(block) = 0;
    auto* first = reinterpret_cast<Rvn::RvnAttributeItem*>(static_cast<char*>(block) + 8);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::memset(&first[i], 0, kItem);
        try {
            copy_attribute_item(first[i], items[i]);
        } catch (...) {
            *static_cast<std::uint64_t*>(block) = i;
            free_complex_item_array(first);
            return nullptr;
        }
    }
    *static_cast<std::uint64_t*>(block) = count;
    return first;
}

void free_complex_item_array(Rvn::RvnAttributeItem* first) noexcept {
    if (!first) return;
    auto* block = reinterpret_cast<char*>(first) - 8;
    std::uint64_t count = *reinterpret_cast<std::uint64_t*>(block);
    for (std::uint64_t i = 0; i < count; ++i) free_complex_item(first[i]);
    rvn_free(block);
}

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
    int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    for (int i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(digits[i]));
}

}  // namespace rvn_provider
