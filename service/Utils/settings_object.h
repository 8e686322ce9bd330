// One section of the suite's settings store, opened through the configuration object.
// Used by one thread at a time; callers that share one hold their own lock.
#pragma once

#include "host/suitecfg/suitecfg.h"

namespace halvo {

class settings_object {
public:
    settings_object() = default;
    ~settings_object();
    settings_object(const settings_object&) = delete;
    settings_object& operator=(const settings_object&) = delete;

    // Loads the configuration object first when there is none; closes a section already
    // open, then opens this one for the user (SID text, or null for the shared one).
    HRESULT Open(const WCHAR* section, const WCHAR* user);
    // E_FAIL without an open section.
    HRESULT GetValue(const WCHAR* name, VARIANT* value);
    HRESULT SetValue(const WCHAR* name, const VARIANT& value);
    HRESULT Save();
    bool is_open() const { return section_ != nullptr; }

private:
    void close();
    IQvOrqCfgSection* section_ = nullptr;
};

}  // namespace halvo
