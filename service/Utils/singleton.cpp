/*
 * Links singleton entries into one process-wide list and, in a single exit routine, destroys what
 * they hold, newest link first.
 */
#include "service/Utils/singleton.h"

#include <cstdlib>

namespace halvo {
namespace {
singleton_entry*& list_head() {
    static singleton_entry* head = nullptr;
    return head;
}
void destroy_all() {
    std::lock_guard lock(singleton_mutex());
    for (singleton_entry* e = list_head(); e; e = e->next) {
        if (auto d = e->destroy) {
            e->destroy = nullptr;
            d(e->storage);
        }
    }
}
}  // namespace

std::recursive_mutex& singleton_mutex() {
    // Never destroyed: the exit routine and late destructors still take it.
    static auto* m = new std::recursive_mutex;
    return *m;
}

void singleton_list_add(singleton_entry* entry) {
    static const bool registered = [] {
        if (std::atexit(&destroy_all) != 0) std::abort();
        return true;
    }();
    (void)registered;
    // A singleton acquired inside another's constructor is linked before its owner, so pushing at
    // the front destroys the owner first.
    entry->next = list_head();
    list_head() = entry;
}

}  // namespace halvo
