// Error categories of the parts the service drives: the signature engine ("av_error"),
// the reputation module ("rep_error"), the message bus and platform modules
// ("module_error") and the system core ("kernix"); and the text form of a GUID.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace halvo {

class engrix_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "av_error"; }
    std::string message(int value) const override;
};
class rep_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "rep_error"; }
    std::string message(int value) const override;
};
class kernix_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "kernix"; }
    std::string message(int value) const override;
};

const engrix_error_category& engrix_category();
const rep_error_category& rep_category();
const kernix_error_category& kernix_category();

// Reputation codes: zero and negative codes stay; a positive code becomes 0 (and is
// logged at level 1).
std::error_code make_rep_error_code(std::int32_t code);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case, no braces.
std::u16string format_guid(const GUID& guid);

}  // namespace halvo

class module_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "module_error"; }
    std::string message(int value) const override;
};
const module_error_category& module_category();
