// The reputation client as the repair module asks it: a query of a path or a process,
// answered with the reputation, its flags and the answer's numbers and digests.
#include "service/reputation/rvn_repair_client.h"

namespace halvo {

namespace {

std::int32_t answer_of(const rvn_query_result& query, std::shared_ptr<Repair::reputation_answer>& out) {
    rvn_result_ref result(query.result);
    if (query.code & 0x80000000u) return static_cast<std::int32_t>(query.code);
    // A refusal of the binding (not ready, 21) is a failure too.
    if (query.code) return -static_cast<std::int32_t>(query.code);
    if (!result) return -static_cast<std::int32_t>(kRvnFunctionFailed);
    auto answer = std::make_shared<Repair::reputation_answer>();
    answer->flags = result->flags;
    answer->reputation = result->reputation;
    if (Rvn::IAttributeBag* bag = result->bag) {
        answer->has_attributes = true;
        for (std::uint64_t i = 0; i < bag->GetCount(); ++i) {
            Rvn::IAttribute* a = bag->GetAttribute(i);
            if (!a) continue;
            Repair::reputation_attribute item;
            item.id = a->GetId();
            item.type = a->GetType();
            if (item.type == Rvn::ATTR_TYPE_UINT32) {
                item.value = a->GetUInt32();
            } else if (item.type == Rvn::ATTR_TYPE_BUFFER) {
                const auto* bytes = static_cast<const std::uint8_t*>(a->GetBuffer());
                if (bytes) item.buffer.assign(bytes, bytes + a->GetLength());
            } else {
                continue;
            }
            answer->attributes.push_back(std::move(item));
        }
    }
    out = std::move(answer);
    return static_cast<std::int32_t>(query.code);
}

}  // namespace

std::int32_t RvnRepairClient::get_reputation(const std::u16string& path, std::uint32_t option,
                                             std::shared_ptr<Repair::reputation_answer>& out) {
    return answer_of(api_.get_reputation(path, option), out);
}

std::int32_t RvnRepairClient::get_reputation(std::uint32_t pid, std::uint32_t option,
                                             std::shared_ptr<Repair::reputation_answer>& out) {
    return answer_of(api_.get_reputation(pid, option), out);
}

}  // namespace halvo
