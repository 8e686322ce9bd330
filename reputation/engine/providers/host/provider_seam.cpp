#include "reputation/engine/providers/host/provider_seam.h"

#include "reputation/engine/io/module_services.h"
#include "reputation/engine/providers/host/name_cache.h"

namespace Rvn {

void DataProvidersSeam::register_name_cache_creator() { register_name_cache_factory(); }

bool DataProvidersSeam::process_image_name(std::uint32_t pid, std::u16string& out) {
    return get_process_image_name(pid, out);
}

std::uint32_t DataProvidersSeam::collect_item(void* context, IRvnBaseObject& object, RvnItem& item) {
    std::shared_ptr<IRvnDataProviderHost> host = host_ ? host_ : (source_ ? source_() : nullptr);
    if (!host) return 10;
    return host->CollectRequired(static_cast<RuleRunRecord*>(context), &object, &item, 1);
}

}  // namespace Rvn
