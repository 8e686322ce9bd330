/*
 * Reads typed settings and falls back to the record's default when no usable value is stored. The
 * get_setting_value overloads share read_through_manager, each giving it a check of the stored
 * type and a conversion; a missing manager, a missing value and a wrong type all end in the same
 * fallback. read_service_bool_setting goes through a settings fetcher instead of the manager. The
 * detail functions log failed reads and failed validation, and turn text pointers into strings.
 */
#include "service/ComponentManager/setting_definition.h"

#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"

namespace halvo {
namespace detail {

// A missing value or an invalid handle means the setting is simply absent, so it gets a level 1
// line. Any other status goes through report_error as a win32 code, where the thread's scopes can
// silence or downgrade it.
void note_fetch_failure(const char16_t* name, HRESULT status) {
    if (status == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || status == E_HANDLE ||
        status == HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)) {
        KOL_LOG(1, u"Setting '%s' not in registry - using default", name);
        return;
    }
    report_error(make_windows_error_code(status), name, u"setting_definition", u"setting_definition", __LINE__);
}

void note_validation_failure(const char16_t* name) {
    KOL_LOG(2, u"Setting '%s' value failed validation using predicate - returning default", name);
}

// The transform gets the pointer as it is, null included, so it has to cope with null. Without a
// transform null becomes an empty string, because constructing a string from a null pointer is
// undefined.
std::u16string default_string(const setting_handle<std::u16string, text_default>& record, const char16_t* text) {
    if (record.transform) return record.transform(text);
    return text ? std::u16string(text) : std::u16string();
}

}  // namespace detail

namespace {

std::u16string printed(bool b) { return b ? u"true" : u"false"; }
std::u16string printed(std::int32_t n) {
    // 32 characters are ample: the longest value, -2147483648, takes 11 and the terminator.
    WCHAR buf[32];
    format_wide_truncating(buf, 32, u"%d", n);
    return buf;
}
std::u16string printed(const char16_t* s) { return s ? s : u""; }

// The manager to read through, or none (then the caller uses its default).
std::shared_ptr<ISettingsManager> find_manager(ISettingsManager* given) {
    // Shares an empty owner, so the pointer is usable but never deletes the caller's manager. The
    // caller must keep that manager alive for the whole read.
    if (given) return std::shared_ptr<ISettingsManager>(std::shared_ptr<void>(), given);
    return get_settings_manager();
}

// The fallback and its printed text are worked out by the caller before the call, so the default's
// transform runs even when a stored value is then used. Only a value that accept has passed
// reaches take, which can therefore read the matching field without checking the type again.
template <class Record, class Result, class Accept, class Take>
Result read_through_manager(const Record& record, ISettingsManager* given, const std::u16string& default_text,
                            Result fallback, std::uint32_t, const char16_t* expected, Accept accept, Take take) {
    auto manager = find_manager(given);
    if (!manager) {
        KOL_LOG(4, u"Unable to get an instance of the SettingsManager; using default = '%s' for '%s'",
                default_text.c_str(), record.name);
        return fallback;
    }
    setting_value v;
    if (!manager->GetValue(record.name, v)) {
        KOL_LOG(1, u"Setting '%s' not found -- using default = '%s'", record.name, default_text.c_str());
        return fallback;
    }
    if (!accept(v)) {
        KOL_LOG(5, u"Wrong type for setting '%s' -- expected '%s'", record.name, expected);
        return fallback;  // the stored value cannot be used
    }
    return take(v);
}

}  // namespace

bool read_service_bool_setting(const bool_setting& record) {
    // Passed by address and declared before the fetcher, so it is destroyed after it.
    const bool flag = true;
    auto fetcher = make_settings_fetcher(u"KOL", nullptr, &flag);
    return record.read_from(fetcher.get());
}

// Only a value stored as a boolean counts; a stored number 1 is a wrong type and gives the
// default.
bool get_setting_value(const bool_setting& record) {
    return read_through_manager(
        record, nullptr, printed(record.default_value), record.transformed_default(), 4, u"bool",
        [](const setting_value& v) { return v.type == setting_value::boolean; },
        [&](const setting_value& v) {
            bool stored = v.number != 0;
            KOL_LOG(3, u"Setting '%s' to '%s'", record.name, printed(stored).c_str());
            return record.transform ? record.transform(stored) : stored;
        });
}

// A null manager means the shared one from get_settings_manager.
std::int32_t get_setting_value(const int_setting& record, ISettingsManager* manager) {
    return read_through_manager(
        record, manager, printed(record.default_value), record.transformed_default(), 2, u"int32_t",
        [](const setting_value& v) { return v.type == setting_value::long_ || v.type == setting_value::ulong_; },
        [&](const setting_value& v) {
            // Both integer types are accepted, and the cast keeps the low 32 bits: a ulong of
            // 4294967295 is read as -1.
            auto stored = static_cast<std::int32_t>(v.number);
            KOL_LOG(3, u"Setting '%s' to '%s'", record.name, printed(stored).c_str());
            return record.transform ? record.transform(stored) : stored;
        });
}

// The stored form is an integer, which is why the expected type is given as int32_t. The record's
// transform makes the double from it; without one, a stored 250 becomes 250.0.
double get_setting_value(const double_setting& record) {
    return read_through_manager(
        record, nullptr, printed(record.default_value), record.transformed_default(), 2, u"int32_t",
        [](const setting_value& v) { return v.type == setting_value::long_ || v.type == setting_value::ulong_; },
        [&](const setting_value& v) {
            auto stored = static_cast<std::int32_t>(v.number);
            KOL_LOG(3, u"Setting '%s' to '%s'", record.name, printed(stored).c_str());
            return record.transform ? record.transform(stored) : static_cast<double>(stored);
        });
}

std::u16string get_setting_value(const text_setting& record) {
    return read_through_manager(
        record, nullptr, printed(record.default_value), record.transformed_default(), 1, u"wchar_t",
        [](const setting_value& v) { return v.type == setting_value::text; },
        [&](const setting_value& v) {
            // Text settings can hold keys and credentials: the length, never the text.
            KOL_LOG(3, u"Setting '%s' to a text of %u characters", record.name,
                    static_cast<std::uint32_t>(v.string.size()));
            // Stored text takes the same route as a default, so the record's transform applies to
            // both. It is passed as a pointer, so without a transform the result ends at the first
            // embedded null.
            return detail::default_string(record, v.string.c_str());
        });
}

}  // namespace halvo
