// The event model's update-info list over reputation-update records as a caller hands them
// (1120 bytes each; a content id that may fill its 256 bytes without a terminator; a
// malware name that may fill its field): each copy keeps the record, owns its text, and is
// refused or taken by the provider's record check exactly as the caller's record is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "reputation/provider/model/passthru/entities.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kRecord = sizeof(Rvn::ReputationUpdateRecord);
    NReputation::CreationResult made = NReputation::create_update_info_list();
    check(made.code == 0 && made.object);
    NReputation::IUpdateInfoList* list = NReputation::as_update_list(made.object);
    check(list != nullptr);

    std::vector<std::unique_ptr<Rvn::ReputationUpdateRecord>> records;
    std::vector<std::unique_ptr<char[]>> texts;
    for (std::size_t offset = 0; offset + kRecord <= size && records.size() < 16; offset += kRecord) {
        auto record = std::make_unique<Rvn::ReputationUpdateRecord>();
        std::memcpy(record.get(), data + offset, kRecord);
        // The content id: the bytes after the record, in a block exactly as long as the field.
        auto text = std::make_unique<char[]>(Rvn::kContentIdLimit);
        std::size_t rest = size - offset - kRecord;
        std::size_t n = rest < Rvn::kContentIdLimit ? rest : Rvn::kContentIdLimit;
        std::memset(text.get(), 'x', Rvn::kContentIdLimit);
        std::memcpy(text.get(), data + offset + kRecord, n);
        record->content_id = (record->flags & 1) ? text.get() : nullptr;
        check(list->Add(record.get()) == 0);
        records.push_back(std::move(record));
        texts.push_back(std::move(text));
    }
    // A record of the list itself, added to it.
    if (!records.empty()) check(list->Add(list->GetAt(0)) == 0);

    const std::uint64_t count = list->GetCount();
    check(count == records.size() + (records.empty() ? 0 : 1));
    check(list->GetAt(count) == nullptr);
    for (std::uint64_t i = 0; i < count; ++i) {
        const Rvn::ReputationUpdateRecord* copy = list->GetAt(i);
        const Rvn::ReputationUpdateRecord& source = *records[i < records.size() ? i : 0];
        check(copy != nullptr && copy != &source);
        check(std::memcmp(copy, &source, offsetof(Rvn::ReputationUpdateRecord, content_id)) == 0);
        check(std::memcmp(copy->malware_name, source.malware_name, kRecord - offsetof(Rvn::ReputationUpdateRecord,
                                                                                        malware_name)) == 0);
        check((copy->content_id == nullptr) == (source.content_id == nullptr));
        if (copy->content_id) {
            check(copy->content_id != source.content_id);
            const std::size_t length = Rvn::bounded_content_id_length(source.content_id);
            check(std::strlen(copy->content_id) == length);
            check(std::memcmp(copy->content_id, source.content_id, length) == 0);
        }
        check(Rvn::check_update_record(copy) == Rvn::check_update_record(&source));
        // What an entity reads of each entry.
        (void)NReputation::entity_detail::record_name(*copy);
        check(NReputation::entity_detail::record_detail(*copy).size() < Rvn::kContentIdLimit);
    }
    list->Release();
    return 0;
}
