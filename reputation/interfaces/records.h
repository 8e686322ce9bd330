// The plain records that cross the provider interface and their utilities: owned copies of
// event records, counted item arrays on RvnRts's shared heap, path texts, timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "reputation/interfaces/rvn_provider.h"

namespace Rvn {

// The compact event record of PublishSystemEvent and the queries (at least 96 bytes).
struct CompactEventRecord {
    std::uint64_t size;
    std::uint32_t kind;
    std::uint32_t pad0;
    const void* context;
    std::uint64_t actor_sensor_value;   // the sensor's, handed on with the initiating process
    std::uint64_t target_sensor_value;  // the sensor's, handed on with the target
    const char16_t* first_text;
    std::uint32_t initiator_pid;
    std::uint32_t initiator_value;
    std::uint32_t target_pid;
    std::uint32_t value60;
    std::uint32_t object_kind;
    std::uint32_t pad1;
    std::uint64_t operation;
    std::uint32_t disposition;
    std::uint32_t pad2;
    const char16_t* object_path;
    std::uint8_t text_form;  // only when size >= 104
};
static_assert(offsetof(CompactEventRecord, first_text) == 40);
static_assert(offsetof(CompactEventRecord, object_kind) == 64);
static_assert(offsetof(CompactEventRecord, operation) == 72);
static_assert(offsetof(CompactEventRecord, object_path) == 88);
static_assert(offsetof(CompactEventRecord, text_form) == 96);

struct ProcessKey {
    std::uint32_t pid;
    std::uint32_t zero;
    std::uint64_t value;
};

// The identity a record's process key names (the same 16 bytes).
inline QPID qpid_of(const ProcessKey& key) { return {key.pid, key.zero, key.value}; }

// The full event record of the event-model operations (120 bytes).
struct FullEventRecord {
    std::uint64_t size;
    std::uint32_t kind;
    std::uint32_t pad0;
    const void* context;
    std::uint64_t actor_sensor_value;   // the sensor's, handed on with the initiating process
    std::uint64_t target_sensor_value;  // the sensor's, handed on with the target
    const char16_t* first_text;
    ProcessKey initiator;
    std::uint32_t initiator_value;
    std::uint32_t pad1;
    ProcessKey target;
    std::uint32_t value88;
    std::uint32_t object_kind;
    std::uint64_t operation;
    std::uint32_t disposition;
    std::uint32_t pad2;
    const char16_t* object_path;
};
static_assert(sizeof(FullEventRecord) == 120);
static_assert(offsetof(FullEventRecord, initiator) == 48);
static_assert(offsetof(FullEventRecord, initiator_value) == 64);
static_assert(offsetof(FullEventRecord, target) == 72);
static_assert(offsetof(FullEventRecord, object_kind) == 92);
static_assert(offsetof(FullEventRecord, operation) == 96);
static_assert(offsetof(FullEventRecord, object_path) == 112);

}  // namespace Rvn

// An owned copy in the full form; its text pointers point into its own strings.
struct EventRecordCopy : Rvn::FullEventRecord {
    EventRecordCopy() : Rvn::FullEventRecord{} { size = sizeof(Rvn::FullEventRecord); }
    EventRecordCopy(const EventRecordCopy&) = delete;
    EventRecordCopy& operator=(const EventRecordCopy&) = delete;

    // Throw std::bad_alloc. The caller checked the size (at least 96, or 120).
    static void from_event_record(EventRecordCopy& out, const Rvn::CompactEventRecord& record);
    static void from_public_record(EventRecordCopy& out, const Rvn::FullEventRecord& record);
    static void from_full_record(EventRecordCopy& out, const Rvn::FullEventRecord& record, bool convert);
    void clear_texts();

    std::u16string first_text_copy;
    std::u16string object_path_copy;
};

namespace rvn_provider {

// The text unchanged with bit 0 of the flags, else turned from NT device form into drive
// form (paths arrive in drive form here: it keeps them).
std::u16string convert_path_text(const char16_t* text, std::uint32_t flags);
// A performance-counter difference in seconds; 0.0 without a frequency.
double elapsed_seconds(std::int64_t difference) noexcept;
void append_decimal(std::u16string& text, std::uint64_t value);

}  // namespace rvn_provider
