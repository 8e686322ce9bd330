// COM helpers of the service's components: id texts, checked or plain creation into
// shared references that release, per-task COM initialisation.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "host/com/com.h"
#include "host/com/interfaces.h"
#include "service/ComponentManager/errors.h"

namespace halvo::com_utils {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; empty when out of memory.
std::u16string to_wstring(REFGUID id);

template <class Itf>
struct creation_result {
    std::error_code error;
    std::shared_ptr<Itf> object;
};

namespace detail {
struct release_if_not_null {
    template <class T>
    void operator()(T* p) const {
        if (p) p->Release();
    }
};
HRESULT create(REFCLSID clsid, DWORD context, REFIID iid, void** out, bool secure);
void log_create_failure(const std::error_code& code, REFCLSID clsid, REFIID iid, DWORD context, bool secure);
}  // namespace detail

template <class Itf>
creation_result<Itf> make_co_instance(REFCLSID clsid, DWORD context, bool secure) {
    Itf* raw = nullptr;
    HRESULT hr = detail::create(clsid, context, Itf::iid, reinterpret_cast<void**>(&raw), secure);
    std::error_code code = report_error(make_windows_error_code(hr),
                                        u"Kapicore::CreateInstance2(clsid, nullptr, context, iid, &raw, secure)",
                                        u"com_utils", u"halvo::com_utils::make_co_instance", __LINE__);
    if (hr < 0) {
        detail::log_create_failure(code, clsid, Itf::iid, context, secure);
        return {code, nullptr};
    }
    return {std::error_code(0, std::system_category()), std::shared_ptr<Itf>(raw, detail::release_if_not_null{})};
}
template <class Itf>
creation_result<Itf> make_co_instance(REFCLSID clsid) {
    return make_co_instance<Itf>(clsid, CLSCTX_INPROC_SERVER, false);
}

class com_initializer {
public:
    com_initializer() = default;
    ~com_initializer() { uninitialize(); }
    com_initializer(const com_initializer&) = delete;
    com_initializer& operator=(const com_initializer&) = delete;
    HRESULT initialize(DWORD model);
    void uninitialize();
    HRESULT result() const { return hr_; }
    bool initialized() const { return initialized_; }

private:
    HRESULT hr_ = static_cast<HRESULT>(0x8000FFFF);  // E_UNEXPECTED
    bool initialized_ = false;
};

// Whether the other Office antivirus class is registered in its category.
bool is_office_antivirus_class();

struct co_task_mem_free {
    void operator()(void* p) const {
        if (p) CoTaskMemFree(p);
    }
};

}  // namespace halvo::com_utils

namespace halvo {

// A deferred action: a function and the data block it receives. Running it calls the
// function when one is set and returns its result; null otherwise.
struct invoke_optional_callback {
    using function = void* (*)(void* data);
    function callback = nullptr;
    void* data = nullptr;
    void* operator()() const { return callback ? callback(data) : nullptr; }
};

}  // namespace halvo
