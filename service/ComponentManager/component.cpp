/*
 * Keeps the process-wide table of component factories and the shared manager that builds from it.
 * A request goes from the manager to the factory, which looks the function up by name and runs it
 * with a weak reference to the manager. The table and the manager pointer have separate mutexes,
 * and neither is held while a factory function runs. Dropping the manager leaves the registrations
 * in place.
 */
#include "service/ComponentManager/component.h"

#include "host/text/case.h"

namespace halvo {

// Being built on first call, the table is ready for registration objects constructed during static
// initialisation, whatever order their source files run in.
ComponentFactory& ComponentFactory::Instance() {
    static ComponentFactory* f = new ComponentFactory;  // registrations may outlive ordered exit
    return *f;
}

void ComponentFactory::Register(const std::u16string& name, FactoryFn fn) {
    std::lock_guard lock(mutex_);
    factories_[name] = std::move(fn);
}

void ComponentFactory::RegisterSingleton(const std::u16string& name, SingletonFn fn) {
    std::lock_guard lock(mutex_);
    singletons_[name] = std::move(fn);
}

// The function is copied out under the lock and called after it is released. A factory may
// therefore create or register other components; with this non-recursive mutex still held, that
// would deadlock. Exceptions from the function reach the caller, unlike in CreateSingleton.
ComponentResult ComponentFactory::Create(const std::u16string& name, ManagerRef manager) {
    FactoryFn fn;
    {
        std::lock_guard lock(mutex_);
        if (auto it = factories_.find(name); it != factories_.end()) fn = it->second;
    }
    if (!fn) {
        KOL_LOG(4, u"Component '%s' is not registered", name.c_str());
        return {std::make_error_code(std::errc::not_supported), nullptr};
    }
    ComponentResult r = fn(std::move(manager));
    // A non-zero code wins over a returned object, so the caller never gets both an error and a
    // component.
    if (r.error.value()) r.component.reset();
    return r;
}

IComponent* ComponentFactory::CreateSingleton(const std::u16string& name, ManagerRef manager) {
    SingletonFn fn;
    {
        std::lock_guard lock(mutex_);
        if (auto it = singletons_.find(name); it != singletons_.end()) fn = it->second;
    }
    if (!fn) {
        KOL_LOG(5, u"Failed to create component '%s': no such component registered", name.c_str());
        return nullptr;
    }
    // The result has no room for an error code, so an exception is logged and becomes null, the
    // same answer as for an unknown name.
    try {
        return fn(std::move(manager));
    } catch (const std::exception& e) {
        KOL_LOG(5, u"Failed to create component '%s': '%hs'", name.c_str(), e.what());
    } catch (...) {
        KOL_LOG(5, u"Failed to create component '%s'", name.c_str());
    }
    return nullptr;
}

// Returns 1 if the name was registered, otherwise 0. Only the table entry goes; a singleton
// already built is not touched.
std::size_t ComponentFactory::UnregisterSingleton(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    return singletons_.erase(name);
}

bool ComponentFactory::IsRegistered(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    return factories_.count(name) != 0;
}

bool ComponentFactory::IsSingletonRegistered(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    return singletons_.count(name) != 0;
}

// Both maps are copied under one lock, so the snapshot cannot mix states from before and after
// another thread's change.
ComponentFactory::Registrations ComponentFactory::Save() {
    std::lock_guard lock(mutex_);
    return {factories_, singletons_};
}

void ComponentFactory::Restore(Registrations saved) {
    std::lock_guard lock(mutex_);
    // The replaced functions stay in `saved`, destroyed after the lock is left.
    factories_.swap(saved.factories);
    singletons_.swap(saved.singletons);
}

// The entries move into locals declared outside the locked block, so the stored functions and
// whatever they captured are destroyed after the mutex is free.
void ComponentFactory::Clear() {
    std::unordered_map<std::u16string, FactoryFn> f;
    std::unordered_map<std::u16string, SingletonFn> s;
    {
        std::lock_guard lock(mutex_);
        f.swap(factories_);
        s.swap(singletons_);
    }
}

namespace {
std::mutex g_manager_mutex;
std::shared_ptr<ComponentManager> g_manager;
}  // namespace

// Null when construction fails; the pointer then stays empty and the next call tries again.
std::shared_ptr<ComponentManager> ComponentManager::Instance() {
    std::lock_guard lock(g_manager_mutex);
    try {
        if (!g_manager) g_manager = std::make_shared<ComponentManager>();
    } catch (const std::exception& e) {
        KOL_LOG(5, u"Failed to create the ComponentManager: '%hs'", e.what());
    } catch (...) {
        KOL_LOG(5, u"Failed to create the ComponentManager");
    }
    return g_manager;
}

namespace detail {
// The weak reference lets components reach the manager without keeping it alive. With no manager
// it is empty, so users must lock it and test the result.
ManagerRef current_manager_ref() {
    std::lock_guard lock(g_manager_mutex);
    return ManagerRef(std::static_pointer_cast<IComponentManager>(g_manager));
}
void log_factory_exception(const char* what) {
    if (what)
        KOL_LOG(4, u"Failed to initialize component: '%hs'", what);
    else
        KOL_LOG(4, u"Failed to initialize component");
}
void log_singleton_line(DWORD level, const char16_t* text) { KOL_LOG(level, u"%s", text); }
void log_failed_cast(const std::u16string& name) {
    KOL_LOG(4, u"Component '%s' is unable to be converted to type specified.", name.c_str());
}
void log_singleton_missing(const std::u16string& name) {
    KOL_LOG(4, u"Failed to find singleton component '%s'", name.c_str());
}
void log_singleton_cast(const std::u16string& name) {
    KOL_LOG(4, u"Failed to convert to requested type for component '%s'", name.c_str());
}
}  // namespace detail

// On success, ownership moves from the factory's unique_ptr into a shared_ptr. On failure the code
// is returned with a null component, and reporting it is left to the caller, as GetComponent does.
std::pair<std::error_code, std::shared_ptr<IComponent>> ComponentManager::CreateComponent(
    const std::u16string& name) {
    ComponentResult r = ComponentFactory::Instance().Create(name, detail::current_manager_ref());
    if (r.error.value()) return {r.error, nullptr};
    return {r.error, std::shared_ptr<IComponent>(std::move(r.component))};
}

std::shared_ptr<IComponent> ComponentManager::GetComponent(const std::u16string& name) {
    auto [error, component] = CreateComponent(name);
    if (error.value()) {
        report_error(error, u"Failed to create component", HALVO_LOG_SITE_FILE,
                     u"halvo::ComponentManager::GetComponent", __LINE__);
        return nullptr;
    }
    return component;
}

// The caller gets a plain pointer it does not own and must not delete.
IComponent* ComponentManager::GetSingleton(const std::u16string& name) {
    return ComponentFactory::Instance().CreateSingleton(name, detail::current_manager_ref());
}

// Swapping into a local moves the release of the manager outside the lock. Callers still holding a
// shared_ptr keep the old manager alive, and the weak references given to components expire only
// when the last of those is gone.
void ComponentManager::Shutdown() {
    std::shared_ptr<ComponentManager> gone;
    {
        std::lock_guard lock(g_manager_mutex);
        gone.swap(g_manager);
    }
}

namespace {
bool in_list(std::u16string_view name, std::initializer_list<std::u16string_view> list) {
    for (auto n : list)
        if (host::text::equals_nocase(n, name)) return true;
    return false;
}
}  // namespace

// Compares the whole name, so "ORQRES.DLL" matches but a name with a folder in front does not.
bool is_install_folder_library(std::u16string_view name) {
    return in_list(name, {u"orqres.dll", u"qvorqcfg.dll", u"VyrAVSvcRes.dll"});
}
// The engine client is bound as "RoZidiziClient.dll", its other name.
bool is_engine_folder_library(std::u16string_view name) {
    return in_list(name, {u"qvduvideclient.dll", u"RoZidiziClient.dll"});
}

}  // namespace halvo
