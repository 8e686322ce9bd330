// Owning pointers for OpenSSL objects, freed by their own free function.
#pragma once

#include <memory>

namespace host::trust {

template <auto F>
struct OpenSslFree {
    template <typename T>
    void operator()(T* p) const {
        F(p);
    }
};
template <typename T, auto F>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<F>>;

}  // namespace host::trust
