// The platform's filter, mapped-file and process-trust libraries, each loaded only after
// its signature verified (platform/core's verified loader): from the system core's folder,
// else beside this library.
#include <memory>

#include "host/dwta/dwta.h"
#include "host/loader/loader.h"
#include "host/namecache/namecache.h"
#include "platform/core/verified_loader.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/scanner.h"
#include "reputation/storage/front/mapped_file_helper.h"

namespace rvn_provider {
namespace {

HMODULE this_library() {
    static const char anchor = 0;
    return host::loader::module_from_address(&anchor);
}

class VerifiedPlatformLibraries final : public IPlatformLibraries {
public:
    std::uint32_t bind_filter(void** out) override {
        void* filter = nullptr;
        DWORD status = NotComDllGetInterface(u"vyravfa.dll", "AvFiltControl6", &filter, this_library());
        if (status != 0) return status;
        *out = filter;
        return 0;
    }
    void release_filter(void* filter) override { static_cast<IAvFiltControl*>(filter)->Release(); }

    // The reputation storage's binding, which the module's name readers use. A refused
    // start never unloads, so a binding that failed is withdrawn here: it would refuse
    // every later start.
    bool load_mapped_file_library() override {
        const bool bound_before = Rvn::mapped_file_helper_binding() != nullptr;
        if (Rvn::bind_mapped_file_helper()) return true;
        if (!bound_before) Rvn::unbind_mapped_file_helper();
        return false;
    }
    void unload_mapped_file_library() override { Rvn::unbind_mapped_file_helper(); }

    // The engine's one binding of the trust library, behind its version gate: the library
    // a too old version refused stays refused for the process.
    void* bind_trust_library() override { return Rvn::acquire_validation_control(); }
    void release_trust_library() override { Rvn::release_validation_control(); }

};

}  // namespace

IPlatformLibraries& verified_platform_libraries() {
    static VerifiedPlatformLibraries libraries;
    return libraries;
}

}  // namespace rvn_provider
