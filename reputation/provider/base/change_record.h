// Owned copies of reputation-change records, and the classification of a reputation
// transition for the story graph.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reputation/provider/base/records.h"

namespace Rvn {

// The copy a queued notification keeps: its own target (process id or path; other kinds
// keep only the kind), scanner list and values. Held through shared references; its own
// reference count is not used.
class RepChangeRecordImpl final : public ReleasableReputationChangeRecord {
public:
    // Throws std::bad_alloc.
    explicit RepChangeRecordImpl(const ReputationChangeRecord& source);
    RepChangeRecordImpl(const RepChangeRecordImpl&) = delete;
    RepChangeRecordImpl& operator=(const RepChangeRecordImpl&) = delete;

    void AddRef() override {}
    void Release() override {}

    const std::vector<std::uint32_t>& scanner_ids() const { return scanner_ids_; }
    const std::vector<ReputationValue>& reputations() const { return reputations_; }

private:
    Target own_target_{};
    std::u16string path_;
    std::vector<std::uint32_t> scanner_ids_;
    std::vector<ReputationValue> reputations_;
};

// Throws std::bad_alloc.
std::shared_ptr<RepChangeRecordImpl> make_change_record_copy(const ReputationChangeRecord& source);

// 0 no change of note, 1 clean became dirty, 2 dirty verdict on an object that was not
// clean, 3 to 5 by flags 0x08, 0x40, 0x80.
std::uint32_t classify_reputation_transition(std::uint32_t reference, std::uint32_t now, std::uint32_t flags);

}  // namespace Rvn
