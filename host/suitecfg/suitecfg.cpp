#include "host/suitecfg/suitecfg.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

namespace {

std::mutex g_api_mutex;
std::optional<QvOrqCfgRegistryApi> g_api;

std::optional<QvOrqCfgRegistryApi> registry_api() {
    std::lock_guard lock(g_api_mutex);
    return g_api;
}

std::size_t wide_len(const char16_t* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// BSTRs as host/com makes them: a byte count before the text, malloc underneath.
BSTR alloc_bstr(const char16_t* text, std::size_t units) {
    std::size_t bytes = units * 2;
    auto* block = static_cast<unsigned char*>(std::malloc(4 + bytes + 2));
    if (!block) return nullptr;
    auto n = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &n, 4);
    if (bytes) std::memcpy(block + 4, text, bytes);
    block[4 + bytes] = block[5 + bytes] = 0;
    return reinterpret_cast<BSTR>(block + 4);
}
std::size_t bstr_units(BSTR b) {
    if (!b) return 0;
    std::uint32_t n;
    std::memcpy(&n, reinterpret_cast<const unsigned char*>(b) - 4, 4);
    return n / 2;
}

// Bytes of the fixed-size scalar types kept as REG_BINARY; 0 for types we do not store.
std::size_t scalar_size(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_R4: case VT_INT: case VT_UINT: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        default: return 0;
    }
}

struct Encoded {
    DWORD type = REG_NONE;
    std::string bytes;
};

constexpr VARTYPE kTextList = VT_ARRAY | VT_BSTR;

void put_u32(std::string& out, std::uint32_t n) { out.append(reinterpret_cast<const char*>(&n), 4); }

HRESULT encode_list(const QvOrqCfgRegistryApi& api, SAFEARRAY* sa, Encoded& out) {
    if (!sa || api.get_dim(sa) != 1) return E_INVALIDARG;
    LONG lo = 0, hi = -1;
    if (HRESULT hr = api.get_lbound(sa, 1, &lo); hr < 0) return hr;
    if (HRESULT hr = api.get_ubound(sa, 1, &hi); hr < 0) return hr;
    out.type = REG_BINARY;
    VARTYPE vt = kTextList;
    out.bytes.assign(reinterpret_cast<const char*>(&vt), 2);
    put_u32(out.bytes, hi >= lo ? static_cast<std::uint32_t>(static_cast<std::int64_t>(hi) - lo + 1) : 0);
    for (LONG i = lo; i <= hi && hi >= lo; ++i) {
        BSTR b = nullptr;
        LONG index = i;
        if (HRESULT hr = api.get_element(sa, &index, &b); hr < 0) return hr;
        std::size_t units = bstr_units(b);
        put_u32(out.bytes, static_cast<std::uint32_t>(units));
        if (units) out.bytes.append(reinterpret_cast<const char*>(b), units * 2);
        api.free_string(b);
        if (i == hi) break;
    }
    return S_OK;
}

HRESULT decode_list(const QvOrqCfgRegistryApi& api, const std::string& b, VARIANT* v) {
    auto read_u32 = [&](std::size_t at, std::uint32_t& n) {
        if (at + 4 > b.size()) return false;
        std::memcpy(&n, b.data() + at, 4);
        return true;
    };
    std::uint32_t count = 0;
    if (!read_u32(2, count) || count > b.size() / 4) return DISP_E_TYPEMISMATCH;
    SAFEARRAY* sa = api.create_vector(VT_BSTR, 0, count);
    if (!sa) return E_OUTOFMEMORY;
    std::size_t at = 6;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t units = 0;
        if (!read_u32(at, units) || units > (b.size() - at - 4) / 2) {
            at = std::string::npos;
            break;
        }
        at += 4;
        BSTR item = alloc_bstr(reinterpret_cast<const char16_t*>(b.data() + at), units);
        at += static_cast<std::size_t>(units) * 2;
        LONG index = static_cast<LONG>(i);
        HRESULT hr = item ? api.put_element(sa, &index, item) : E_OUTOFMEMORY;
        if (item) std::free(reinterpret_cast<unsigned char*>(item) - 4);
        if (hr < 0) {
            at = std::string::npos;
            break;
        }
    }
    if (at != b.size()) {
        api.destroy_array(sa);
        return DISP_E_TYPEMISMATCH;
    }
    v->vt = kTextList;
    v->parray = sa;
    return S_OK;
}

HRESULT encode(const VARIANT* v, Encoded& out) {
    if (v->vt == VT_BSTR) {
        out.type = REG_SZ;
        std::size_t units = bstr_units(v->bstrVal);
        // A text with a NUL inside would not read back whole.
        for (std::size_t i = 0; i < units; ++i)
            if (v->bstrVal[i] == 0) return E_INVALIDARG;
        out.bytes.assign(reinterpret_cast<const char*>(v->bstrVal ? v->bstrVal : u""), units * 2);
        out.bytes.append(2, '\0');
        return S_OK;
    }
    if (v->vt == VT_I4) {
        out.type = REG_DWORD;
        out.bytes.assign(reinterpret_cast<const char*>(&v->lVal), 4);
        return S_OK;
    }
    if (v->vt == VT_I8) {
        out.type = REG_QWORD;
        out.bytes.assign(reinterpret_cast<const char*>(&v->llVal), 8);
        return S_OK;
    }
    std::size_t n = scalar_size(v->vt);
    if (!n) return DISP_E_BADVARTYPE;
    out.type = REG_BINARY;
    out.bytes.assign(reinterpret_cast<const char*>(&v->vt), 2);
    out.bytes.append(reinterpret_cast<const char*>(&v->llVal), n);
    return S_OK;
}

HRESULT decode(DWORD type, const std::string& b, VARIANT* v) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::size_t units = b.size() / 2;
            auto* text = reinterpret_cast<const char16_t*>(b.data());
            while (units && text[units - 1] == 0) --units;
            BSTR s = alloc_bstr(text, units);
            if (!s) return E_OUTOFMEMORY;
            v->vt = VT_BSTR;
            v->bstrVal = s;
            return S_OK;
        }
        case REG_DWORD:
            if (b.size() != 4) return DISP_E_TYPEMISMATCH;
            v->vt = VT_I4;
            std::memcpy(&v->lVal, b.data(), 4);
            return S_OK;
        case REG_QWORD:
            if (b.size() != 8) return DISP_E_TYPEMISMATCH;
            v->vt = VT_I8;
            std::memcpy(&v->llVal, b.data(), 8);
            return S_OK;
        case REG_BINARY: {
            if (b.size() < 2) return DISP_E_TYPEMISMATCH;
            VARTYPE vt;
            std::memcpy(&vt, b.data(), 2);
            std::size_t n = scalar_size(vt);
            if (!n || b.size() != 2 + n) return DISP_E_TYPEMISMATCH;
            v->llVal = 0;
            std::memcpy(&v->llVal, b.data() + 2, n);
            v->vt = vt;
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT decode_any(const QvOrqCfgRegistryApi& api, DWORD type, const std::string& b, VARIANT* v) {
    if (type == REG_BINARY && b.size() >= 2) {
        VARTYPE vt;
        std::memcpy(&vt, b.data(), 2);
        if (vt == kTextList) return decode_list(api, b, v);
    }
    return decode(type, b, v);
}

// Section paths: words separated by single backslashes, no "." or ".." words.
bool valid_section(std::u16string_view s) {
    if (s.empty() || s.size() > 200) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(u'\\', start);
        if (end == std::u16string_view::npos) end = s.size();
        std::u16string_view word = s.substr(start, end - start);
        if (word.empty() || word == u"." || word == u"..") return false;
        for (char16_t c : word)
            if (c < 0x20 || c == u'/') return false;
        start = end + 1;
    }
    return true;
}

bool valid_sid(std::u16string_view s) {
    if (s.size() < 4 || s.size() > 184 || s.substr(0, 2) != u"S-") return false;
    for (char16_t c : s)
        if (!(c == u'-' || c == u'S' || (c >= u'0' && c <= u'9'))) return false;
    return true;
}

bool valid_value_name(const char16_t* name) {
    if (!name || !*name) return false;
    return wide_len(name) <= 16383;
}

class Section final : public IQvOrqCfgSection {
public:
    Section(HKEY root, std::u16string path) : root_(root), path_(std::move(path)) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR name, VARIANT* value) override {
        if (!value) return E_POINTER;
        value->vt = VT_EMPTY;
        value->llVal = 0;
        if (!valid_value_name(name)) return E_INVALIDARG;
        std::u16string key(name);
        {
            std::lock_guard lock(mutex_);
            }
        auto api = registry_api();
        if (!api) return CO_E_NOTINITIALIZED;
        {
            std::lock_guard lock(mutex_);
            if (auto it = staged_.find(fold(key)); it != staged_.end())
                return decode_any(*api, it->second.type, it->second.bytes, value);
        }
        HKEY k = nullptr;
        LSTATUS st = api->open_key(root_, path_.c_str(), 0, KEY_QUERY_VALUE, &k);
        if (st) return HRESULT_FROM_WIN32(st);
        DWORD type = 0, size = 0;
        st = api->query_value(k, name, nullptr, &type, nullptr, &size);
        std::string bytes;
        if (!st) {
            bytes.resize(size);
            st = api->query_value(k, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
            bytes.resize(size);
        }
        api->close_key(k);
        if (st) return HRESULT_FROM_WIN32(st);
        return decode_any(*api, type, bytes, value);
    }

    HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR name, const VARIANT* value) override {
        if (!value || !valid_value_name(name)) return E_INVALIDARG;
        Encoded e;
        if (value->vt == kTextList) {
            auto api = registry_api();
            if (!api) return CO_E_NOTINITIALIZED;
            if (HRESULT hr = encode_list(*api, value->parray, e); hr < 0) return hr;
        } else if (HRESULT hr = encode(value, e); hr < 0) {
            return hr;
        }
        std::lock_guard lock(mutex_);
        std::u16string key(name);
        staged_[fold(key)] = Staged{key, e.type, std::move(e.bytes)};
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Apply() override {
        auto api = registry_api();
        if (!api) return CO_E_NOTINITIALIZED;
        std::lock_guard lock(mutex_);
        if (staged_.empty()) return S_OK;
        HKEY k = nullptr;
        LSTATUS st = api->create_key(root_, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
        if (st) return HRESULT_FROM_WIN32(st);
        std::vector<REG_VALUE_WRITE> writes;
        writes.reserve(staged_.size());
        for (const auto& [folded, v] : staged_)
            writes.push_back({v.name.c_str(), v.type, reinterpret_cast<const BYTE*>(v.bytes.data()),
                              static_cast<DWORD>(v.bytes.size())});
        st = api->set_values(k, static_cast<DWORD>(writes.size()), writes.data());
        api->close_key(k);
        if (!st) staged_.clear();  // else nothing was stored and all stays staged
        return st ? HRESULT_FROM_WIN32(st) : S_OK;
    }

private:
    struct Staged {
        std::u16string name;
        DWORD type;
        std::string bytes;
    };
    // Value names compare without case, A-Z folding being enough for staged look-ups of
    // the names the system uses; the registry decides for stored ones.
    static std::u16string fold(std::u16string s) {
        for (auto& c : s)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        return s;
    }

    std::atomic<ULONG> refs_{1};
    HKEY root_;
    std::u16string path_;
    std::mutex mutex_;
    std::map<std::u16string, Staged> staged_;
};

class Root final : public IQvOrqCfg {
public:
    HRESULT STDMETHODCALLTYPE OpenSection(LPCWSTR section, LPCWSTR user, LONG flags,
                                          IQvOrqCfgSection** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        (void)flags;
        if (!section || !valid_section(section)) return E_INVALIDARG;
        if (!registry_api()) return CO_E_NOTINITIALIZED;
        HKEY root = HKEY_LOCAL_MACHINE;
        std::u16string path;
        if (user) {
            if (!valid_sid(user)) return E_INVALIDARG;
            root = HKEY_USERS;
            path.append(user).append(u"\\");
        }
        path.append(host::suitecfg::kSettingsKey).append(u"\\").append(section);
        auto* s = new (std::nothrow) Section(root, std::move(path));
        if (!s) return E_OUTOFMEMORY;
        *out = s;
        return S_OK;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IQvOrqCfg* QvOrqCfgGetObject() {
    static Root root;
    return &root;
}

extern "C" __attribute__((visibility("default"))) HRESULT QvOrqCfgAttach(const QvOrqCfgRegistryApi* api) {
    if (!api || api->size < sizeof(QvOrqCfgRegistryApi) || !api->create_key || !api->open_key ||
        !api->query_value || !api->set_value || !api->close_key || !api->create_vector || !api->put_element ||
        !api->get_element || !api->get_lbound || !api->get_ubound || !api->get_dim || !api->free_string ||
        !api->destroy_array || !api->set_values)
        return E_INVALIDARG;
    std::lock_guard lock(g_api_mutex);
    g_api = *api;
    return S_OK;
}
