/*
 * Loads the configuration library from the install folder and publishes its root object for other
 * threads through an atomic pointer. Each early return leaves the module to its local holder,
 * which releases it. Only a load that yields an object moves the module into g_library, under the
 * mutex.
 */
#include "service/Utils/orq_config_object.h"

#include <atomic>
#include <mutex>

#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "service/Utils/orq_config.h"

namespace halvo {
namespace {
std::atomic<IQvOrqCfg*> g_object{nullptr};
std::mutex g_library_mutex;
HMODULE g_library = nullptr;  // kept loaded while its object is in use
}  // namespace

IQvOrqCfg* orq_config_object() { return g_object.load(); }

HRESULT load_orq_config_object() {
    std::u16string folder;
    if (HRESULT hr = read_orbelt_install_folder(folder); hr < 0) return hr;
    QVL::CDllLibrary lib;
    if (HRESULT hr = lib.LoadFromFolder(folder.c_str()); hr < 0) return hr;

    auto get = reinterpret_cast<QvOrqCfgGetObjectFn>(GetProcAddress(lib.get(), "QvOrqCfgGetObject"));
    if (!get) return hresult_from_last_error();  // the holder frees the library
    // The attach export is optional. When present, it gets the registry calls before the object is
    // requested, and a failure from it ends the load.
    if (auto attach = reinterpret_cast<QvOrqCfgAttachFn>(GetProcAddress(lib.get(), "QvOrqCfgAttach"))) {
        QvOrqCfgRegistryApi api = host::suitecfg::program_registry_api();
        if (HRESULT hr = attach(&api); hr < 0) return hr;
    }
    IQvOrqCfg* object = get();
    g_object.exchange(object);
    if (!object) return E_INVALIDARG;

    std::lock_guard lock(g_library_mutex);
    // After detach the holder no longer frees the module, so each branch below must either release
    // m or store it.
    HMODULE m = lib.detach();
    if (g_library == m) {
        FreeLibrary(m);  // the same library again: one reference is enough
    } else {
        if (g_library) FreeLibrary(g_library);
        g_library = m;
    }
    return S_OK;
}

}  // namespace halvo
