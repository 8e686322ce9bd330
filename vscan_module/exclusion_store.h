// The real-time scanner's exclusion list: the setting "Exclusion_file" of the suite's
// configuration section "Orq\OAS", a one-dimensional array of texts (an element may carry
// the prefix "3|3|", which readers drop; an empty list is stored as one empty text).
//
// Who reaches it: the module host runs as root, an elevated administrator, which opens the
// section in process through the configuration library. A non-elevated administrator's
// host reaches it through the platform's surrogate host; other users are refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/com/oleauto.h"
#include "host/platform/surrogate.h"
#include "service/Utils/settings_object.h"

namespace Orvik {

// A section of the configuration store: opened in process (the flag is the store's, which
// does not use it), or handed out by a setting manager (the surrogate's, made in the
// platform service).
class OrqSettingObject {
public:
    OrqSettingObject() = default;
    explicit OrqSettingObject(IQvSettingManager* manager) : manager_(manager) {}
    HRESULT Open(const char16_t* key, const char16_t* sid, LONG flags);
    HRESULT GetValue(const char16_t* name, VARIANT* value);
    HRESULT SetValue(const char16_t* name, const VARIANT& value);
    HRESULT Apply();

private:
    host::com::ComPtr<IQvSettingManager> manager_;
    host::com::ComPtr<IQvSettingSection> section_;
    halvo::settings_object in_process_;
    bool in_process_open_ = false;
};

// How this process may reach the store, from its token's Administrators group: a
// non-elevated administrator through the platform's surrogate host.
class SettingManagerFactory {
public:
    SettingManagerFactory();
    bool elevatedAdministrator() const { return elevated_; }
    bool limitedAdministrator() const { return limited_; }
    // The surrogate's setting manager (held once made); none for anyone but a non-elevated
    // administrator, or when it cannot be made (a later call tries again).
    IQvSettingManager* getOrqCfgSettingMgr();
    host::com::ComPtr<IQvSurrogate> loadSurrogateObject();

private:
    bool elevated_ = false;
    bool limited_ = false;
    host::com::ComPtr<IQvSurrogate> surrogate_;
    host::com::ComPtr<IQvSettingManager> manager_;  // declared last: released first
};

class RtsExclusion {
public:
    virtual ~RtsExclusion() = default;
    // Appends the stored paths; true when the section could be opened.
    bool getExclusionPaths(std::vector<std::u16string>& paths);
    // Replaces the stored list (empty paths left out) and applies it.
    bool setExclusionPaths(const std::vector<std::u16string>& paths);

private:
    std::unique_ptr<OrqSettingObject> open();
    SettingManagerFactory factory_;
};

}  // namespace Orvik
