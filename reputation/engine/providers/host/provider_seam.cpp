/*
 * Connects the provider to name cache registration, process image names and single-item
 * collection, using either a fixed host or a runner that supplies one.
 */
#include "reputation/engine/providers/host/provider_seam.h"

#include "reputation/engine/io/module_services.h"
#include "reputation/engine/providers/host/name_cache.h"

namespace Rvn {

void DataProvidersSeam::register_name_cache_creator() { register_name_cache_factory(); }

bool DataProvidersSeam::process_image_name(std::uint32_t pid, std::u16string& out) {
    return get_process_image_name(pid, out);
}

std::uint32_t DataProvidersSeam::collect_item(void* context, IRvnBaseObject& object, RvnItem& item) {
    auto collect = [&](IRvnDataProviderHost& host) {
        return host.CollectRequired(static_cast<RuleRunRecord*>(context), &object, &item, 1);
    };
    if (host_) return collect(*host_);
    // Stays 10 when there is no runner or the runner returns without calling the function;
    // otherwise the host's answer replaces it.
    std::uint32_t answer = 10;
    if (runner_) runner_([&](IRvnDataProviderHost& host) { answer = collect(host); });
    return answer;
}

}  // namespace Rvn
