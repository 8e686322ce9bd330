// The provider synthesisers of the story-graph report: each turns one reputation
// attribute recorded with an event side (cloud, certificate, enterprise and external
// reputations) into a provider entry of that side, taking its input attributes along.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "reputation/storage/flat/export_views.h"

namespace Rvn {

class CKtnFileProviderSynthesiser final : public NSystemGraph::CProviderSynthesiser {
public:
    std::vector<std::uint32_t> GetInputItems() const override;
    std::uint32_t GetReputationItem() const override { return 0x200A94; }
    std::uint32_t GetProviderId() const override { return 1; }
};

class CKtnCertProviderSynthesiser final : public NSystemGraph::CProviderSynthesiser {
public:
    std::vector<std::uint32_t> GetInputItems() const override;
    std::uint32_t GetReputationItem() const override { return 0x2017A4; }
    std::uint32_t GetProviderId() const override { return 2; }
};

class CEnterpriseFileProviderSynthesiser final : public NSystemGraph::CProviderSynthesiser {
public:
    std::vector<std::uint32_t> GetInputItems() const override { return {0x206594}; }
    std::uint32_t GetReputationItem() const override { return 0x200B94; }
    std::uint32_t GetProviderId() const override { return 3; }
};

class CEnterpriseCertProviderSynthesiser final : public NSystemGraph::CProviderSynthesiser {
public:
    std::vector<std::uint32_t> GetInputItems() const override { return {0x207094}; }
    std::uint32_t GetReputationItem() const override { return 0x200E94; }
    std::uint32_t GetProviderId() const override { return 4; }
};

class CExternalFileProviderSynthesiser final : public NSystemGraph::CProviderSynthesiser {
public:
    std::vector<std::uint32_t> GetInputItems() const override { return {}; }
    std::uint32_t GetReputationItem() const override { return 0x207294; }
    std::uint32_t GetProviderId() const override { return 11; }
};

// The five, in the order they run on every event side.
const std::array<const NSystemGraph::CProviderSynthesiser*, 5>& ProviderSynthesisers();

// The ids an exported report may carry besides the configured ones: the file and process
// name tables' ids, then each synthesiser's input items followed by its reputation item.
const std::vector<std::uint32_t>& ExportAllowList();

}  // namespace Rvn
