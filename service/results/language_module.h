// The suite's language resource library "orqres.dll" of the install folder, read as a
// data file through the run-time MUI loader: the one reader of the texts the alerts show.
#pragma once

#include <optional>
#include <string>

#include "host/win/types.h"

namespace halvo {

class language_module {
public:
    language_module() = default;
    ~language_module();
    language_module(const language_module&) = delete;
    language_module& operator=(const language_module&) = delete;

    // Loads the library of the install folder in place of any loaded before; false, the
    // earlier one kept, when the folder cannot be read or the library cannot be loaded
    // (both logged).
    bool load();
    bool loaded() const { return module_ != nullptr; }
    // Text `id`; none when it cannot be read ("Couldn't load resource string id=%u").
    std::optional<std::u16string> string(UINT id) const;

private:
    HMODULE module_ = nullptr;
};

}  // namespace halvo
