// What the repair module asks of the reputation client, over the binding.
#pragma once

#include <memory>

#include "service/reputation/rvn_api.h"
#include "service/suite_com/repair.h"

namespace halvo {

class RvnRepairClient final : public Repair::reputation_client {
public:
    explicit RvnRepairClient(RvnApi& api) : api_(api) {}
    // Negative on failure: the provider's code, or the binding's refusal (-21 while not
    // ready).
    std::int32_t get_reputation(const std::u16string& path, std::uint32_t option,
                                std::shared_ptr<Repair::reputation_answer>& out) override;
    std::int32_t get_reputation(std::uint32_t pid, std::uint32_t option,
                                std::shared_ptr<Repair::reputation_answer>& out) override;

private:
    RvnApi& api_;
};

}  // namespace halvo
