// What these utilities need of the component framework and the service settings before
// those land: the settings of one section and the error report. Each is one small seam,
// so the real settings fetcher and halvo::report_error slot in here later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/win/types.h"

namespace halvo::utils {

// The typed settings of one section ("KOL", "Orq\OAS", "Orq\ODS\FULLSCAN"). Reads and
// writes answer HRESULTs; a missing value reads 0x80070002.
class settings_section {
public:
    virtual ~settings_section() = default;
    virtual HRESULT get_bool(std::u16string_view name, bool& out) = 0;
    // Sections that keep no texts answer E_FAIL, so the default applies.
    virtual HRESULT get_string(std::u16string_view, std::u16string&) { return static_cast<HRESULT>(0x80004005); }
    virtual HRESULT get_string_list(std::u16string_view name, std::vector<std::u16string>& out) = 0;
    virtual HRESULT set_string(std::u16string_view name, std::u16string_view value) = 0;
    virtual HRESULT set_string_list(std::u16string_view name, const std::vector<std::u16string>& value) = 0;
};

// A section whose every read and write answers E_FAIL, so that defaults apply.
std::shared_ptr<settings_section> make_no_op_settings_section();

// Opens a section's settings; null when the source cannot give one.
using settings_provider = std::function<std::shared_ptr<settings_section>(std::u16string_view section)>;
// Replaces the source (an empty provider restores the default, which gives no-op
// sections); returns the previous one.
settings_provider set_settings_provider(settings_provider provider);
std::shared_ptr<settings_section> open_settings_section(std::u16string_view section);

// Reports a failing call once: through the installed reporter (the component framework's
// halvo::report_error, which this library cannot link), else at level Error as
// "[KOL][error_code: 0x%x] '%s' failed with reason: %hs (%hs)" with the code, the call's
// text, the code's message and its category, honouring this thread's silenced and
// downgraded codes (error_categories.h). Nothing for code 0. Returns the code.
std::error_code report_error(std::error_code code, std::u16string_view expression);
using error_reporter = std::function<void(std::error_code code, std::u16string_view expression)>;
// Replaces the reporter (empty: the plain line above); returns the previous one.
error_reporter set_error_reporter(error_reporter reporter);

}  // namespace halvo::utils
