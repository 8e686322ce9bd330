// What our stand-ins for the maker's interface libraries share: reference-counted
// interface objects and keeping the library mapped once it has handed one out.
#pragma once

#include <dlfcn.h>

#include <atomic>

#include "host/win/types.h"

namespace host::win {

// The reference count of an interface object; the last Release deletes it.
template <class Object, class Interface>
class Counted : public Interface {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) delete static_cast<Object*>(this);
        return n;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// Keeps the calling library mapped for the rest of the process: the caller frees its own
// load right after an export returns an interface, and the interface's code must stay.
// `Tag` is a type of the calling library's own (internal linkage), so this code, whose
// address names the library, is that library's copy.
template <class Tag>
void pin_library() {
    static std::atomic<bool> pinned{false};
    if (pinned.exchange(true)) return;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pin_library<Tag>), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace host::win
