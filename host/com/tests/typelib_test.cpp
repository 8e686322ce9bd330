/*
 * Tests host::com's type libraries from building to use: descriptions become bytes, the bytes load
 * as ITypeLib and ITypeInfo, and calls are dispatched through what was read. Most tests start from
 * the library embedded in the peer module. Others build or hand-write the bytes in memory, so they
 * can cut them short, spoil them or use an older format. Dual and Property are small stack objects
 * that receive dispatched calls, one through its own IDispatch and the other through DispInvoke
 * directly. The registration tests need a strict order: a library must be registered before it can
 * be found by LIBID or serve an imported interface.
 */
#include "host/com/typelib.h"

#include <gtest/gtest.h>

#include "host/com/com.h"
#include "host/com/tests/peer/test_typelib.h"
#include "host/registry/registry.h"
#include "testing/testing.h"

namespace typelib_test {

using namespace com_test;
using host::com::Bstr;
using host::com::ComPtr;
using host::com::Variant;

// The suffix picks a resource inside the module, as in "\\1" for resource 1. Each char is widened
// on its own without decoding, so the peer path has to be plain ASCII.
std::u16string peer_resource(const char* suffix) {
    std::string p = std::string(HALVO_COM_TEST_PEER) + suffix;
    return std::u16string(p.begin(), p.end());
}

// An automation object whose IDispatch is the type library's.
class Dual final : public ITestDual {
public:
    explicit Dual(ITypeInfo* ti) : ti_(ti) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == ITestDual::iid) {
            *ppv = static_cast<ITestDual*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the object lives on the test's stack and Release must not
    // delete it. That is also why QueryInterface hands out the pointer without an AddRef.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override { return ti_.CopyTo(out); }
    // Names are resolved from the type information alone, so the ids a caller gets are the ones
    // Invoke below understands.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR* names, UINT n, LCID, DISPID* ids) override {
        return DispGetIDsOfNames(ti_.get(), names, n, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* e,
                                     UINT* arg) override {
        // DispInvoke takes the instance as an untyped pointer and calls through its vtable. The
        // cast makes sure that it points at the interface ti_ describes; Scale and Greet are then
        // reached as ordinary virtual calls.
        return DispInvoke(static_cast<ITestDual*>(this), ti_.get(), id, flags, p, result, e, arg);
    }
    HRESULT STDMETHODCALLTYPE Scale(LONG value, double factor, double* result) override {
        *result = value * factor;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Greet(BSTR name, BSTR* greeting, LONG* length) override {
        // SysStringLen gives 0 for a null BSTR too, so null and empty names are both refused,
        // before either out parameter is written.
        if (SysStringLen(name) == 0) return E_INVALIDARG;
        // The explicit length keeps embedded nulls in the name. The length handed back counts
        // UTF-16 units without the terminator: "hello " is 6 and "you" is 3, which gives 9. The
        // caller owns the greeting and frees it.
        std::u16string s = u"hello " + std::u16string(name, SysStringLen(name));
        *greeting = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        *length = static_cast<LONG>(s.size());
        return S_OK;
    }

private:
    ComPtr<ITypeInfo> ti_;
};

// A failed load is only recorded here, since ASSERT macros need a function returning void. Callers
// therefore check the pointer themselves before using it.
ComPtr<ITypeLib> load_test_library() {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadTypeLib(peer_resource("\\1").c_str(), lib.put()), S_OK);
    return lib;
}

TEST(ComTypeLib, MadeFromTheDescriptionsAndReadFromAModuleResource) {
    auto lib = load_test_library();
    ASSERT_TRUE(lib);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_ComTest);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 2);
    // The attribute block belongs to the object that gave it out and goes back through that same
    // object; attr must not be read after this.
    lib->ReleaseTLibAttr(attr);
    EXPECT_EQ(lib->GetTypeInfoCount(), 4u);  // two interfaces, a class, an enum

    ComPtr<ITypeInfo> dual;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(ITestDual::iid, dual.put()), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(dual->GetTypeAttr(&ta), S_OK);
    // A dual interface is reported as a dispatch interface with the FDUAL flag, not as
    // TKIND_INTERFACE. The two functions counted are Scale and Greet; those inherited from
    // IDispatch are left out.
    EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
    EXPECT_EQ(ta->cFuncs, 2);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
    dual->ReleaseTypeAttr(ta);
    Bstr name;
    ASSERT_EQ(dual->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.view(), u"ITestDual");

    ComPtr<ITypeInfo> custom;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(ITestServer::iid, custom.put()), S_OK);
    ASSERT_EQ(custom->GetTypeAttr(&ta), S_OK);
    // ITestServer is a plain custom interface, so its kind differs from the dual one's although
    // both come from the same library.
    EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
    custom->ReleaseTypeAttr(ta);
    ComPtr<ITypeInfo> coclass;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(CLSID_TestServer, coclass.put()), S_OK);

    // The file alone means resource 1; other numbers and other files fail cleanly.
    ComPtr<ITypeLib> again;
    EXPECT_EQ(LoadTypeLib(peer_resource("").c_str(), again.put()), S_OK);
    EXPECT_EQ(LoadTypeLib(peer_resource("\\7").c_str(), again.put()), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLib(u"/nonexistent/lib.tlb", again.put()), TYPE_E_CANTLOADLIBRARY);
}

TEST(ComTypeLib, DamagedBytesNeverLoad) {
    auto bytes = host::com::build_type_library(test_typelib());
    ASSERT_FALSE(bytes.empty());
    // Tries each proper prefix, from no bytes up to one byte short of the whole. Each must be
    // refused, so the loader may not accept a library whose tail is missing.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        ITypeLib* lib = nullptr;
        EXPECT_EQ(host::com::load_type_library({bytes.data(), n}, &lib), TYPE_E_CANTLOADLIBRARY) << n;
    }
    // Counts that claim more than the bytes hold.
    auto bad = bytes;
    // The offset is counted back from the end, so it depends on how the test library's last
    // records are laid out and needs at least 21 bytes.
    bad[bad.size() - 21] = 0xFF;
    ITypeLib* lib = nullptr;
    // The result is left unchecked because either outcome is accepted: what matters is that the
    // loader copes with the altered byte. If it did produce a library, the reference is released.
    host::com::load_type_library(bad, &lib);
    if (lib) lib->Release();
}

TEST(ComTypeLib, DispatchThroughTheTypeInformation) {
    auto lib = load_test_library();
    ASSERT_TRUE(lib);
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(ITestDual::iid, ti.put()), S_OK);
    Dual obj(ti.get());
    IDispatch* disp = &obj;

    // The method is declared as Scale; the upper-case spelling shows that lookup ignores case.
    LPCOLESTR names[] = {u"SCALE"};
    DISPID id = 0;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 7);
    LPCOLESTR unknown[] = {u"nothing"};
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);

    // Arguments come last first; text converts to the parameter's type.
    Variant args[2];
    // With the order reversed, args[1] is Scale's value and args[0] its factor. The factor is
    // passed as the text "2.5" and becomes a double, so the call computes 3 * 2.5 = 7.5, which a
    // double holds exactly.
    args[1].vt = VT_I4;
    args[1].lVal = 3;
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocString(u"2.5");
    DISPPARAMS dp{args, nullptr, 2, 0};
    Variant result;
    UINT err = 99;
    ASSERT_EQ(disp->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &err), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 7.5);

    // An out parameter by reference, and the return value.
    BSTR greeting = nullptr;
    Variant gargs[2];
    gargs[1].vt = VT_BSTR;
    gargs[1].bstrVal = SysAllocString(u"you");
    // The second parameter is written straight into the local greeting through this pointer. The
    // third, the length, is the return value, so it takes no slot here and arrives in len.
    gargs[0].vt = VT_BYREF | VT_BSTR;
    gargs[0].pbstrVal = &greeting;
    DISPPARAMS gdp{gargs, nullptr, 2, 0};
    Variant len;
    ASSERT_EQ(disp->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &gdp, &len, nullptr, &err), S_OK);
    EXPECT_EQ(std::u16string(greeting), u"hello you");
    EXPECT_EQ(len.vt, VT_I4);
    EXPECT_EQ(len.lVal, 9);
    // Clearing a by-reference variant does not free what it points at, so the string has to be
    // freed by hand.
    SysFreeString(greeting);

    // Wrong counts, types and members.
    DISPPARAMS one{args, nullptr, 1, 0};
    EXPECT_EQ(disp->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, &err), DISP_E_BADPARAMCOUNT);
    // The slot held a VT_I4, which owns nothing, so it can be overwritten without clearing it
    // first.
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"not a number");
    EXPECT_EQ(disp->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &err), DISP_E_TYPEMISMATCH);
    // The index refers to the reversed array: 1 is args[1], the value that would not convert to a
    // LONG, and not the second parameter.
    EXPECT_EQ(err, 1u);
    EXPECT_EQ(disp->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &err), DISP_E_MEMBERNOTFOUND);
    // A failing method comes back as an exception with its code.
    VariantClear(&gargs[1]);  // empty: converts to an empty name, which the method refuses
    // gdp still points at this variable, whose string was freed above, so the stale pointer is
    // dropped before the call is repeated.
    greeting = nullptr;
    EXCEPINFO ex;
    EXPECT_EQ(disp->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &gdp, &len, &ex, &err), DISP_E_EXCEPTION);
    // The caller sees DISP_E_EXCEPTION for whatever the method returned; the method's own code,
    // here from Greet's check for an empty name, survives only in scode.
    EXPECT_EQ(ex.scode, E_INVALIDARG);
}

// Defined in this file only: compiled here (see host/com/README.md).
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
// A property is described as get_X and put_X sharing a DISPID: late binding names it X
// and the invoke kind picks the accessor.
#define HALVO_ITestProperty_METHODS(M)                                     \
    M(get_Limit, (in, ULONG, which)(retval, LONG, value), 5)               \
    M(put_Limit, (in, ULONG, which)(in, LONG, value), 5)                   \
    M(Reset, , 6)
HALVO_COM_INTERFACE(ITestProperty, IDispatch, "5D0E6C1E-3B5A-4C55-9E39-1C1D6B0F8A21", HALVO_ITestProperty_METHODS)
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0

class Property final : public ITestProperty {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const LPCOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // The IDispatch half is stubbed out. The test hands the object to DispInvoke together with
    // separate type information, so a call that succeeds must have gone through the vtable to the
    // accessors below.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Limit(ULONG which, LONG* value) override {
        *value = limits[which % 2];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Limit(ULONG which, LONG value) override {
        limits[which % 2] = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    // Public so that the test can look at a stored value without going through the getter. The
    // starting values differ from the 42 it writes.
    LONG limits[2] = {10, 20};
};

TEST(ComTypeLib, PropertyAccessorsShareTheirNameAndDispid) {
    // Built and loaded in memory, so neither a module resource nor the registry plays a part.
    // ITestProperty is the only interface in it.
    auto bytes = host::com::build_type_library(
        {host::win::make_guid("0C1E4F6A-73B1-4B1F-9A55-63E2C1D0B7A4"), "PropLib", 1, 0, {ITestProperty::iid}, {}});
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(host::com::load_type_library(bytes, lib.put()), S_OK);
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(ITestProperty::iid, ti.put()), S_OK);
    // Neither the accessor prefix nor the case is needed: "limit" finds the DISPID shared by
    // get_Limit and put_Limit.
    LPCOLESTR names[] = {u"limit"};
    DISPID id = 0;
    ASSERT_EQ(DispGetIDsOfNames(ti.get(), names, 1, &id), S_OK);
    EXPECT_EQ(id, 5);
    Bstr name;
    ASSERT_EQ(ti->GetDocumentation(5, name.put(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name.get()), u"Limit");

    Property obj;
    Variant args[2];
    args[1].vt = VT_I4;
    args[1].lVal = 1;  // which
    args[0].vt = VT_I4;
    args[0].lVal = 42;  // the value a put names DISPID_PROPERTYPUT
    DISPID put_id = DISPID_PROPERTYPUT;
    // Two arguments, one of them named. Named arguments come first in the array, so put_id labels
    // args[0], the new value 42, while args[1] stays positional and gives the index 1.
    DISPPARAMS put{args, &put_id, 2, 1};
    UINT err = 0;
    ASSERT_EQ(DispInvoke(static_cast<ITestProperty*>(&obj), ti.get(), 5, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr,
                         &err),
              S_OK);
    EXPECT_EQ(obj.limits[1], 42);
    // Reuses args[1] alone, so the getter receives the same index 1 and no named argument. It
    // should return the 42 just stored rather than the initial 20.
    DISPPARAMS get{&args[1], nullptr, 1, 0};
    Variant result;
    ASSERT_EQ(DispInvoke(static_cast<ITestProperty*>(&obj), ti.get(), 5, DISPATCH_PROPERTYGET, &get, &result, nullptr,
                         &err),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
    // A method is no property: a put of it finds nothing.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // DISPID 6 does exist, as Reset, so the refusal comes from the invoke kind and not from an
    // unknown id.
    EXPECT_EQ(DispInvoke(static_cast<ITestProperty*>(&obj), ti.get(), 6, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr,
                         &err),
              DISP_E_MEMBERNOTFOUND);
}

TEST(ComTypeLib, RegisteredAndUnregistered) {
    halvo::testing::PrivateRoot root;
    HKEY k;
    auto lib = load_test_library();
    ASSERT_TRUE(lib);
    std::u16string path = peer_resource("\\1");
    // The registered path keeps its resource suffix, since LoadRegTypeLib later loads the library
    // from that path.
    ASSERT_EQ(RegisterTypeLib(lib.get(), path.c_str(), nullptr), S_OK);

    std::u16string itf = u"Interface\\" + host::win::format_guid(ITestDual::iid) + u"\\TypeLib";
    WCHAR buf[64];
    // In bytes, not characters. The call overwrites it with the size it returned, so it has to be
    // set again before the buffer is reused further down.
    DWORD size = sizeof buf;
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, itf.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), host::win::format_guid(LIBID_ComTest));

    ComPtr<ITypeLib> found;
    ASSERT_EQ(LoadRegTypeLib(LIBID_ComTest, 1, 0, 0, found.put()), S_OK);  // 1.2 satisfies 1.0
    // A minor version matches only if the registered one is at least as high, and 1.2 is too old
    // for 1.3. The major version has to match exactly, so asking for 2.0 fails as well.
    EXPECT_EQ(LoadRegTypeLib(LIBID_ComTest, 1, 3, 0, found.put()), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(LoadRegTypeLib(LIBID_ComTest, 2, 0, 0, found.put()), TYPE_E_LIBNOTREGISTERED);

    // Only automation interfaces get an Interface key: never a plain one, nor the enum,
    // which has no GUID.
    for (const GUID& none : {ITestServer::iid, GUID{}}) {
        std::u16string key = u"Interface\\" + host::win::format_guid(none);
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    }

    // Unregistering names the exact version, 1.2, unlike the load above, which was content with
    // 1.0.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_ComTest, 1, 2, 0, SYS_WIN64), S_OK);
    size = sizeof buf;
    EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, itf.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_FILE_NOT_FOUND);
    // The LIBID's whole key must be gone, not just its version subkey, because 1.2 was the only
    // version registered under it.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"TypeLib\\" + host::win::format_guid(LIBID_ComTest)).c_str(), 0,
                            KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(LoadRegTypeLib(LIBID_ComTest, 1, 0, 0, found.put()), TYPE_E_LIBNOTREGISTERED);
    // Removing it a second time is an error and not a silent success.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_ComTest, 1, 2, 0, SYS_WIN64), TYPE_E_LIBNOTREGISTERED);
}

TEST(ComTypeLib, EnumsHelpStringsAndFlagsReadBack) {
    auto lib = load_test_library();
    ASSERT_TRUE(lib);
    TYPEKIND kind;
    // The enum is the last of the library's four entries. The test reaches it by position because
    // it has no GUID to look it up by.
    ASSERT_EQ(lib->GetTypeInfoType(3, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_ENUM);
    ComPtr<ITypeInfo> en;
    ASSERT_EQ(lib->GetTypeInfo(3, en.put()), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(en->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_ENUM);
    EXPECT_EQ(ta->cVars, 4);
    EXPECT_EQ(ta->cFuncs, 0);
    en->ReleaseTypeAttr(ta);
    Bstr name;
    ASSERT_EQ(lib->GetDocumentation(3, name.put(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.view(), u"TestColour");

    struct Const {
        const char16_t* name;
        LONG value;
    };
    // In the order the library lists them. Blue and Minus have values unlike their positions, and
    // -7 shows that the sign is kept.
    const Const expected[] = {{u"Red", 0}, {u"Green", 1}, {u"Blue", 4}, {u"Minus", -7}};
    for (UINT i = 0; i < 4; ++i) {
        VARDESC* vd = nullptr;
        ASSERT_EQ(en->GetVarDesc(i, &vd), S_OK) << i;
        EXPECT_EQ(vd->varkind, VAR_CONST);
        ASSERT_NE(vd->lpvarValue, nullptr);
        EXPECT_EQ(vd->lpvarValue->vt, VT_I4);
        EXPECT_EQ(vd->lpvarValue->lVal, expected[i].value);
        // Two slots for one expected name, so that a count of 1 comes from the library and not
        // from the size of the array.
        BSTR names[2] = {};
        UINT n = 0;
        ASSERT_EQ(en->GetNames(vd->memid, names, 2, &n), S_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(std::u16string_view(names[0], SysStringLen(names[0])), expected[i].name);
        SysFreeString(names[0]);
        en->ReleaseVarDesc(vd);
    }
    VARDESC* none = nullptr;
    // One past the last of the four constants, at indexes 0 to 3. An interface has no variables,
    // so for the dual one even index 0 is out of range.
    EXPECT_EQ(en->GetVarDesc(4, &none), TYPE_E_ELEMENTNOTFOUND);
    ComPtr<ITypeInfo> dual;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(ITestDual::iid, dual.put()), S_OK);
    EXPECT_EQ(dual->GetVarDesc(0, &none), TYPE_E_ELEMENTNOTFOUND);

    // Help strings of an interface and of one of its methods; none where none was given.
    struct Doc {
        // Borrowed: dual and custom keep the type information alive through the loop.
        ITypeInfo* ti;
        MEMBERID id;
        const char16_t* help;  // null: none
    };
    ComPtr<ITypeInfo> custom;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(ITestServer::iid, custom.put()), S_OK);
    for (const Doc& d : {Doc{dual.get(), MEMBERID_NIL, u"ITestDual Interface"}, Doc{dual.get(), 8, u"method Greet"},
                         Doc{dual.get(), 7, nullptr}, Doc{custom.get(), MEMBERID_NIL, nullptr}}) {
        Bstr doc;
        // A missing help string is not a failure: the call still returns S_OK and leaves the
        // string null.
        ASSERT_EQ(d.ti->GetDocumentation(d.id, nullptr, doc.put(), nullptr, nullptr), S_OK) << d.id;
        if (d.help)
            EXPECT_EQ(doc.view(), d.help);
        else
            EXPECT_EQ(doc.get(), nullptr) << d.id;
    }

    ASSERT_EQ(dual->GetTypeAttr(&ta), S_OK);
    // Compares the whole flag word, so an additional flag fails the test as surely as a missing
    // one.
    EXPECT_EQ(ta->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE);
    dual->ReleaseTypeAttr(ta);
    ASSERT_EQ(custom->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->wTypeFlags, 0);
    custom->ReleaseTypeAttr(ta);
}

TEST(ComTypeLib, ImportedInterfacesComeFromTheirRegisteredLibrary) {
    halvo::testing::PrivateRoot root;
    auto lib = load_test_library();
    ASSERT_TRUE(lib);
    ComPtr<ITypeInfo> cls;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_TestServer, cls.put()), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(cls->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->cImplTypes, 2);
    cls->ReleaseTypeAttr(ta);
    // Starts at a value that neither call should return. The second call must then write its 0
    // over the default flag left by the first, so leaving the output untouched would show.
    INT flags = -1;
    EXPECT_EQ(cls->GetImplTypeFlags(0, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    EXPECT_EQ(cls->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(cls->GetImplTypeFlags(2, &flags), TYPE_E_ELEMENTNOTFOUND);

    // The held one comes from this library; the imported one only once its library is
    // registered.
    DWORD ref = 0;
    ComPtr<ITypeInfo> held, imported;
    ASSERT_EQ(cls->GetRefTypeOfImplType(0, &ref), S_OK);
    ASSERT_EQ(cls->GetRefTypeInfo(ref, held.put()), S_OK);
    // Getting the reference works even though the imported library is not registered; only
    // resolving it on the next line fails.
    ASSERT_EQ(cls->GetRefTypeOfImplType(1, &ref), S_OK);
    EXPECT_EQ(cls->GetRefTypeInfo(ref, imported.put()), TYPE_E_LIBNOTREGISTERED);

    halvo::testing::TempDir dir;
    std::string file = (dir / "ComTestImported.tlb").string();
    ASSERT_TRUE(host::com::write_type_library(
        {LIBID_ComTestImported, "ComTestImportedLib", 1, 0, {ITestCallback::iid}, {}}, file.c_str()));
    ComPtr<ITypeLib> other;
    // REGKIND_REGISTER makes the load register the library too, and the lookup below depends on
    // that.
    ASSERT_EQ(LoadTypeLibEx(std::u16string(file.begin(), file.end()).c_str(), REGKIND_REGISTER, other.put()), S_OK);
    // The same reference that failed before now resolves, so the earlier failure must not be
    // remembered. The checks that follow confirm that the type belongs to the other library.
    ASSERT_EQ(cls->GetRefTypeInfo(ref, imported.put()), S_OK);
    ASSERT_EQ(imported->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->guid, ITestCallback::iid);
    imported->ReleaseTypeAttr(ta);
    ComPtr<ITypeLib> owner;
    ASSERT_EQ(imported->GetContainingTypeLib(owner.put(), nullptr), S_OK);
    TLIBATTR* la = nullptr;
    ASSERT_EQ(owner->GetLibAttr(&la), S_OK);
    EXPECT_EQ(la->guid, LIBID_ComTestImported);
    owner->ReleaseTLibAttr(la);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_ComTestImported, 1, 0, 0, SYS_WIN64), S_OK);
}

TEST(ComTypeLib, DescriptionsThatNameWhatIsNotThereAreRefused) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*spoil)(host::com::TypeLibDescription&);
    };
    // Each case breaks one thing in an otherwise good description. The last one indexes notes[0],
    // so the test description has to carry at least one note.
    const Case cases[] = {
        {"a class names an interface neither held nor imported",
         [](host::com::TypeLibDescription& d) { d.imports.clear(); }},
        {"notes for an interface not held",
         [](host::com::TypeLibDescription& d) { d.notes.push_back({ITestCallback::iid, "help"}); }},
        {"help for a method the interface lacks",
         [](host::com::TypeLibDescription& d) { d.notes[0].methods.push_back({"Missing", "help"}); }},
    };
    // The unspoiled description must build first; otherwise the empty results below would prove
    // nothing.
    ASSERT_FALSE(host::com::build_type_library(test_typelib()).empty());
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one case's damage does not carry over into the next.
        auto d = test_typelib();
        c.spoil(d);
        EXPECT_TRUE(host::com::build_type_library(d).empty()) << c.what;
    }
}

TEST(ComTypeLib, LibrariesOfTheFirstFormatStillLoad) {
    // Magic, version 1, the LIBID, version 3.1, the name, no interfaces, one class with one
    // interface; nothing after.
    const GUID clsid = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6B02");
    host::com::wire::Writer w;
    w.u32(0x424C5448);
    w.u32(1);
    w.pod(LIBID_ComTest);
    w.u16(3);
    w.u16(1);
    // Names are stored as a 32-bit byte count followed by the bytes with no terminator: 3 for
    // "Old" here and 2 for "Cc" below. The count must be changed along with the text.
    w.u32(3);
    w.raw("Old", 3);
    w.u32(0);
    w.u32(1);
    w.pod(clsid);
    w.u32(2);
    w.raw("Cc", 2);
    w.u32(1);
    // The class refers to an interface this library does not hold. Building from a description
    // refuses that, but bytes of this format must still load.
    w.pod(ITestServer::iid);
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(host::com::load_type_library(w.buffer(), lib.put()), S_OK);
    ASSERT_EQ(lib->GetTypeInfoCount(), 1u);
    ComPtr<ITypeInfo> cls;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(clsid, cls.put()), S_OK);
    Bstr name;
    ASSERT_EQ(cls->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.view(), u"Cc");
    // The same bytes claiming a version not yet made do not load.
    auto bytes = w.buffer();
    // Offset 4 is the first byte of the version, straight after the four-byte magic; it goes from
    // 1 to 3 and all else stays valid, so the version alone causes the refusal.
    bytes[4] = 3;
    EXPECT_EQ(host::com::load_type_library(bytes, lib.put()), TYPE_E_CANTLOADLIBRARY);
}

}  // namespace typelib_test
