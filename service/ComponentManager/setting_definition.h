// Setting records: a name, a built-in default and an optional transform, read from a
// settings fetcher or through the settings manager, falling back to the default when
// the store has no usable value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "service/ComponentManager/settings_fetcher.h"

namespace halvo {

class ISettingsManager;

namespace detail {

// Texts: default and stored form a zero-terminated wide text, the value a wide string.
using text_default = const char16_t*;
// Lists: default a sequence of texts, the value a vector of wide strings.
using list_default = std::span<const char16_t* const>;

template <class T, class D = T>
struct setting_handle {
    const char16_t* name;
    D default_value;
    T (*transform)(D) = nullptr;

    T raw_default() const {
        if constexpr (std::is_same_v<D, list_default>) {
            return T(default_value.begin(), default_value.end());
        } else {
            return static_cast<T>(default_value);
        }
    }
    T transformed_default() const { return transform ? transform(default_value) : raw_default(); }
    T read_from(const settings_fetcher* fetcher) const;
};

// Logs the fallback (level 1 for a value or store that is not there, a report for
// anything else).
void note_fetch_failure(const char16_t* name, HRESULT status);

template <class T, class D>
T setting_handle<T, D>::read_from(const settings_fetcher* fetcher) const {
    if (!fetcher) return raw_default();
    HRESULT status;
    T value{};
    if constexpr (std::is_same_v<D, bool>) {
        auto r = fetcher->get_bool(name);
        status = r.status;
        value = r.value;
    } else if constexpr (std::is_same_v<D, std::uint32_t>) {
        auto r = fetcher->get_ulong(name);
        status = r.status;
        value = static_cast<T>(r.value);
    } else if constexpr (std::is_same_v<D, text_default>) {
        auto r = fetcher->get_string(name);
        status = r.status;
        value = std::move(r.value);
    } else if constexpr (std::is_same_v<D, list_default>) {
        auto r = fetcher->get_string_list(name);
        status = r.status;
        value = std::move(r.value);
    } else {  // 32-bit integers, enumerations, and doubles stored as integers
        auto r = fetcher->get_int(name);
        status = r.status;
        value = static_cast<T>(r.value);
    }
    if (status >= 0) return value;
    note_fetch_failure(name, status);
    return transformed_default();
}

template <class T, class D = T>
struct setting_handle_with_constraints {
    setting_handle<T, D> handle;
    bool (*predicate)(const T&);

    T read_from(const settings_fetcher* fetcher) const;
};
void note_validation_failure(const char16_t* name);

template <class T, class D>
T setting_handle_with_constraints<T, D>::read_from(const settings_fetcher* fetcher) const {
    T value = handle.read_from(fetcher);
    if (predicate(value)) return value;
    note_validation_failure(handle.name);
    return handle.transformed_default();
}

// The text record's transform applied to a text (or a copy of it).
std::u16string default_string(const setting_handle<std::u16string, text_default>& record, const char16_t* text);

}  // namespace detail

using bool_setting = detail::setting_handle<bool, bool>;
using int_setting = detail::setting_handle<std::int32_t, std::int32_t>;
using ulong_setting = detail::setting_handle<std::uint32_t, std::uint32_t>;
using text_setting = detail::setting_handle<std::u16string, detail::text_default>;
using text_list_setting = detail::setting_handle<std::vector<std::u16string>, detail::list_default>;
using double_setting = detail::setting_handle<double, std::int32_t>;

// Through the fetcher of section "KOL" (no second name, flag true).
bool read_service_bool_setting(const bool_setting& record);

// Through the "Settings Manager Component" (or the one given).
bool get_setting_value(const bool_setting& record);
std::int32_t get_setting_value(const int_setting& record, ISettingsManager* manager = nullptr);
double get_setting_value(const double_setting& record);
std::u16string get_setting_value(const text_setting& record);

}  // namespace halvo
