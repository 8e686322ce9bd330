// Process-wide singleton holders: an object built once in static storage under one
// process-wide mutex, linked into a list that destroys what is still built at exit.
#pragma once

#include <mutex>
#include <new>
#include <utility>

namespace halvo {

// Recursive: a singleton's constructor may ask for another singleton.
std::recursive_mutex& singleton_mutex();

struct singleton_entry {
    void (*destroy)(void* storage) = nullptr;  // cleared once the object is gone
    void* storage = nullptr;
    singleton_entry* next = nullptr;
};
// Links an entry into the exit list (call with singleton_mutex held).
void singleton_list_add(singleton_entry* entry);

template <class T>
struct singleton_storage {
    alignas(T) unsigned char bytes[sizeof(T)];
    bool built = false;
    singleton_entry entry;
    T* get() { return std::launder(reinterpret_cast<T*>(bytes)); }

    static singleton_storage& instance() {
        static singleton_storage s;
        return s;
    }
    static void destroy(void* p) {
        auto* self = static_cast<singleton_storage*>(p);
        if (!self->built) return;
        self->built = false;
        self->get()->~T();
    }
};

// The object, and whether this call built it. Never empty.
template <class T>
std::pair<T*, bool> acquire_singleton() {
    std::lock_guard lock(singleton_mutex());
    auto& s = singleton_storage<T>::instance();
    if (s.built) return {s.get(), false};
    new (s.bytes) T();
    s.built = true;
    if (!s.entry.storage) {
        s.entry.storage = &s;
        s.entry.destroy = &singleton_storage<T>::destroy;
        singleton_list_add(&s.entry);
    }
    return {s.get(), true};
}

// Destroys the object in place now (nothing is left for exit); the next acquire builds
// a new one.
template <class T>
void destroy_singleton() {
    std::lock_guard lock(singleton_mutex());
    singleton_storage<T>::destroy(&singleton_storage<T>::instance());
}

}  // namespace halvo
