/*
 * Turns class ids into text, creates COM objects for the header's templates and balances COM
 * initialisation per object. Creation passes through detail::create, and a failed one is logged
 * with both ids as text. The Office class check at the end uses the same creation path.
 */
#include "service/ComponentManager/com_utils.h"

#include "host/win/errors.h"
#include "platform/core/trusted_com.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::com_utils {

std::u16string to_wstring(REFGUID id) {
    LPOLESTR text = nullptr;
    HRESULT hr = StringFromCLSID(id, &text);
    // A null text with any other result also gives an empty string, but without a log line.
    if (hr == E_OUTOFMEMORY || !text) {
        if (hr == E_OUTOFMEMORY) {
            auto args = host::text::make_format_args();
            kol_log::write_at(4, u"com_utils", u"halvo::com_utils::to_wstring", __LINE__,
                              u"Failed to get string from clsid - out of memory", args);
        }
        return {};
    }
    // The text is copied first because the buffer belongs to the COM task allocator and is freed
    // next.
    std::u16string s(text);
    CoTaskMemFree(text);
    return s;
}

namespace detail {
HRESULT create(REFCLSID clsid, DWORD context, REFIID iid, void** out, bool secure) {
    return Kapicore::CreateInstance2(clsid, nullptr, context, iid, out, secure);
}
void log_create_failure(const std::error_code& code, REFCLSID clsid, REFIID iid, DWORD context, bool secure) {
    // Leaves before any formatting when neither log would take the line.
    if (!kol_log::has_sink() && !ETWLogging::is_enabled(3)) return;
    std::string text = format_error_code(code);
    std::u16string c = to_wstring(clsid), i = to_wstring(iid);
    KOL_LOG(3, u"%hs Failed to create COM instance for class id:'%s', interface id:'%s', context:'%lu', secure:%d",
            text.c_str(), c.c_str(), i.c_str(), static_cast<std::uint32_t>(context), secure ? 1 : 0);
}
}  // namespace detail

HRESULT com_initializer::initialize(DWORD model) {
    // Once initialised, a repeated call returns the first result and ignores a different model.
    if (initialized_) return hr_;
    hr_ = CoInitializeEx(nullptr, model);
    // S_FALSE (1) counts as success, since COM wants a matching CoUninitialize for it too. A
    // negative result such as RPC_E_CHANGED_MODE leaves the flag false, so nothing is undone and a
    // later call tries again.
    initialized_ = hr_ >= 0;
    return hr_;
}

// CoUninitialize acts on the calling thread, so this and the destructor must run on the thread
// that initialised.
void com_initializer::uninitialize() {
    if (!initialized_) return;
    CoUninitialize();
    initialized_ = false;
    hr_ = S_OK;
}

bool is_office_antivirus_class() {
    static constexpr CLSID other = host::win::make_guid("117151A5-951B-477E-91A4-699C7D9D66A2");
    static constexpr CATID category = host::win::make_guid("56FFCC30-D398-11D0-B2AE-00A0C908FA49");
    auto r = make_co_instance<ICatInformation>(CLSID_StdComponentCategoriesMgr);
    if (!r.object) return false;
    // S_FALSE means the class is not in the category and is still a success code, so only S_OK
    // counts.
    return r.object->IsClassOfCategories(other, 1, &category, 0, nullptr) == S_OK;
}

}  // namespace halvo::com_utils
