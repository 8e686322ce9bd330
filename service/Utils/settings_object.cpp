/*
 * Holds one reference to a configuration section: Open obtains it, the value calls and Save go
 * through it, and close releases it.
 */
#include "service/Utils/settings_object.h"

#include "host/win/errors.h"
#include "service/Utils/orq_config_object.h"

namespace halvo {

settings_object::~settings_object() { close(); }

void settings_object::close() {
    if (section_) section_->Release();
    section_ = nullptr;
}

HRESULT settings_object::Open(const WCHAR* section, const WCHAR* user) {
    if (!orq_config_object()) {
        HRESULT hr = load_orq_config_object();
        // What counts is whether the object now exists; a load that reports success without one
        // becomes E_FAIL.
        if (!orq_config_object()) return hr < 0 ? hr : E_FAIL;
    }
    close();
    // Opened only after close, so the old reference is not overwritten unreleased.
    return orq_config_object()->OpenSection(section, user, 0, &section_);
}

HRESULT settings_object::GetValue(const WCHAR* name, VARIANT* value) {
    return section_ ? section_->GetValue(name, value) : E_FAIL;
}

HRESULT settings_object::SetValue(const WCHAR* name, const VARIANT& value) {
    return section_ ? section_->SetValue(name, &value) : E_FAIL;
}

HRESULT settings_object::Save() { return section_ ? section_->Apply() : E_FAIL; }

}  // namespace halvo
