/*
 * Reads and writes the typed settings of one configuration section by carrying them in VARIANTs.
 * Construction loads the shared configuration object if needed and opens the section; the two
 * factory functions replace a fetcher that did not open with the no-op one, so callers get a
 * non-null pointer either way. Reads go through read_variant, which insists on the exact stored
 * type, and are then converted. Writes build a VARIANT and go through update, which sets and
 * applies it. Numbers and booleans share one stored form, VT_I4.
 */
#include "service/ComponentManager/settings_fetcher.h"

#include "host/com/oleauto.h"
#include "host/suitecfg/suitecfg.h"
#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/orq_config_object.h"

namespace halvo {

// Reports success, and is_ready is true as well, so neither tells a caller that there is no store;
// the failing status of a read or write does.
std::error_code no_op_settings_fetcher::status() const { return std::error_code(0, std::system_category()); }
HRESULT no_op_settings_fetcher::for_each_string(const std::u16string&,
                                                const std::function<void(const std::u16string&)>&) const {
    return E_FAIL;
}
HRESULT no_op_settings_fetcher::set_string(const std::u16string&, const std::u16string&) { return E_FAIL; }
HRESULT no_op_settings_fetcher::set_int(const std::u16string&, std::int32_t) { return E_FAIL; }
HRESULT no_op_settings_fetcher::set_ulong(const std::u16string&, std::uint32_t) { return E_FAIL; }
HRESULT no_op_settings_fetcher::set_bool(const std::u16string&, bool) { return E_FAIL; }
HRESULT no_op_settings_fetcher::set_string_list(const std::u16string&, const std::vector<std::u16string>&) {
    return E_FAIL;
}

orq_registry_settings_fetcher::orq_registry_settings_fetcher(const WCHAR* section, const WCHAR* second_name,
                                                             bool flag) {
    if (!orq_config_object()) {
        status_ = load_orq_config_object();
        // The presence of the object, not the status of the load, decides whether to go on.
        // Returning here leaves section_ null, so is_ready is false whatever status_ holds.
        if (!orq_config_object()) {
            KOL_REPORT(make_windows_error_code(status_), u"make_windows_error_code(m_status)");
            return;
        }
    }
    IQvOrqCfgSection* s = nullptr;
    status_ = orq_config_object()->OpenSection(section, second_name, flag ? 1 : 0, &s);
    if (section_) section_->Release();
    section_ = s;
    KOL_LOG(3, u"orq_reg_settings{%s, %s, %d} -> %ld", section ? section : u"", second_name ? second_name : u"",
            flag ? 1 : 0, static_cast<std::int32_t>(status_));
}

orq_registry_settings_fetcher::~orq_registry_settings_fetcher() {
    if (section_) section_->Release();
}

// Both halves count: status_ starts as 21, which is not negative, so its sign alone would accept a
// fetcher whose section was not opened.
bool orq_registry_settings_fetcher::is_ready() const { return status_ >= 0 && section_; }
std::error_code orq_registry_settings_fetcher::status() const { return make_windows_error_code(status_); }

namespace {

std::u16string text_of(BSTR b) {
    if (!b) return {};
    // SysStringLen takes the length from the BSTR's prefix and so counts past embedded zeros; the
    // cut below makes a text of "ab", a zero and "cd" come back as "ab".
    std::u16string s(b, SysStringLen(b));
    if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
    return s;
}

// The VARIANT of a name with the expected type, or the failing status.
HRESULT read_variant(IQvOrqCfgSection* section, const std::u16string& name, VARTYPE expected, host::com::Variant& v) {
    if (!section) return E_FAIL;
    HRESULT hr = section->GetValue(name.c_str(), &v);
    if (hr < 0) return hr;
    // No conversion is tried: a number stored as text fails get_int with kSettingTypeMismatch,
    // which is negative and so caught by the callers' hr < 0 tests.
    if (v.vt != expected) {
        KOL_LOG(4, u"Setting value type mismatch, key:'%s', expected='%ld', actual='%d'", name.c_str(),
                static_cast<std::int32_t>(expected), static_cast<int>(v.vt));
        return kSettingTypeMismatch;
    }
    return S_OK;
}

std::vector<std::u16string> list_of(SAFEARRAY* sa) {
    std::vector<std::u16string> out;
    if (!sa || SafeArrayGetDim(sa) != 1) return out;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    // Both bounds are inclusive: 0 and 2 give three rounds, while the starting values 0 and -1
    // give none if the bounds cannot be read.
    for (LONG i = 0; i <= hi - lo; ++i) {  // arrays from the store start at 0
        BSTR b = nullptr;
        LONG index = lo + i;
        // The element arrives as a copy of the BSTR, which is why each round frees it. A failing
        // element ends the loop, and the texts read so far are returned.
        if (SafeArrayGetElement(sa, &index, &b) < 0) break;
        out.push_back(text_of(b));
        SysFreeString(b);
    }
    return out;
}

HRESULT update(IQvOrqCfgSection* section, const std::u16string& name, const VARIANT& v) {
    if (!section) return E_FAIL;
    HRESULT hr = section->SetValue(name.c_str(), &v);
    if (hr < 0) {
        KOL_LOG(4, u"Couldn't set value for '%s', hr:%lx", name.c_str(), static_cast<std::uint32_t>(hr));
        return hr;
    }
    // An error from Apply comes after SetValue has already succeeded, so a failing status does not
    // prove that the section object was left unchanged.
    hr = section->Apply();
    if (hr < 0) {
        KOL_LOG(4, u"Couldn't apply value for '%s', hr:%lx", name.c_str(), static_cast<std::uint32_t>(hr));
        return hr;
    }
    return S_OK;
}

}  // namespace

fetch_result<std::u16string> orq_registry_settings_fetcher::get_string(const std::u16string& name) const {
    host::com::Variant v;
    HRESULT hr = read_variant(section_, name, VT_BSTR, v);
    if (hr < 0) return {hr, {}};
    return {S_OK, text_of(v.bstrVal)};
}
fetch_result<std::int32_t> orq_registry_settings_fetcher::get_int(const std::u16string& name) const {
    host::com::Variant v;
    HRESULT hr = read_variant(section_, name, VT_I4, v);
    if (hr < 0) return {hr, 0};
    return {S_OK, v.lVal};
}
// Unsigned numbers are stored as VT_I4 with the same 32 bits: set_ulong of 4294967295 writes -1,
// and the cast here turns -1 back into 4294967295.
fetch_result<std::uint32_t> orq_registry_settings_fetcher::get_ulong(const std::u16string& name) const {
    host::com::Variant v;
    HRESULT hr = read_variant(section_, name, VT_I4, v);
    if (hr < 0) return {hr, 0};
    return {S_OK, static_cast<std::uint32_t>(v.lVal)};
}
fetch_result<bool> orq_registry_settings_fetcher::get_bool(const std::u16string& name) const {
    host::com::Variant v;
    HRESULT hr = read_variant(section_, name, VT_I4, v);
    if (hr < 0) return {hr, false};
    // A stored 2 also reads as true, although set_bool writes just 1 or 0.
    return {S_OK, v.lVal != 0};
}
fetch_result<std::vector<std::u16string>> orq_registry_settings_fetcher::get_string_list(
    const std::u16string& name) const {
    host::com::Variant v;
    HRESULT hr = read_variant(section_, name, VT_ARRAY | VT_BSTR, v);
    if (hr < 0) return {hr, {}};
    return {S_OK, list_of(v.parray)};
}
HRESULT orq_registry_settings_fetcher::for_each_string(const std::u16string& name,
                                                       const std::function<void(const std::u16string&)>& fn) const {
    // The whole list is copied before the first call of fn; after a failed read fn is not called
    // at all.
    auto r = get_string_list(name);
    if (r.status < 0) return r.status;
    for (const auto& s : r.value) fn(s);
    return S_OK;
}

HRESULT orq_registry_settings_fetcher::set_string(const std::u16string& name, const std::u16string& value) {
    host::com::Variant v;
    v.vt = VT_BSTR;
    // The explicit length carries embedded zeros into the BSTR, though get_string returns just the
    // part before the first one. An empty value still gets a BSTR, so null here means out of
    // memory.
    v.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    if (!v.bstrVal) return E_OUTOFMEMORY;
    return update(section_, name, v);
}
HRESULT orq_registry_settings_fetcher::set_int(const std::u16string& name, std::int32_t value) {
    // A plain VARIANT is enough, as a VT_I4 owns no memory that would need clearing.
    VARIANT v{};
    v.vt = VT_I4;
    v.lVal = value;
    return update(section_, name, v);
}
HRESULT orq_registry_settings_fetcher::set_ulong(const std::u16string& name, std::uint32_t value) {
    return set_int(name, static_cast<std::int32_t>(value));
}
HRESULT orq_registry_settings_fetcher::set_bool(const std::u16string& name, bool value) {
    return set_int(name, value ? 1 : 0);
}
HRESULT orq_registry_settings_fetcher::set_string_list(const std::u16string& name,
                                                       const std::vector<std::u16string>& value) {
    host::com::Variant v;
    if (HRESULT hr = make_text_list_variant(value, v); hr < 0) return hr;
    return update(section_, name, v);
}

// Builds the array completely before touching out, so a failure leaves out as it was. The caller
// must pass an initialized VARIANT, because VariantClear frees whatever it holds; afterwards out
// owns the array.
HRESULT make_text_list_variant(const std::vector<std::u16string>& items, VARIANT& out) {
    static const std::vector<std::u16string> one_empty{u""};
    // An empty list read back through text_list_of therefore has one element, the empty text.
    const auto& list = items.empty() ? one_empty : items;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size()));
    if (!sa) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(list.size()); ++i) {
        BSTR b = SysAllocStringLen(list[i].data(), static_cast<UINT>(list[i].size()));
        HRESULT hr = b ? SafeArrayPutElement(sa, &i, b) : E_OUTOFMEMORY;
        // SafeArrayPutElement stores its own copy, so the local BSTR is freed whether or not the
        // call succeeded; SysFreeString accepts null.
        SysFreeString(b);
        if (hr < 0) {
            // Destroying the array also frees the copies already put into it.
            SafeArrayDestroy(sa);
            return hr;
        }
    }
    VariantClear(&out);
    out.vt = VT_ARRAY | VT_BSTR;
    out.parray = sa;
    return S_OK;
}

std::vector<std::u16string> text_list_of(const VARIANT& v) { return v.vt == (VT_ARRAY | VT_BSTR) ? list_of(v.parray) : std::vector<std::u16string>{}; }

// Null pointers for second_name and flag stand for no second name and false.
std::shared_ptr<settings_fetcher> make_settings_fetcher(const WCHAR* section, const WCHAR* const* second_name,
                                                        const bool* flag) {
    auto orq = std::make_shared<orq_registry_settings_fetcher>(section, second_name ? *second_name : nullptr,
                                                               flag ? *flag : false);
    if (orq->is_ready()) return orq;
    return std::make_shared<no_op_settings_fetcher>();
}

std::shared_ptr<settings_fetcher> make_kol_settings_fetcher() {
    auto orq = std::make_shared<orq_registry_settings_fetcher>(u"KOL", nullptr, false);
    if (orq->is_ready()) return orq;
    return std::make_shared<no_op_settings_fetcher>();
}

}  // namespace halvo
