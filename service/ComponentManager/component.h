// Named components: a process-wide table of factory functions and the manager that
// builds components by name. Plain components are built, initialised and handed over
// on every request; singletons are built once per process in their holders.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/singleton.h"

namespace halvo {

class IComponent {
public:
    virtual ~IComponent() = default;
    virtual std::u16string GetName() const = 0;
    virtual void Shutdown() = 0;
};

class IComponentManager;
using ManagerRef = std::weak_ptr<IComponentManager>;

struct ComponentResult {
    std::error_code error;
    std::unique_ptr<IComponent> component;
};

class ComponentFactory {
public:
    using FactoryFn = std::function<ComponentResult(ManagerRef)>;
    using SingletonFn = std::function<IComponent*(ManagerRef)>;

    static ComponentFactory& Instance();

    // A registration stores its function in the slot (a later one replaces it).
    void Register(const std::u16string& name, FactoryFn fn);
    void RegisterSingleton(const std::u16string& name, SingletonFn fn);

    ComponentResult Create(const std::u16string& name, ManagerRef manager);
    IComponent* CreateSingleton(const std::u16string& name, ManagerRef manager);
    std::size_t UnregisterSingleton(const std::u16string& name);
    void Clear();
    // Every registration, taken and put back whole (a test that clears restores them).
    struct Registrations {
        std::unordered_map<std::u16string, FactoryFn> factories;
        std::unordered_map<std::u16string, SingletonFn> singletons;
    };
    Registrations Save();
    void Restore(Registrations saved);
    // Whether a component (or a singleton) of that name is registered: its library is
    // linked into the program.
    bool IsRegistered(const std::u16string& name);
    bool IsSingletonRegistered(const std::u16string& name);

private:
    std::mutex mutex_;  // held only to look up or change the maps, never while a factory runs
    std::unordered_map<std::u16string, FactoryFn> factories_;
    std::unordered_map<std::u16string, SingletonFn> singletons_;
};

class IComponentManager {
public:
    virtual ~IComponentManager() = default;
    virtual std::shared_ptr<IComponent> GetComponent(const std::u16string& name) = 0;
    virtual std::pair<std::error_code, std::shared_ptr<IComponent>> CreateComponent(const std::u16string& name) = 0;
    virtual IComponent* GetSingleton(const std::u16string& name) = 0;
    virtual void Shutdown() = 0;
};

class ComponentManager final : public IComponentManager {
public:
    // The process-wide manager (built on first use, and again after Shutdown).
    static std::shared_ptr<ComponentManager> Instance();

    std::shared_ptr<IComponent> GetComponent(const std::u16string& name) override;
    std::pair<std::error_code, std::shared_ptr<IComponent>> CreateComponent(const std::u16string& name) override;
    IComponent* GetSingleton(const std::u16string& name) override;
    void Shutdown() override;
};

namespace detail {
ManagerRef current_manager_ref();
void log_factory_exception(const char* what);  // null: not a std::exception
void log_singleton_line(DWORD level, const char16_t* text);
}  // namespace detail

template <class T>
concept InitializeReturnsBool = requires(T& t, ManagerRef m) {
    { t.Initialize(m) } -> std::same_as<bool>;
};
template <class T>
concept InitializeReturnsCode = requires(T& t, ManagerRef m) {
    { t.Initialize(m) } -> std::same_as<std::error_code>;
};

namespace detail {
// Finds a member named Initialize of any form: with one of T's own, the name is
// ambiguous in the derived class and the probe's cannot be taken.
struct initialize_probe {
    void Initialize();
};
template <class T>
struct initialize_probe_derived : T, initialize_probe {};
template <class T>
concept lacks_initialize = requires { &initialize_probe_derived<T>::Initialize; };
}  // namespace detail

// A final class cannot be derived from: there only a single, accessible Initialize shows.
template <class T>
concept HasInitializeMember = (std::is_final_v<T> && requires { &T::Initialize; }) ||
                              (!std::is_final_v<T> && !detail::lacks_initialize<T>);

template <class T>
struct RegisterComponent {
    // A component's Initialize(ManagerRef) answers bool or std::error_code; one of any
    // other form would never be called, so it is refused here.
    static_assert(InitializeReturnsBool<T> || InitializeReturnsCode<T> || !HasInitializeMember<T>,
                  "a registered component's Initialize must be bool or std::error_code Initialize(ManagerRef)");

    static ComponentResult FactFn(ManagerRef manager) {
        std::unique_ptr<T> c;
        try {
            c = std::make_unique<T>();
            if constexpr (InitializeReturnsBool<T>) {
                if (!c->Initialize(manager)) {
                    std::error_code e = make_windows_error_code(E_FAIL);
                    KOL_REPORT(e, u"Failed to create component");
                    return {e, nullptr};
                }
            } else if constexpr (InitializeReturnsCode<T>) {
                std::error_code e = c->Initialize(manager);
                if (e.value()) {
                    KOL_REPORT(e, u"Failed to create component");
                    return {e, nullptr};
                }
            }
            return {std::error_code(0, std::system_category()), std::move(c)};
        } catch (const std::system_error& e) {
            return {e.code(), nullptr};
        } catch (const std::exception& e) {
            detail::log_factory_exception(e.what());
        } catch (...) {
            detail::log_factory_exception(nullptr);
        }
        return {std::make_error_code(std::errc::interrupted), nullptr};
    }
    explicit RegisterComponent(const std::u16string& name) { ComponentFactory::Instance().Register(name, &FactFn); }
};

template <class T>
struct RegisterSingletonClass {
    static IComponent* FactFn(ManagerRef manager) {
        // Initialisation runs under this lock, so nobody is handed the object before it
        // is ready, and an object whose initialisation failed is never handed out.
        static std::recursive_mutex init_mutex;
        static bool ready = false;
        std::lock_guard lock(init_mutex);
        auto [object, built] = acquire_singleton<T>();
        if (built) {
            ready = object->Initialize(manager);
            if (!ready) {
                detail::log_singleton_line(4, u"Initialize failed on singleton class.");
                return nullptr;
            }
            return object;
        }
        if (!ready) {
            detail::log_singleton_line(4, u"Initialize failed on singleton class.");
            return nullptr;
        }
        detail::log_singleton_line(2, u"Singleton already active");
        return object;
    }
    explicit RegisterSingletonClass(const std::u16string& name) {
        ComponentFactory::Instance().RegisterSingleton(name, &FactFn);
    }
};

namespace detail {
void log_failed_cast(const std::u16string& name);
void log_singleton_missing(const std::u16string& name);
void log_singleton_cast(const std::u16string& name);
}  // namespace detail

template <class T>
std::shared_ptr<T> get_typed_component(const std::u16string& name, IComponentManager& manager) {
    std::shared_ptr<IComponent> c = manager.GetComponent(name);
    if (!c) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(c);
    if (!typed) detail::log_failed_cast(name);
    return typed;
}
template <class T>
std::shared_ptr<T> get_typed_component(const std::u16string& name) {
    auto m = ComponentManager::Instance();
    return m ? get_typed_component<T>(name, *m) : nullptr;
}
template <class T>
std::shared_ptr<T> get_typed_component(const WCHAR* name) {
    return get_typed_component<T>(std::u16string(name ? name : u""));
}

template <class T>
T* get_typed_singleton_component(const std::u16string& name) {
    auto m = ComponentManager::Instance();
    IComponent* c = m ? m->GetSingleton(name) : nullptr;
    if (!c) {
        detail::log_singleton_missing(name);
        return nullptr;
    }
    T* typed = dynamic_cast<T*>(c);
    if (!typed) detail::log_singleton_cast(name);
    return typed;
}

// Libraries the service's delay-load hook loads from the install folder, and from the
// scan engine's folder (the engine client under either of its names); names compare
// without case. The hook (service/Installer/delay_load.h) consults these lists only.
bool is_install_folder_library(std::u16string_view name);
bool is_engine_folder_library(std::u16string_view name);

}  // namespace halvo
