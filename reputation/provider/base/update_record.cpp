/*
 * Checks a caller's update record, gives the text for a failed check, and copies the record; the
 * copy relies on the check having passed, since it reads the full structure.
 */
#include "reputation/provider/base/update_record.h"

#include <cstring>

namespace Rvn {

std::size_t bounded_content_id_length(const char* content_id) {
    return content_id ? strnlen(content_id, kContentIdLimit) : 0;
}

UpdateRecordCheck check_update_record(const ReputationUpdateRecord* record) {
    if (!record || record->size < sizeof(ReputationUpdateRecord)) return UpdateRecordCheck::bad_size;
    // A text with no terminator in its first 256 characters measures 256 and is refused; 255
    // characters pass.
    if (bounded_content_id_length(record->content_id) >= kContentIdLimit)
        return UpdateRecordCheck::content_id_too_long;
    const char16_t* name = record->malware_name;
    bool terminated = false;
    // A terminator in the last unit, index 519, still passes.
    for (std::size_t i = 0; i < kMalwareNameUnits && !terminated; ++i) terminated = name[i] == 0;
    if (!terminated) return UpdateRecordCheck::malware_name_unterminated;
    return UpdateRecordCheck::ok;
}

const char* update_record_check_text(UpdateRecordCheck check) {
    switch (check) {
    case UpdateRecordCheck::ok:
        return "";
    case UpdateRecordCheck::bad_size:
        return "Structure sizes are incorrect";
    case UpdateRecordCheck::content_id_too_long:
        return "contentID string too long";
    case UpdateRecordCheck::malware_name_unterminated:
        return "malware name too long";
    }
    return "";
}

ReputationUpdateRecord copy_update_record(const ReputationUpdateRecord& record) {
    ReputationUpdateRecord copy;
    std::memcpy(&copy, &record, sizeof copy);
    // A caller's size of 1200 becomes 1120, the size of what was copied.
    copy.size = sizeof copy;
    return copy;
}

}  // namespace Rvn
