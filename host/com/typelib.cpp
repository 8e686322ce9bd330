/*
 * Turns a description of COM interfaces, classes and enums into a binary type library, reads such
 * bytes back and serves them through ITypeLib and ITypeInfo. build_type_library writes fields in
 * the order parse reads them. TypeLib owns the parsed data and the TypeInfo objects, which point
 * into that data and share its reference count. A late-bound call turns a name into an id, then
 * Invoke matches the id to a method and runs the wrapper from the compiled interface table.
 * Registration stores the path under the library's id and version, where LoadRegTypeLib looks it
 * up, also for imported interfaces.
 */
#include "host/com/typelib.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/com/com.h"
#include "host/com/runtime.h"
#include "host/registry/registry.h"
#include "host/resources/resources.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"

namespace host::com {

namespace {

// LoadTypeLibEx compares the first four file bytes with the same letters, so this value and that
// literal have to change together.
constexpr std::uint32_t kMagic = 0x424C5448;  // "HTLB"
// Version 2 added help strings, enums and imported interfaces; version 1 still loads.
constexpr std::uint32_t kVersion = 2;
// Both flags are stored in the library bytes, so their values are part of the format.
// build_type_library sets this one when the base chain reaches IDispatch.
constexpr WORD kFlagDual = 1;
constexpr WORD kFlagNonExtensible = 2;
// An enum's constants are members 0x40000000, 0x40000001, ... as Windows numbers them.
constexpr MEMBERID kFirstVarId = 0x40000000;
// RegisterTypeLib writes this id under ProxyStubClsid32 of the Interface keys it creates.
const IID kProxyStubDispatch = host::win::make_guid("00020424-0000-0000-C000-000000000046");

struct Param {
    std::string name;
    VARTYPE vt;
    std::uint32_t flags;
};
// The name keeps its accessor prefix, since Invoke needs it to tell a put from a get. The slot is
// what ties the described method to its compiled wrapper.
struct Method {
    std::string name;
    DISPID dispid;
    std::uint32_t slot;
    std::vector<Param> params;
    std::string help;
};
// A base of IID_NULL means there is no base interface. Otherwise the base is only an id, and
// base_of resolves it when a lookup has to climb.
struct Interface {
    IID iid;
    std::string name;
    IID base;
    WORD flags;
    std::vector<Method> methods;
    std::string help;
};
// Order matters in the interface list: GetImplTypeFlags reports the first entry as the default
// interface, and positions serve as type references.
struct Coclass {
    CLSID clsid;
    std::string name;
    std::vector<IID> interfaces;
};
struct EnumConst {
    std::string name;
    LONG value;
};
struct Enum {
    std::string name;
    std::vector<EnumConst> values;
};
// Tells where to find an interface that a coclass lists but this library does not hold. The libid
// and version are what GetRefTypeInfo passes to LoadRegTypeLib.
struct Import {
    IID iid;
    std::string name;
    GUID libid;
    WORD major, minor;
    std::string file;
};
// Once moved into a TypeLib this must not change: the TypeInfo objects keep raw pointers to
// elements of the interface, coclass and enum vectors, and resizing one of those would leave them
// dangling.
struct LibData {
    GUID libid;
    WORD major, minor;
    std::string name;
    std::vector<Interface> interfaces;
    std::vector<Coclass> coclasses;
    std::vector<Enum> enums;
    std::vector<Import> imports;
};

// A string is a 32-bit byte count followed by the bytes, with no terminator: "AB" takes 4 + 2 = 6
// bytes. The empty string takes just the 4 bytes of its count.
void put_string(wire::Writer& w, const std::string& s) {
    w.u32(static_cast<std::uint32_t>(s.size()));
    w.raw(s.data(), s.size());
}
bool get_string(wire::Reader& r, std::string& s) {
    std::uint32_t n;
    if (!r.count(n, 1)) return false;
    const std::uint8_t* p = r.take(n);
    if (!p) return false;
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

// Compares the base at each step, climbing until IDispatch turns up or an interface has no
// compiled description. The limit of 64 steps ends the walk even if the descriptions form a cycle.
bool derives_from_dispatch(const detail::InterfaceInfo* info) {
    for (int depth = 0; info && depth < 64; ++depth) {
        if (info->base == IID_IDispatch) return true;
        info = detail::find_interface(info->base);
    }
    return false;
}

// Reads the layout build_type_library writes, field by field, and gives up at the first read that
// fails. On false, lib may be partly filled, so the caller has to discard it.
bool parse(std::span<const std::uint8_t> bytes, LibData& lib) {
    wire::Reader r(bytes.data(), bytes.size());
    std::uint32_t magic, version, n;
    if (!r.u32(magic) || magic != kMagic || !r.u32(version) || version < 1 || version > kVersion) return false;
    // Version 1 has no help strings and ends after the coclasses. The reads guarded by this flag
    // must be skipped for it, or later fields would be taken from the wrong offset.
    const bool v2 = version >= 2;
    if (!r.pod(lib.libid) || !r.u16(lib.major) || !r.u16(lib.minor) || !get_string(r, lib.name)) return false;
    // The second argument of count is a lower bound on the encoded size of one entry, here the 16
    // bytes of the interface id. It must not exceed what a valid entry can take.
    if (!r.count(n, 16)) return false;
    lib.interfaces.resize(n);
    for (auto& itf : lib.interfaces) {
        std::uint32_t m;
        if (!r.pod(itf.iid) || !get_string(r, itf.name) || !r.pod(itf.base) || !r.u16(itf.flags) ||
            (v2 && !get_string(r, itf.help)) || !r.count(m, 12))
            return false;
        itf.methods.resize(m);
        for (auto& method : itf.methods) {
            std::uint32_t p;
            // A parameter takes at least 10 bytes: 4 for the name length, 2 for the type and 4 for
            // the flags.
            if (!get_string(r, method.name) || !r.pod(method.dispid) || !r.u32(method.slot) || !r.count(p, 10)) return false;
            method.params.resize(p);
            for (auto& param : method.params)
                if (!get_string(r, param.name) || !r.u16(param.vt) || !r.u32(param.flags)) return false;
            if (v2 && !get_string(r, method.help)) return false;
        }
    }
    if (!r.count(n, 16)) return false;
    lib.coclasses.resize(n);
    for (auto& cc : lib.coclasses) {
        std::uint32_t m;
        if (!r.pod(cc.clsid) || !get_string(r, cc.name) || !r.count(m, 16)) return false;
        cc.interfaces.resize(m);
        for (auto& iid : cc.interfaces)
            if (!r.pod(iid)) return false;
    }
    if (v2) {
        if (!r.count(n, 8)) return false;
        lib.enums.resize(n);
        for (auto& e : lib.enums) {
            std::uint32_t m;
            if (!get_string(r, e.name) || !r.count(m, 8)) return false;
            e.values.resize(m);
            for (auto& v : e.values)
                if (!get_string(r, v.name) || !r.pod(v.value)) return false;
        }
        // An import takes at least 44 bytes: 16 for the interface id, 4 for the name length, 16
        // for the library id, 2 + 2 for the version and 4 for the file length.
        if (!r.count(n, 44)) return false;
        lib.imports.resize(n);
        for (auto& im : lib.imports)
            if (!r.pod(im.iid) || !get_string(r, im.name) || !r.pod(im.libid) || !r.u16(im.major) || !r.u16(im.minor) ||
                !get_string(r, im.file))
                return false;
    }
    // Bytes left over after the last field also make the library invalid, so a new field needs a
    // new version number as well as a read here.
    return r.ok() && r.left() == 0;
}

// The length is passed explicitly, so an empty string gives an allocated BSTR of length zero. The
// caller owns the result and frees it with SysFreeString.
BSTR make_bstr(const std::string& s) {
    std::u16string w = host::text::to_utf16(s);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

class TypeLib;

// Accessors of a property are described as "get_X", "put_X" or "putref_X" sharing one
// DISPID; late binding names the property X.
bool is_put_accessor(const std::string& name) { return name.starts_with("put_") || name.starts_with("putref_"); }
// Strips one accessor prefix, so "get_Count" and "put_Count" both give "Count". The order of the
// prefixes does not matter: "putref_Font" does not start with "put_". Names without a prefix come
// back unchanged.
std::string member_name(const std::string& name) {
    for (std::string_view prefix : {"get_", "put_", "putref_"})
        if (name.starts_with(prefix)) return name.substr(prefix.size());
    return name;
}

// A view of one interface, coclass or enum in the library. TypeLib sets exactly one of itf_, cc_
// and en_, and the methods choose their behaviour by testing which one is set. It has no reference
// count of its own: a reference to it is a reference to the whole library.
class TypeInfo final : public ITypeInfo {
public:
    TypeInfo(TypeLib* lib, UINT index, const Interface* itf, const Coclass* cc, const Enum* en = nullptr)
        : lib_(lib), index_(index), itf_(itf), cc_(cc), en_(en) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == ITypeInfo::iid) {
            *ppv = static_cast<ITypeInfo*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** out) override;
    // Only enums have variables here; for an interface or a coclass each index is reported as not
    // found.
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (!en_ || index >= en_->values.size()) return TYPE_E_ELEMENTNOTFOUND;
        // The value lives in the same block, so ReleaseVarDesc frees both.
        struct Block {
            // This has to stay the first member: ReleaseVarDesc passes the address of desc to
            // CoTaskMemFree, which must be the address CoTaskMemAlloc returned.
            VARDESC desc;
            VARIANT value;
        };
        auto* b = static_cast<Block*>(CoTaskMemAlloc(sizeof(Block)));
        if (!b) return E_OUTOFMEMORY;
        std::memset(b, 0, sizeof *b);
        VariantInit(&b->value);
        b->value.vt = VT_I4;
        b->value.lVal = en_->values[index].value;
        // The id is the first variable id plus the index, so the third constant gets 0x40000002.
        // find_const does the reverse.
        b->desc.memid = kFirstVarId + static_cast<MEMBERID>(index);
        b->desc.lpvarValue = &b->value;
        b->desc.varkind = VAR_CONST;
        *out = &b->desc;
        return S_OK;
    }
    // Puts the member's name first and its parameters after it, up to max strings, which the
    // caller then owns. The name keeps its prefix here, "get_X" for example, while
    // GetDocumentation returns plain "X". The return value parameter is left out because a caller
    // does not pass it as an argument.
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
        if (!names || !count) return E_INVALIDARG;
        *count = 0;
        if (const EnumConst* v = find_const(memid)) {
            if (max > 0) names[(*count)++] = make_bstr(v->name);
            return S_OK;
        }
        const Method* m = find(memid);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        if (max > 0) names[(*count)++] = make_bstr(m->name);
        for (const auto& p : m->params)
            if (*count < max && !(p.flags & detail::kParamRetval)) names[(*count)++] = make_bstr(p.name);
        return S_OK;
    }
    // The reference handed out is just a position: the interface's index for a coclass, or 0 for
    // the base of an interface. It means something only to GetRefTypeInfo on the same type info.
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, DWORD* ref) override {
        if (!ref) return E_INVALIDARG;
        if (cc_) {
            if (index >= cc_->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
            *ref = index;
            return S_OK;
        }
        if (index != 0 || !itf_ || itf_->base == IID_NULL) return TYPE_E_ELEMENTNOTFOUND;
        *ref = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override {
        if (!flags) return E_INVALIDARG;
        *flags = 0;
        DWORD ref;
        // Used as the range check, so both methods agree on which indexes exist.
        HRESULT hr = GetRefTypeOfImplType(index, &ref);
        if (FAILED(hr)) return hr;
        if (cc_ && index == 0) *flags = IMPLTYPEFLAG_FDEFAULT;
        return S_OK;
    }
    // names[0] is the member and the rest are its parameters, whose ids are their positions. For a
    // method Open(path, mode), asking for {"open", "MODE"} gives its DISPID and 1, since case is
    // ignored. An unknown parameter gets DISPID_UNKNOWN and makes the result DISP_E_UNKNOWNNAME,
    // while the other ids are still filled in.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(const LPCOLESTR* names, UINT count, MEMBERID* ids) override {
        if (!names || !ids || count == 0) return E_INVALIDARG;
        const Method* m = nullptr;
        // Searches the interface itself before its bases, so a derived member hides an inherited
        // one of the same name. The break leaves only the inner loop; the test of m ends the outer
        // one.
        for (const Interface* i = itf_; i && !m; i = base_of(i))
            for (const auto& method : i->methods)
                if (host::text::equals_nocase(host::text::to_utf16(member_name(method.name)), names[0])) {
                    m = &method;
                    break;
                }
        if (!m) {
            for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        // Whichever accessor of a property matched first, the id is the same, because its
        // accessors share one DISPID.
        ids[0] = m->dispid;
        HRESULT hr = S_OK;
        for (UINT i = 1; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            for (std::size_t p = 0; p < m->params.size(); ++p)
                if (host::text::equals_nocase(host::text::to_utf16(m->params[p].name), names[i])) ids[i] = static_cast<DISPID>(p);
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    // Finds the member by id and accessor kind, then the compiled wrapper by interface id and
    // slot, and lets that wrapper do the call. An id that matches nothing gives
    // DISP_E_MEMBERNOTFOUND; a described member without a compiled counterpart gives E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT* arg_err) override {
        if (!instance) return E_INVALIDARG;
        if (excep) std::memset(excep, 0, sizeof *excep);
        // A property's put takes its value as the named argument DISPID_PROPERTYPUT, which
        // is the last parameter in the positional order too.
        const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
        DISPPARAMS positional;
        if (put && params && params->cNamedArgs == 1 && params->rgdispidNamedArgs &&
            params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT) {
            // Works on a copy so the caller's structure stays as it was. Named arguments come
            // first in rgvarg and positional ones are stored in reverse, so the new value already
            // sits at index 0 in both forms; dropping the named count is enough.
            positional = *params;
            positional.cNamedArgs = 0;
            positional.rgdispidNamedArgs = nullptr;
            params = &positional;
        }
        // The compiled method of the interface that declares the member; of a property's
        // accessors, the put for a put and the get otherwise.
        for (const Interface* i = itf_; i; i = base_of(i)) {
            for (const auto& method : i->methods) {
                // The id alone is not enough, since the get and the put of a property share it.
                // Without the second test a put could run the get, or the other way round.
                if (method.dispid != memid || is_put_accessor(method.name) != put) continue;
                const detail::InterfaceInfo* info = detail::find_interface(i->iid);
                if (!info) return E_NOTIMPL;
                // Matches on the slot, not on the position in the list, so the order of methods in
                // the library bytes need not be that of the compiled table.
                for (unsigned k = 0; k < info->method_count; ++k)
                    if (info->methods[k].slot == method.slot) {
                        // The wrapper always gets a valid VARIANT to write to, even when the
                        // caller wants no result. Clearing it afterwards frees what an ignored
                        // result holds; if the caller gave its own, this one is still empty.
                        VARIANT scratch;
                        VariantInit(&scratch);
                        HRESULT hr = info->methods[k].invoke(instance, params, result ? result : &scratch, arg_err);
                        VariantClear(&scratch);
                        // Errors of the dispatch facility describe the call itself and go back
                        // unchanged, such as DISP_E_TYPEMISMATCH (0x80020005, facility 2). Others
                        // come from the method: E_FAIL (0x80004005, facility 0) is stored in scode
                        // and reported as DISP_E_EXCEPTION. Without an EXCEPINFO to fill, the
                        // plain code is returned.
                        if (FAILED(hr) && excep && HRESULT_FACILITY(hr) != FACILITY_DISPATCH) {
                            excep->scode = hr;
                            return DISP_E_EXCEPTION;
                        }
                        return hr;
                    }
                return E_NOTIMPL;
            }
        }
        return DISP_E_MEMBERNOTFOUND;
    }
    // Each output is optional and may be null. MEMBERID_NIL asks about the type itself, other ids
    // about one of its members.
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* ctx, BSTR* help) override {
        if (doc) *doc = nullptr;
        if (ctx) *ctx = 0;
        if (help) *help = nullptr;
        if (memid == MEMBERID_NIL) {
            if (name) *name = make_bstr(itf_ ? itf_->name : cc_ ? cc_->name : en_->name);
            if (doc && itf_ && !itf_->help.empty()) *doc = make_bstr(itf_->help);
            return S_OK;
        }
        if (const EnumConst* v = find_const(memid)) {
            if (name) *name = make_bstr(v->name);
            return S_OK;
        }
        const Method* m = find(memid);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        if (name) *name = make_bstr(member_name(m->name));
        if (doc && !m->help.empty()) *doc = make_bstr(m->help);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(DWORD ref, ITypeInfo** out) override;
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) override { CoTaskMemFree(attr); }
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* desc) override { CoTaskMemFree(desc); }

private:
    // Ids below the first variable id are refused before the subtraction. That covers negative
    // ones too, because MEMBERID is signed.
    const EnumConst* find_const(MEMBERID memid) const {
        if (!en_ || memid < kFirstVarId) return nullptr;
        auto i = static_cast<std::size_t>(memid - kFirstVarId);
        return i < en_->values.size() ? &en_->values[i] : nullptr;
    }
    const Interface* base_of(const Interface* i) const;
    // Returns the first method with this id, nearest interface first. For a property that is
    // whichever accessor is declared first, so this serves for descriptions but not for Invoke,
    // which has to choose between accessors.
    const Method* find(MEMBERID memid) const {
        for (const Interface* i = itf_; i; i = base_of(i))
            for (const auto& m : i->methods)
                if (m.dispid == memid) return &m;
        return nullptr;
    }
    // Not a counted reference: the library owns this object, and a counted pointer back to it
    // would keep both alive for ever.
    TypeLib* lib_;
    UINT index_;
    const Interface* itf_;
    const Coclass* cc_;
    const Enum* en_;
};

// Owns the parsed data and one TypeInfo per described type. Type indexes run through the
// interfaces, then the coclasses, then the enums: with two interfaces, one coclass and one enum,
// these are 0 and 1, 2, and 3. The index arithmetic in the methods relies on that order.
class TypeLib final : public ITypeLib {
public:
    // The data is moved into the member first and the pointers are taken from there. Pointers into
    // the constructor's argument would not outlive it.
    explicit TypeLib(LibData data) : data_(std::move(data)) {
        UINT i = 0;
        for (const auto& itf : data_.interfaces) infos_.push_back(std::make_unique<TypeInfo>(this, i++, &itf, nullptr));
        for (const auto& cc : data_.coclasses) infos_.push_back(std::make_unique<TypeInfo>(this, i++, nullptr, &cc));
        for (const auto& en : data_.enums) infos_.push_back(std::make_unique<TypeInfo>(this, i++, nullptr, nullptr, &en));
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == ITypeLib::iid) {
            *ppv = static_cast<ITypeLib*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    // Deleting the library also destroys its TypeInfo objects, so the last release may arrive
    // through one of them. Nothing in the object may be touched after the delete, hence the local
    // copy of the count.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }
    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(infos_.size()); }
    // The returned object belongs to the library, so the reference taken for the caller is one on
    // the library.
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *out = infos_[index].get();
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (!kind) return E_INVALIDARG;
        if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        // An interface derived from IDispatch is reported as TKIND_DISPATCH, the same choice
        // GetTypeAttr makes.
        if (index < data_.interfaces.size())
            *kind = (data_.interfaces[index].flags & kFlagDual) ? TKIND_DISPATCH : TKIND_INTERFACE;
        else
            *kind = index < data_.interfaces.size() + data_.coclasses.size() ? TKIND_COCLASS : TKIND_ENUM;
        return S_OK;
    }
    // Covers the interfaces and coclasses this library holds. Enums have no id in this format, and
    // imported or borrowed interfaces are not looked for. A coclass's position is shifted by the
    // number of interfaces to get its type index.
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        for (std::size_t i = 0; i < data_.interfaces.size(); ++i)
            if (data_.interfaces[i].iid == guid) return GetTypeInfo(static_cast<UINT>(i), out);
        for (std::size_t i = 0; i < data_.coclasses.size(); ++i)
            if (data_.coclasses[i].clsid == guid) return GetTypeInfo(static_cast<UINT>(data_.interfaces.size() + i), out);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Allocates the structure for the caller, who gives it back through ReleaseTLibAttr. The
    // language is always 0 and the system SYS_WIN64, matching the registry path that
    // RegisterTypeLib writes.
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** out) override {
        if (!out) return E_INVALIDARG;
        auto* a = static_cast<TLIBATTR*>(CoTaskMemAlloc(sizeof(TLIBATTR)));
        if (!a) return E_OUTOFMEMORY;
        *a = TLIBATTR{data_.libid, 0, SYS_WIN64, data_.major, data_.minor, 0};
        *out = a;
        return S_OK;
    }
    // Index -1 means the library itself; other valid indexes are passed to the type info at that
    // position.
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* ctx, BSTR* help) override {
        if (index == -1) {
            if (name) *name = make_bstr(data_.name);
            if (doc) *doc = nullptr;
            if (ctx) *ctx = 0;
            if (help) *help = nullptr;
            return S_OK;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        return infos_[static_cast<std::size_t>(index)]->GetDocumentation(MEMBERID_NIL, name, doc, ctx, help);
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) override { CoTaskMemFree(attr); }

    const LibData& data() const { return data_; }
    const Import* import_of(const IID& iid) const {
        for (const auto& i : data_.imports)
            if (i.iid == iid) return &i;
        return nullptr;
    }
    const Interface* interface_of(const IID& iid) const {
        for (const auto& i : data_.interfaces)
            if (i.iid == iid) return &i;
        return nullptr;
    }
    // Interfaces this library names but does not hold come from the descriptions here.
    const Interface* borrowed(const IID& iid) {
        for (const auto& b : borrowed_)
            if (b->iid == iid) return b.get();
        const detail::InterfaceInfo* info = detail::find_interface(iid);
        if (!info || iid == IID_IUnknown || iid == IID_IDispatch) return nullptr;
        auto itf = std::make_unique<Interface>();
        itf->iid = iid;
        itf->name = info->name;
        itf->base = info->base;
        itf->flags = 0;
        for (unsigned k = 0; k < info->method_count; ++k) {
            Method m{info->methods[k].name, info->methods[k].dispid, info->methods[k].slot, {}};
            for (unsigned p = 0; p < info->methods[k].param_count; ++p)
                m.params.push_back({info->methods[k].params[p].name, info->methods[k].params[p].vt, info->methods[k].params[p].flags});
            itf->methods.push_back(std::move(m));
        }
        borrowed_.push_back(std::move(itf));
        return borrowed_.back().get();
    }
    // Starts at zero: load_type_library takes the first reference on behalf of its caller.
    RefCount refs_{0};

private:
    LibData data_;
    std::vector<std::unique_ptr<TypeInfo>> infos_;
    // Held by pointer so that an entry keeps its address while the vector grows. Lookups hand out
    // raw pointers to these interfaces and their methods.
    std::vector<std::unique_ptr<Interface>> borrowed_;
};

// Defined after TypeLib because the call needs its complete type.
ULONG TypeInfo::AddRef() { return lib_->AddRef(); }
ULONG TypeInfo::Release() { return lib_->Release(); }

// Gives the next interface up the chain, or null at the top. Stopping before IUnknown and
// IDispatch keeps their methods out of name lookup, Invoke and the function count. The library's
// own description is preferred to the compiled one.
const Interface* TypeInfo::base_of(const Interface* i) const {
    if (i->base == IID_NULL || i->base == IID_IUnknown || i->base == IID_IDispatch) return nullptr;
    if (const Interface* b = lib_->interface_of(i->base)) return b;
    return lib_->borrowed(i->base);
}

HRESULT TypeInfo::GetTypeAttr(TYPEATTR** out) {
    if (!out) return E_INVALIDARG;
    auto* a = static_cast<TYPEATTR*>(CoTaskMemAlloc(sizeof(TYPEATTR)));
    if (!a) return E_OUTOFMEMORY;
    std::memset(a, 0, sizeof *a);
    const LibData& lib = lib_->data();
    a->wMajorVerNum = lib.major;
    a->wMinorVerNum = lib.minor;
    if (en_) {
        a->typekind = TKIND_ENUM;
        a->cVars = static_cast<WORD>(en_->values.size());
        a->cbSizeVft = 0;
    } else if (itf_) {
        a->guid = itf_->iid;
        a->typekind = (itf_->flags & kFlagDual) ? TKIND_DISPATCH : TKIND_INTERFACE;
        // Inherited methods count too: an interface with 3 methods whose base has 2 and derives
        // from IDispatch reports 5.
        WORD count = 0;
        for (const Interface* i = itf_; i; i = base_of(i)) count = static_cast<WORD>(count + i->methods.size());
        a->cFuncs = count;
        a->cImplTypes = itf_->base == IID_NULL ? 0 : 1;
        a->wTypeFlags = (itf_->flags & kFlagDual) ? (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION) : 0;
        if (itf_->flags & kFlagNonExtensible) a->wTypeFlags |= TYPEFLAG_FNONEXTENSIBLE;
        const detail::InterfaceInfo* info = detail::find_interface(itf_->iid);
        // The size is the number of table slots times the pointer size. Without a compiled
        // description, 3 slots are used, the number IUnknown has, which is 24 bytes with 8-byte
        // pointers.
        a->cbSizeVft = static_cast<WORD>((info ? info->method_end : 3) * sizeof(void*));
    } else {
        a->guid = cc_->clsid;
        a->typekind = TKIND_COCLASS;
        a->cImplTypes = static_cast<WORD>(cc_->interfaces.size());
        a->wTypeFlags = TYPEFLAG_FCANCREATE;
    }
    *out = a;
    return S_OK;
}

// Turns a reference from GetRefTypeOfImplType into a type info: one of the interfaces for a
// coclass, the base for an interface.
HRESULT TypeInfo::GetRefTypeInfo(DWORD ref, ITypeInfo** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    IID want;
    if (cc_) {
        if (ref >= cc_->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
        want = cc_->interfaces[ref];
        // An imported interface comes from its own library, found by its registration.
        if (const Import* im = lib_->import_of(want); im && !lib_->interface_of(want)) {
            ITypeLib* other = nullptr;
            HRESULT hr = LoadRegTypeLib(im->libid, im->major, im->minor, 0, &other);
            if (FAILED(hr)) return hr;
            hr = other->GetTypeInfoOfGuid(want, out);
            // Safe to do before returning: on success the type info in out already holds its own
            // reference on that library, so it stays loaded. On failure this is the last reference
            // taken here.
            other->Release();
            return hr;
        }
    } else {
        if (ref != 0 || !itf_) return TYPE_E_ELEMENTNOTFOUND;
        want = itf_->base;
    }
    return lib_->GetTypeInfoOfGuid(want, out);
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (lib) {
        *lib = lib_;
        lib_->AddRef();
    }
    if (index) *index = index_;
    return S_OK;
}

// "...\N" at the end of a path: the resource number.
bool split_resource(std::u16string_view path, std::u16string& file, int& id) {
    auto slash = path.find_last_of(u"\\/");
    if (slash == std::u16string_view::npos || slash + 1 >= path.size() || path.size() - slash > 6) return false;
    int n = 0;
    for (char16_t c : path.substr(slash + 1)) {
        if (c < u'0' || c > u'9') return false;
        n = n * 10 + (c - u'0');
    }
    if (n <= 0 || n > 0xFFFF) return false;
    file = path.substr(0, slash);
    id = n;
    return true;
}

// A path that starts with a slash is taken as a host path; others go through
// linux_path_from_system. An empty optional makes the callers report that the library cannot be
// loaded.
std::optional<std::filesystem::path> to_linux(std::u16string_view p) {
    if (!p.empty() && p[0] == u'/') return std::filesystem::path(host::text::to_utf8(p));
    return host::trust::linux_path_from_system(p);
}

// stat follows symbolic links, so a link to a regular file passes, while a directory or a missing
// path does not.
bool is_regular(const std::filesystem::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

HRESULT load_from_resource(const std::filesystem::path& module, int id, ITypeLib** out) {
    HMODULE m = host::resources::open_resource_module(module);
    if (!m) return TYPE_E_CANTLOADLIBRARY;
    // Stays in force when the module has no such resource or the resource is empty.
    HRESULT hr = TYPE_E_CANTLOADLIBRARY;
    if (HRSRC res = FindResourceW(m, MAKEINTRESOURCEW(static_cast<WORD>(id)), u"TYPELIB")) {
        HGLOBAL data = LoadResource(m, res);
        DWORD size = SizeofResource(m, res);
        if (data && size)
            hr = load_type_library({static_cast<const std::uint8_t*>(LockResource(data)), size}, out);
    }
    // The module can be closed now because parse copied the resource into strings and vectors of
    // its own; the library keeps no pointer into it.
    host::resources::close_resource_module(m);
    return hr;
}

// Registering, loading and unregistering all build the key here, so they agree on its spelling.
// Version 1.10 gives "1.a". The longest text, "ffff.ffff", needs 10 bytes with its terminator and
// fits the buffer.
std::u16string version_key(const GUID& libid, WORD major, WORD minor) {
    char buf[16];  // the version as Windows writes it: hexadecimal
    std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
    return u"TypeLib\\" + host::win::format_guid(libid) + u"\\" + host::text::to_utf16(buf);
}

// Only these get an Interface key naming the automation proxy; a plain interface's
// proxy is not the automation one.
bool marshalled_by_automation(const TYPEATTR& ta) {
    return ta.typekind == TKIND_DISPATCH ||
           (ta.typekind == TKIND_INTERFACE && (ta.wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
}

}  // namespace

// Checks the description and encodes it in the current version. An empty result means the
// description is inconsistent; a successful one is never empty, as it starts with the magic
// number. The write order below must stay in step with parse.
std::vector<std::uint8_t> build_type_library(const TypeLibDescription& d) {
    auto holds = [&](const IID& iid) {
        for (const IID& i : d.interfaces)
            if (i == iid) return true;
        return false;
    };
    auto imports = [&](const IID& iid) {
        for (const auto& im : d.imports)
            if (im.iid == iid) return true;
        return false;
    };
    // A coclass may list only interfaces that are held or imported here, because GetRefTypeInfo
    // has no other place to look for them.
    for (const auto& cc : d.coclasses)
        for (const IID& iid : cc.interfaces)
            if (!holds(iid) && !imports(iid)) return {};
    // Notes about an interface that is not in the library would be lost without a word, so they
    // fail the build instead.
    for (const auto& note : d.notes)
        if (!holds(note.iid)) return {};
    auto notes_of = [&](const IID& iid) -> const InterfaceNotes* {
        for (const auto& note : d.notes)
            if (note.iid == iid) return &note;
        return nullptr;
    };
    wire::Writer w;
    w.u32(kMagic);
    w.u32(kVersion);
    w.pod(d.libid);
    w.u16(d.major);
    w.u16(d.minor);
    put_string(w, d.name ? d.name : "");
    w.u32(static_cast<std::uint32_t>(d.interfaces.size()));
    for (const IID& iid : d.interfaces) {
        const detail::InterfaceInfo* info = detail::find_interface(iid);
        // Names, slots and parameters come from the compiled description, so an interface without
        // one cannot be written. The bytes written so far are dropped with the writer.
        if (!info) return {};
        w.pod(info->iid);
        put_string(w, info->name);
        w.pod(info->base);
        const InterfaceNotes* notes = notes_of(iid);
        WORD flags = derives_from_dispatch(info) ? kFlagDual : 0;
        if (notes && notes->nonextensible) flags |= kFlagNonExtensible;
        w.u16(flags);
        put_string(w, notes && notes->help ? notes->help : "");
        // Help for a method this interface lacks is a fault in the description.
        if (notes)
            for (const auto& mh : notes->methods) {
                bool found = false;
                for (unsigned k = 0; k < info->method_count && !found; ++k) found = std::strcmp(info->methods[k].name, mh.method) == 0;
                if (!found) return {};
            }
        w.u32(info->method_count);
        for (unsigned k = 0; k < info->method_count; ++k) {
            const auto& m = info->methods[k];
            put_string(w, m.name);
            w.pod(m.dispid);
            w.u32(m.slot);
            w.u32(m.param_count);
            for (unsigned p = 0; p < m.param_count; ++p) {
                put_string(w, m.params[p].name);
                w.u16(m.params[p].vt);
                w.u32(m.params[p].flags);
            }
            // The help string is written even when there is none, as an empty string, because
            // parse expects one for each method in version 2.
            const char* help = "";
            if (notes)
                for (const auto& mh : notes->methods)
                    if (std::strcmp(mh.method, m.name) == 0 && mh.help) help = mh.help;
            put_string(w, help);
        }
    }
    w.u32(static_cast<std::uint32_t>(d.coclasses.size()));
    for (const auto& cc : d.coclasses) {
        w.pod(cc.clsid);
        put_string(w, cc.name ? cc.name : "");
        w.u32(static_cast<std::uint32_t>(cc.interfaces.size()));
        for (const IID& iid : cc.interfaces) w.pod(iid);
    }
    w.u32(static_cast<std::uint32_t>(d.enums.size()));
    for (const auto& e : d.enums) {
        put_string(w, e.name ? e.name : "");
        w.u32(static_cast<std::uint32_t>(e.values.size()));
        for (const auto& v : e.values) {
            put_string(w, v.name ? v.name : "");
            w.pod(v.value);
        }
    }
    w.u32(static_cast<std::uint32_t>(d.imports.size()));
    for (const auto& im : d.imports) {
        w.pod(im.iid);
        put_string(w, im.name ? im.name : "");
        w.pod(im.libid);
        w.u16(im.major);
        w.u16(im.minor);
        put_string(w, im.file ? im.file : "");
    }
    return w.buffer();
}

// Copies what it needs from bytes, so the caller may free them afterwards. On success the caller
// owns one reference; on failure out is null.
HRESULT load_type_library(std::span<const std::uint8_t> bytes, ITypeLib** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    LibData data;
    if (!parse(bytes, data)) return TYPE_E_CANTLOADLIBRARY;
    auto* lib = new TypeLib(std::move(data));
    lib->AddRef();
    *out = lib;
    return S_OK;
}

}  // namespace host::com

using namespace host::com;

// Loads without registering, as REGKIND_NONE asks for.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_NONE, pptlib); }

// Accepts a library file, a module with a library in its resources, or a module path followed by a
// resource number. On failure pptlib is null.
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    if (!szFile || !*szFile) return E_INVALIDARG;
    std::u16string_view text(szFile);
    HRESULT hr = TYPE_E_CANTLOADLIBRARY;
    auto whole = to_linux(text);
    // The whole path is tried first, so an existing file whose name is just a number is opened as
    // it is and not read as a resource number.
    if (whole && is_regular(*whole)) {
        std::ifstream f(*whole, std::ios::binary);
        char head[4] = {};
        f.read(head, 4);
        if (f.gcount() == 4 && std::memcmp(head, "HTLB", 4) == 0) {
            std::ostringstream s;
            // The four bytes already read belong to the library, and parse checks them again, so
            // reading restarts at the beginning.
            f.seekg(0);
            s << f.rdbuf();
            std::string bytes = s.str();
            // The limit is 16 << 20 = 16777216 bytes. A longer file leaves hr at its initial
            // error.
            if (bytes.size() <= (16u << 20))
                hr = load_type_library({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, pptlib);
        } else {
            // A file without the library's signature is treated as a module, and a path with no
            // number means resource 1.
            hr = load_from_resource(*whole, 1, pptlib);
        }
    } else {
        std::u16string file;
        int id;
        if (split_resource(text, file, id)) {
            auto module = to_linux(file);
            if (module && is_regular(*module)) hr = load_from_resource(*module, id, pptlib);
        }
    }
    if (SUCCEEDED(hr) && regkind == REGKIND_REGISTER) {
        // The path is stored as the caller gave it, with its resource number if it has one, so
        // that a later load finds the same library. If registering fails the library is released,
        // and the caller gets no object along with the error.
        HRESULT reg = RegisterTypeLib(*pptlib, szFile, nullptr);
        if (FAILED(reg)) {
            (*pptlib)->Release();
            *pptlib = nullptr;
            return reg;
        }
    }
    return hr;
}

// Writes the library's key and then an Interface key for each type that automation can marshal.
// The first failed write stops the rest and is returned as TYPE_E_REGISTRYACCESS.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // Copied so that the structure can be given back at once and the later returns need no cleanup
    // for it.
    TLIBATTR a = *attr;
    ptlib->ReleaseTLibAttr(attr);
    BSTR name = nullptr;
    ptlib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
    std::u16string lib_name = name ? std::u16string(name, SysStringLen(name)) : u"";
    SysFreeString(name);
    std::u16string key = version_key(a.guid, a.wMajorVerNum, a.wMinorVerNum);
    std::u16string libtext = host::win::format_guid(a.guid);
    char ver[16];
    std::snprintf(ver, sizeof ver, "%x.%x", a.wMajorVerNum, a.wMinorVerNum);
    LSTATUS e = detail::hkcr_write_sz(key, nullptr, lib_name);
    // LoadRegTypeLib and UnRegisterTypeLib read the path back from this same subkey, so the three
    // must change together.
    if (!e) e = detail::hkcr_write_sz(key + u"\\0\\win64", nullptr, szFullPath);
    if (!e) e = detail::hkcr_write_sz(key + u"\\FLAGS", nullptr, u"0");
    if (!e) e = detail::hkcr_write_sz(key + u"\\HELPDIR", nullptr, szHelpDir ? szHelpDir : u"");
    for (UINT i = 0; !e && i < ptlib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        // Classes and enums have no Interface key.
        if (FAILED(ptlib->GetTypeInfoType(i, &kind)) || (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH)) continue;
        ITypeInfo* ti = nullptr;
        if (FAILED(ptlib->GetTypeInfo(i, &ti))) continue;
        TYPEATTR* ta = nullptr;
        BSTR iname = nullptr;
        ti->GetDocumentation(MEMBERID_NIL, &iname, nullptr, nullptr, nullptr);
        // A type that automation does not marshal has its attributes released here and ta set to
        // null, which skips the writes below but still reaches the common cleanup of the name and
        // the type info.
        if (SUCCEEDED(ti->GetTypeAttr(&ta)) && !marshalled_by_automation(*ta)) {
            ti->ReleaseTypeAttr(ta);
            ta = nullptr;
        }
        if (ta) {
            std::u16string ikey = u"Interface\\" + host::win::format_guid(ta->guid);
            e = detail::hkcr_write_sz(ikey, nullptr, iname ? std::u16string_view(iname, SysStringLen(iname)) : u"");
            if (!e) e = detail::hkcr_write_sz(ikey + u"\\ProxyStubClsid32", nullptr, host::win::format_guid(kProxyStubDispatch));
            if (!e) e = detail::hkcr_write_sz(ikey + u"\\TypeLib", nullptr, libtext);
            // Same hexadecimal text as the version key, so the interface's entry leads to the
            // matching TypeLib subkey.
            if (!e) e = detail::hkcr_write_sz(ikey + u"\\TypeLib", u"Version", host::text::to_utf16(ver));
            ti->ReleaseTypeAttr(ta);
        }
        SysFreeString(iname);
        ti->Release();
    }
    return e ? TYPE_E_REGISTRYACCESS : S_OK;
}

// Takes the highest registered minor version that is not below the requested one, within the same
// major version. With 1.2, 1.a and 2.0 registered, a request for 1.3 loads 1.a, that is minor 10.
// The language argument plays no part.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    std::u16string base = u"TypeLib\\" + host::win::format_guid(rguid);
    HKEY k;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return TYPE_E_LIBNOTREGISTERED;
    // Below any real minor version, so that minor 0 can win and a negative value afterwards means
    // no match.
    int best = -1;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // Set anew for each subkey, because RegEnumKeyExW replaces it with the length of the name
        // it returned.
        DWORD len = 64;
        if (RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        unsigned major = 0, minor = 0;
        std::string text = host::text::to_utf8(std::u16string_view(name, len));
        // Subkeys whose names are not two hexadecimal numbers with a dot between them are passed
        // over.
        if (std::sscanf(text.c_str(), "%x.%x", &major, &minor) != 2) continue;
        if (major == wVerMajor && minor >= wVerMinor && static_cast<int>(minor) > best) best = static_cast<int>(minor);
    }
    RegCloseKey(k);
    if (best < 0) return TYPE_E_LIBNOTREGISTERED;
    auto path = detail::hkcr_read_sz(version_key(rguid, wVerMajor, static_cast<WORD>(best)) + u"\\0\\win64", nullptr);
    if (!path) return TYPE_E_LIBNOTREGISTERED;
    return LoadTypeLib(path->c_str(), pptlib);
}

// Works on exactly the version given, without the search for a higher minor version that
// LoadRegTypeLib does.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID, SYSKIND) {
    std::u16string key = version_key(libID, wVerMajor, wVerMinor);
    auto path = detail::hkcr_read_sz(key + u"\\0\\win64", nullptr);
    if (!path) return TYPE_E_LIBNOTREGISTERED;
    // The interfaces it registered go with it (those still pointing at this library).
    ITypeLib* lib = nullptr;
    // The library has to be loaded while its path is still known, as its contents tell which
    // Interface keys to look at. If it no longer loads, those keys are left and only the library's
    // own key is removed.
    if (SUCCEEDED(LoadTypeLib(path->c_str(), &lib))) {
        std::u16string libtext = host::win::format_guid(libID);
        for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
            ITypeInfo* ti = nullptr;
            if (FAILED(lib->GetTypeInfo(i, &ti))) continue;
            TYPEATTR* ta = nullptr;
            if (SUCCEEDED(ti->GetTypeAttr(&ta)) && (ta->typekind == TKIND_INTERFACE || ta->typekind == TKIND_DISPATCH)) {
                std::u16string ikey = u"Interface\\" + host::win::format_guid(ta->guid);
                auto owner = detail::hkcr_read_sz(ikey + u"\\TypeLib", nullptr);
                // Another library may have registered the same interface since; its key names a
                // different library id and is kept.
                if (owner && host::text::equals_nocase(*owner, libtext)) SHDeleteKeyW(HKEY_CLASSES_ROOT, ikey.c_str());
            }
            if (ta) ti->ReleaseTypeAttr(ta);
            ti->Release();
        }
        lib->Release();
    }
    SHDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
    std::u16string base = u"TypeLib\\" + host::win::format_guid(libID);
    HKEY k;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
        DWORD subkeys = 0;
        RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(k);
        // The key for the library id is shared by all its versions, so it goes only when no
        // version subkey is left under it.
        if (subkeys == 0) RegDeleteKeyW(HKEY_CLASSES_ROOT, base.c_str());
    }
    return S_OK;
}

namespace host::com {
// Returns false for an inconsistent description as well as for a file that cannot be written.
bool write_type_library(const TypeLibDescription& description, const char* path) {
    auto bytes = build_type_library(description);
    if (bytes.empty()) return false;
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed before ok is tested, so a short write does not leak the handle. fclose
    // also flushes buffered bytes, so its failure means the file may be incomplete.
    return std::fclose(f) == 0 && ok;
}
}  // namespace host::com

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, const LPCOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

// For a type info made here, _this has to point to the interface that ptinfo describes, because
// Invoke passes it to the compiled wrapper without converting it.
HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
