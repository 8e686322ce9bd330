/*
 * Implements the counted reputation answer, which owns its arrays and one reference to its bag,
 * and the back-office services, which read what they answer from the provider.
 */
#include "reputation/interfaces/results.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "reputation/provider/scanner.h"

RvnResultImpl* RvnResultImpl::create() { return new RvnResultImpl(); }

std::uint32_t RvnResultImpl::AddRef() { return refs_.fetch_add(1) + 1; }

std::uint32_t RvnResultImpl::Release() {
    std::uint32_t left = refs_.fetch_sub(1) - 1;
    // The count is kept in a local because the object is gone after this call.
    if (left == 0) DeletingDestructor();
    return left;
}

void RvnResultImpl::Clear() {
    // An answer that nobody filled in reads as a failure.
    code = Rvn::kRepGeneralFailure;
    reputation = 0;
    final_mark = false;
    flags = 0;
    delete[] detection;
    detection = nullptr;
    delete[] scanner_ids;
    scanner_ids = nullptr;
    scanner_id_count = 0;
    if (bag) bag->Release();
    bag = nullptr;
}

void RvnResultImpl::DeletingDestructor() {
    Clear();
    delete this;
}

namespace rvn_provider {

void BOServices::DataProviderHost(void* out_shared_reference) {
    std::memset(out_shared_reference, 0, 16);
    IEngineHost* host = provider_->engine_host();
    // Phase 2 alone is not enough: a failed start ends there too, with a nonzero result.
    if (provider_->init_phase() == 2 && provider_->init_result() == 0 && host && host->is_ready())
        host->data_provider_host(out_shared_reference);
}

std::uint32_t BOServices::ProductIdentifier() { return provider_->configuration().product_id; }

const char16_t* BOServices::HostVersion() {
    const char16_t* text = provider_->configuration().host_version;
    return text ? text : u"";
}

}  // namespace rvn_provider
