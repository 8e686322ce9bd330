// Type library bytes as a module's resource or a file brings them: loaded, then every
// type's attributes, names, help strings, members, enum constants and references read.
// Classes' references are left alone: an imported one is looked up in the registry.
#include <cstddef>
#include <cstdint>

#include "host/com/com.h"
#include "host/com/typelib.h"

namespace {

void read_member(ITypeInfo* ti, MEMBERID id) {
    BSTR names[8] = {};
    UINT n = 0;
    if (SUCCEEDED(ti->GetNames(id, names, 8, &n)))
        for (UINT k = 0; k < n; ++k) SysFreeString(names[k]);
    BSTR name = nullptr, doc = nullptr;
    ti->GetDocumentation(id, &name, &doc, nullptr, nullptr);
    SysFreeString(name);
    SysFreeString(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ITypeLib* lib = nullptr;
    if (FAILED(host::com::load_type_library({data, size}, &lib))) return 0;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        ITypeInfo* ti = nullptr;
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || FAILED(lib->GetTypeInfo(i, &ti))) continue;
        TYPEATTR* ta = nullptr;
        if (SUCCEEDED(ti->GetTypeAttr(&ta))) {
            read_member(ti, MEMBERID_NIL);
            for (UINT v = 0; v < ta->cVars; ++v) {
                VARDESC* vd = nullptr;
                if (SUCCEEDED(ti->GetVarDesc(v, &vd))) {
                    read_member(ti, vd->memid);
                    ti->ReleaseVarDesc(vd);
                }
            }
            for (UINT t = 0; t < ta->cImplTypes; ++t) {
                DWORD ref = 0;
                INT flags = 0;
                ti->GetImplTypeFlags(t, &flags);
                if (SUCCEEDED(ti->GetRefTypeOfImplType(t, &ref)) && kind != TKIND_COCLASS) {
                    ITypeInfo* base = nullptr;
                    if (SUCCEEDED(ti->GetRefTypeInfo(ref, &base))) base->Release();
                }
            }
            ti->ReleaseTypeAttr(ta);
        }
        // Members by the ids methods commonly take.
        for (MEMBERID id : {0, 1, 2, 100, 200, 0x40000000})
            read_member(ti, id);
        LPCOLESTR names[] = {u"Scale", u"value"};
        MEMBERID ids[2];
        ti->GetIDsOfNames(names, 2, ids);
        ti->Release();
    }
    lib->Release();
    return 0;
}
