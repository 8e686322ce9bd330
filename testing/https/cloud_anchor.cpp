/*
 * Points a machine-wide registry value at a temporary PEM file and restores the earlier value at
 * the end. The constructor reads the old setting before Name replaces it, and the destructor
 * writes the saved text back, or removes the value if none was read. Because the setting is
 * shared, objects whose lifetimes overlap must be destroyed in reverse order of creation.
 */
#include <sys/stat.h>

#include <stdexcept>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "testing/https/cloud.h"

namespace halvo::testing::https {

namespace {
constexpr char16_t kAnchorKey[] = u"SOFTWARE\\Tarvex\\Ztk";
constexpr char16_t kAnchorValue[] = u"CloudAnchor";

void set_setting(const std::u16string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAnchorKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        throw std::runtime_error("cannot open the cloud anchor's key");
    }
    // The size is in bytes and includes the terminating NUL: 10 characters give (10 + 1) * 2 = 22.
    const LSTATUS status = RegSetValueExW(key, kAnchorValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot name the cloud anchor");
}

std::optional<std::u16string> setting() {
    char16_t text[1024] = {};
    DWORD size = sizeof text - sizeof(char16_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kAnchorKey, kAnchorValue, RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::u16string(text);
}
}  // namespace

InstalledCloudAnchor::InstalledCloudAnchor(const std::string& pem) : file_(dir_ / "cloud-ca.pem"), before_(setting()) {
    // Readable by the engine's own user, writable by nobody else.
    ::chmod(dir_.path().c_str(), 0755);
    write_file(file_, pem);
    ::chmod(file_.c_str(), 0644);
    Name(file_);
}

InstalledCloudAnchor::~InstalledCloudAnchor() {
    // set_setting can throw, and an exception that leaves a destructor ends the process.
    try {
        if (before_) set_setting(*before_);
        else Forget();
    } catch (const std::exception&) {
    }
}

void InstalledCloudAnchor::Name(const fs::path& file) {
    std::error_code ec;
    const host::WinPath named = host::path::to_windows(host::LinuxPath(file), ec);
    if (ec) throw std::runtime_error("no Windows path for " + file.string());
    set_setting(named.str());
}

void InstalledCloudAnchor::Forget() {
    HKEY key = nullptr;
    // A key that cannot be opened is left alone, without an error.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAnchorKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, kAnchorValue);
    RegCloseKey(key);
}

}  // namespace halvo::testing::https
