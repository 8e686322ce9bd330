#include "service/Installer/rozidizi_client.h"

#include "service/Installer/delay_load.h"

namespace halvo {
namespace rozidizi_client_cpp {

constexpr const char* kLibrary = "RoZidiziClient.dll";

// The failure hook's substitute with the call's own signature: a call through a pointer
// of another function type would be undefined.
template <class F>
struct substitute;
template <class... A>
struct substitute<AV_Error (*)(A...)> {
    static AV_Error call(A...) { return delay_load::substitute_result(kLibrary); }
};

}  // namespace rozidizi_client_cpp

using namespace rozidizi_client_cpp;

rozidizi_client_calls bind_rozidizi_client() {
    rozidizi_client_calls calls;
    bool any = false;
#define HALVO_ROZIDIZI_BIND(name)                                                                  \
    if (FARPROC f = delay_load::bind(kLibrary, #name)) {                                           \
        calls.name = reinterpret_cast<decltype(calls.name)>(f);                                    \
        any = true;                                                                                \
    } else {                                                                                       \
        calls.name = &substitute<decltype(calls.name)>::call;                                      \
    }
    HALVO_ROZIDIZI_CALLS(HALVO_ROZIDIZI_BIND)
#undef HALVO_ROZIDIZI_BIND
    calls.bound = any;
    return calls;
}

const rozidizi_client_calls& rozidizi_client() {
    static const rozidizi_client_calls calls = bind_rozidizi_client();
    return calls;
}

}  // namespace halvo
