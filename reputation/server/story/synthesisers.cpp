#include "reputation/server/story/synthesisers.h"

#include "reputation/provider/base/globals.h"

namespace Rvn {

std::vector<std::uint32_t> CKtnFileProviderSynthesiser::GetInputItems() const {
    // First seen, last seen, the four prevalences, the server's original answer.
    return {0x407D95, 0x407E95, 0x407F94, 0x408094, 0x408194, 0x408298, 0x205A94};
}

std::vector<std::uint32_t> CKtnCertProviderSynthesiser::GetInputItems() const {
    return {0x201CA4, 0x201BA4, 0x209795, 0x209695, 0x205BA4, 0x204FA4, 0x2050A5};
}

const std::array<const NSystemGraph::CProviderSynthesiser*, 5>& ProviderSynthesisers() {
    static const CKtnFileProviderSynthesiser file;
    static const CKtnCertProviderSynthesiser cert;
    static const CEnterpriseFileProviderSynthesiser enterprise_file;
    static const CEnterpriseCertProviderSynthesiser enterprise_cert;
    static const CExternalFileProviderSynthesiser external;
    static const std::array<const NSystemGraph::CProviderSynthesiser*, 5> all{&file, &cert, &enterprise_file,
                                                                             &enterprise_cert, &external};
    return all;
}

const std::vector<std::uint32_t>& ExportAllowList() {
    static const std::vector<std::uint32_t> list = [] {
        std::vector<std::uint32_t> ids;
        for (const auto& [id, name] : kFileJsonNames) ids.push_back(id);
        for (const auto& [id, name] : kCommandLineJsonNames) ids.push_back(id);
        for (const auto* s : ProviderSynthesisers()) {
            auto inputs = s->GetInputItems();
            ids.insert(ids.end(), inputs.begin(), inputs.end());
            ids.push_back(s->GetReputationItem());
        }
        return ids;
    }();
    return list;
}

}  // namespace Rvn
