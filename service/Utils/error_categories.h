// Error categories of the parts the service drives: the signature engine ("av_error"),
// the reputation module ("rep_error"), the message bus and platform modules
// ("module_error") and the system core ("kernix"); and the text form of a GUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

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

// The number the system prints or hands on for a code: the service's numbers are
// Windows', so a code of the standard generic category (an errno, as std::errc makes
// them) is printed as the Windows C runtime's number for it (ENOTSUP is 129, ENOSYS 40)
// and one of the standard system category (an errno from the C++ library) as the Win32
// code for it. Other categories print their own values.
int printed_code_value(const std::error_code& code) noexcept;

// Codes a caller expects, per thread: a report of a silenced code writes nothing, one of
// a downgraded code is written at level 3 (Information) instead of 4. Every error report
// of the service (halvo::report_error, halvo::utils::report_error) asks here.
struct silence {};
struct downgrade {};

// The level a report of the code is written at on this thread: 0 (nothing) when
// silenced, 3 when downgraded, else `level`.
int reported_level(const std::error_code& code, int level) noexcept;

// Cuts this thread's list of the kind back to a saved length.
template <class Kind>
void remove_suppressed(std::size_t saved_length);

template <class Kind>
class suppress_errors_in_scope {
public:
    explicit suppress_errors_in_scope(std::vector<std::error_code> codes);
    explicit suppress_errors_in_scope(std::error_code code)
        : suppress_errors_in_scope(std::vector<std::error_code>{code}) {}
    suppress_errors_in_scope(std::initializer_list<std::error_code> codes)
        : suppress_errors_in_scope(std::vector<std::error_code>(codes)) {}
    ~suppress_errors_in_scope() {
        if (restore_) restore_(saved_);
    }
    suppress_errors_in_scope(const suppress_errors_in_scope&) = delete;
    suppress_errors_in_scope& operator=(const suppress_errors_in_scope&) = delete;

private:
    std::function<void(std::size_t)> restore_;
    std::size_t saved_ = 0;
};

extern template class suppress_errors_in_scope<silence>;
extern template class suppress_errors_in_scope<downgrade>;

}  // namespace halvo

class module_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "module_error"; }
    std::string message(int value) const override;
};
const module_error_category& module_category();
