/*
 * Turns a reputation change into a record that holds its own scanner list and target, and sorts a
 * change of reputation into a numeric class. The constructor copies the list through assign, then
 * rebuilds the target by kind, and the factory puts the result under shared ownership. The
 * classifier stands apart and works on its arguments alone.
 */
#include "reputation/provider/base/change_record.h"

#include <cstring>

namespace Rvn {

ScannerIDReputationList::~ScannerIDReputationList() { delete[] items; }

void ScannerIDReputationList::assign(const ScannerIDReputationItem* source, std::uint64_t n) {
    // The new array is built before the old one is deleted, so a failed allocation leaves the list
    // as it was.
    ScannerIDReputationItem* copy = n ? new ScannerIDReputationItem[n] : nullptr;
    for (std::uint64_t i = 0; i < n; ++i) copy[i] = source[i];
    delete[] items;
    items = copy;
    count = n;
}

RepChangeRecordImpl::RepChangeRecordImpl(const ReputationChangeRecord& source) {
    const auto& list = source.scanners;
    if (list.count && list.items) {
        scanners.assign(list.items, list.count);
        scanner_ids_.reserve(list.count);
        reputations_.reserve(list.count);
        for (std::uint64_t i = 0; i < list.count; ++i) {
            scanner_ids_.push_back(list.items[i].scanner_id);
            reputations_.push_back(list.items[i].reputation);
        }
    }
    if (const Target* t = source.target) {
        own_target_.kind = t->kind;
        switch (t->kind) {
        case kTargetPid:
            own_target_.identifier = static_cast<std::uint32_t>(t->identifier);
            break;
        case kTargetQpid: {
            // A QPID is reduced to its process id, so the copy keeps no pointer to the source's
            // key.
            own_target_.kind = kTargetPid;
            if (const auto* key = reinterpret_cast<const QPID*>(t->identifier)) own_target_.identifier = key->pid;
            break;
        }
        case kTargetPath:
            own_target_.context = t->context;
            if (const auto* path = reinterpret_cast<const char16_t*>(t->identifier)) {
                path_ = path;
                // Points into this record's own string, which is why the record must not be
                // copied.
                own_target_.identifier = reinterpret_cast<std::uintptr_t>(path_.c_str());
            }
            break;
        default:
            break;
        }
        target = &own_target_;
    }
    reason = source.reason;
    reputation = source.reputation;
    time = source.time;
}

std::shared_ptr<RepChangeRecordImpl> make_change_record_copy(const ReputationChangeRecord& source) {
    return std::make_shared<RepChangeRecordImpl>(source);
}

std::uint32_t classify_reputation_transition(std::uint32_t reference, std::uint32_t now, std::uint32_t flags) {
    // Flags outrank the values and are tested in this order: 0x48 gives 3, 0xC0 gives 5.
    if (flags & 0x08) return 3;
    if (flags & 0x40) return 5;
    if (flags & 0x80) return 4;
    if (now == 50 || now == 0 || reference == 50) return 0;
    if (reference < 50 && now < 50) return 2;
    // With 50 as the divide, 70 to 20 gives 1, 20 to 10 gives 2 and 20 to 70 gives 0.
    if (reference > 50 && now < 50) return 1;
    return 0;
}

}  // namespace Rvn
