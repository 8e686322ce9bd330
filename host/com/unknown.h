// IUnknown, the smart pointer over it, and the constants of object creation.
//
// Interfaces are C++ abstract classes without a virtual destructor, so an interface's
// table of operations holds exactly its methods in declaration order, base interface
// first: slot 0 QueryInterface, 1 AddRef, 2 Release, as the system's code expects when it
// reaches into an interface table.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "host/win/errors.h"
#include "host/win/guid.h"
#include "host/win/types.h"

#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

namespace host::com::wire {
class Reader;
class Writer;
}  // namespace host::com::wire
namespace host::com::detail {
template <typename Itf>
struct RootProxy;
}  // namespace host::com::detail

struct IUnknown {
    static constexpr IID iid = host::win::make_guid("00000000-0000-0000-C000-000000000046");
    static constexpr const char* halvo_name = "IUnknown";
    // Method numbering of the interface descriptions (host/com/idl.h): slots 0..2.
    static constexpr unsigned halvo_method_end = 3;
    template <typename Itf>
    using halvo_proxy = host::com::detail::RootProxy<Itf>;
    // QueryInterface is answered by the object exporter; AddRef and Release never travel.
    static HRESULT halvo_stub(void*, unsigned, host::com::wire::Reader&, host::com::wire::Writer&) {
        return RPC_E_INVALIDMETHOD;
    }

    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    template <typename Q>
    HRESULT QueryInterface(Q** pp) { return QueryInterface(Q::iid, reinterpret_cast<void**>(pp)); }

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IUnknown = IUnknown::iid;
inline constexpr IID IID_NULL{};

// __uuidof stand-in: the IID an interface type carries.
template <typename I>
inline constexpr const IID& uuidof() { return I::iid; }
#define IID_PPV_ARGS(pp) (std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>::iid), reinterpret_cast<void**>(pp)

// Class contexts.
using CLSCTX = DWORD;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_NO_CODE_DOWNLOAD = 0x400;
inline constexpr DWORD CLSCTX_DISABLE_AAA = 0x8000;
inline constexpr DWORD CLSCTX_ENABLE_AAA = 0x10000;
inline constexpr DWORD CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Class object registration flags.
inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;
inline constexpr DWORD REGCLS_SURROGATE = 8;
inline constexpr DWORD REGCLS_AGILE = 0x10;

// Concurrency models of CoInitializeEx.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// The Win32 codes of a failed call in transit, as HRESULTs.
inline constexpr HRESULT HRESULT_RPC_S_CALL_FAILED = static_cast<HRESULT>(0x800706BEu);
inline constexpr HRESULT HRESULT_RPC_S_CALL_FAILED_DNE = static_cast<HRESULT>(0x800706BFu);
inline constexpr HRESULT HRESULT_RPC_S_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BAu);
static_assert(HRESULT_RPC_S_CALL_FAILED == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED));
static_assert(HRESULT_RPC_S_CALL_FAILED_DNE == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE));

namespace host::com {

// An owning interface pointer (one reference), in the manner of ComPtr.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference.
    ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }

    // Adopts a pointer whose reference the caller hands over.
    static ComPtr adopt(T* p) { ComPtr c; c.p_ = p; return c; }
    T* detach() { return std::exchange(p_, nullptr); }
    void reset() { if (T* p = std::exchange(p_, nullptr)) p->Release(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what is held first.
    T** put() { reset(); return &p_; }
    void** put_void() { reset(); return reinterpret_cast<void**>(&p_); }
    T** operator&() = delete;

    template <typename Q>
    HRESULT As(ComPtr<Q>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(Q::iid, out->put_void());
    }
    template <typename Q>
    ComPtr<Q> as() const {
        ComPtr<Q> q;
        if (p_) p_->QueryInterface(Q::iid, q.put_void());
        return q;
    }
    HRESULT CopyTo(T** pp) const {
        if (!pp) return E_POINTER;
        *pp = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

private:
    T* p_ = nullptr;
};

// A reference count for objects written by hand: atomic, starting at 0 or 1.
class RefCount {
public:
    explicit RefCount(ULONG start = 0) : n_(start) {}
    ULONG add() { return n_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG release() { return n_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    ULONG value() const { return n_.load(std::memory_order_relaxed); }

private:
    std::atomic<ULONG> n_;
};

}  // namespace host::com
