// libZtkScanner.so ("ZtkScanner.dll"): its one export hands out the factory of the
// reputation provider library already loaded in the process, whose type 2 is the
// reputation scanner. It never loads the provider itself: the loader verified and
// loaded that one, and a library that is not there gives no factory.
#include <dlfcn.h>

namespace {

using create_factory_fn = void* (*)();

}  // namespace

extern "C" __attribute__((visibility("default"))) void* CreateFactory() {
    // RTLD_NOLOAD finds the provider by its soname among the loaded images only.
    void* provider = dlopen("libRvnProvider.so", RTLD_NOW | RTLD_NOLOAD);
    if (!provider) return nullptr;
    auto create = reinterpret_cast<create_factory_fn>(dlsym(provider, "CreateFactory"));
    void* factory = create ? create() : nullptr;
    // Drops the reference taken here; the loader's keeps the provider loaded.
    dlclose(provider);
    return factory;
}
