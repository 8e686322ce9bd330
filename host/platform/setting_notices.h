// The change notices of the suite's configuration store: HKLM
// "SOFTWARE\Tarvex\Orbelt\Settings" and everything below it (host/suitecfg's sections)
// is watched; each value added, changed or removed since the last look is named once.
// The platform service publishes "kol.setting_changed.<value name>" for each, with the
// section (the key below the store) as payload.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/registry/registry.h"
#include "host/sync/sync.h"

namespace host::platform {

class SettingNotices {
public:
    // At most this many values are compared (past it, the rest are not watched; logged).
    static constexpr std::size_t kMaxValues = 20000;

    SettingNotices() = default;
    ~SettingNotices();
    SettingNotices(const SettingNotices&) = delete;
    SettingNotices& operator=(const SettingNotices&) = delete;

    // Takes the store as it is now (making its key when missing) and starts watching.
    LSTATUS start();
    void stop();
    struct Change {
        std::u16string section;  // e.g. "Orq\OAS", empty for the store's own key
        std::u16string name;     // the value's name as stored
    };
    // The values changed since the last look (none when nothing changed): cheap while the
    // store is still.
    std::vector<Change> poll();

private:
    using Snapshot = std::map<std::pair<std::u16string, std::u16string>, std::string>;  // (section, name) → type and data
    Snapshot read();
    void arm();

    HKEY key_ = nullptr;
    HANDLE event_ = nullptr;
    Snapshot last_;
    bool warned_ = false;
};

}  // namespace host::platform
