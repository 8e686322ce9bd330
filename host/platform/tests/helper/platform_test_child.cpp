// Registry calls for the platform tests, run as another user: each command prints one
// line with its Win32 status, so the test sees exactly what the calls answered.
//   get ROOT PATH NAME            "get <status> <text>"
//   set ROOT PATH NAME TEXT       "set <status>"           (creates the key)
//   delete ROOT PATH NAME         "delete <status>"
//   deletekey ROOT PATH           "deletekey <status>"     (SHDeleteKey: the tree)
//   enum ROOT PATH                "enum <status> <subkey>,<subkey>,... <value>,<value>,..."
//   info ROOT PATH                "info <status> <subkeys> <values> <longest value data>"
//   notify ROOT PATH MS           "armed <status>", then "notify signalled" or "notify timeout"
//   telemetry - - JSON            "telemetry <HRESULT>"    (an event to the telemetry server)
//   surrogate                     "surrogate <HRESULT>"    (the surrogate host's helper, for itself)
// ROOT is HKLM, HKCU, HKU or HKCR. Log lines of the host layer come as "log: ...".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/log/log.h"
#include "host/platform/surrogate.h"
#include "host/platform/telemetry.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"

namespace {

HKEY root_of(const std::string& r) {
    if (r == "HKLM") return HKEY_LOCAL_MACHINE;
    if (r == "HKCU") return HKEY_CURRENT_USER;
    if (r == "HKU") return HKEY_USERS;
    if (r == "HKCR") return HKEY_CLASSES_ROOT;
    return nullptr;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Diagnostics in line with the results, marked so the tests can tell them apart.
    host::log::set_sink([](host::log::Level, std::string_view component, std::string_view message) {
        say("log: " + std::string(component) + ": " + std::string(message));
    });
    std::vector<std::string> a(argv + 1, argv + argc);
    std::size_t i = 0;
    auto arg = [&]() -> std::string { return i < a.size() ? a[i++] : std::string(); };
    while (i < a.size()) {
        std::string cmd = arg();
        HKEY root = root_of(arg());
        std::u16string path = host::text::to_utf16(arg());
        if (cmd == "get") {
            std::u16string name = host::text::to_utf16(arg());
            char16_t buf[4096] = {};
            DWORD size = sizeof buf - 2;
            LSTATUS st = RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buf, &size);
            say("get " + std::to_string(st) + " " + (st ? std::string() : host::text::to_utf8(buf)));
        } else if (cmd == "set") {
            std::u16string name = host::text::to_utf16(arg()), text = host::text::to_utf16(arg());
            HKEY k = nullptr;
            LSTATUS st = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
            if (st == ERROR_SUCCESS) {
                st = RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * 2));
                RegCloseKey(k);
            }
            say("set " + std::to_string(st));
        } else if (cmd == "setpair") {  // two text values in one transaction
            std::u16string n1 = host::text::to_utf16(arg()), t1 = host::text::to_utf16(arg());
            std::u16string n2 = host::text::to_utf16(arg()), t2 = host::text::to_utf16(arg());
            HKEY k = nullptr;
            LSTATUS st = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
            if (st == ERROR_SUCCESS) {
                REG_VALUE_WRITE w[2] = {
                    {n1.c_str(), REG_SZ, reinterpret_cast<const BYTE*>(t1.c_str()), static_cast<DWORD>((t1.size() + 1) * 2)},
                    {n2.c_str(), REG_SZ, reinterpret_cast<const BYTE*>(t2.c_str()), static_cast<DWORD>((t2.size() + 1) * 2)}};
                st = RegSetValuesW(k, 2, w);
                RegCloseKey(k);
            }
            say("setpair " + std::to_string(st));
        } else if (cmd == "delete") {
            std::u16string name = host::text::to_utf16(arg());
            say("delete " + std::to_string(RegDeleteKeyValueW(root, path.c_str(), name.c_str())));
        } else if (cmd == "deletekey") {
            say("deletekey " + std::to_string(SHDeleteKeyW(root, path.c_str())));
        } else if (cmd == "enum") {
            HKEY k = nullptr;
            LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k);
            std::string keys, values;
            for (DWORD n = 0; st == ERROR_SUCCESS; ++n) {
                char16_t name[256];
                DWORD cch = 256;
                if (RegEnumKeyExW(k, n, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
                keys += (keys.empty() ? "" : ",") + host::text::to_utf8(name);
            }
            for (DWORD n = 0; st == ERROR_SUCCESS; ++n) {
                char16_t name[256];
                DWORD cch = 256;
                if (RegEnumValueW(k, n, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
                values += (values.empty() ? "" : ",") + host::text::to_utf8(name);
            }
            if (k) RegCloseKey(k);
            say("enum " + std::to_string(st) + " " + keys + " " + values);
        } else if (cmd == "info") {
            HKEY k = nullptr;
            DWORD subkeys = 0, values = 0, longest = 0;
            LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k);
            if (st == ERROR_SUCCESS) {
                st = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                      &longest, nullptr, nullptr);
                RegCloseKey(k);
            }
            say("info " + std::to_string(st) + " " + std::to_string(subkeys) + " " + std::to_string(values) + " " +
                std::to_string(longest));
        } else if (cmd == "notify") {
            int ms = std::atoi(arg().c_str());
            HKEY k = nullptr;
            LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, KEY_NOTIFY, &k);
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (st == ERROR_SUCCESS)
                st = RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, event, TRUE);
            say("armed " + std::to_string(st));
            if (st == ERROR_SUCCESS)
                say(WaitForSingleObject(event, static_cast<DWORD>(ms)) == WAIT_OBJECT_0 ? "notify signalled"
                                                                                        : "notify timeout");
            if (k) RegCloseKey(k);
            CloseHandle(event);
        } else if (cmd == "telemetry") {
            std::u16string json = host::text::to_utf16(arg());
            HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (SUCCEEDED(hr)) {
                host::com::ComPtr<ITelemetryEvents> t;
                hr = CoCreateInstance(host::platform::CLSID_TelemetryServer, nullptr, CLSCTX_LOCAL_SERVER,
                                      ITelemetryEvents::iid, t.put_void());
                host::com::Bstr empty(u""), event(json);
                if (SUCCEEDED(hr)) hr = t->TrackEvent(empty.get(), event.get(), empty.get());
                t.reset();
                CoUninitialize();
            }
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
            say("telemetry " + std::string(text));
        } else if (cmd == "surrogate") {
            // The surrogate host's helper, as a process of an administrator reaches it.
            HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (SUCCEEDED(hr)) {
                host::com::ComPtr<IQvSurrogateHelper> helper;
                hr = CoCreateInstance(CLSID_QvSurrogateHost, nullptr, CLSCTX_LOCAL_SERVER, IID_IQvSurrogateHelper,
                                      helper.put_void());
                host::com::ComPtr<IQvClassFactory> factory;
                if (SUCCEEDED(hr)) hr = helper->CreateObject(static_cast<DWORD>(::getpid()), factory.put());
                factory.reset();
                helper.reset();
                CoUninitialize();
            }
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
            say("surrogate " + std::string(text));
        } else {
            say("unknown command " + cmd);
            return 2;
        }
    }
    return 0;
}
