// Byte forms of strings, VARIANTs and SAFEARRAYs, and the IDispatch argument helpers.
#include <cstring>

#include "host/com/idl.h"
#include "host/com/interfaces.h"

namespace host::com::wire {

namespace {
// Turns strings, VARIANTs, SAFEARRAYs and interface pointers into bytes and back, and helps
// IDispatch code fetch arguments and store results. The put_ and get_ functions are pairs sharing
// one layout, so a change on one side needs the same change on the other. Strings and arrays start
// with a presence flag, which keeps null apart from empty. VARIANTs and arrays call each other,
// and the reader brackets each such level with enter and leave. What a reader builds belongs to
// the caller, who must also clear a partly filled VARIANT or array after a failure.
std::size_t len16(const OLECHAR* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}
}  // namespace

void put_bstr(Writer& w, BSTR b) {
    w.flag(b != nullptr);
    if (!b) return;
    // The length is in bytes, not characters, so embedded NULs and odd lengths survive: the text
    // "abc" is sent as 6 followed by 6 bytes.
    UINT n = SysStringByteLen(b);
    w.u32(n);
    w.raw(b, n);
}

bool get_bstr(Reader& r, BSTR& b) {
    b = nullptr;
    bool present;
    if (!r.flag(present)) return false;
    if (!present) return true;
    std::uint32_t n;
    if (!r.u32(n)) return false;
    const std::uint8_t* p = r.take(n);
    // The charge comes before the allocation, so a refusal leaves nothing to free.
    if (!p || !r.charge(std::size_t{n} + 8)) return false;
    b = SysAllocStringByteLen(reinterpret_cast<const char*>(p), n);
    return b != nullptr || r.fail();
}

void put_wstr(Writer& w, const OLECHAR* s) {
    w.flag(s != nullptr);
    if (!s) return;
    // Unlike put_bstr this counts 16-bit units without the terminator: "abc" is sent as 3 followed
    // by 6 bytes.
    std::size_t n = len16(s);
    w.u32(static_cast<std::uint32_t>(n));
    w.raw(s, n * 2);
}

bool get_wstr(Reader& r, OLECHAR*& s) {
    s = nullptr;
    bool present;
    if (!r.flag(present)) return false;
    if (!present) return true;
    std::uint32_t n;
    if (!r.count(n, 2)) return false;
    const std::uint8_t* p = r.take(std::size_t{n} * 2);
    if (!p || !r.charge((std::size_t{n} + 1) * 2)) return false;
    // The extra unit holds the terminator, which is not on the wire. Widening n to size_t first
    // keeps n + 1 from wrapping to 0 in 32 bits.
    auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((std::size_t{n} + 1) * 2));
    if (!out) return r.fail();
    std::memcpy(out, p, std::size_t{n} * 2);
    out[n] = 0;
    // An embedded NUL would make the receiver see a shorter text than was sent.
    for (std::uint32_t i = 0; i < n; ++i)
        if (out[i] == 0) {
            // The copy is not yet in s, so the caller could not free it.
            CoTaskMemFree(out);
            return r.fail();
        }
    s = out;
    return true;
}

void put_str(Writer& w, const char* s) {
    w.flag(s != nullptr);
    if (!s) return;
    std::size_t n = std::strlen(s);
    w.u32(static_cast<std::uint32_t>(n));
    w.raw(s, n);
}

bool get_str(Reader& r, char*& s) {
    s = nullptr;
    bool present;
    if (!r.flag(present)) return false;
    if (!present) return true;
    std::uint32_t n;
    if (!r.count(n, 1)) return false;
    const std::uint8_t* p = r.take(n);
    // An embedded NUL is refused here, before the allocation, so unlike get_wstr there is no copy
    // to free.
    if (!p || std::memchr(p, 0, n)) return r.fail();
    if (!r.charge(std::size_t{n} + 1)) return false;
    auto* out = static_cast<char*>(CoTaskMemAlloc(std::size_t{n} + 1));
    if (!out) return r.fail();
    std::memcpy(out, p, n);
    out[n] = 0;
    s = out;
    return true;
}

void put_interface(Writer& w, IUnknown* p, const IID& iid) {
    // An interface pointer has no byte form of its own; the writer's context must supply one, and
    // without a context the write is marked failed.
    if (!w.context()) {
        w.fail(E_NOINTERFACE);
        return;
    }
    w.context()->marshal_interface(w, p, iid);
}

bool get_interface(Reader& r, const IID& iid, void** out) {
    *out = nullptr;
    // With no context there is nothing to turn the bytes into a pointer, so the read fails and
    // *out stays null.
    if (!r.context()) return r.fail();
    return r.context()->unmarshal_interface(r, iid, out);
}

// ---- VARIANT ----

void put_variant(Writer& w, const VARIANT& v) {
    VARTYPE vt = v.vt;
    if (vt & VT_BYREF) {
        w.fail(DISP_E_BADVARTYPE);  // by-reference values do not travel
        w.u16(VT_EMPTY);
        return;
    }
    // The full vt, VT_ARRAY bit included, goes first; the array then writes its own element type,
    // and get_variant checks that the two agree.
    if (vt & VT_ARRAY) {
        w.u16(vt);
        put_safearray(w, v.parray);
        return;
    }
    w.u16(vt);
    switch (vt) {
    case VT_EMPTY: case VT_NULL: break;
    case VT_I1: case VT_UI1: w.u8(v.bVal); break;
    case VT_I2: case VT_UI2: case VT_BOOL: w.u16(v.uiVal); break;
    // Types of one width share a case because the union members overlap, so the raw bits travel: a
    // VT_R4 of 1.0 goes out as 0x3F800000.
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: w.u32(v.ulVal); break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: w.u64(v.ullVal); break;
    case VT_DECIMAL: w.pod(v.decVal); break;
    case VT_BSTR: put_bstr(w, v.bstrVal); break;
    case VT_UNKNOWN: put_interface(w, v.punkVal, IID_IUnknown); break;
    case VT_DISPATCH: put_interface(w, v.pdispVal, IID_IDispatch); break;
    default: w.fail(DISP_E_BADVARTYPE); break;
    }
}

// Starts from VT_EMPTY, so v can be cleared even when the very first read fails. Past enter, the
// code must reach leave on both the array and the scalar path, which is why errors are collected
// in ok instead of returned at once.
bool get_variant(Reader& r, VARIANT& v) {
    VariantInit(&v);
    std::uint16_t vt;
    if (!r.u16(vt)) return false;
    if (!r.enter()) return false;
    bool ok = true;
    if (vt & VT_ARRAY) {
        // Only the array bit and a base type may be set; VT_BYREF together with VT_ARRAY, for
        // example, is refused.
        if (vt & ~(VT_ARRAY | VT_TYPEMASK)) {
            ok = r.fail();
        } else {
            SAFEARRAY* psa = nullptr;
            ok = get_safearray(r, psa);
            VARTYPE evt;
            // A null array has no element type to compare, so it is accepted under whatever base
            // type vt names.
            if (ok && psa && (FAILED(SafeArrayGetVartype(psa, &evt)) || evt != (vt & VT_TYPEMASK))) ok = r.fail();
            // Stored even when ok is false, so that clearing v also frees a partly read or
            // mismatched array.
            v.vt = vt;
            v.parray = psa;
        }
        r.leave();
        return ok;
    }
    switch (vt) {
    case VT_EMPTY: case VT_NULL: v.vt = vt; break;
    case VT_I1: case VT_UI1: ok = r.u8(v.bVal); v.vt = vt; break;
    case VT_I2: case VT_UI2: case VT_BOOL: ok = r.u16(v.uiVal); v.vt = vt; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: ok = r.u32(v.ulVal); v.vt = vt; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: ok = r.u64(v.ullVal); v.vt = vt; break;
    case VT_DECIMAL: {
        DECIMAL d;
        ok = r.pod(d);
        v.decVal = d;
        // A DECIMAL overlays the whole VARIANT and its reserved word lies on vt, so the tag has to
        // be set after the copy.
        v.vt = VT_DECIMAL;
        break;
    }
    // The tag may be set first because get_bstr nulls the pointer before it reads, leaving a
    // clearable VARIANT on failure.
    case VT_BSTR: v.vt = VT_BSTR; ok = get_bstr(r, v.bstrVal); break;
    case VT_UNKNOWN: v.vt = VT_UNKNOWN; ok = get_interface(r, IID_IUnknown, reinterpret_cast<void**>(&v.punkVal)); break;
    case VT_DISPATCH: v.vt = VT_DISPATCH; ok = get_interface(r, IID_IDispatch, reinterpret_cast<void**>(&v.pdispVal)); break;
    default: ok = r.fail(); break;
    }
    r.leave();
    return ok;
}

// ---- SAFEARRAY ----

void put_safearray(Writer& w, SAFEARRAY* psa) {
    w.flag(psa != nullptr);
    if (!psa) return;
    VARTYPE vt;
    // The element size recorded in the array must match the one for its type, because the raw copy
    // below and the reader both rely on it.
    if (FAILED(SafeArrayGetVartype(psa, &vt)) || safearray_element_size(vt) == 0 ||
        psa->cbElements != safearray_element_size(vt)) {
        w.fail(DISP_E_BADVARTYPE);
        return;
    }
    w.u16(vt);
    w.u16(psa->cDims);
    for (USHORT i = 0; i < psa->cDims; ++i) {  // creation order: left-most first
        // rgsabound holds the dimensions in reverse of the order SafeArrayCreate takes, so reading
        // it backwards lets get_safearray pass the bounds on as they arrive.
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - i];
        w.u32(b.cElements);
        w.pod(b.lLbound);
    }
    std::size_t n = safearray_cell_count(psa);
    auto* base = static_cast<unsigned char*>(psa->pvData);
    switch (vt) {
    case VT_BSTR:
        for (std::size_t i = 0; i < n; ++i) put_bstr(w, reinterpret_cast<BSTR*>(base)[i]);
        break;
    case VT_VARIANT:
        for (std::size_t i = 0; i < n; ++i) put_variant(w, reinterpret_cast<VARIANT*>(base)[i]);
        break;
    case VT_UNKNOWN:
        for (std::size_t i = 0; i < n; ++i) put_interface(w, reinterpret_cast<IUnknown**>(base)[i], IID_IUnknown);
        break;
    case VT_DISPATCH:
        for (std::size_t i = 0; i < n; ++i) put_interface(w, reinterpret_cast<IUnknown**>(base)[i], IID_IDispatch);
        break;
    default: w.raw(base, n * psa->cbElements); break;
    }
}

bool get_safearray(Reader& r, SAFEARRAY*& psa) {
    psa = nullptr;
    bool present;
    if (!r.flag(present)) return false;
    if (!present) return true;
    std::uint16_t vt, dims;
    if (!r.u16(vt) || !r.u16(dims)) return false;
    ULONG elem = safearray_element_size(vt);
    if (elem == 0 || dims == 0 || dims > 64) return r.fail();
    std::vector<SAFEARRAYBOUND> bounds(dims);
    std::uint64_t cells = 1;
    for (auto& b : bounds) {
        if (!r.u32(b.cElements) || !r.pod(b.lLbound)) return false;
        // Checked after each factor, so the product is stopped early: bounds of 2 and 3 give 6
        // cells, while one huge bound fails before the next multiplies it.
        cells *= b.cElements;
        if (cells > r.left()) return r.fail();  // every cell takes at least one byte
    }
    // The fewest wire bytes a cell can take: a presence flag for a string, the two-byte vt for a
    // VT_EMPTY VARIANT, the full element for plain types. With 100 bytes left, at most 25 VT_I4
    // cells pass.
    std::size_t min_each = (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) ? 1 : vt == VT_VARIANT ? 2 : elem;
    // Dividing the bytes left, rather than multiplying cells, avoids overflow.
    if (cells > r.left() / min_each) return r.fail();
    if (!r.charge(sizeof(SAFEARRAY) + static_cast<std::size_t>(cells) * elem)) return false;
    if (!r.enter()) return false;
    SAFEARRAY* out = SafeArrayCreate(vt, dims, bounds.data());
    if (!out) {
        r.leave();
        return r.fail();
    }
    // Handed over before the cells are read, so after a failure the caller still holds the array
    // and can destroy it with the cells filled so far.
    psa = out;
    auto* base = static_cast<unsigned char*>(out->pvData);
    bool ok = true;
    switch (vt) {
    case VT_BSTR:
        for (std::uint64_t i = 0; ok && i < cells; ++i) ok = get_bstr(r, reinterpret_cast<BSTR*>(base)[i]);
        break;
    case VT_VARIANT:
        for (std::uint64_t i = 0; ok && i < cells; ++i) ok = get_variant(r, reinterpret_cast<VARIANT*>(base)[i]);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        for (std::uint64_t i = 0; ok && i < cells; ++i)
            ok = get_interface(r, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch,
                               reinterpret_cast<void**>(&reinterpret_cast<IUnknown**>(base)[i]));
        break;
    default: ok = r.raw(base, static_cast<std::size_t>(cells) * elem); break;
    }
    r.leave();
    return ok;
}

}  // namespace host::com::wire

namespace host::com::idl {

// Checks the call's shape once and keeps the result in check_. A missing DISPPARAMS counts as no
// arguments, named arguments are refused, and the count must match exactly.
DispArgs::DispArgs(DISPPARAMS* dp, VARIANT* result, UINT* arg_err, unsigned expected)
    : dp_(dp), result_(result), arg_err_(arg_err) {
    if (!dp_) {
        check_ = expected == 0 ? S_OK : DISP_E_BADPARAMCOUNT;
        return;
    }
    if (dp_->cNamedArgs > 0) check_ = DISP_E_NONAMEDARGS;
    else if (dp_->cArgs != expected) check_ = DISP_E_BADPARAMCOUNT;
    else if (dp_->cArgs > 0 && !dp_->rgvarg) check_ = E_INVALIDARG;
}

VARIANT* DispArgs::next() {
    if (!dp_ || pos_ >= dp_->cArgs) return nullptr;
    // With three arguments, successive calls return rgvarg[2], rgvarg[1] and rgvarg[0], then null.
    // last_ keeps the index of the one handed out.
    last_ = dp_->cArgs - 1 - pos_;  // arguments are stored last first
    ++pos_;
    return &dp_->rgvarg[last_];
}

// Success does not mean a pointer was delivered: VT_EMPTY, VT_NULL and null pointers give S_OK
// with *out null. A failed QueryInterface is reported as a type mismatch, and a pointer delivered
// carries its own reference.
HRESULT variant_to_interface(const VARIANT& v, const IID& iid, void** out) {
    *out = nullptr;
    VARTYPE vt = v.vt & ~VT_BYREF;
    if (vt != VT_UNKNOWN && vt != VT_DISPATCH) {
        if (v.vt == VT_EMPTY || v.vt == VT_NULL) return S_OK;
        return DISP_E_TYPEMISMATCH;
    }
    IUnknown* p = (v.vt & VT_BYREF) ? (v.ppunkVal ? *v.ppunkVal : nullptr) : v.punkVal;
    if (!p) return S_OK;
    HRESULT hr = p->QueryInterface(iid, out);
    return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
}

// Moves value into the variable target points at, converting it if needed, and consumes value even
// on failure. The old content is freed only once the conversion has succeeded.
HRESULT store_byref(VARIANT* target, VARIANT& value) {
    VARTYPE want = target->vt & ~VT_BYREF;
    if (want == VT_VARIANT) {
        // The copy that follows is bitwise and value is not reset, so the target now owns its
        // contents and the caller must not clear value again.
        VariantClear(target->pvarVal);
        *target->pvarVal = value;
        return S_OK;
    }
    VARIANT conv;
    VariantInit(&conv);
    // Arrays are not converted: the type must match exactly, and the array is moved. Emptying
    // value keeps the VariantClear below from destroying it.
    HRESULT hr = (want & VT_ARRAY) ? (value.vt == want ? (conv = value, VariantInit(&value), S_OK) : DISP_E_TYPEMISMATCH)
                                   : VariantChangeType(&conv, &value, 0, want);
    VariantClear(&value);
    if (FAILED(hr)) return hr;
    if (want & VT_ARRAY) {
        SafeArrayDestroy(*target->pparray);
        *target->pparray = conv.parray;
        return S_OK;
    }
    switch (want) {
    case VT_BSTR:
        SysFreeString(*target->pbstrVal);
        *target->pbstrVal = conv.bstrVal;
        return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        // The reference held by conv moves to the target, so there is no AddRef and conv is not
        // cleared.
        if (*target->ppunkVal) (*target->ppunkVal)->Release();
        *target->ppunkVal = conv.punkVal;
        return S_OK;
    case VT_DECIMAL: *target->pdecVal = conv.decVal; return S_OK;
    default: {
        ULONG size = safearray_element_size(want);
        // Only plain values of up to 8 bytes fit the copy from llVal; a VT_I2 target, for
        // instance, receives just 2 bytes.
        if (size == 0 || size > 8) {
            VariantClear(&conv);
            return DISP_E_TYPEMISMATCH;
        }
        std::memcpy(target->byref, &conv.llVal, size);
        return S_OK;
    }
    }
}

}  // namespace host::com::idl
