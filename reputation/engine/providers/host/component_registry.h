// The module's component registry: one map per module from an interface type to the
// factory that makes a new component of it for every lookup. The provider hands it out
// through its service-registry slot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace Rvn {

// What the registry's factories make; each component adds its own interface.
class IComponent {
public:
    virtual ~IComponent() = default;
};

class ComponentRegistry {
public:
    using Factory = std::function<std::shared_ptr<IComponent>()>;

    ComponentRegistry() {
        factories_.max_load_factor(1.0f);
        factories_.rehash(8);
    }

    template <class Interface>
    void register_factory(Factory factory) {
        std::lock_guard guard(mutex_);
        factories_[std::type_index(typeid(Interface))] = std::move(factory);
    }

    // A new component. A type without a factory is entered without one and raises
    // std::bad_function_call, as does an empty factory; a factory's exception passes.
    template <class Interface>
    std::shared_ptr<Interface> create() {
        Factory factory;
        {
            std::lock_guard guard(mutex_);
            factory = factories_[std::type_index(typeid(Interface))];
        }
        return std::dynamic_pointer_cast<Interface>(factory());
    }

    template <class Interface>
    bool has_entry() {
        std::lock_guard guard(mutex_);
        return factories_.count(std::type_index(typeid(Interface))) != 0;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::type_index, Factory> factories_;
};

// The module's registry, made on first use.
inline ComponentRegistry& get_component_registry() {
    static ComponentRegistry registry;
    return registry;
}

}  // namespace Rvn
