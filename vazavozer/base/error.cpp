/*
 * Wraps Windows error numbers in a standard error category and turns failures into single log
 * lines. report_exception reduces an exception to a code and a message for report_error, which
 * logs nonzero codes and hands the code back, so a caller can report and return in one statement.
 */
#include "vazavozer/base/error.h"

#include <string>

#include "host/win/errors.h"
#include "vazavozer/base/fail_fast.h"

namespace keelbase::v1 {

// The end is trimmed first, so a closing line break vanishes instead of turning into spaces;
// inside the text each such byte becomes one space, so "a\r\nb" gives "a", two spaces, "b".
std::string clean_windows_message(std::string text) {
    auto printable = [](unsigned char c) { return c >= 32 && c <= 126; };
    while (!text.empty() && !printable(static_cast<unsigned char>(text.back()))) text.pop_back();
    for (char& c : text)
        if (!printable(static_cast<unsigned char>(c))) c = ' ';
    return text;
}

std::string windows_error_cat::message(int code) const {
    std::string text = host::win::win32_message(static_cast<DWORD>(code));
    // The cast undoes the one in make_win32_error, so codes above 0x7FFFFFFF print as positive
    // numbers.
    if (text.empty()) return "Unknown error " + std::to_string(static_cast<std::uint32_t>(code));
    return clean_windows_message(std::move(text));
}

// Categories compare by address, so all "win32" codes must share this one object.
const std::error_category& windows_category() noexcept {
    static const windows_error_cat category;
    return category;
}

std::error_code make_win32_error(std::uint32_t code) noexcept {
    return std::error_code(static_cast<int>(code), windows_category());
}

std::error_code last_win32_error() noexcept { return make_win32_error(GetLastError()); }

std::error_code report_error(std::error_code code, const report_context& context, std::u16string_view message) {
    if (code.value() == 0) {
        if (context.flags & report_strict) {
            static const assert_site site{"!strict", __FILE__, __func__, __LINE__};
            core_assert_handler(site);
        }
        return code;
    }
    // Tested before the message text is built, which a dropped line would waste.
    if (!level_written(context.level)) return code;
    std::string category_message = code.message();
    if (context.tag) {
        const log_site site{u"[%ls] [%hs:0x%x] %ls (%hs)", context.file, context.function, context.line};
        log_entry(site, context.level, context.tag, code.category().name(), code.value(), message, category_message);
    } else {
        const log_site site{u"[%hs:0x%x] %ls (%hs)", context.file, context.function, context.line};
        log_entry(site, context.level, code.category().name(), code.value(), message, category_message);
    }
    return code;
}

std::error_code report_exception(const std::exception& e, const report_context& context,
                                 std::u16string_view message) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e))
        return report_error(se->code(), context, u"%hs: '%ls'", se->what(), message);
    return report_error(std::error_code(static_cast<int>(std::errc::interrupted), std::generic_category()), context,
                        u"exception '%hs': %ls", e.what(), message);
}

}  // namespace keelbase::v1
