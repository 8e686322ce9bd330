// Reading the service's embedded files (XML templates and policies) and texts of the
// language resource module.
#pragma once

#include <memory>
#include <string>

#include "host/win/types.h"
#include "service/Utils/language.h"

namespace halvo {

class ResourceReader {
public:
    virtual ~ResourceReader() = default;
    // The resource's bytes up to the first zero byte (never past its size) as UTF-8 text.
    // 0, 87 without a module, or the failing call's error; `out` is left alone on failure.
    virtual DWORD LoadResourceFile(HMODULE module, UINT id, std::u16string& out, const WCHAR* type);
    // Loads the language module "orqres.dll".
    virtual bool InitializeStringResource();
    // Appends string `id` of the language module to `text`.
    virtual bool AppendResourceString(UINT id, std::u16string& text);

    // Tests hand in a language module of their own.
    void set_language_module(std::unique_ptr<shared::KolRuntimeMui> mui) { mui_ = std::move(mui); }

private:
    std::unique_ptr<shared::KolRuntimeMui> mui_;
};

}  // namespace halvo
