// The language resource module: a module of texts loaded through the run-time language
// loader (QvRtMui), which picks the module for the user's language.
#pragma once

#include <memory>
#include <string>

#include "host/resources/resources.h"
#include "host/win/types.h"
#include "service/Utils/wrappers.h"

namespace halvo::shared {

class KolRuntimeMui {
public:
    // Loads "<install folder>\<name>" through the language loader; null (with a log line)
    // when the install folder is unknown, the module cannot be loaded, or the loader
    // itself is not loaded.
    static std::unique_ptr<KolRuntimeMui> CreateInstance(const WCHAR* module_file_name);
    explicit KolRuntimeMui(module_handle module) : module_(std::move(module)) {}
    virtual ~KolRuntimeMui() = default;

    // The text, empty on failure.
    virtual std::u16string LoadString(UINT id, DWORD flags);
    virtual bool LoadStringW(UINT id, std::u16string& out, DWORD flags);
    // The locale name of the loader's language (1033, en-US, when it is not loaded).
    virtual std::u16string GetLanguagePack();
    virtual HICON LoadIcon(const WCHAR* name, DWORD flags);
    virtual bool LoaderLoaded();

    HMODULE module() const { return module_.get(); }

private:
    module_handle module_;
};

// LCIDToLocaleName: "en-US" for 1033; 0 with ERROR_INVALID_PARAMETER for an unknown LCID
// or a buffer too small; else the length with its terminator.
int lcid_to_locale_name(DWORD lcid, WCHAR* name, int size);

}  // namespace halvo::shared
