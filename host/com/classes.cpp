// The class table in the registry: who a class runs as, in-process servers through the
// loader, and the classes built into COM itself.
#include <dlfcn.h>
#include <pwd.h>

#include <map>
#include <mutex>

#include "host/com/runtime.h"
#include "host/loader/loader.h"
#include "host/log/log.h"
#include "host/registry/registry.h"
#include "host/text/case.h"
#include "host/text/utf.h"

namespace host::com::detail {

namespace {

std::u16string clsid_key(REFCLSID clsid) { return u"CLSID\\" + host::win::format_guid(clsid); }

bool equals_nocase(std::u16string_view a, std::u16string_view b) { return host::text::compare_nocase(a, b) == 0; }

struct LoadedServer {
    HMODULE module = nullptr;
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    using CanUnloadFn = HRESULT (*)();
    GetClassObjectFn get_class_object = nullptr;
    CanUnloadFn can_unload = nullptr;
    // Calls of its DllGetClassObject under way: until they return no object of the
    // library may be alive yet, and its DllCanUnloadNow would let it go under them.
    int calls = 0;
};
std::mutex g_inproc_mu;
std::map<std::u16string, LoadedServer> g_inproc;  // by folded path

}  // namespace

std::optional<std::u16string> hkcr_read_sz(const std::u16string& key, const char16_t* value) {
    DWORD size = 0;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < 2 || size > 65536)
        return std::nullopt;
    std::u16string out(size / 2, u'\0');
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, &type, out.data(),
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    out.resize(size / 2);
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

LSTATUS hkcr_write_sz(const std::u16string& key, const char16_t* value, std::u16string_view data) {
    std::u16string v(data);
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), value, REG_SZ, v.c_str(), static_cast<DWORD>((v.size() + 1) * 2));
}

RunAs class_run_as(REFCLSID clsid) {
    RunAs out;
    auto appid = hkcr_read_sz(clsid_key(clsid), u"AppID");
    if (!appid) return out;
    auto runas = hkcr_read_sz(u"AppID\\" + *appid, u"RunAs");
    if (!runas || runas->empty()) return out;
    if (equals_nocase(*runas, u"NT Authority\\System") || equals_nocase(*runas, u"LocalSystem") ||
        equals_nocase(*runas, u"NT AUTHORITY\\SYSTEM") || equals_nocase(*runas, u"SYSTEM")) {
        out.known = true;
        out.uid = 0;
        return out;
    }
    if (equals_nocase(*runas, u"Interactive User")) return out;
    // ".\name" or "domain\name": the local user name.
    std::u16string name = *runas;
    if (auto slash = name.rfind(u'\\'); slash != std::u16string::npos) name = name.substr(slash + 1);
    std::string narrow = host::text::to_utf8(name);
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(narrow.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
        out.known = true;
        out.uid = res->pw_uid;
    } else {
        // A named account that does not exist here: nobody may serve the class.
        out.known = true;
        out.uid = static_cast<uid_t>(-2);
    }
    return out;
}

HRESULT inproc_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    auto path = hkcr_read_sz(clsid_key(clsid) + u"\\InprocServer32", nullptr);
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    std::u16string key = *path;
    for (auto& c : key) c = host::text::to_upper(c);
    LoadedServer::GetClassObjectFn get_class_object = nullptr;
    {
        std::lock_guard lk(g_inproc_mu);
        auto it = g_inproc.find(key);
        if (it == g_inproc.end()) {
            LoadedServer server;
            HMODULE m = LoadLibraryExW(path->c_str(), nullptr, 0);
            if (!m) {
                host::log::warning("com", "cannot load the in-process server " + host::text::to_utf8(*path));
                return CO_E_DLLNOTFOUND;
            }
            server.module = m;
            server.get_class_object =
                reinterpret_cast<LoadedServer::GetClassObjectFn>(GetProcAddress(m, "DllGetClassObject"));
            server.can_unload = reinterpret_cast<LoadedServer::CanUnloadFn>(GetProcAddress(m, "DllCanUnloadNow"));
            if (!server.get_class_object) {
                FreeLibrary(m);
                return CO_E_ERRORINDLL;
            }
            it = g_inproc.emplace(key, server).first;
        }
        ++it->second.calls;
        get_class_object = it->second.get_class_object;
    }
    // Outside the lock (the library may ask COM for more); the count keeps it loaded.
    const HRESULT hr = get_class_object(clsid, riid, ppv);
    std::lock_guard lk(g_inproc_mu);
    --g_inproc.at(key).calls;
    return hr;
}

void free_unused_libraries() {
    std::lock_guard lk(g_inproc_mu);
    for (auto it = g_inproc.begin(); it != g_inproc.end();) {
        if (it->second.calls == 0 && it->second.can_unload && it->second.can_unload() == S_OK) {
            FreeLibrary(it->second.module);
            it = g_inproc.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace host::com::detail
