#include "service/Installer/rozidizi_client.h"

#include <cstring>

#include "host/path/drives.h"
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

// The library's paths are the service's: translate them with the process's drive map.
bool translate_path(const char16_t* windows_path, char* linux_path, std::size_t capacity) {
    if (!windows_path || !linux_path || capacity == 0) return false;
    std::error_code ec;
    host::LinuxPath p = host::path::to_linux(host::WinPath(std::u16string_view(windows_path)), ec);
    if (ec || p.str().size() + 1 > capacity) return false;
    std::memcpy(linux_path, p.str().c_str(), p.str().size() + 1);
    return true;
}

}  // namespace rozidizi_client_cpp

using namespace rozidizi_client_cpp;

void fill_unbound(rozidizi_client_calls& calls) {
#define HALVO_ROZIDIZI_FILL(name) \
    if (!calls.name) calls.name = &substitute<decltype(calls.name)>::call;
    HALVO_ROZIDIZI_CALLS(HALVO_ROZIDIZI_FILL)
#undef HALVO_ROZIDIZI_FILL
}

rozidizi_client_calls bind_rozidizi_client() {
    rozidizi_client_calls calls;
    bool any = false;
#define HALVO_ROZIDIZI_BIND(name)                                               \
    if (FARPROC f = delay_load::bind(kLibrary, #name)) {                        \
        calls.name = reinterpret_cast<decltype(calls.name)>(f);                 \
        any = true;                                                             \
    }
    HALVO_ROZIDIZI_CALLS(HALVO_ROZIDIZI_BIND)
#undef HALVO_ROZIDIZI_BIND
    const bool translates = calls.AVSetPathTranslator != nullptr;
    fill_unbound(calls);
    calls.bound = any;
    if (translates) calls.AVSetPathTranslator(&translate_path);
    return calls;
}

const rozidizi_client_calls& rozidizi_client() {
    static const rozidizi_client_calls calls = bind_rozidizi_client();
    return calls;
}

}  // namespace halvo
