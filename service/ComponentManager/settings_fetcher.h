// Typed readers and writers of one section of the suite's configuration store. The
// Orq fetcher works on the configuration library's section object; the no-op fetcher
// has no store and fails every call, so readers fall back to their defaults.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "host/win/types.h"

struct IQvOrqCfgSection;

namespace halvo {

template <class T>
struct fetch_result {
    HRESULT status = static_cast<HRESULT>(0x80004005);  // E_FAIL
    T value{};
};

// 0x800703F7: a stored value of another kind.
inline constexpr HRESULT kSettingTypeMismatch = static_cast<HRESULT>(0x800703F7);

class component_interface {
public:
    virtual bool is_ready() const = 0;
    virtual std::error_code status() const = 0;
    virtual ~component_interface() = default;
};

class settings_fetcher {
public:
    virtual bool is_ready() const = 0;
    virtual std::error_code status() const = 0;
    virtual ~settings_fetcher() = default;
    virtual fetch_result<std::u16string> get_string(const std::u16string& name) const = 0;
    virtual fetch_result<std::int32_t> get_int(const std::u16string& name) const = 0;
    virtual fetch_result<std::uint32_t> get_ulong(const std::u16string& name) const = 0;
    virtual fetch_result<bool> get_bool(const std::u16string& name) const = 0;
    virtual HRESULT for_each_string(const std::u16string& name,
                                    const std::function<void(const std::u16string&)>& fn) const = 0;
    virtual fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string& name) const = 0;
    virtual HRESULT set_string(const std::u16string& name, const std::u16string& value) = 0;
    virtual HRESULT set_int(const std::u16string& name, std::int32_t value) = 0;
    virtual HRESULT set_ulong(const std::u16string& name, std::uint32_t value) = 0;
    virtual HRESULT set_bool(const std::u16string& name, bool value) = 0;
    virtual HRESULT set_string_list(const std::u16string& name, const std::vector<std::u16string>& value) = 0;
};

class no_op_settings_fetcher final : public settings_fetcher {
public:
    bool is_ready() const override { return true; }
    std::error_code status() const override;
    fetch_result<std::u16string> get_string(const std::u16string&) const override { return {}; }
    fetch_result<std::int32_t> get_int(const std::u16string&) const override { return {}; }
    fetch_result<std::uint32_t> get_ulong(const std::u16string&) const override { return {}; }
    fetch_result<bool> get_bool(const std::u16string&) const override { return {}; }
    HRESULT for_each_string(const std::u16string&, const std::function<void(const std::u16string&)>&) const override;
    fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string&) const override { return {}; }
    HRESULT set_string(const std::u16string&, const std::u16string&) override;
    HRESULT set_int(const std::u16string&, std::int32_t) override;
    HRESULT set_ulong(const std::u16string&, std::uint32_t) override;
    HRESULT set_bool(const std::u16string&, bool) override;
    HRESULT set_string_list(const std::u16string&, const std::vector<std::u16string>&) override;
};

class orq_registry_settings_fetcher final : public settings_fetcher {
public:
    // The three arguments go to the configuration library's open unchanged.
    orq_registry_settings_fetcher(const WCHAR* section, const WCHAR* second_name, bool flag);
    ~orq_registry_settings_fetcher() override;
    orq_registry_settings_fetcher(const orq_registry_settings_fetcher&) = delete;
    orq_registry_settings_fetcher& operator=(const orq_registry_settings_fetcher&) = delete;

    bool is_ready() const override;
    std::error_code status() const override;
    fetch_result<std::u16string> get_string(const std::u16string& name) const override;
    fetch_result<std::int32_t> get_int(const std::u16string& name) const override;
    fetch_result<std::uint32_t> get_ulong(const std::u16string& name) const override;
    fetch_result<bool> get_bool(const std::u16string& name) const override;
    HRESULT for_each_string(const std::u16string& name,
                            const std::function<void(const std::u16string&)>& fn) const override;
    fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string& name) const override;
    HRESULT set_string(const std::u16string& name, const std::u16string& value) override;
    HRESULT set_int(const std::u16string& name, std::int32_t value) override;
    HRESULT set_ulong(const std::u16string& name, std::uint32_t value) override;
    HRESULT set_bool(const std::u16string& name, bool value) override;
    HRESULT set_string_list(const std::u16string& name, const std::vector<std::u16string>& value) override;

private:
    HRESULT status_ = 21;
    IQvOrqCfgSection* section_ = nullptr;
};

// The service's fetcher of a section: the Orq fetcher when it opened, else a no-op one.
std::shared_ptr<settings_fetcher> make_settings_fetcher(const WCHAR* section, const WCHAR* const* second_name,
                                                        const bool* flag);
// Section "KOL", no second name, flag false.
std::shared_ptr<settings_fetcher> make_kol_settings_fetcher();

}  // namespace halvo

struct VARIANT;
namespace halvo {
// A one-dimensional VT_ARRAY | VT_BSTR from index 0; an empty list is one empty text.
HRESULT make_text_list_variant(const std::vector<std::u16string>& items, VARIANT& out);
// The texts of such a VARIANT in index order (each up to its first U+0000); empty for others.
std::vector<std::u16string> text_list_of(const VARIANT& v);
}  // namespace halvo
