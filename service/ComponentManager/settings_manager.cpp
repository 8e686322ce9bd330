/*
 * Stores typed settings as pairs of values and announces their changes. SettingsManager hands
 * reads and writes to its persistence object, which opens the settings object on first use and
 * translates between setting_value and VARIANT. The numeric companion tells apart kinds that share
 * one VARIANT type, such as signed numbers and booleans. A write is published after it has been
 * saved. A static object registers the factory function that builds and initializes the manager,
 * and a separate function reads a start mode straight from the registry.
 */
#include "service/ComponentManager/settings_manager.h"

#include "host/com/oleauto.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "service/ComponentManager/settings_fetcher.h"

namespace halvo {

namespace {
// The constructor runs during static initialization, so the factory function is registered as a
// side effect of g_register_settings_manager being created.
struct RegisterSettingsManager {
    RegisterSettingsManager() {
        ComponentFactory::Instance().Register(kSettingsManagerComponent, &SettingsManager::FactFn);
    }
} g_register_settings_manager;

std::u16string text_of(BSTR b) {
    if (!b) return {};
    std::u16string s(b, SysStringLen(b));
    if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
    return s;
}
}  // namespace

settings_object& yss_kol_settings_persistence::get_settings_object() {
    // Keeps two threads from each creating an object. The lock ends on return and does not cover
    // the caller's use of the reference, which stays valid as long as this persistence lives.
    std::lock_guard lock(mutex_);
    if (!object_) {
        object_ = std::make_unique<settings_object>();
        // object_ is already set when Open runs and is not reset afterwards, so a failed open is
        // logged once and not tried again.
        HRESULT hr = object_->Open(u"KOL", nullptr);
        if (hr != S_OK)
            KOL_LOG(4, u"Failed to configure yss_kol_settings_persistence to root key '%s', sid '%s', hr = %lx", u"KOL",
                    u"", static_cast<std::uint32_t>(hr));
    }
    return *object_;
}

// Resets value first and sets its type last, so every false return leaves an empty setting of type
// none.
bool yss_kol_settings_persistence::GetValue(const std::u16string& name, setting_value& value) {
    value = setting_value{};
    settings_object& object = get_settings_object();
    auto read = [&](const std::u16string& n, host::com::Variant& v) {
        HRESULT hr = object.GetValue(n.c_str(), &v);
        // A missing value is an ordinary case and is not logged. Anything but S_OK, even another
        // success code, counts as not read.
        if (hr != S_OK && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            KOL_LOG(4, u"yss_kol_settings_persistence: Failed to get value '%s', hr = '0x%8lx'", n.c_str(),
                    static_cast<std::uint32_t>(hr));
        return hr == S_OK;
    };
    host::com::Variant v, t;
    // Both parts must exist: a value without its companion is reported as not readable, and the
    // companion is not looked up when the value is missing.
    if (!read(name, v) || !read(name + u"_type", t)) return false;
    if (t.vt != VT_I4) {
        KOL_LOG(4, u"yss_kol_settings_persistence: Invalid variant type %d, expected %d", static_cast<int>(t.vt), 3);
        return false;
    }
    auto type = static_cast<std::uint32_t>(t.lVal);
    // The stored VARIANT type must agree with the companion: with companion 1 (text), a VT_I4
    // value is refused rather than converted.
    auto expect = [&](VARTYPE vt) {
        if (v.vt == vt) return true;
        KOL_LOG(4, u"yss_kol_settings_persistence: Invalid type for variant value %d, expected %d",
                static_cast<int>(v.vt), static_cast<int>(vt));
        return false;
    };
    switch (type) {
        // Succeeds with number 0 and without checking the type of v, although the value itself had
        // to be present.
        case setting_value::none:
            break;
        case setting_value::text:
            if (!expect(VT_BSTR)) return false;
            value.string = text_of(v.bstrVal);
            // Text values can be secrets: logged by length only.
            KOL_LOG(1, u"'%s' read successfully: a text of %u characters", name.c_str(),
                    static_cast<std::uint32_t>(value.string.size()));
            break;
        case setting_value::long_:
            if (!expect(VT_I4)) return false;
            value.number = static_cast<std::uint32_t>(v.lVal);
            KOL_LOG(1, u"'%s' read successfully: '%ld'", name.c_str(), static_cast<std::int32_t>(v.lVal));
            break;
        case setting_value::ulong_:
            if (!expect(VT_I4)) return false;
            value.number = static_cast<std::uint32_t>(v.lVal);
            KOL_LOG(1, u"'%s' read successfully: '%lu'", name.c_str(), value.number);
            break;
        case setting_value::boolean:
            if (!expect(VT_I4)) return false;
            // The raw number is kept: a stored 5 stays 5, and GetBoolValue does the comparison
            // with zero.
            value.number = static_cast<std::uint32_t>(v.lVal);
            KOL_LOG(1, u"'%s' read successfully: '%s'", name.c_str(), v.lVal ? u"true" : u"false");
            break;
        case setting_value::text_list:
            if (!expect(VT_ARRAY | VT_BSTR)) return false;
            value.list = text_list_of(v);
            KOL_LOG(1, u"'%s' read successfully: a list of %u texts", name.c_str(),
                    static_cast<std::uint32_t>(value.list.size()));
            break;
        default:
            KOL_LOG(4, u"Unsupported type: %lu", type);
            return false;
    }
    value.type = type;
    return true;
}

namespace detail {
// An empty error code means success. For example, of_bool(true) under "X" writes X = 1 and X_type
// = 4, both as VT_I4. The VARIANTs are built first, so an unsupported type or a failed allocation
// ends the call before the store is touched.
std::error_code set_setting_value(settings_object& object, const std::u16string& name, const setting_value& value) {
    host::com::Variant v, t;
    t.vt = VT_I4;
    t.lVal = static_cast<LONG>(value.type);
    switch (value.type) {
        case setting_value::text:
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocStringLen(value.string.data(), static_cast<UINT>(value.string.size()));
            if (!v.bstrVal) return make_windows_error_code(E_OUTOFMEMORY);
            break;
        // A none setting still writes a number, since GetValue requires the value to exist beside
        // its companion.
        case setting_value::none:
        case setting_value::long_:
        case setting_value::ulong_:
        case setting_value::boolean:
            v.vt = VT_I4;
            v.lVal = static_cast<LONG>(value.number);
            break;
        case setting_value::text_list:
            // An empty list becomes one empty text here, so reading the setting back yields a list
            // of size 1.
            if (HRESULT hr = make_text_list_variant(value.list, v); hr < 0) return make_windows_error_code(hr);
            break;
        default:
            KOL_LOG(4, u"Unsupported type %u", value.type);
            return std::make_error_code(std::errc::invalid_argument);
    }
    if (HRESULT hr = object.SetValue(name.c_str(), v); hr != S_OK) return make_windows_error_code(hr);
    // If this step fails, the value has already been handed to the object, but Save is not
    // reached.
    if (HRESULT hr = object.SetValue((name + u"_type").c_str(), t); hr != S_OK) return make_windows_error_code(hr);
    if (HRESULT hr = object.Save(); hr != S_OK) return make_windows_error_code(hr);
    KOL_LOG(1, u"'%s' written successfully", name.c_str());
    return {};
}
}  // namespace detail

bool yss_kol_settings_persistence::SetValue(const std::u16string& name, const setting_value& value) {
    // An error_code converts to true when it holds an error, hence the negation.
    return !detail::set_setting_value(get_settings_object(), name, value);
}

bool SettingsManager::SetValue(const std::u16string& name, const setting_value& value) {
    if (!persistence_ || !persistence_->SetValue(name, value)) {
        KOL_LOG(4, u"Failed to save '%s' to the persisence component.", name.c_str());
        return false;
    }
    // Published after the save, so a receiver that reads the setting on this message does not come
    // too early. The message carries the name alone. A missing publisher does not make the write
    // fail.
    if (publisher_)
        publisher_->Publish(kSettingsManagerUpdate, name);
    else
        KOL_LOG(2, u"Publisher object not initialized, value change indication can not be sent to other components");
    return true;
}

bool SettingsManager::GetValue(const std::u16string& name, setting_value& value) {
    if (!persistence_) {
        // Clears value just as the persistence does on failure, so callers see the same result in
        // both cases.
        value = setting_value{};
        return false;
    }
    return persistence_->GetValue(name, value);
}

// Accepts types 2 and 4; type 3 is refused even though it holds a number too. The output is
// written on success only, so a default preset by the caller survives a failure.
bool SettingsManager::GetBoolValue(const std::u16string& name, bool& value) {
    setting_value v;
    if (!GetValue(name, v) || (v.type != setting_value::long_ && v.type != setting_value::boolean)) {
        KOL_LOG(4, u"Can't get value. Null or incorrect type key=%s", name.c_str());
        return false;
    }
    value = v.number != 0;
    return true;
}

// Takes ownership of persistence and must run before SetValue or GetValue can succeed. A null
// persistence is refused before any member changes.
bool SettingsManager::Initialize(std::unique_ptr<ISettingsPersistence> persistence, ManagerRef manager) {
    if (!persistence) {
        KOL_LOG(4, u"Persistence object not initialized.");
        return false;
    }
    persistence_ = std::move(persistence);
    manager_ = manager;
    // When the manager can no longer be locked, the publisher is looked up without one.
    if (auto m = manager.lock())
        publisher_ = get_typed_component<IMessageBusPublisher>(kPublisherComponent, *m);
    else
        publisher_ = get_typed_component<IMessageBusPublisher>(kPublisherComponent);
    if (!publisher_) KOL_LOG(4, u"Failed to create the publisher object.");
    return true;
}

ComponentResult SettingsManager::FactFn(ManagerRef manager) {
    auto m = std::make_unique<SettingsManager>();
    if (!m->Initialize(std::make_unique<yss_kol_settings_persistence>(), manager)) {
        KOL_LOG(4, u"Unable to initialize the Settings Manager.");
        // Turns a failed initialization into a null pointer, which the check below maps to E_FAIL,
        // so no uninitialized manager is handed out.
        m.reset();
    }
    if (!m) {
        KOL_LOG(4, u"Failed to create the Settings Manager Component.");
        return {make_windows_error_code(E_FAIL), nullptr};
    }
    return {std::error_code(0, std::system_category()), std::move(m)};
}

std::shared_ptr<SettingsManager> get_settings_manager() {
    return get_typed_component<SettingsManager>(kSettingsManagerComponent);
}

bool settings::SettingsOverrides::GetKestrinStartModeOverride(std::uint32_t& mode) {
    static constexpr const char16_t* kProductKey = u"Software\\Tarvex\\VyrAV";
    HKEY k = nullptr;
    // KEY_WOW64_64KEY selects the 64-bit registry view, so a 32-bit process reads the same key as
    // a 64-bit one.
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k);
    if (st) {
        KOL_LOG(4, u"Failed to open the registry key: '%s', due to error: '%ld'.", kProductKey,
                static_cast<std::int32_t>(st));
        return false;
    }
    DWORD type = 0, value = 0, size = sizeof value;
    st = RegQueryValueExW(k, u"vq_start", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // Closed before the result is judged, so the returns below need no cleanup.
    RegCloseKey(k);
    // The query copies raw bytes of whatever type is stored, and a very short string would fit the
    // buffer too, so type and size are both checked.
    if (st || type != REG_DWORD || size != sizeof value) {
        KOL_LOG(1, u"not override kestrin start mode, expected value");
        return false;
    }
    // A 2 is refused, and mode keeps what the caller put there, as on every false return.
    if (value > 1) {
        KOL_LOG(2, u"invalid start mode specified");
        return false;
    }
    mode = value;
    return true;
}

}  // namespace halvo
