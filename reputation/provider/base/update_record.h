// The reputation-update record other scanners hand the provider, one per verdict, and
// its checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reputation/provider/base/records.h"

namespace Rvn {

struct VersionBlock {
    std::uint64_t size;  // 16
    std::uint16_t parts[4];
};
static_assert(sizeof(VersionBlock) == 16);

inline constexpr std::size_t kContentIdLimit = 256;   // characters, terminator excluded: below this
inline constexpr std::size_t kMalwareNameUnits = 520;  // code units, terminator included

struct ReputationUpdateRecord {
    std::uint64_t size;  // at least 1120
    std::uint32_t scanner_id;
    ReputationValue reputation;  // 0 in a single update: no verdict added
    double first_fraction;
    double second_fraction;
    std::uint64_t flags;     // RepFlags of this verdict
    const char* content_id;  // may be null
    char16_t malware_name[kMalwareNameUnits];
    VersionBlock source_version;
    VersionBlock content_version;
};
static_assert(sizeof(ReputationUpdateRecord) == 1120);
static_assert(offsetof(ReputationUpdateRecord, flags) == 32);
static_assert(offsetof(ReputationUpdateRecord, content_id) == 40);
static_assert(offsetof(ReputationUpdateRecord, malware_name) == 48);
static_assert(offsetof(ReputationUpdateRecord, source_version) == 1088);
static_assert(offsetof(ReputationUpdateRecord, content_version) == 1104);

// Update flag: the caller asks to override a running calculation.
inline constexpr std::uint32_t kUpdateOverride = 0x2;

// The check of one record before it is copied. Texts are measured only within their
// bounds, never past them.
enum class UpdateRecordCheck {
    ok,
    bad_size,           // null, or size below 1120: "Structure sizes are incorrect"
    content_id_too_long,  // 256 characters or more: "contentID string too long"
    malware_name_unterminated,  // no terminator within 520 units
};
UpdateRecordCheck check_update_record(const ReputationUpdateRecord* record);
// The trace text of a failed check (empty for ok).
const char* update_record_check_text(UpdateRecordCheck check);

// Length of the content id, measured up to the limit (a null id has length 0).
std::size_t bounded_content_id_length(const char* content_id);

// The provider's copy of a checked record: 1120 bytes whatever the caller's size says;
// the content id still points at the caller's text.
ReputationUpdateRecord copy_update_record(const ReputationUpdateRecord& record);

// A null flags pointer reads as 0; the caller's value is never written.
inline std::uint32_t read_update_flags(const std::uint32_t* flags) { return flags ? *flags : 0; }

}  // namespace Rvn
