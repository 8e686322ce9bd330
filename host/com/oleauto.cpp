/*
 * Implements the OLE Automation value types on the C heap: length-prefixed strings, SAFEARRAYs,
 * VARIANTs, conversions between VARIANT types, and OLE dates. The layers call each other both
 * ways: clearing or copying a VARIANT may destroy or copy an array, whose cells may be VARIANTs
 * again. A conversion first takes an owned copy of the source with one level of reference removed,
 * reduces it to a neutral number or text, builds the result, and only then clears the destination.
 * Copies follow the same order, so a failed call leaves the destination's old value in place.
 * Memory and interface references are owned by the string, array or VARIANT that holds them,
 * except behind VT_BYREF, where the pointer is borrowed.
 */
#include "host/com/oleauto.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>


// ---- task memory ----

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
// A zero size becomes one byte, so the block is resized rather than freed. When realloc fails it
// returns null and the old block still belongs to the caller.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// ---- BSTR ----

namespace {

// Keeps the byte count within the 32-bit length prefix and leaves room to add the six bytes of
// prefix and terminator.
constexpr std::size_t kBstrMaxBytes = 0x7FFFFFF0u;

// Lays out a string as a 4-byte length, the payload, then two zero bytes, and returns the address
// of the payload. For "ab" the length is 4, the block is 10 bytes and the result points at offset
// 4. A null src gives a zeroed payload for the caller to fill.
BSTR bstr_alloc_bytes(const void* src, std::size_t bytes) {
    if (bytes > kBstrMaxBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(4 + bytes + 2));
    if (!block) return nullptr;
    std::uint32_t n = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &n, 4);
    if (src)
        std::memcpy(block + 4, src, bytes);
    else
        std::memset(block + 4, 0, bytes);
    // The terminator is not counted in the prefix. It is written as two single bytes because the
    // payload may have an odd length.
    block[4 + bytes] = 0;
    block[4 + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + 4);
}

std::size_t wcslen16(const OLECHAR* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

// Stops at the first zero character; text with embedded zeros has to go through SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    return bstr_alloc_bytes(psz, wcslen16(psz) * 2);
}

BSTR SysAllocStringLen(const OLECHAR* str, UINT cch) {
    return bstr_alloc_bytes(str, static_cast<std::size_t>(cch) * 2);
}

// The bytes are stored as they are, without widening, so the payload need not be UTF-16 and its
// length may be odd.
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return bstr_alloc_bytes(psz, len); }

// The heap block starts four bytes before the string, so only pointers made by the allocators
// above may be passed in. Null is ignored.
void SysFreeString(BSTR bstr) {
    if (bstr) std::free(reinterpret_cast<unsigned char*>(bstr) - 4);
}

// Reads the length from the prefix instead of scanning, so embedded zeros count. A null string has
// length 0, the same as an empty one.
UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    std::uint32_t n;
    std::memcpy(&n, reinterpret_cast<unsigned char*>(bstr) - 4, 4);
    return n;
}

// An odd trailing byte is dropped: 5 bytes count as 2 characters.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    // The new string is made before the old one is freed. That way psz may point into the old
    // string, and a failed allocation leaves *pbstr usable.
    BSTR b = SysAllocStringLen(psz, len);
    if (!b) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = b;
    return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    // A null source is a successful request for a null string, not an error.
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(wcslen16(psz)));
}

// ---- SAFEARRAY ----

namespace {

// Every array we make has a 16-byte prefix; the element type sits in its last 4 bytes,
// right before the descriptor, as on Windows (FADF_HAVEVARTYPE).
constexpr std::size_t kPrefix = 16;

bool vt_array_ok(VARTYPE vt) { return host::com::safearray_element_size(vt) != 0; }

// FADF_HAVEVARTYPE is in each result because SafeArrayCreate always writes the type into the
// prefix; stored_vt reads it only when that flag is set.
USHORT features_for(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR: return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_UNKNOWN: return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_HAVEVARTYPE | FADF_DISPATCH;
    case VT_VARIANT: return FADF_HAVEVARTYPE | FADF_VARIANT;
    default: return FADF_HAVEVARTYPE;
    }
}

VARTYPE stored_vt(const SAFEARRAY* psa) {
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        DWORD v;
        std::memcpy(&v, reinterpret_cast<const unsigned char*>(psa) - 4, 4);
        return static_cast<VARTYPE>(v);
    }
    // Without a stored type, only the cell kinds that own something can be told from their flags.
    // VT_EMPTY means the type is unknown, and SafeArrayGetVartype turns it into an error.
    if (psa->fFeatures & FADF_BSTR) return VT_BSTR;
    if (psa->fFeatures & FADF_UNKNOWN) return VT_UNKNOWN;
    if (psa->fFeatures & FADF_DISPATCH) return VT_DISPATCH;
    if (psa->fFeatures & FADF_VARIANT) return VT_VARIANT;
    return VT_EMPTY;
}

// Releases what the cells own and leaves them null or empty; the storage itself stays allocated.
// Plain number cells need no work. VariantClear can lead back here when a cell holds an array of
// its own.
void clear_cells(SAFEARRAY* psa, VARTYPE vt, std::size_t from, std::size_t count) {
    auto* base = static_cast<unsigned char*>(psa->pvData);
    for (std::size_t i = from; i < from + count; ++i) {
        void* cell = base + i * psa->cbElements;
        switch (vt) {
        case VT_BSTR: {
            BSTR* b = static_cast<BSTR*>(cell);
            SysFreeString(*b);
            *b = nullptr;
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown** p = static_cast<IUnknown**>(cell);
            if (*p) (*p)->Release();
            *p = nullptr;
            break;
        }
        case VT_VARIANT: VariantClear(static_cast<VARIANT*>(cell)); break;
        default: break;
        }
    }
}

}  // namespace

namespace host::com {

// Zero also means "cannot be an array element"; SafeArrayCreate and VariantCopyInd rely on that to
// refuse a type. The match is exact, so a type carrying VT_ARRAY or VT_BYREF gives 0.
ULONG safearray_element_size(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_DECIMAL: return 16;
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

// Multiplies the dimension sizes, so 3 by 4 gives 12 and a null array gives 0.
std::size_t safearray_cell_count(const SAFEARRAY* psa) {
    if (!psa || psa->cDims == 0) return 0;
    std::size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        std::size_t c = psa->rgsabound[i].cElements;
        // Tests by division before multiplying, so the product cannot wrap to a small count; an
        // excessive product is capped instead. The zero check guards the division.
        if (c != 0 && n > (std::numeric_limits<std::size_t>::max() / 2) / c) return std::numeric_limits<std::size_t>::max() / 2;
        n *= c;
    }
    return n;
}

}  // namespace host::com

// Makes two blocks: one holding the 16-byte prefix and the descriptor, the other the cells.
// rgsabound is in the caller's left-to-right order. Any failure, whether bad arguments or lack of
// memory, returns null.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (cDims == 0 || cDims > 64 || !rgsabound || !vt_array_ok(vt)) return nullptr;
    ULONG elem = host::com::safearray_element_size(vt);
    std::size_t cells = 1;
    for (UINT i = 0; i < cDims; ++i) {
        std::size_t c = rgsabound[i].cElements;
        // Caps the cell count at 2^40, again by dividing first so that the multiplication cannot
        // overflow.
        if (c != 0 && cells > (std::size_t{1} << 40) / c) return nullptr;
        cells *= c;
    }
    // The same cap now applies to bytes, so an array of 4-byte elements can have at most 2^38
    // cells.
    if (cells > (std::size_t{1} << 40) / elem) return nullptr;
    // SAFEARRAY already contains room for one bound, so only the other dimensions add to the size.
    std::size_t desc = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + desc));
    if (!block) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    DWORD v = vt;
    // The type goes directly below the descriptor, where stored_vt looks for it at psa minus 4.
    std::memcpy(block + kPrefix - 4, &v, 4);
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = features_for(vt);
    psa->cbElements = elem;
    // Bounds are stored right to left.
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
    // Zeroed cells are valid empty values: null strings, null interfaces and VT_EMPTY variants.
    // Clearing or overwriting a cell that was never set therefore works. An array without cells
    // still gets a non-null data pointer.
    psa->pvData = std::calloc(cells ? cells : 1, elem);
    if (!psa->pvData) {
        std::free(block);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND b{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &b);
}

// Cells are cleared before their storage goes, since clearing reads both the data and the
// descriptor. A locked array is left intact. The descriptor is freed from the start of its prefix,
// so psa must have come from SafeArrayCreate.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    if (psa->pvData) {
        clear_cells(psa, stored_vt(psa), 0, host::com::safearray_cell_count(psa));
        std::free(psa->pvData);
    }
    std::free(reinterpret_cast<unsigned char*>(psa) - kPrefix);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // The lock count stops at 65535 rather than going further; each successful lock needs one
    // unlock before the array can be destroyed.
    if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

// The returned pointer is covered by a lock, which makes SafeArrayDestroy refuse the array until
// SafeArrayUnaccessData is called. If locking fails the pointer is set to null.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Turns one index per dimension into a cell address without taking a lock. With zero lower bounds
// and sizes 3 and 4, indices {2, 1} give cell 2 + 1 * 3 = 5.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
    *ppvData = nullptr;
    // rgIndices[0] is the left-most dimension, stored last; it varies fastest.
    std::size_t cell = 0, stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        // Subtracting in 64 bits keeps an index near the LONG limit with a negative lower bound
        // from overflowing.
        long long off = static_cast<long long>(rgIndices[d]) - b.lLbound;
        // A dimension with no elements fails here for any index.
        if (off < 0 || off >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
        cell += static_cast<std::size_t>(off) * stride;
        stride *= b.cElements;
    }
    *ppvData = static_cast<unsigned char*>(psa->pvData) + cell * psa->cbElements;
    return S_OK;
}

// Gives the caller an independent value to free or release. What pv held before is overwritten
// without being released.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    void* cell;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
    if (FAILED(hr)) return hr;
    switch (stored_vt(psa)) {
    case VT_BSTR: {
        BSTR src = *static_cast<BSTR*>(cell);
        BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
        if (src && !copy) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(pv) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* p = *static_cast<IUnknown**>(cell);
        // The array keeps its own reference, so the caller's copy needs a second one.
        if (p) p->AddRef();
        *static_cast<IUnknown**>(pv) = p;
        return S_OK;
    }
    case VT_VARIANT:
        // pv may be uninitialised, and VariantCopy clears its destination; without this step it
        // could try to free garbage.
        VariantInit(static_cast<VARIANT*>(pv));
        return VariantCopy(static_cast<VARIANT*>(pv), static_cast<VARIANT*>(cell));
    default: std::memcpy(pv, cell, psa->cbElements); return S_OK;
    }
}

// Stores a copy of the value and releases what the cell held; the caller still owns what it passed
// in. For strings and interfaces a null pv stores null, while the other types need something to
// copy from.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    void* cell;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
    if (FAILED(hr)) return hr;
    switch (stored_vt(psa)) {
    case VT_BSTR: {
        // pv is the BSTR itself, as on Windows.
        BSTR src = static_cast<BSTR>(pv);
        // Copied before the old string is freed, so putting a cell's own string back works and a
        // failed allocation leaves the cell unchanged.
        BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
        if (src && !copy) return E_OUTOFMEMORY;
        SysFreeString(*static_cast<BSTR*>(cell));
        *static_cast<BSTR*>(cell) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        // pv is the interface pointer itself.
        IUnknown* p = static_cast<IUnknown*>(pv);
        // The new reference is taken before the old one is released. If both are the same object,
        // the reverse order could destroy it in between.
        if (p) p->AddRef();
        IUnknown* old = *static_cast<IUnknown**>(cell);
        *static_cast<IUnknown**>(cell) = p;
        if (old) old->Release();
        return S_OK;
    }
    case VT_VARIANT:
        if (!pv) return E_INVALIDARG;
        return VariantCopy(static_cast<VARIANT*>(cell), static_cast<VARIANT*>(pv));
    default:
        if (!pv) return E_INVALIDARG;
        std::memcpy(cell, pv, psa->cbElements);
        return S_OK;
    }
}

// Dimensions are numbered from 1 starting at the left, while bounds are stored right to left. With
// three dimensions, nDim 1 reads entry 2 and nDim 3 reads entry 0.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

// Fails when the descriptor has neither a stored type nor a flag that implies one.
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    VARTYPE vt = stored_vt(psa);
    if (vt == VT_EMPTY) return E_INVALIDARG;
    *pvt = vt;
    return S_OK;
}

// Makes a deep copy with its own strings and references. The copy starts unlocked, whatever the
// lock count of the source. A null source succeeds with a null result.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    VARTYPE vt = stored_vt(psa);
    std::vector<SAFEARRAYBOUND> bounds(psa->cDims);
    // Turns the stored order back into the caller's order, because SafeArrayCreate will reverse it
    // again.
    for (USHORT i = 0; i < psa->cDims; ++i) bounds[i] = psa->rgsabound[psa->cDims - 1 - i];
    SAFEARRAY* out = SafeArrayCreate(vt, psa->cDims, bounds.data());
    if (!out) return E_OUTOFMEMORY;
    std::size_t n = host::com::safearray_cell_count(psa);
    auto* src = static_cast<unsigned char*>(psa->pvData);
    auto* dst = static_cast<unsigned char*>(out->pvData);
    for (std::size_t i = 0; i < n; ++i) {
        void* s = src + i * psa->cbElements;
        void* d = dst + i * psa->cbElements;
        switch (vt) {
        case VT_BSTR: {
            BSTR b = *static_cast<BSTR*>(s);
            if (b && !(*static_cast<BSTR*>(d) = SysAllocStringLen(b, SysStringLen(b)))) {
                // Cells not yet reached are still zero, so destroying the half-filled copy
                // releases just what was copied so far.
                SafeArrayDestroy(out);
                return E_OUTOFMEMORY;
            }
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* p = *static_cast<IUnknown**>(s);
            if (p) p->AddRef();
            *static_cast<IUnknown**>(d) = p;
            break;
        }
        case VT_VARIANT: {
            HRESULT hr = VariantCopy(static_cast<VARIANT*>(d), static_cast<VARIANT*>(s));
            if (FAILED(hr)) {
                SafeArrayDestroy(out);
                return hr;
            }
            break;
        }
        default: std::memcpy(d, s, psa->cbElements); break;
        }
    }
    *ppsaOut = out;
    return S_OK;
}

// ---- VARIANT ----

void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    // Old contents are overwritten, not released, so this is for raw storage; a live value needs
    // VariantClear.
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

namespace {

bool vt_known(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    switch (base) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT:
    case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_RECORD:
        // Modifier bits are accepted except VT_VECTOR and VT_RESERVED. A plain VT_VARIANT is
        // refused, since a variant can refer to another one only by reference or through an array.
        return !(vt & (VT_VECTOR | VT_RESERVED)) && !(base == VT_VARIANT && !(vt & (VT_BYREF | VT_ARRAY)));
    default: return false;
    }
}

}  // namespace

// Releases what the value owns and leaves it VT_EMPTY. With VT_BYREF the target belongs to someone
// else, so only the reference is wiped. On failure, such as a locked array, the variant is left as
// it was.
HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr)) return hr;
        } else {
            switch (vt) {
            case VT_BSTR: SysFreeString(pvarg->bstrVal); break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (pvarg->punkVal) pvarg->punkVal->Release();
                break;
            default:
                if (vt != VT_EMPTY && !vt_known(vt)) return DISP_E_BADVARTYPE;
                break;
            }
        }
    }
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

// Builds a complete owned copy in tmp, clears the destination, then moves tmp in bit by bit. A
// VT_BYREF source is copied as a reference to the same target.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    // Copying a variant onto itself is done already; going on would only duplicate and free the
    // same value.
    if (pvargDest == pvargSrc) return S_OK;
    VARTYPE vt = pvargSrc->vt;
    if (vt != VT_EMPTY && !vt_known(vt)) return DISP_E_BADVARTYPE;
    VARIANT tmp;
    std::memcpy(&tmp, pvargSrc, sizeof tmp);
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayCopy(pvargSrc->parray, &tmp.parray);
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            if (pvargSrc->bstrVal) {
                tmp.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
                if (!tmp.bstrVal) return E_OUTOFMEMORY;
            }
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (tmp.punkVal) tmp.punkVal->AddRef();
        }
    }
    // Clearing comes after copying because the source may live inside the destination, for example
    // as a cell of its array. If the destination cannot be cleared, tmp must be released here or
    // its copy would leak.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    std::memcpy(pvargDest, &tmp, sizeof tmp);
    return S_OK;
}

// Like VariantCopy, but the result holds the value a reference points to instead of the reference.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    if (!pvargSrc->byref) return E_INVALIDARG;
    VARTYPE vt = pvargSrc->vt & ~VT_BYREF;
    VARIANT v;
    VariantInit(&v);
    if (vt == VT_VARIANT) {
        // Only one level is removed: if the variant pointed to is itself VT_BYREF, the result
        // still is.
        HRESULT hr = VariantCopy(&v, pvargSrc->pvarVal);
        if (FAILED(hr)) return hr;
    } else {
        // Borrows the referenced value without owning it, so it must not be cleared. VariantCopy
        // then makes the owned copy in v.
        VARIANT shallow;
        VariantInit(&shallow);
        shallow.vt = vt;
        if (vt == VT_DECIMAL) {
            shallow.decVal = *pvargSrc->pdecVal;
            // In the standard VARIANT layout the decimal overlaps the type tag, so the tag has to
            // be set again after the assignment.
            shallow.vt = VT_DECIMAL;
        } else if (vt & VT_ARRAY) {
            shallow.parray = *pvargSrc->pparray;
        } else {
            ULONG size = host::com::safearray_element_size(vt);
            // Types without a storable size, such as VT_EMPTY and VT_NULL, cannot be read through
            // a reference.
            if (size == 0) return DISP_E_BADVARTYPE;
            std::memcpy(&shallow.llVal, pvargSrc->byref, size);
        }
        HRESULT hr = VariantCopy(&v, &shallow);
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = VariantClear(pvarDest);
    if (FAILED(hr)) {
        VariantClear(&v);
        return hr;
    }
    *pvarDest = v;
    return S_OK;
}

// ---- conversions ----

namespace {

// A value taken out of a source VARIANT.
struct Num {
    // kind tells which of the fields below is valid. Signed and unsigned integers are kept apart
    // so that both 64-bit ranges stay exact. Text is left unparsed until a target type asks for
    // it.
    enum Kind { Int, UInt, Real, Text, Bool, Empty } kind = Empty;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    std::u16string s;
    bool b = false;
};

// 2.5 becomes 2 and 3.5 becomes 4.
double round_even(double d) { return std::nearbyint(d); }  // default rounding mode: half to even

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A float holds about seven reliable digits. Printed with 15, the float 0.1 would show as
// 0.100000001490116 rather than 0.1.
std::u16string format_real(double d, bool single) {
    char buf[64];
    std::snprintf(buf, sizeof buf, single ? "%.7G" : "%.15G", d);
    return widen(buf);
}

// Reads trimmed ASCII text as the narrowest fitting kind: "-5" gives Int, "5" gives UInt and "1e3"
// gives Real 1000. Blank text is refused, and out is set only on success.
bool parse_text(std::u16string_view s, Num& out) {
    std::string a;
    for (char16_t c : s) {
        if (c > 0x7F) return false;
        a.push_back(static_cast<char>(c));
    }
    auto b = a.find_first_not_of(" \t");
    auto e = a.find_last_not_of(" \t");
    if (b == std::string::npos) return false;
    a = a.substr(b, e - b + 1);
    if (a.empty() || a.size() > 400) return false;
    // Integers stay exact; anything else goes through a double.
    char* end = nullptr;
    errno = 0;
    if (a.find_first_of(".eE") == std::string::npos) {
        if (a[0] == '-') {
            long long v = std::strtoll(a.c_str(), &end, 10);
            // A leftover character or a range error falls through to the double below, so an
            // integer too long for 64 bits still parses as an approximate Real.
            if (*end == 0 && errno == 0) { out.kind = Num::Int; out.i = v; return true; }
        } else {
            unsigned long long v = std::strtoull(a.c_str(), &end, 10);
            if (*end == 0 && errno == 0) {
                out.kind = Num::UInt; out.u = v; return true;
            }
        }
    }
    errno = 0;
    double d = std::strtod(a.c_str(), &end);
    // Text such as "1e999" overflows to infinity and is refused, as are the words for infinity and
    // NaN that strtod accepts.
    if (*end != 0 || !std::isfinite(d)) return false;
    // strtod also reads hexadecimal, so "0x10" would pass as 16 without this character check.
    if (a.find_first_not_of("+-0123456789.eE") != std::string::npos) return false;
    out.kind = Num::Real;
    out.d = d;
    return true;
}

// Reduces a variant to a Num. Arrays, references, interfaces, decimals and VT_NULL have no such
// form and give a type mismatch.
HRESULT take(const VARIANT& v, Num& n) {
    switch (v.vt) {
    case VT_EMPTY: n.kind = Num::Empty; return S_OK;
    case VT_I1: n.kind = Num::Int; n.i = v.cVal; return S_OK;
    case VT_I2: n.kind = Num::Int; n.i = v.iVal; return S_OK;
    case VT_I4: case VT_INT: n.kind = Num::Int; n.i = v.lVal; return S_OK;
    case VT_I8: n.kind = Num::Int; n.i = v.llVal; return S_OK;
    case VT_UI1: n.kind = Num::UInt; n.u = v.bVal; return S_OK;
    case VT_UI2: n.kind = Num::UInt; n.u = v.uiVal; return S_OK;
    case VT_UI4: case VT_UINT: n.kind = Num::UInt; n.u = v.ulVal; return S_OK;
    case VT_UI8: n.kind = Num::UInt; n.u = v.ullVal; return S_OK;
    case VT_R4: n.kind = Num::Real; n.d = v.fltVal; return S_OK;
    case VT_R8: case VT_DATE: n.kind = Num::Real; n.d = v.dblVal; return S_OK;
    // Currency is an integer count of ten-thousandths: 12345 stands for 1.2345.
    case VT_CY: n.kind = Num::Real; n.d = static_cast<double>(v.cyVal.int64) / 10000.0; return S_OK;
    case VT_BOOL: n.kind = Num::Bool; n.b = v.boolVal != 0; return S_OK;
    case VT_BSTR:
        n.kind = Num::Text;
        // The length comes from the string's prefix, so embedded zeros are kept, and a null string
        // becomes empty text.
        n.s.assign(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
        return S_OK;
    default: return DISP_E_TYPEMISMATCH;
    }
}

// Converts to an integer type with a range check, leaving out untouched on failure. Each kind is
// compared within its own signedness before the cast.
template <typename T>
HRESULT to_int(const Num& n, T& out) {
    using L = std::numeric_limits<T>;
    switch (n.kind) {
    case Num::Empty: out = 0; return S_OK;
    // True is -1, which becomes all one bits in an unsigned type: 255 for a byte.
    case Num::Bool: out = static_cast<T>(n.b ? -1 : 0); return S_OK;
    case Num::Int:
        if constexpr (std::is_signed_v<T>) {
            if (n.i < static_cast<long long>(L::min()) || n.i > static_cast<long long>(L::max())) return DISP_E_OVERFLOW;
        } else {
            if (n.i < 0 || static_cast<unsigned long long>(n.i) > static_cast<unsigned long long>(L::max())) return DISP_E_OVERFLOW;
        }
        out = static_cast<T>(n.i);
        return S_OK;
    case Num::UInt:
        if (n.u > static_cast<unsigned long long>(L::max())) return DISP_E_OVERFLOW;
        out = static_cast<T>(n.u);
        return S_OK;
    case Num::Real: {
        // Rounding comes before the range check: for a short, 32767.4 becomes 32767 and fits,
        // while 32767.5 becomes 32768 and overflows.
        double r = round_even(n.d);
        // Written as negated comparisons so that NaN, which fails every comparison, is reported as
        // overflow.
        if (!(r >= static_cast<double>(L::min()) - 0.5) || !(r <= static_cast<double>(L::max()))) return DISP_E_OVERFLOW;
        // The largest 64-bit integers are not exact as doubles and round up to 2^63 or 2^64, which
        // the check above would let through. These two tests refuse those values before the cast.
        if (r >= 9223372036854775807.0 && std::is_signed_v<T>) return DISP_E_OVERFLOW;
        if (r >= 18446744073709551615.0) return DISP_E_OVERFLOW;
        out = static_cast<T>(r);
        return S_OK;
    }
    case Num::Text: {
        Num p;
        if (!parse_text(n.s, p)) return DISP_E_TYPEMISMATCH;
        // parse_text yields only Int, UInt or Real, so this recursion goes one level deep. "12.5"
        // ends up as 12.
        return to_int(p, out);
    }
    }
    return DISP_E_TYPEMISMATCH;
}

// Integers beyond 2^53 may lose their low digits here.
HRESULT to_real(const Num& n, double& out) {
    switch (n.kind) {
    case Num::Empty: out = 0; return S_OK;
    case Num::Bool: out = n.b ? -1.0 : 0.0; return S_OK;
    case Num::Int: out = static_cast<double>(n.i); return S_OK;
    case Num::UInt: out = static_cast<double>(n.u); return S_OK;
    case Num::Real: out = n.d; return S_OK;
    case Num::Text: {
        Num p;
        if (!parse_text(n.s, p)) return DISP_E_TYPEMISMATCH;
        return to_real(p, out);
    }
    }
    return DISP_E_TYPEMISMATCH;
}

// Folds only the letters a to z, so the result does not depend on the locale.
bool equals_ascii_nocase(std::u16string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char16_t>(c - 32);
        char d = b[i];
        if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
        if (c != static_cast<unsigned char>(d)) return false;
    }
    return true;
}

// Tests numbers for non-zero without rounding, so "0.5" is true here although to_int makes it 0.
// The words are tried before the number parser, which would refuse them.
HRESULT to_bool(const Num& n, bool& out) {
    switch (n.kind) {
    case Num::Empty: out = false; return S_OK;
    case Num::Bool: out = n.b; return S_OK;
    case Num::Int: out = n.i != 0; return S_OK;
    case Num::UInt: out = n.u != 0; return S_OK;
    case Num::Real: out = n.d != 0; return S_OK;
    case Num::Text: {
        std::u16string_view s = n.s;
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        if (equals_ascii_nocase(s, "TRUE") || equals_ascii_nocase(s, "#TRUE#")) { out = true; return S_OK; }
        if (equals_ascii_nocase(s, "FALSE") || equals_ascii_nocase(s, "#FALSE#")) { out = false; return S_OK; }
        Num p;
        if (!parse_text(n.s, p)) return DISP_E_TYPEMISMATCH;
        return to_bool(p, out);
    }
    }
    return DISP_E_TYPEMISMATCH;
}

// flags affect only booleans: with either flag true is "True", otherwise "-1". single selects the
// shorter float format.
HRESULT to_text(const Num& n, USHORT flags, bool single, std::u16string& out) {
    switch (n.kind) {
    case Num::Empty: out.clear(); return S_OK;
    case Num::Bool:
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
            out = n.b ? u"True" : u"False";
        else
            out = n.b ? u"-1" : u"0";
        return S_OK;
    case Num::Int: out = widen(std::to_string(n.i)); return S_OK;
    case Num::UInt: out = widen(std::to_string(n.u)); return S_OK;
    case Num::Real: out = format_real(n.d, single); return S_OK;
    case Num::Text: out = n.s; return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

}  // namespace

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, 0, wFlags, vt);
}

// The locale argument is ignored. Since the source is copied and the result finished before the
// destination is touched, both pointers may name the same variant.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    VARIANT src;
    VariantInit(&src);
    HRESULT hr = VariantCopyInd(&src, pvarSrc);
    if (FAILED(hr)) return hr;
    VARIANT out;
    VariantInit(&out);
    out.vt = vt;
    if (src.vt == vt) {
        out = src;  // ownership moves
        // Blanks src so that the common clean-up below does not free what out now owns.
        VariantInit(&src);
    } else if (vt == VT_EMPTY) {
        out.vt = VT_EMPTY;
    } else if (src.vt == VT_NULL || vt == VT_NULL) {
        // Between different types, only VT_EMPTY converts to VT_NULL; VT_NULL itself converts to
        // nothing but VT_EMPTY, handled above.
        hr = vt == VT_NULL && src.vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH)) {
        // A null interface stays null under the new type. Otherwise QueryInterface supplies a
        // reference of its own for out, and clearing src later drops the old one.
        if (!src.punkVal)
            out.punkVal = nullptr;
        else if (vt == VT_UNKNOWN)
            hr = src.punkVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&out.punkVal));
        else
            hr = src.punkVal->QueryInterface(host::win::make_guid("00020400-0000-0000-C000-000000000046"),
                                             reinterpret_cast<void**>(&out.punkVal));
        if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
    } else {
        Num n;
        hr = take(src, n);
        if (SUCCEEDED(hr)) {
            switch (vt) {
            case VT_I1: hr = to_int(n, out.cVal); break;
            case VT_I2: hr = to_int(n, out.iVal); break;
            case VT_I4: case VT_INT: hr = to_int(n, out.lVal); break;
            case VT_I8: hr = to_int(n, out.llVal); break;
            case VT_UI1: hr = to_int(n, out.bVal); break;
            case VT_UI2: hr = to_int(n, out.uiVal); break;
            case VT_UI4: case VT_UINT: hr = to_int(n, out.ulVal); break;
            case VT_UI8: hr = to_int(n, out.ullVal); break;
            case VT_R8: case VT_DATE:
                // Text is refused for a date, even if it is numeric; VT_R8 accepts the same text.
                if (vt == VT_DATE && n.kind == Num::Text) { hr = DISP_E_TYPEMISMATCH; break; }
                hr = to_real(n, out.dblVal);
                break;
            case VT_R4: {
                double d;
                hr = to_real(n, d);
                if (SUCCEEDED(hr) && std::fabs(d) > std::numeric_limits<float>::max()) hr = DISP_E_OVERFLOW;
                if (SUCCEEDED(hr)) out.fltVal = static_cast<float>(d);
                break;
            }
            case VT_CY: {
                double d;
                hr = to_real(n, d);
                if (SUCCEEDED(hr)) {
                    double c = round_even(d * 10000.0);
                    // The limit is 2^63, the first value too large for the scaled integer. The
                    // negated test also catches NaN.
                    if (!(std::fabs(c) < 9.2233720368547758e18)) hr = DISP_E_OVERFLOW;
                    else out.cyVal.int64 = static_cast<LONGLONG>(c);
                }
                break;
            }
            case VT_BOOL: {
                bool b;
                hr = to_bool(n, b);
                if (SUCCEEDED(hr)) out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            }
            case VT_BSTR: {
                std::u16string s;
                hr = to_text(n, wFlags, src.vt == VT_R4, s);
                if (SUCCEEDED(hr)) {
                    out.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
                    if (!out.bstrVal) hr = E_OUTOFMEMORY;
                }
                break;
            }
            default: hr = DISP_E_TYPEMISMATCH; break;
            }
        }
    }
    VariantClear(&src);
    if (FAILED(hr)) {
        if (out.vt == VT_BSTR && out.bstrVal) SysFreeString(out.bstrVal);
        return hr;
    }
    // Clearing the destination is the last step that can fail. If it holds a locked array it stays
    // as it was, and the new value is released instead.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    *pvargDest = out;
    return S_OK;
}

// ---- OLE dates ----

namespace {

// Days from 0001-01-01 (proleptic Gregorian) for a date; and back.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Counts years from March, so that the leap day falls at the end of a year and does not shift
    // the other months. January and February belong to the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered 0 for March to 11 for February. The division by 5 gives the days before
    // a month: 0 for March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, always 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;  // days since 1970-01-01
}

// Reverses days_from_civil with the same March-based years. Day 0 gives era 4, year 369 of the era
// and day 306 of the year, which is 1 January 1970.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365; without that, the last days of a long run of
    // years would land in the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

// Day 0 of an OLE date. Subtracting it turns a count from 1970 into an OLE day number, and adding
// it goes back.
const long long kOleEpoch = days_from_civil(1899, 12, 30);

}  // namespace

INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* pvtime) {
    if (!st || !pvtime) return FALSE;
    if (st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    // 1899-12-31 is day 1 and 1899-12-29 is day -1. At 06:00 on the latter the result is -1.25.
    // Milliseconds are not taken into account.
    long long days = days_from_civil(st->wYear, st->wMonth, st->wDay) - kOleEpoch;
    double frac = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    // Negative dates: the whole part counts back, the fraction still counts forward.
    *pvtime = days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* st) {
    // Accepts dates from 1 January 100 up to the end of 9999, and refuses NaN and infinity before
    // any cast to an integer.
    if (!st || !std::isfinite(vtime) || vtime < -657434.0 || vtime >= 2958466.0) return FALSE;
    // Truncating towards zero and dropping the sign of the fraction reads -1.25 as day -1 plus a
    // quarter day, 06:00 on 1899-12-29.
    double whole = std::trunc(vtime);
    double frac = std::fabs(vtime - whole);
    // Rounds to the nearest second, since a time stored as a binary fraction may fall slightly
    // short and would otherwise lose a second.
    long long secs = std::llround(frac * 86400.0);
    long long days = static_cast<long long>(whole);
    if (secs >= 86400) {
        secs -= 86400;
        days += vtime >= 0 ? 1 : -1;
    }
    long long y;
    unsigned m, d;
    civil_from_days(days + kOleEpoch, y, m, d);
    // The remainder can be negative before 1970, so 7 is added first. Day 0 gives 4, Thursday, and
    // day -1 gives 3, Wednesday; Sunday is 0.
    long long dow = ((days + kOleEpoch) % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>(dow);
    st->wHour = static_cast<WORD>(secs / 3600);
    st->wMinute = static_cast<WORD>((secs / 60) % 60);
    st->wSecond = static_cast<WORD>(secs % 60);
    st->wMilliseconds = 0;
    return TRUE;
}
