// Log capture for the component framework's tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"

namespace kol_test_support {

// Owns its text, because the sink is handed a view that need not outlive the call.
struct LogLine {
    DWORD level;
    std::u16string text;
};

// Puts the component registrations back as they were when it was made (the static ones
// included), for tests that clear them.
class RegistrationsScope {
public:
    RegistrationsScope() : saved_(halvo::ComponentFactory::Instance().Save()) {}
    // Moves the saved set back, which is fine because the object is ending. Copying is deleted, as
    // two copies would restore twice.
    ~RegistrationsScope() { halvo::ComponentFactory::Instance().Restore(std::move(saved_)); }
    RegistrationsScope(const RegistrationsScope&) = delete;
    RegistrationsScope& operator=(const RegistrationsScope&) = delete;

private:
    halvo::ComponentFactory::Registrations saved_;
};

// Collects the framework's log lines while it lives. The destructor sets an empty sink rather than
// an earlier one, so use one capture at a time.
class LogCapture {
public:
    LogCapture() {
        halvo::kol_log::set_sink([this](DWORD level, std::u16string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::u16string(text)});
        });
    }
    ~LogCapture() { halvo::kol_log::set_sink(nullptr); }
    // Hands out a copy made under the lock, so a test can walk the lines while other threads go on
    // logging.
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Needs the exact level and the whole text; part of a line doesn't match.
    int count(DWORD level, std::u16string_view text) {
        int n = 0;
        for (auto& l : lines())
            if (l.level == level && l.text == text) ++n;
        return n;
    }
    int count_level(DWORD level) {
        int n = 0;
        for (auto& l : lines()) n += l.level == level;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// HKLM "SOFTWARE\TARVEX\NODVEX" "Install Dir": where the messaging framework finds the bus module.
inline bool set_bus_module_folder(const std::filesystem::path& folder) {
    // The registry value must be a Windows path. A folder that has no such form gives false and
    // writes nothing.
    auto value = host::trust::system_path_from_linux(folder);
    if (!value) return false;
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TARVEX\\NODVEX", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                                   static_cast<DWORD>((value->size() + 1) * 2)) == ERROR_SUCCESS;
    // Reached whether or not the value was written, so the key is closed either way.
    RegCloseKey(k);
    return ok;
}

}  // namespace kol_test_support
