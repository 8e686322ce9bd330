// The factory: the one way in to the provider, the reputation scanner and attribute bags.
#include <atomic>
#include <new>

#include "reputation/provider/factory.h"
#include "reputation/provider/scanner.h"

namespace rvn_provider {
namespace {

using namespace Rvn;

// Counts its own references and ends in `delete this`, so an instance must come from new, as in
// create_factory, and not be a local or a member.
class RvnFactory final : public IFactory {
public:
    std::uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    std::uint32_t Release() override {
        // fetch_sub answers the count before the subtraction, so the last holder gets 1 and left
        // becomes 0. Testing left instead of reading refs_ again lets a single thread see zero and
        // delete.
        std::uint32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) DeletingDestructor();
        return left;
    }
    RepErrorType CreateObject(std::uint32_t type_id, std::uint32_t version, void** out) override {
        if (!out) return kRepInvalidParameter;
        return guarded([&]() -> RepErrorType {
            switch (type_id) {
            case TypeId_RvnProvider: {
                // Both ends count: 200 and 207 pass, while 199 and 208 are refused before a
                // provider is created.
                if (version < 200 || version > 207) return kRepInvalidParameter;
                // The cast below fixes which base address goes into the void pointer, so the
                // caller must read it back as IRvnProvider_Internal. A failed creation writes null
                // here, whereas the scanner and bag cases leave *out alone on failure.
                RvnScanner* provider = create_provider(version);
                *out = provider ? static_cast<IRvnProvider_Internal*>(provider) : nullptr;
                return provider ? kRepSuccess : kRepNoResources;
            }
            case TypeId_ReputationScanner: {
                if (version != 200) return kRepInvalidParameter;
                IServerClientSeam* client = neighbours().server_client;
                if (!client) return kRepNotImplemented;
                void* scanner = client->create_scanner();
                if (!scanner) return kRepNoResources;
                *out = scanner;
                return kRepSuccess;
            }
            case TypeId_AttributeBag: {
                if (version != 1) return kRepInvalidParameter;
                IEngineHostSeam* host = neighbours().engine;
                if (!host) return kRepNotImplemented;
                IAttributeBag* bag = host->create_attribute_bag();
                if (!bag) return kRepNoResources;
                *out = bag;
                return kRepSuccess;
            }
            default:
                return kRepNotImplemented;
            }
        });
    }
    void DeletingDestructor() override { delete this; }

private:
    std::atomic<std::uint32_t> refs_{1};
};

}  // namespace

IFactory* create_factory() noexcept { return new (std::nothrow) RvnFactory(); }

}  // namespace rvn_provider
