// The real-time scanner's exclusion list: the setting "Exclusion_file" of the suite's
// configuration section "Orq\OAS", a one-dimensional array of texts (an element may carry
// the prefix "3|3|", which readers drop; an empty list is stored as one empty text).
//
// Who reaches it: the module host runs as root, an elevated administrator, which opens the
// section in process through the configuration library. A non-elevated administrator's
// host reaches it through the platform's surrogate host; other users are refused.
#pragma once

#include <string>
#include <vector>

#include "host/com/oleauto.h"
#include "service/Utils/settings_object.h"

namespace Orvik {

// A section of the configuration store, opened in process (the flag is the store's, which
// does not use it).
class OrqSettingObject {
public:
    HRESULT Open(const char16_t* key, const char16_t* sid, LONG) {
        return in_process_.Open(key, sid && *sid ? sid : nullptr);
    }
    HRESULT GetValue(const char16_t* name, VARIANT* value) { return in_process_.GetValue(name, value); }
    HRESULT SetValue(const char16_t* name, const VARIANT& value) { return in_process_.SetValue(name, value); }
    HRESULT Apply() { return in_process_.Save(); }

private:
    halvo::settings_object in_process_;
};

// How this process may reach the store, from its token's Administrators group.
class SettingManagerFactory {
public:
    SettingManagerFactory();
    bool elevatedAdministrator() const { return elevated_; }
    bool limitedAdministrator() const { return limited_; }

private:
    bool elevated_ = false;
    bool limited_ = false;
};

class RtsExclusion {
public:
    virtual ~RtsExclusion() = default;
    // Appends the stored paths; true when the section could be opened.
    bool getExclusionPaths(std::vector<std::u16string>& paths);
    // Replaces the stored list (empty paths left out) and applies it.
    bool setExclusionPaths(const std::vector<std::u16string>& paths);

private:
    bool open(OrqSettingObject& section);
    SettingManagerFactory factory_;
};

}  // namespace Orvik
