// Interface descriptions: each interface that crosses processes is described once,
// beside its header, and the description gives the abstract class, its proxy, its stub
// and the method table its type information and IDispatch use. See host/com/README.md
// for the format. In short:
//
//     #define HALVO_ICalc_METHODS(M)
//         M(Add, (in, LONG, a)(in, LONG, b)(out, LONG, sum))
//         M(Name, (in, const OLECHAR*, who)(retval, BSTR, text), 0x1F4)
//     HALVO_COM_INTERFACE(ICalc, IUnknown, "8E4F...-...", HALVO_ICalc_METHODS)
//
//     struct Rec { ULONG n; Item* items; LPWSTR name; };
//     HALVO_COM_STRUCT(Rec, (F, n)(ARRAY, items, n)(WSTR, name))
//
// Each method is M(name, parameters[, dispid]); parameters are a sequence of
// (direction, ...) tuples, see the kinds below. Every method returns HRESULT.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "host/com/oleauto.h"
#include "host/com/unknown.h"
#include "host/com/wire.h"

namespace host::com::wire {

// ---- how each type travels ----

template <typename T>
struct Wire;  // a type without a specialisation cannot be described

template <typename T>
concept Scalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// A structure described with HALVO_COM_STRUCT.
template <typename T>
concept Described = requires(const T* p) { halvo_wire_struct(p); };

template <typename T>
concept Interface = std::is_base_of_v<IUnknown, T>;

template <typename T>
struct PodWire {
    static void put(Writer& w, const T& v) { w.pod(v); }
    static bool get(Reader& r, T& v) { return r.pod(v); }
    static void release(T&) {}
    static void clear(T& v) { v = T{}; }
};

template <Scalar T>
struct Wire<T> : PodWire<T> {};
template <> struct Wire<GUID> : PodWire<GUID> {};
template <> struct Wire<FILETIME> : PodWire<FILETIME> {};
template <> struct Wire<SYSTEMTIME> : PodWire<SYSTEMTIME> {};
template <> struct Wire<CY> : PodWire<CY> {};
template <> struct Wire<DECIMAL> : PodWire<DECIMAL> {};
template <> struct Wire<LARGE_INTEGER> : PodWire<LARGE_INTEGER> {};
template <> struct Wire<ULARGE_INTEGER> : PodWire<ULARGE_INTEGER> {};

// Non-template parts (marshal.cpp).
void put_bstr(Writer& w, BSTR b);
bool get_bstr(Reader& r, BSTR& b);
void put_wstr(Writer& w, const OLECHAR* s);
bool get_wstr(Reader& r, OLECHAR*& s);  // CoTaskMem
void put_str(Writer& w, const char* s);
bool get_str(Reader& r, char*& s);      // CoTaskMem
void put_variant(Writer& w, const VARIANT& v);
bool get_variant(Reader& r, VARIANT& v);  // v starts cleared; left releasable on failure
void put_safearray(Writer& w, SAFEARRAY* psa);
bool get_safearray(Reader& r, SAFEARRAY*& psa);
void put_interface(Writer& w, IUnknown* p, const IID& iid);
bool get_interface(Reader& r, const IID& iid, void** out);

// BSTR (the type OLECHAR*): length-prefixed, embedded NULs kept, null distinct from empty.
template <>
struct Wire<OLECHAR*> {
    static void put(Writer& w, OLECHAR* v) { put_bstr(w, v); }
    static bool get(Reader& r, OLECHAR*& v) { return get_bstr(r, v); }
    static void release(OLECHAR*& v) { SysFreeString(v); v = nullptr; }
    static void clear(OLECHAR*& v) { v = nullptr; }
};
// A zero-terminated wide string given in (const OLECHAR*); the receiver's copy is task memory.
template <>
struct Wire<const OLECHAR*> {
    static void put(Writer& w, const OLECHAR* v) { put_wstr(w, v); }
    static bool get(Reader& r, const OLECHAR*& v) {
        OLECHAR* s = nullptr;
        bool ok = get_wstr(r, s);
        v = s;
        return ok;
    }
    static void release(const OLECHAR*& v) { CoTaskMemFree(const_cast<OLECHAR*>(v)); v = nullptr; }
    static void clear(const OLECHAR*& v) { v = nullptr; }
};
template <>
struct Wire<const char*> {
    static void put(Writer& w, const char* v) { put_str(w, v); }
    static bool get(Reader& r, const char*& v) {
        char* s = nullptr;
        bool ok = get_str(r, s);
        v = s;
        return ok;
    }
    static void release(const char*& v) { CoTaskMemFree(const_cast<char*>(v)); v = nullptr; }
    static void clear(const char*& v) { v = nullptr; }
};
template <>
struct Wire<VARIANT> {
    static void put(Writer& w, const VARIANT& v) { put_variant(w, v); }
    static bool get(Reader& r, VARIANT& v) { return get_variant(r, v); }
    static void release(VARIANT& v) { VariantClear(&v); }
    static void clear(VARIANT& v) { VariantInit(&v); }
};
template <>
struct Wire<SAFEARRAY*> {
    static void put(Writer& w, SAFEARRAY* v) { put_safearray(w, v); }
    static bool get(Reader& r, SAFEARRAY*& v) { return get_safearray(r, v); }
    static void release(SAFEARRAY*& v) { SafeArrayDestroy(v); v = nullptr; }
    static void clear(SAFEARRAY*& v) { v = nullptr; }
};
// Interface pointers travel as object references; the receiver gets a proxy (or its
// own object back) holding one reference.
template <Interface T>
struct Wire<T*> {
    static void put(Writer& w, T* v) { put_interface(w, v, T::iid); }
    static bool get(Reader& r, T*& v) { return get_interface(r, T::iid, reinterpret_cast<void**>(&v)); }
    static void release(T*& v) { if (v) v->Release(); v = nullptr; }
    static void clear(T*& v) { v = nullptr; }
};
// Structures described with HALVO_COM_STRUCT.
template <Described T>
struct Wire<T> {
    static void put(Writer& w, const T& v) { halvo_wire_put(w, v); }
    static bool get(Reader& r, T& v) {
        if (!r.enter()) return false;
        bool ok = halvo_wire_get(r, v);
        r.leave();
        return ok;
    }
    static void release(T& v) { halvo_wire_release(v); }
    static void clear(T& v) { std::memset(static_cast<void*>(&v), 0, sizeof v); }
};

// A pointer to one value of a travelling type (not an interface, not a string): null
// or the value; the receiver's copy is task memory, freed with everything in it.
template <typename T>
concept Pointee = !Interface<T> && !std::is_same_v<std::remove_cv_t<T>, OLECHAR> &&
                  !std::is_same_v<std::remove_cv_t<T>, char> && !std::is_void_v<T> &&
                  requires(Writer& w, const std::remove_cv_t<T>& v) { Wire<std::remove_cv_t<T>>::put(w, v); };

template <Pointee T>
struct Wire<T*> {
    using V = std::remove_cv_t<T>;
    static void put(Writer& w, T* v) {
        w.flag(v != nullptr);
        if (v) Wire<V>::put(w, *v);
    }
    static bool get(Reader& r, T*& v) {
        v = nullptr;
        bool present;
        if (!r.flag(present)) return false;
        if (!present) return true;
        auto* p = static_cast<V*>(CoTaskMemAlloc(sizeof(V)));
        if (!p) return r.fail();
        std::memset(static_cast<void*>(p), 0, sizeof(V));
        if constexpr (std::is_same_v<V, VARIANT>) VariantInit(p);
        v = p;
        return Wire<V>::get(r, *p);
    }
    static void release(T*& v) {
        if (!v) return;
        V* p = const_cast<V*>(v);
        Wire<V>::release(*p);
        CoTaskMemFree(p);
        v = nullptr;
    }
    static void clear(T*& v) { v = nullptr; }
};

// Pieces of HALVO_COM_STRUCT (fields are copied through locals: they may be packed).
template <typename T>
void put_field(Writer& w, T v) { Wire<T>::put(w, v); }
template <typename T>
bool get_field(Reader& r, T& v) {
    Wire<T>::clear(v);
    return Wire<T>::get(r, v);
}
// Counts stay: an array field released later still needs its count.
template <typename T>
void release_field(T& v) {
    Wire<T>::release(v);
}
// An array field: a pointer to `count` elements in task memory.
template <typename T, typename N>
void put_array_field(Writer& w, T* items, N count) {
    w.flag(items != nullptr);
    if (!items) return;
    w.u32(static_cast<std::uint32_t>(count));
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(count); ++i) Wire<T>::put(w, items[i]);
}
template <typename T, typename N>
bool get_array_field(Reader& r, T*& out, N count) {
    out = nullptr;
    bool present;
    if (!r.flag(present)) return false;
    if (!present) return true;
    std::uint32_t n;
    if (!r.count(n, 1)) return false;
    if (static_cast<std::uint64_t>(n) != static_cast<std::uint64_t>(count)) return r.fail();  // count comes first
    if (!r.charge(sizeof(T) * std::size_t{n})) return false;
    T* items = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * (n ? n : 1)));
    if (!items) return r.fail();
    std::memset(static_cast<void*>(items), 0, sizeof(T) * n);
    out = items;
    for (std::uint32_t i = 0; i < n; ++i) {
        Wire<T>::clear(items[i]);
        if (!Wire<T>::get(r, items[i])) return false;
    }
    return true;
}
template <typename T, typename N>
void release_array_field(T*& items, N count) {
    if (!items) return;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(count); ++i) release_field(items[i]);
    CoTaskMemFree(items);
    items = nullptr;
}
}  // namespace host::com::wire

// ---- the variant types of parameters, for type information and IDispatch ----

struct IDispatch;

namespace host::com::idl {

template <typename T>
constexpr VARTYPE vt_of() {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) return VT_BOOL;
    else if constexpr (std::is_same_v<V, std::int8_t> || std::is_same_v<V, char>) return VT_I1;
    else if constexpr (std::is_same_v<V, std::uint8_t>) return VT_UI1;
    else if constexpr (std::is_same_v<V, std::int16_t>) return VT_I2;
    else if constexpr (std::is_same_v<V, std::uint16_t>) return VT_UI2;
    else if constexpr (std::is_same_v<V, std::int32_t>) return VT_I4;
    else if constexpr (std::is_same_v<V, std::uint32_t>) return VT_UI4;
    else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, long long>) return VT_I8;
    else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, unsigned long long>) return VT_UI8;
    else if constexpr (std::is_same_v<V, float>) return VT_R4;
    else if constexpr (std::is_same_v<V, double>) return VT_R8;
    else if constexpr (std::is_enum_v<V>) return VT_I4;
    else if constexpr (std::is_same_v<V, CY>) return VT_CY;
    else if constexpr (std::is_same_v<V, OLECHAR*>) return VT_BSTR;
    else if constexpr (std::is_same_v<V, const OLECHAR*>) return VT_LPWSTR;
    else if constexpr (std::is_same_v<V, VARIANT>) return VT_VARIANT;
    else if constexpr (std::is_same_v<V, SAFEARRAY*>) return VT_SAFEARRAY;
    else if constexpr (std::is_same_v<V, IDispatch*>) return VT_DISPATCH;
    else if constexpr (std::is_pointer_v<V> && std::is_base_of_v<IUnknown, std::remove_pointer_t<V>>) return VT_UNKNOWN;
    else return VT_USERDEFINED;
}

}  // namespace host::com::idl

// ---- proxies and the interface table ----

struct DISPPARAMS;

namespace host::com::detail {

// What a proxy calls through: one per remote object (host/com's proxy manager).
class ProxyChannel {
public:
    virtual ULONG add_ref() = 0;
    virtual ULONG release() = 0;
    virtual HRESULT query_interface(const IID& iid, void** ppv) = 0;
    // Sends the arguments and waits for the reply. S_OK and the reply bytes (the
    // method's HRESULT, then its out values), or the failure of the call in transit.
    virtual HRESULT call(const IID& iid, unsigned method, wire::Writer& args, std::vector<std::uint8_t>& reply) = 0;
    virtual wire::MarshalContext* marshal_context() = 0;

protected:
    ~ProxyChannel() = default;
};

// The owner side of one interface proxy.
class InterfaceProxyBase {
public:
    virtual ~InterfaceProxyBase() = default;
    virtual void* interface_pointer() = 0;
};

template <typename Itf>
struct RootProxy : Itf, InterfaceProxyBase {
    explicit RootProxy(ProxyChannel* ch) : ch_(ch) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { return ch_->query_interface(riid, ppv); }
    ULONG STDMETHODCALLTYPE AddRef() override { return ch_->add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return ch_->release(); }
    void* interface_pointer() override { return static_cast<Itf*>(this); }
    ProxyChannel* halvo_channel() const { return ch_; }

private:
    ProxyChannel* ch_;
};

// One call made by a generated proxy method.
class ProxyCall {
public:
    ProxyCall(ProxyChannel* ch, const IID& iid, unsigned method)
        : w(ch->marshal_context()), ch_(ch), iid_(iid), method_(method) {}
    ~ProxyCall() {
        if (!finished_) run_cleanups();
    }
    ProxyCall(const ProxyCall&) = delete;
    ProxyCall& operator=(const ProxyCall&) = delete;

    bool invoke() {
        if (FAILED(w.error())) {
            result_ = w.error();
            return false;
        }
        HRESULT hr = ch_->call(iid_, method_, w, reply_);
        if (FAILED(hr)) {
            result_ = hr;
            return false;
        }
        r = wire::Reader(reply_.data(), reply_.size(), ch_->marshal_context());
        std::int32_t mhr;
        if (!r.pod(mhr)) {
            result_ = RPC_E_INVALID_DATAPACKET;
            return false;
        }
        result_ = mhr;
        return true;
    }
    HRESULT result() const { return result_; }
    // Out values decoded so far are freed again when the reply turns out malformed.
    template <typename T>
    void decoded(T* p) {
        cleanups_.push_back({[](void* q) {
                                 wire::Wire<T>::release(*static_cast<T*>(q));
                                 wire::Wire<T>::clear(*static_cast<T*>(q));
                             },
                             p});
    }
    void decoded_fn(void (*fn)(void*), void* p) { cleanups_.push_back({fn, p}); }
    HRESULT finish() {
        finished_ = true;
        if (!r.ok() || r.left() != 0) {
            run_cleanups();
            return RPC_E_INVALID_DATAPACKET;
        }
        return result_;
    }

    wire::Writer w;
    wire::Reader r;

private:
    void run_cleanups() {
        for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) it->first(it->second);
        cleanups_.clear();
    }
    ProxyChannel* ch_;
    IID iid_;
    unsigned method_;
    std::vector<std::uint8_t> reply_;
    HRESULT result_ = S_OK;
    bool finished_ = false;
    std::vector<std::pair<void (*)(void*), void*>> cleanups_;
};

// Parameter flags of the method table.
inline constexpr unsigned kParamIn = 1;
inline constexpr unsigned kParamOut = 2;
inline constexpr unsigned kParamRetval = 4;

struct ParamInfo {
    const char* name;
    VARTYPE vt;       // VT_USERDEFINED for what IDispatch cannot carry
    unsigned flags;
};

using InvokeFn = HRESULT (*)(void* itf, DISPPARAMS* params, VARIANT* result, UINT* arg_err);

struct MethodInfo {
    const char* name;
    unsigned slot;   // method number, counting IUnknown's three
    DISPID dispid;
    InvokeFn invoke;
    const ParamInfo* params;
    unsigned param_count;
};

struct MadeProxy {
    InterfaceProxyBase* owner;
    void* itf;
};

using StubFn = HRESULT (*)(void* itf, unsigned method, wire::Reader& args, wire::Writer& reply);
using MakeProxyFn = MadeProxy (*)(ProxyChannel* ch);

struct InterfaceInfo {
    IID iid;
    const char* name;
    IID base;
    unsigned method_end;    // one past the last method number
    StubFn stub;            // null for interfaces that never cross processes
    MakeProxyFn make_proxy;
    const MethodInfo* methods;  // own methods only
    unsigned method_count;
};

// The interface table of the process (registered by every description).
bool register_interface(const InterfaceInfo& info);
const InterfaceInfo* find_interface(const IID& iid);

}  // namespace host::com::detail

// ---- parameter kinds ----

namespace host::com::idl {

using detail::ProxyCall;
using wire::Wire;

// IDispatch arguments of one DispInvoke.
class DispArgs {
public:
    DispArgs(DISPPARAMS* dp, VARIANT* result, UINT* arg_err, unsigned expected);
    HRESULT check() const { return check_; }
    VARIANT* next();   // the next positional argument, first parameter first
    VARIANT* result() const { return result_; }
    void fail_arg() { if (arg_err_) *arg_err_ = last_; }
    UINT index() const { return last_; }

private:
    DISPPARAMS* dp_;
    VARIANT* result_;
    UINT* arg_err_;
    UINT pos_ = 0, last_ = 0;
    HRESULT check_ = S_OK;
};

// Value <-> VARIANT for IDispatch (owned copies both ways).
HRESULT variant_to_interface(const VARIANT& v, const IID& iid, void** out);

template <typename V>
HRESULT from_variant(const VARIANT& src, V& out) {
    constexpr VARTYPE vt = vt_of<V>();
    if constexpr (std::is_same_v<V, VARIANT>) {
        VariantInit(&out);
        return VariantCopyInd(&out, &src);
    } else if constexpr (std::is_pointer_v<V> && std::is_base_of_v<IUnknown, std::remove_pointer_t<V>>) {
        return variant_to_interface(src, std::remove_pointer_t<V>::iid, reinterpret_cast<void**>(&out));
    } else if constexpr (vt == VT_USERDEFINED || vt == VT_LPWSTR || vt == VT_SAFEARRAY) {
        if constexpr (std::is_same_v<V, SAFEARRAY*>) {
            if (!(src.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
            return SafeArrayCopy((src.vt & VT_BYREF) ? *src.pparray : src.parray, &out);
        }
        return DISP_E_TYPEMISMATCH;
    } else {
        VARIANT c;
        VariantInit(&c);
        HRESULT hr = VariantChangeType(&c, &src, 0, vt);
        if (FAILED(hr)) return hr;
        if constexpr (std::is_same_v<V, bool>) out = c.boolVal != 0;
        else if constexpr (std::is_same_v<V, OLECHAR*>) out = c.bstrVal;  // ownership moves
        else std::memcpy(&out, &c.llVal, sizeof(V));
        return S_OK;
    }
}

template <typename V>
HRESULT to_variant(const V& v, VARIANT& out) {
    constexpr VARTYPE vt = vt_of<V>();
    VariantInit(&out);
    if constexpr (std::is_same_v<V, VARIANT>) {
        return VariantCopy(&out, &v);
    } else if constexpr (std::is_pointer_v<V> && std::is_base_of_v<IUnknown, std::remove_pointer_t<V>>) {
        out.vt = vt;
        out.punkVal = v;
        if (v) v->AddRef();
        return S_OK;
    } else if constexpr (std::is_same_v<V, SAFEARRAY*>) {
        if (!v) return S_OK;
        VARTYPE evt;
        if (FAILED(SafeArrayGetVartype(v, &evt))) return DISP_E_TYPEMISMATCH;
        out.vt = VT_ARRAY | evt;
        return SafeArrayCopy(v, &out.parray);
    } else if constexpr (vt == VT_USERDEFINED || vt == VT_LPWSTR) {
        return DISP_E_TYPEMISMATCH;
    } else if constexpr (std::is_same_v<V, OLECHAR*>) {
        out.vt = VT_BSTR;
        out.bstrVal = v ? SysAllocStringLen(v, SysStringLen(v)) : nullptr;
        return (v && !out.bstrVal) ? E_OUTOFMEMORY : S_OK;
    } else if constexpr (std::is_same_v<V, bool>) {
        out.vt = VT_BOOL;
        out.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    } else {
        out.vt = vt;
        std::memcpy(&out.llVal, &v, sizeof(V));
        return S_OK;
    }
}

// Writes a value into a by-reference argument (or a plain VARIANT for VT_BYREF|VT_VARIANT).
HRESULT store_byref(VARIANT* target, VARIANT& value);

template <typename V>
std::optional<std::uint64_t> count_of(const V& v) {
    if constexpr (std::is_integral_v<V>) {
        if constexpr (std::is_signed_v<V>) {
            if (v < 0) return std::nullopt;
        }
        return static_cast<std::uint64_t>(v);
    } else {
        return std::nullopt;
    }
}

// Common parts of the stub-side holders.
struct HolderBase {
    bool prepare() { return true; }
    HRESULT from_disp(DispArgs&) { return DISP_E_TYPEMISMATCH; }
    void to_disp(DispArgs&) {}
};

template <typename T>
struct In {
    using V = std::remove_cvref_t<T>;
    static constexpr unsigned flags = detail::kParamIn;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return vt_of<V>(); }
    static void proxy_clear(const T&) {}
    static void proxy_put(ProxyCall& c, const T& v) { Wire<V>::put(c.w, v); }
    static void proxy_get(ProxyCall&, const T&) {}
    struct stub : HolderBase {
        V v;
        stub() { Wire<V>::clear(v); }
        ~stub() { Wire<V>::release(v); }
        bool get(wire::Reader& r) { return Wire<V>::get(r, v); }
        T arg() { return v; }
        void put(wire::Writer&) {}
        std::optional<std::uint64_t> count() const { return count_of(v); }
        const V& value() const { return v; }
        HRESULT from_disp(DispArgs& a) {
            VARIANT* src = a.next();
            if (!src) return DISP_E_PARAMNOTFOUND;
            HRESULT hr = from_variant(*src, v);
            if (FAILED(hr)) a.fail_arg();
            return hr;
        }
    };
};

template <typename T>
struct Out {
    static constexpr unsigned flags = detail::kParamOut;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return vt_of<T>(); }
    static void proxy_clear(T* p) {
        if (p) Wire<T>::clear(*p);
    }
    static void proxy_put(ProxyCall& c, T* p) { c.w.flag(p != nullptr); }
    static void proxy_get(ProxyCall& c, T* p) {
        if (!p || !c.r.ok()) return;
        Wire<T>::get(c.r, *p);
        c.decoded(p);
    }
    struct stub : HolderBase {
        T v;
        bool present = false;
        VARIANT* target = nullptr;
        stub() { Wire<T>::clear(v); }
        ~stub() { Wire<T>::release(v); }
        bool get(wire::Reader& r) { return r.flag(present); }
        T* arg() { return present ? &v : nullptr; }
        void put(wire::Writer& w) {
            if (present) Wire<T>::put(w, v);
        }
        std::optional<std::uint64_t> count() const { return present ? count_of(v) : std::nullopt; }
        const T& value() const { return v; }
        HRESULT from_disp(DispArgs& a) {
            target = a.next();
            if (!target) return DISP_E_PARAMNOTFOUND;
            if (!(target->vt & VT_BYREF) || !target->byref) {
                a.fail_arg();
                return DISP_E_TYPEMISMATCH;
            }
            present = true;
            return S_OK;
        }
        void to_disp(DispArgs&) {
            if (!target) return;
            VARIANT tmp;
            if (SUCCEEDED(to_variant(v, tmp))) store_byref(target, tmp);
        }
    };
};

template <typename T>
struct InOut {
    static constexpr unsigned flags = detail::kParamIn | detail::kParamOut;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return vt_of<T>(); }
    static void proxy_clear(T*) {}
    static void proxy_put(ProxyCall& c, T* p) {
        c.w.flag(p != nullptr);
        if (p) Wire<T>::put(c.w, *p);
    }
    static void proxy_get(ProxyCall& c, T* p) {
        if (!p || !c.r.ok()) return;
        T v;
        Wire<T>::clear(v);
        bool ok = Wire<T>::get(c.r, v);
        if (!ok) {
            Wire<T>::release(v);
            return;
        }
        Wire<T>::release(*p);
        *p = v;
    }
    struct stub : Out<T>::stub {
        bool get(wire::Reader& r) {
            if (!r.flag(this->present)) return false;
            return !this->present || Wire<T>::get(r, this->v);
        }
        HRESULT from_disp(DispArgs& a) {
            HRESULT hr = Out<T>::stub::from_disp(a);
            if (FAILED(hr)) return hr;
            VARIANT cur;
            VariantInit(&cur);
            hr = VariantCopyInd(&cur, this->target);
            if (SUCCEEDED(hr)) hr = from_variant(cur, this->v);
            VariantClear(&cur);
            if (FAILED(hr)) a.fail_arg();
            return hr;
        }
    };
};

template <typename T>
struct Retval : Out<T> {
    static constexpr unsigned flags = detail::kParamOut | detail::kParamRetval;
    static constexpr int disp_args = 0;
    struct stub : Out<T>::stub {
        HRESULT from_disp(DispArgs&) {
            this->present = true;
            return S_OK;
        }
        void to_disp(DispArgs& a) {
            if (!a.result()) return;
            VARIANT tmp;
            if (SUCCEEDED(to_variant(this->v, tmp))) {
                VariantClear(a.result());
                *a.result() = tmp;
            }
        }
    };
};

// void** whose interface is named by another (in, REFIID) parameter.
struct OutIid {
    static constexpr unsigned flags = detail::kParamOut;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return VT_UNKNOWN; }
    static void proxy_clear(void** p) {
        if (p) *p = nullptr;
    }
    static void proxy_put(ProxyCall& c, void** p, const IID&) { c.w.flag(p != nullptr); }
    static void proxy_get(ProxyCall& c, void** p, const IID& iid) {
        if (!p || !c.r.ok()) return;
        wire::get_interface(c.r, iid, p);
        c.decoded_fn(
            [](void* q) {
                auto** pp = static_cast<IUnknown**>(q);
                if (*pp) (*pp)->Release();
                *pp = nullptr;
            },
            p);
    }
    struct stub : HolderBase {
        void* v = nullptr;
        bool present = false;
        IID iid{};
        ~stub() {
            if (v) static_cast<IUnknown*>(v)->Release();
        }
        bool get(wire::Reader& r) { return r.flag(present); }
        template <typename R>
        bool prepare(const R& riid) {
            iid = riid.value();
            return true;
        }
        void** arg() { return present ? &v : nullptr; }
        template <typename R>
        void put(wire::Writer& w, const R&) {
            if (present) wire::put_interface(w, static_cast<IUnknown*>(v), iid);
        }
    };
};

// Bytes in: a pointer and the parameter that counts them.
struct InBytes {
    static constexpr unsigned flags = detail::kParamIn;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return VT_USERDEFINED; }
    static void proxy_clear(const void*) {}
    template <typename N>
    static void proxy_put(ProxyCall& c, const void* p, N size) {
        c.w.flag(p != nullptr);
        if (!p) return;
        std::uint64_t n = static_cast<std::uint64_t>(size);
        if (n > 0xFFFFFFFFu) {
            c.w.fail(E_INVALIDARG);
            return;
        }
        c.w.u32(static_cast<std::uint32_t>(n));
        c.w.raw(p, n);
    }
    template <typename N>
    static void proxy_get(ProxyCall&, const void*, N) {}
    struct stub : HolderBase {
        const std::uint8_t* data = nullptr;
        std::uint32_t n = 0;
        bool present = false;
        bool get(wire::Reader& r) {
            if (!r.flag(present)) return false;
            if (!present) return true;
            if (!r.u32(n)) return false;
            data = r.take(n);
            return data != nullptr;
        }
        template <typename S>
        bool prepare(const S& size) {
            auto c = size.count();
            return !present || (c && *c == n);
        }
        const void* arg() {
            static const std::uint8_t empty = 0;
            return present ? (n ? data : &empty) : nullptr;
        }
        template <typename S>
        void put(wire::Writer&, const S&) {}
    };
};

inline constexpr std::uint64_t kMaxOutBuffer = 64u << 20;

// Bytes out: a buffer, the parameter giving its size, and an optional out count of bytes filled.
struct OutBytes {
    static constexpr unsigned flags = detail::kParamOut;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return VT_USERDEFINED; }
    static void proxy_clear(void*) {}
    template <typename N, typename L>
    static void proxy_put(ProxyCall& c, void* p, N, L) { c.w.flag(p != nullptr); }
    template <typename N, typename L>
    static void proxy_get(ProxyCall& c, void* p, N size, L) {
        if (!p || !c.r.ok()) return;
        std::uint32_t n;
        if (!c.r.u32(n)) return;
        if (n > static_cast<std::uint64_t>(size)) {
            c.r.fail();
            return;
        }
        c.r.raw(p, n);
    }
    struct stub : HolderBase {
        std::vector<std::uint8_t> data;
        bool present = false;
        bool get(wire::Reader& r) { return r.flag(present); }
        template <typename S, typename L>
        bool prepare(const S& size, const L&) {
            if (!present) return true;
            auto c = size.count();
            if (!c || *c > kMaxOutBuffer) return false;
            data.assign(static_cast<std::size_t>(*c), 0);
            return true;
        }
        void* arg() { return present ? static_cast<void*>(data.data()) : nullptr; }
        template <typename S, typename L>
        void put(wire::Writer& w, const S&, const L& len) {
            if (!present) return;
            std::uint64_t n = data.size();
            if (auto filled = len.count()) n = std::min<std::uint64_t>(n, *filled);
            w.u32(static_cast<std::uint32_t>(n));
            w.raw(data.data(), static_cast<std::size_t>(n));
        }
    };
};

// An array in: a pointer and the parameter that counts its elements.
template <typename T>
struct InArray {
    static constexpr unsigned flags = detail::kParamIn;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return VT_USERDEFINED; }
    static void proxy_clear(const T*) {}
    template <typename N>
    static void proxy_put(ProxyCall& c, const T* p, N count) {
        c.w.flag(p != nullptr);
        if (!p) return;
        c.w.u32(static_cast<std::uint32_t>(count));
        for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(count); ++i) Wire<T>::put(c.w, p[i]);
    }
    template <typename N>
    static void proxy_get(ProxyCall&, const T*, N) {}
    struct stub : HolderBase {
        std::vector<T> items;
        bool present = false;
        ~stub() {
            for (auto& i : items) Wire<T>::release(i);
        }
        bool get(wire::Reader& r) {
            if (!r.flag(present)) return false;
            if (!present) return true;
            std::uint32_t n;
            if (!r.count(n, 1) || !r.charge(sizeof(T) * std::size_t{n})) return false;
            items.resize(n);
            for (auto& i : items) Wire<T>::clear(i);
            for (auto& i : items)
                if (!Wire<T>::get(r, i)) return false;
            return true;
        }
        template <typename S>
        bool prepare(const S& count) {
            auto c = count.count();
            return !present || (c && *c == items.size());
        }
        const T* arg() { return present ? items.data() : nullptr; }
        template <typename S>
        void put(wire::Writer&, const S&) {}
    };
};

// An array out: a buffer of `size` elements and an optional out count of elements filled.
template <typename T>
struct OutArray {
    static constexpr unsigned flags = detail::kParamOut;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return VT_USERDEFINED; }
    template <typename N, typename L>
    static void proxy_put(ProxyCall& c, T* p, N, L) { c.w.flag(p != nullptr); }
    static void proxy_clear(T*) {}
    template <typename N, typename L>
    static void proxy_get(ProxyCall& c, T* p, N size, L) {
        if (!p || !c.r.ok()) return;
        std::uint32_t n;
        if (!c.r.u32(n)) return;
        if (n > static_cast<std::uint64_t>(size)) {
            c.r.fail();
            return;
        }
        for (std::uint32_t i = 0; i < n && c.r.ok(); ++i) {
            Wire<T>::clear(p[i]);
            Wire<T>::get(c.r, p[i]);
            c.decoded(&p[i]);
        }
    }
    struct stub : HolderBase {
        std::vector<T> items;
        bool present = false;
        ~stub() {
            for (auto& i : items) Wire<T>::release(i);
        }
        bool get(wire::Reader& r) { return r.flag(present); }
        template <typename S, typename L>
        bool prepare(const S& size, const L&) {
            if (!present) return true;
            auto c = size.count();
            if (!c || *c > kMaxOutBuffer / sizeof(T)) return false;
            items.resize(static_cast<std::size_t>(*c));
            for (auto& i : items) Wire<T>::clear(i);
            return true;
        }
        T* arg() { return present ? items.data() : nullptr; }
        template <typename S, typename L>
        void put(wire::Writer& w, const S&, const L& len) {
            if (!present) return;
            std::uint64_t n = items.size();
            if (auto filled = len.count()) n = std::min<std::uint64_t>(n, *filled);
            w.u32(static_cast<std::uint32_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) Wire<T>::put(w, items[i]);
        }
    };
};

// A zero-terminated wide string out, in task memory (LPOLESTR*).
struct OutWstr {
    static constexpr unsigned flags = detail::kParamOut;
    static constexpr int disp_args = 1;
    template <int = 0>
    static constexpr VARTYPE vt() { return VT_LPWSTR; }
    static void proxy_clear(LPOLESTR* p) {
        if (p) *p = nullptr;
    }
    static void proxy_put(ProxyCall& c, LPOLESTR* p) { c.w.flag(p != nullptr); }
    static void proxy_get(ProxyCall& c, LPOLESTR* p) {
        if (!p || !c.r.ok()) return;
        wire::get_wstr(c.r, *p);
        c.decoded_fn(
            [](void* q) {
                auto* s = static_cast<LPOLESTR*>(q);
                CoTaskMemFree(*s);
                *s = nullptr;
            },
            p);
    }
    struct stub : HolderBase {
        LPOLESTR v = nullptr;
        bool present = false;
        ~stub() { CoTaskMemFree(v); }
        bool get(wire::Reader& r) { return r.flag(present); }
        LPOLESTR* arg() { return present ? &v : nullptr; }
        void put(wire::Writer& w) {
            if (present) wire::put_wstr(w, v);
        }
    };
};

}  // namespace host::com::idl

// ---- the description macros ----

#define HALVO_IDL_CAT(a, b) HALVO_IDL_CAT_I(a, b)
#define HALVO_IDL_CAT_I(a, b) a##b
#define HALVO_IDL_EXPAND(...) __VA_ARGS__
// Pastes _END to the last token of a sequence walk (the walker left behind).
#define HALVO_IDL_END(e, ...) HALVO_IDL_END_I(e, __VA_ARGS__)
#define HALVO_IDL_END_I(e, ...) __VA_ARGS__##e
#define HALVO_IDL_DROP(...) HALVO_IDL_DROP_I(__VA_ARGS__)
#define HALVO_IDL_DROP_I(x, ...) __VA_ARGS__
#define HALVO_IDL_DISPID(dflt, ...) (static_cast<DISPID>(dflt) __VA_OPT__(*0 + static_cast<DISPID>(__VA_ARGS__)))

// Parameter kinds, each normalised to (kind, declared type, name, referenced parameters...).
#define HALVO_IDL_NORM(dir, ...) HALVO_IDL_NORM_##dir(__VA_ARGS__)
#define HALVO_IDL_NORM_in(T, n) (::host::com::idl::In<T>, T, n)
#define HALVO_IDL_NORM_out(T, n) (::host::com::idl::Out<T>, T*, n)
#define HALVO_IDL_NORM_inout(T, n) (::host::com::idl::InOut<T>, T*, n)
#define HALVO_IDL_NORM_retval(T, n) (::host::com::idl::Retval<T>, T*, n)
#define HALVO_IDL_NORM_out_iid(riid, n) (::host::com::idl::OutIid, void**, n, riid)
#define HALVO_IDL_NORM_in_bytes(n, size) (::host::com::idl::InBytes, const void*, n, size)
#define HALVO_IDL_NORM_out_bytes(n, size, len) (::host::com::idl::OutBytes, void*, n, size, len)
#define HALVO_IDL_NORM_in_array(T, n, count) (::host::com::idl::InArray<T>, const T*, n, count)
#define HALVO_IDL_NORM_out_array(T, n, size, len) (::host::com::idl::OutArray<T>, T*, n, size, len)
#define HALVO_IDL_NORM_out_wstr(n) (::host::com::idl::OutWstr, LPOLESTR*, n)

#define HALVO_IDL_DECL(seq) HALVO_IDL_END(_END, HALVO_IDL_DECL_A seq)
#define HALVO_IDL_DECL_A(...) HALVO_IDL_DECL_ONE(__VA_ARGS__) HALVO_IDL_DECL_B
#define HALVO_IDL_DECL_B(...) HALVO_IDL_DECL_ONE(__VA_ARGS__) HALVO_IDL_DECL_A
#define HALVO_IDL_DECL_A_END
#define HALVO_IDL_DECL_B_END
#define HALVO_IDL_DECL_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_DECL_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_DECL_DO(K, D, n, ...) , D n

#define HALVO_IDL_PCLEAR(seq) HALVO_IDL_END(_END, HALVO_IDL_PCLEAR_A seq)
#define HALVO_IDL_PCLEAR_A(...) HALVO_IDL_PCLEAR_ONE(__VA_ARGS__) HALVO_IDL_PCLEAR_B
#define HALVO_IDL_PCLEAR_B(...) HALVO_IDL_PCLEAR_ONE(__VA_ARGS__) HALVO_IDL_PCLEAR_A
#define HALVO_IDL_PCLEAR_A_END
#define HALVO_IDL_PCLEAR_B_END
#define HALVO_IDL_PCLEAR_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_PCLEAR_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_PCLEAR_DO(K, D, n, ...) K::proxy_clear(n);

#define HALVO_IDL_PPUT(seq) HALVO_IDL_END(_END, HALVO_IDL_PPUT_A seq)
#define HALVO_IDL_PPUT_A(...) HALVO_IDL_PPUT_ONE(__VA_ARGS__) HALVO_IDL_PPUT_B
#define HALVO_IDL_PPUT_B(...) HALVO_IDL_PPUT_ONE(__VA_ARGS__) HALVO_IDL_PPUT_A
#define HALVO_IDL_PPUT_A_END
#define HALVO_IDL_PPUT_B_END
#define HALVO_IDL_PPUT_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_PPUT_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_PPUT_DO(K, D, n, ...) K::proxy_put(halvo_c, n __VA_OPT__(,) __VA_ARGS__);

#define HALVO_IDL_PGET(seq) HALVO_IDL_END(_END, HALVO_IDL_PGET_A seq)
#define HALVO_IDL_PGET_A(...) HALVO_IDL_PGET_ONE(__VA_ARGS__) HALVO_IDL_PGET_B
#define HALVO_IDL_PGET_B(...) HALVO_IDL_PGET_ONE(__VA_ARGS__) HALVO_IDL_PGET_A
#define HALVO_IDL_PGET_A_END
#define HALVO_IDL_PGET_B_END
#define HALVO_IDL_PGET_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_PGET_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_PGET_DO(K, D, n, ...) K::proxy_get(halvo_c, n __VA_OPT__(,) __VA_ARGS__);

#define HALVO_IDL_SDECL(seq) HALVO_IDL_END(_END, HALVO_IDL_SDECL_A seq)
#define HALVO_IDL_SDECL_A(...) HALVO_IDL_SDECL_ONE(__VA_ARGS__) HALVO_IDL_SDECL_B
#define HALVO_IDL_SDECL_B(...) HALVO_IDL_SDECL_ONE(__VA_ARGS__) HALVO_IDL_SDECL_A
#define HALVO_IDL_SDECL_A_END
#define HALVO_IDL_SDECL_B_END
#define HALVO_IDL_SDECL_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_SDECL_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_SDECL_DO(K, D, n, ...) typename K::stub n;

#define HALVO_IDL_SGET(seq) HALVO_IDL_END(_END, HALVO_IDL_SGET_A seq)
#define HALVO_IDL_SGET_A(...) HALVO_IDL_SGET_ONE(__VA_ARGS__) HALVO_IDL_SGET_B
#define HALVO_IDL_SGET_B(...) HALVO_IDL_SGET_ONE(__VA_ARGS__) HALVO_IDL_SGET_A
#define HALVO_IDL_SGET_A_END
#define HALVO_IDL_SGET_B_END
#define HALVO_IDL_SGET_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_SGET_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_SGET_DO(K, D, n, ...) if (!n.get(halvo_r)) return RPC_E_INVALID_DATAPACKET;

#define HALVO_IDL_SPREP(seq) HALVO_IDL_END(_END, HALVO_IDL_SPREP_A seq)
#define HALVO_IDL_SPREP_A(...) HALVO_IDL_SPREP_ONE(__VA_ARGS__) HALVO_IDL_SPREP_B
#define HALVO_IDL_SPREP_B(...) HALVO_IDL_SPREP_ONE(__VA_ARGS__) HALVO_IDL_SPREP_A
#define HALVO_IDL_SPREP_A_END
#define HALVO_IDL_SPREP_B_END
#define HALVO_IDL_SPREP_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_SPREP_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_SPREP_DO(K, D, n, ...) if (!n.prepare(__VA_ARGS__)) return RPC_E_INVALID_DATAPACKET;

#define HALVO_IDL_SARG(seq) HALVO_IDL_END(_END, HALVO_IDL_SARG_A seq)
#define HALVO_IDL_SARG_A(...) HALVO_IDL_SARG_ONE(__VA_ARGS__) HALVO_IDL_SARG_B
#define HALVO_IDL_SARG_B(...) HALVO_IDL_SARG_ONE(__VA_ARGS__) HALVO_IDL_SARG_A
#define HALVO_IDL_SARG_A_END
#define HALVO_IDL_SARG_B_END
#define HALVO_IDL_SARG_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_SARG_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_SARG_DO(K, D, n, ...) , n.arg()

#define HALVO_IDL_SPUT(seq) HALVO_IDL_END(_END, HALVO_IDL_SPUT_A seq)
#define HALVO_IDL_SPUT_A(...) HALVO_IDL_SPUT_ONE(__VA_ARGS__) HALVO_IDL_SPUT_B
#define HALVO_IDL_SPUT_B(...) HALVO_IDL_SPUT_ONE(__VA_ARGS__) HALVO_IDL_SPUT_A
#define HALVO_IDL_SPUT_A_END
#define HALVO_IDL_SPUT_B_END
#define HALVO_IDL_SPUT_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_SPUT_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_SPUT_DO(K, D, n, ...) n.put(halvo_w __VA_OPT__(,) __VA_ARGS__);

#define HALVO_IDL_IGET(seq) HALVO_IDL_END(_END, HALVO_IDL_IGET_A seq)
#define HALVO_IDL_IGET_A(...) HALVO_IDL_IGET_ONE(__VA_ARGS__) HALVO_IDL_IGET_B
#define HALVO_IDL_IGET_B(...) HALVO_IDL_IGET_ONE(__VA_ARGS__) HALVO_IDL_IGET_A
#define HALVO_IDL_IGET_A_END
#define HALVO_IDL_IGET_B_END
#define HALVO_IDL_IGET_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_IGET_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_IGET_DO(K, D, n, ...) if (HRESULT halvo_e = n.from_disp(halvo_a); FAILED(halvo_e)) return halvo_e;

#define HALVO_IDL_IPREP(seq) HALVO_IDL_END(_END, HALVO_IDL_IPREP_A seq)
#define HALVO_IDL_IPREP_A(...) HALVO_IDL_IPREP_ONE(__VA_ARGS__) HALVO_IDL_IPREP_B
#define HALVO_IDL_IPREP_B(...) HALVO_IDL_IPREP_ONE(__VA_ARGS__) HALVO_IDL_IPREP_A
#define HALVO_IDL_IPREP_A_END
#define HALVO_IDL_IPREP_B_END
#define HALVO_IDL_IPREP_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_IPREP_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_IPREP_DO(K, D, n, ...) if (!n.prepare(__VA_ARGS__)) return DISP_E_TYPEMISMATCH;

#define HALVO_IDL_IPUT(seq) HALVO_IDL_END(_END, HALVO_IDL_IPUT_A seq)
#define HALVO_IDL_IPUT_A(...) HALVO_IDL_IPUT_ONE(__VA_ARGS__) HALVO_IDL_IPUT_B
#define HALVO_IDL_IPUT_B(...) HALVO_IDL_IPUT_ONE(__VA_ARGS__) HALVO_IDL_IPUT_A
#define HALVO_IDL_IPUT_A_END
#define HALVO_IDL_IPUT_B_END
#define HALVO_IDL_IPUT_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_IPUT_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_IPUT_DO(K, D, n, ...) n.to_disp(halvo_a);

#define HALVO_IDL_NARG(seq) HALVO_IDL_END(_END, HALVO_IDL_NARG_A seq)
#define HALVO_IDL_NARG_A(...) HALVO_IDL_NARG_ONE(__VA_ARGS__) HALVO_IDL_NARG_B
#define HALVO_IDL_NARG_B(...) HALVO_IDL_NARG_ONE(__VA_ARGS__) HALVO_IDL_NARG_A
#define HALVO_IDL_NARG_A_END
#define HALVO_IDL_NARG_B_END
#define HALVO_IDL_NARG_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_NARG_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_NARG_DO(K, D, n, ...) + K::disp_args

#define HALVO_IDL_PINFO(seq) HALVO_IDL_END(_END, HALVO_IDL_PINFO_A seq)
#define HALVO_IDL_PINFO_A(...) HALVO_IDL_PINFO_ONE(__VA_ARGS__) HALVO_IDL_PINFO_B
#define HALVO_IDL_PINFO_B(...) HALVO_IDL_PINFO_ONE(__VA_ARGS__) HALVO_IDL_PINFO_A
#define HALVO_IDL_PINFO_A_END
#define HALVO_IDL_PINFO_B_END
#define HALVO_IDL_PINFO_ONE(...) HALVO_IDL_EXPAND(HALVO_IDL_PINFO_DO HALVO_IDL_NORM(__VA_ARGS__))
#define HALVO_IDL_PINFO_DO(K, D, n, ...) {#n, K::template vt<>(), K::flags},

#define HALVO_IDL_FPUT(seq) HALVO_IDL_END(_END, HALVO_IDL_FPUT_A seq)
#define HALVO_IDL_FPUT_A(...) HALVO_IDL_FPUT_ONE(__VA_ARGS__) HALVO_IDL_FPUT_B
#define HALVO_IDL_FPUT_B(...) HALVO_IDL_FPUT_ONE(__VA_ARGS__) HALVO_IDL_FPUT_A
#define HALVO_IDL_FPUT_A_END
#define HALVO_IDL_FPUT_B_END
#define HALVO_IDL_FPUT_ONE(kind, ...) HALVO_IDL_FPUT_##kind(__VA_ARGS__)
#define HALVO_IDL_FPUT_F(n) ::host::com::wire::put_field<decltype(halvo_s.n)>(halvo_w, halvo_s.n);
#define HALVO_IDL_FPUT_WSTR(n) ::host::com::wire::put_wstr(halvo_w, halvo_s.n);
#define HALVO_IDL_FPUT_ARRAY(n, c) ::host::com::wire::put_array_field(halvo_w, halvo_s.n, halvo_s.c);

#define HALVO_IDL_FGET(seq) HALVO_IDL_END(_END, HALVO_IDL_FGET_A seq)
#define HALVO_IDL_FGET_A(...) HALVO_IDL_FGET_ONE(__VA_ARGS__) HALVO_IDL_FGET_B
#define HALVO_IDL_FGET_B(...) HALVO_IDL_FGET_ONE(__VA_ARGS__) HALVO_IDL_FGET_A
#define HALVO_IDL_FGET_A_END
#define HALVO_IDL_FGET_B_END
#define HALVO_IDL_FGET_ONE(kind, ...) HALVO_IDL_FGET_##kind(__VA_ARGS__)
#define HALVO_IDL_FGET_F(n) { decltype(halvo_s.n) halvo_v; bool halvo_ok = ::host::com::wire::get_field(halvo_r, halvo_v); halvo_s.n = halvo_v; if (!halvo_ok) return false; }
#define HALVO_IDL_FGET_WSTR(n) { OLECHAR* halvo_v = nullptr; bool halvo_ok = ::host::com::wire::get_wstr(halvo_r, halvo_v); halvo_s.n = halvo_v; if (!halvo_ok) return false; }
#define HALVO_IDL_FGET_ARRAY(n, c) { decltype(halvo_s.n) halvo_v = nullptr; bool halvo_ok = ::host::com::wire::get_array_field(halvo_r, halvo_v, halvo_s.c); halvo_s.n = halvo_v; if (!halvo_ok) return false; }

#define HALVO_IDL_FREL(seq) HALVO_IDL_END(_END, HALVO_IDL_FREL_A seq)
#define HALVO_IDL_FREL_A(...) HALVO_IDL_FREL_ONE(__VA_ARGS__) HALVO_IDL_FREL_B
#define HALVO_IDL_FREL_B(...) HALVO_IDL_FREL_ONE(__VA_ARGS__) HALVO_IDL_FREL_A
#define HALVO_IDL_FREL_A_END
#define HALVO_IDL_FREL_B_END
#define HALVO_IDL_FREL_ONE(kind, ...) HALVO_IDL_FREL_##kind(__VA_ARGS__)
#define HALVO_IDL_FREL_F(n) { decltype(halvo_s.n) halvo_v = halvo_s.n; ::host::com::wire::release_field(halvo_v); halvo_s.n = halvo_v; }
#define HALVO_IDL_FREL_WSTR(n) { CoTaskMemFree(halvo_s.n); halvo_s.n = nullptr; }
#define HALVO_IDL_FREL_ARRAY(n, c) { decltype(halvo_s.n) halvo_v = halvo_s.n; ::host::com::wire::release_array_field(halvo_v, halvo_s.c); halvo_s.n = halvo_v; }

// Method-level pieces.
#define HALVO_IDL_M_ENUM(name, params, ...) halvo_m_##name,
#define HALVO_IDL_M_DECL(name, params, ...) \
    virtual HRESULT STDMETHODCALLTYPE name(HALVO_IDL_DROP(HALVO_IDL_DECL(params))) = 0;
#define HALVO_IDL_M_PROXY(name, params, ...)                                                              \
    HRESULT STDMETHODCALLTYPE name(HALVO_IDL_DROP(HALVO_IDL_DECL(params))) override {                     \
        ::host::com::detail::ProxyCall halvo_c(this->halvo_channel(), halvo_self::iid, halvo_self::halvo_m_##name); \
        HALVO_IDL_PCLEAR(params)                                                                          \
        HALVO_IDL_PPUT(params)                                                                            \
        if (!halvo_c.invoke()) return halvo_c.result();                                                   \
        HALVO_IDL_PGET(params)                                                                            \
        return halvo_c.finish();                                                                          \
    }
#define HALVO_IDL_M_STUB(name, params, ...)                                               \
    case halvo_m_##name: {                                                                \
        HALVO_IDL_SDECL(params)                                                           \
        HALVO_IDL_SGET(params)                                                            \
        if (!halvo_r.ok() || halvo_r.left() != 0) return RPC_E_INVALID_DATAPACKET;        \
        HALVO_IDL_SPREP(params)                                                           \
        HRESULT halvo_hr = halvo_obj->name(HALVO_IDL_DROP(HALVO_IDL_SARG(params)));       \
        halvo_w.pod(static_cast<std::int32_t>(halvo_hr));                                 \
        HALVO_IDL_SPUT(params)                                                            \
        return S_OK;                                                                      \
    }
#define HALVO_IDL_M_INVOKE(name, params, ...)                                                               \
    static HRESULT halvo_invoke_##name(void* halvo_itf, DISPPARAMS* halvo_dp, VARIANT* halvo_result,        \
                                       UINT* halvo_argerr) {                                                \
        auto* halvo_obj = static_cast<halvo_self_*>(halvo_itf);                                             \
        ::host::com::idl::DispArgs halvo_a(halvo_dp, halvo_result, halvo_argerr, 0 HALVO_IDL_NARG(params)); \
        if (FAILED(halvo_a.check())) return halvo_a.check();                                                \
        HALVO_IDL_SDECL(params)                                                                             \
        HALVO_IDL_IGET(params)                                                                              \
        HALVO_IDL_IPREP(params)                                                                             \
        HRESULT halvo_hr = halvo_obj->name(HALVO_IDL_DROP(HALVO_IDL_SARG(params)));                         \
        if (SUCCEEDED(halvo_hr)) { HALVO_IDL_IPUT(params) }                                                 \
        return halvo_hr;                                                                                    \
    }
#define HALVO_IDL_M_PARAMS(name, params, ...) \
    static constexpr ::host::com::detail::ParamInfo halvo_p_##name[] = {HALVO_IDL_PINFO(params){nullptr, 0, 0}};
// The stubs, proxies and method tables are compiled once per program, in the source that
// defines HALVO_COM_DEFINE_INTERFACES as 1 before including the interfaces' header (see
// host/com/README.md); every other includer only registers them, which keeps the sources
// that include many interfaces cheap to compile.
#ifndef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0
#endif
#define HALVO_IDL_INFO_0(Name, Base, METHODS)
#define HALVO_IDL_INFO_1(Name, Base, METHODS)                                                          \
    const ::host::com::detail::InterfaceInfo& Name::halvo_info() {                              \
        using T = Name##_halvo_table;                                                                  \
        using S = Name;                                                                                \
        static const ::host::com::detail::MethodInfo methods[] = {                                     \
            METHODS(HALVO_IDL_M_TINFO){nullptr, 0, 0, nullptr, nullptr, 0}};                           \
        static const ::host::com::detail::InterfaceInfo info{                                          \
            Name::iid, #Name, Base::iid, Name::halvo_method_end, &Name::halvo_stub, &T::make_proxy,    \
            methods, static_cast<unsigned>(sizeof(methods) / sizeof(methods[0]) - 1)};                 \
        return info;                                                                                   \
    }

// An interface that crosses processes: the abstract class, its proxy, its stub, its
// method table, registered in the process's interface table.
#define HALVO_COM_INTERFACE(Name, Base, iidtext, METHODS)                                              \
    struct Name : Base {                                                                               \
        static constexpr IID iid = ::host::win::make_guid(iidtext);                                    \
        static constexpr const char* halvo_name = #Name;                                               \
        enum : unsigned { halvo_first_ = Base::halvo_method_end - 1, METHODS(HALVO_IDL_M_ENUM) halvo_end_ }; \
        static constexpr unsigned halvo_method_end = halvo_end_;                                       \
        METHODS(HALVO_IDL_M_DECL)                                                                      \
        template <typename Itf>                                                                        \
        struct halvo_proxy : Base::template halvo_proxy<Itf> {                                         \
            using halvo_self = Name;                                                                   \
            explicit halvo_proxy(::host::com::detail::ProxyChannel* ch) : Base::template halvo_proxy<Itf>(ch) {} \
            METHODS(HALVO_IDL_M_PROXY)                                                                 \
        };                                                                                             \
        static HRESULT halvo_stub(void* halvo_itf, unsigned halvo_method, ::host::com::wire::Reader& halvo_r, \
                                  ::host::com::wire::Writer& halvo_w) {                                \
            Name* halvo_obj = static_cast<Name*>(halvo_itf);                                           \
            if (halvo_method < static_cast<unsigned>(halvo_first_) + 1)                                \
                return Base::halvo_stub(static_cast<Base*>(halvo_obj), halvo_method, halvo_r, halvo_w); \
            switch (halvo_method) {                                                                    \
                METHODS(HALVO_IDL_M_STUB)                                                              \
                default: break;                                                                        \
            }                                                                                          \
            (void)halvo_r;                                                                             \
            (void)halvo_w;                                                                             \
            return RPC_E_INVALIDMETHOD;                                                                \
        }                                                                                              \
        static const ::host::com::detail::InterfaceInfo& halvo_info();                                 \
                                                                                                       \
    protected:                                                                                         \
        ~Name() = default;                                                                             \
    };                                                                                                 \
    struct Name##_halvo_table {                                                                        \
        using halvo_self_ = Name;                                                                      \
        METHODS(HALVO_IDL_M_INVOKE)                                                                    \
        METHODS(HALVO_IDL_M_PARAMS)                                                                    \
        static ::host::com::detail::MadeProxy make_proxy(::host::com::detail::ProxyChannel* ch) {      \
            auto* p = new Name::halvo_proxy<Name>(ch);                                                 \
            return {p, static_cast<Name*>(p)};                                                         \
        }                                                                                              \
    };                                                                                                 \
    HALVO_IDL_CAT(HALVO_IDL_INFO_, HALVO_COM_DEFINE_INTERFACES)(Name, Base, METHODS)                   \
    inline const bool Name##_halvo_registered = ::host::com::detail::register_interface(Name::halvo_info());

#define HALVO_IDL_M_TINFO(name, params, ...)                                                                \
    {#name, S::halvo_m_##name, HALVO_IDL_DISPID(S::halvo_m_##name, __VA_ARGS__), &T::halvo_invoke_##name, \
     T::halvo_p_##name, static_cast<unsigned>(sizeof(T::halvo_p_##name) / sizeof(T::halvo_p_##name[0]) - 1)},

// A structure whose fields travel: a sequence of (F, field) for a value of any
// travelling type, (WSTR, field) for a zero-terminated wide string in task memory,
// (ARRAY, field, count_field) for a task-memory array of count_field elements (the count
// field listed before it). Pointers to described structures travel as null or the
// structure, received in task memory.
#define HALVO_COM_STRUCT(Type, fields)                                                        \
    inline constexpr bool halvo_wire_struct(const Type*) { return true; }                    \
    inline void halvo_wire_put(::host::com::wire::Writer& halvo_w, const Type& halvo_s);     \
    inline bool halvo_wire_get(::host::com::wire::Reader& halvo_r, Type& halvo_s);           \
    inline void halvo_wire_release(Type& halvo_s);                                            \
    inline void halvo_wire_put(::host::com::wire::Writer& halvo_w, const Type& halvo_s) {    \
        HALVO_IDL_FPUT(fields)                                                                \
    }                                                                                         \
    inline bool halvo_wire_get(::host::com::wire::Reader& halvo_r, Type& halvo_s) {          \
        HALVO_IDL_FGET(fields)                                                                \
        return halvo_r.ok();                                                                  \
    }                                                                                         \
    inline void halvo_wire_release(Type& halvo_s) { HALVO_IDL_FREL(fields) }
