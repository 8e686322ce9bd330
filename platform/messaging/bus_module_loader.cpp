#include "platform/messaging/bus_module_loader.h"

namespace Orvik::detail {
namespace {

class LoadedModule : public MessageBusModule {
public:
    explicit LoadedModule(const LibraryDescription& description) : library_(description) {}
    // CreateObject is the first of the four exports the loader binds.
    CreateObjectFn createObject() override { return reinterpret_cast<CreateObjectFn>(library_.getFunctions()[0]); }

private:
    SharedLibrary library_;
};

}  // namespace

std::shared_ptr<MessageBusModule> loadBusModule(const LibraryDescription& description) {
    return std::make_shared<LoadedModule>(description);
}

}  // namespace Orvik::detail
