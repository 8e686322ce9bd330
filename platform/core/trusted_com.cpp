/*
 * Finds the code behind a COM object and lets that object be made only when the code passes the
 * file trust check. CreateInstance2 gets a class object, verify_class_object chooses the check by
 * whether it is a proxy, and only then is the factory asked to create. An object of this process
 * is traced from a code address to its module's file, a proxy to the executable of its peer
 * process. Peer programs that passed are kept in a table shared by all threads under one mutex.
 */
#include "platform/core/trusted_com.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "platform/core/module_trust.h"

namespace Keelbase {

DWORD module_path_from_address(const void* address, LPWSTR buffer) {
    if (!address || !buffer) return ERROR_INVALID_PARAMETER;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const auto& m : host::loader::loaded_modules()) {
        const auto base = reinterpret_cast<std::uintptr_t>(m.module);
        // Subtracting avoids the overflow that base + size could have near the top of the address
        // space. With base 0x10000 and size 0x2000, 0x11FFF is inside and 0x12000 is not.
        if (at < base || at - base >= m.size) continue;
        std::error_code ec;
        auto path = host::trust::system_path_from_linux(m.path, ec);
        if (!path || path->size() >= kModulePathChars) return ERROR_ACCESS_DENIED;
        std::memcpy(buffer, path->c_str(), (path->size() + 1) * sizeof(WCHAR));
        return 0;
    }
    return ERROR_ACCESS_DENIED;
}

DWORD verify_class_server_trust(const void* address) {
    // The buffer starts zeroed and is written only on success, so an empty first character stands
    // for every failure.
    WCHAR path[kModulePathChars] = {};
    module_path_from_address(address, path);
    return verify_file_trust(path[0] ? path : nullptr);
}

namespace {

// A server program found trustworthy, remembered by its file identity and change time:
// checking it hashes the whole program, which each request to a local server would pay.
// Any change to the file changes its change time, and it is checked again.
struct program_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    off_t size = 0;
    bool operator==(const program_identity&) const = default;
};

std::optional<program_identity> identity_of(const std::filesystem::path& program) {
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return program_identity{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
}

constexpr std::size_t kRememberedPrograms = 64;
std::mutex g_remembered_lock;
std::map<std::string, program_identity> g_remembered;  // by the program's path

bool remembered(const std::filesystem::path& program, const program_identity& identity) {
    std::lock_guard lock(g_remembered_lock);
    auto it = g_remembered.find(program.string());
    return it != g_remembered.end() && it->second == identity;
}

void remember(const std::filesystem::path& program, const program_identity& identity) {
    std::lock_guard lock(g_remembered_lock);
    // A 65th path empties the whole table; the dropped programs only cost another check. A path
    // already present is replaced in place.
    if (g_remembered.size() >= kRememberedPrograms && !g_remembered.count(program.string())) g_remembered.clear();
    g_remembered[program.string()] = identity;
}

}  // namespace

DWORD verify_proxy_server_trust(IUnknown* proxy) {
    if (!proxy || !host::com::is_proxy(proxy)) return ERROR_INVALID_PARAMETER;
    auto peer = host::com::proxy_peer(proxy);
    if (!peer || peer->exe.empty()) return ERROR_ACCESS_DENIED;
    // Tested before the table is consulted, since the table vouches for a file and says nothing
    // about the user the process runs as.
    if (peer->uid != 0 && peer->uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    const auto before = identity_of(peer->exe);
    if (before && remembered(peer->exe, *before)) return 0;
    std::error_code ec;
    auto path = host::trust::system_path_from_linux(peer->exe, ec);
    if (!path) return ERROR_ACCESS_DENIED;
    if (verify_file_trust(path->c_str()) != 0) return ERROR_ACCESS_DENIED;
    // Remembered only when the file checked did not change while it was checked.
    if (before && identity_of(peer->exe) == before) remember(peer->exe, *before);
    return 0;
}

}  // namespace Keelbase

namespace Kapicore {

namespace {

// The server of a class object: a proxy's process, or the module of its QueryInterface.
DWORD verify_class_object(IUnknown* object) {
    if (host::com::is_proxy(object)) return Keelbase::verify_proxy_server_trust(object);
    // A COM interface pointer leads to a pointer to its method table, whose first slot is
    // QueryInterface.
    void* const* table = *reinterpret_cast<void* const* const*>(object);
    return Keelbase::verify_class_server_trust(table[0]);
}

template <class Factory>
HRESULT create_through(Factory* factory, REFIID iid, void** out) {
    if (verify_class_object(factory) != 0) return E_ACCESSDENIED;
    return factory->CreateInstance(iid, out);
}

}  // namespace

HRESULT CreateInstance2(REFCLSID clsid, IUnknown* outer, DWORD class_context, REFIID iid, void** out,
                        bool use_secure_factory) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!use_secure_factory) return CoCreateInstance(clsid, outer, class_context, iid, out);

    host::com::ComPtr<IQvClassFactory> current;
    HRESULT hr = CoGetClassObject(clsid, class_context, nullptr, IQvClassFactory::iid, current.put_void());
    // A current factory whose server is refused ends here; the older interface is tried only when
    // the current one could not be had.
    if (SUCCEEDED(hr) && current) return create_through(current.get(), iid, out);
    current.reset();
    host::com::ComPtr<IQvClassFactory_PreComponentization> older;
    hr = CoGetClassObject(clsid, class_context, nullptr, IQvClassFactory_PreComponentization::iid,
                          older.put_void());
    // A success code without an object would look like a result to the caller, so it becomes
    // E_NOINTERFACE.
    if (FAILED(hr) || !older) return FAILED(hr) ? hr : E_NOINTERFACE;
    return create_through(older.get(), iid, out);
}

}  // namespace Kapicore
