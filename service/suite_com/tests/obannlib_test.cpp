// ObAnnLib as this program carries it (type library resource 2, as the service does), read
// back through the type library reader as a client reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/com/com.h"
#include "host/com/typelib.h"
#include "service/suite_com/suite_interfaces.h"
#include "testing/testing.h"

namespace obannlib_test {

using host::com::Bstr;
using host::com::ComPtr;

// Opens the running test program itself as a type library. The "\2" after the path tells
// LoadTypeLib which type library resource to read, as in /tmp/obannlib_test\2. A failed load is
// recorded but doesn't stop the test here, so the caller must assert that the pointer is set
// before using it.
ComPtr<ITypeLib> load_obannlib() {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string() + "\\2";
    ComPtr<ITypeLib> lib;
    // The path is widened character by character, which expects it to be ASCII.
    EXPECT_EQ(LoadTypeLib(std::u16string(self.begin(), self.end()).c_str(), lib.put()), S_OK);
    return lib;
}

// Returns the name or the help text of a member, or of the type itself when id is MEMBERID_NIL.
// The result is a copy, because the two BSTRs are freed on return. Where no help was described,
// the tests expect an empty string.
std::u16string doc_of(ITypeInfo* ti, MEMBERID id, bool help) {
    Bstr name, doc;
    EXPECT_EQ(ti->GetDocumentation(id, name.put(), doc.put(), nullptr, nullptr), S_OK) << id;
    return std::u16string(help ? doc.view() : name.view());
}

// Returns the IIDs of a class's interfaces in the order the library lists them, so the caller's
// comparison checks the order as well as the set.
std::vector<IID> implemented(ITypeInfo* cls) {
    TYPEATTR* ta = nullptr;
    EXPECT_EQ(cls->GetTypeAttr(&ta), S_OK);
    std::vector<IID> iids;
    // EXPECT_EQ above doesn't return, so ta may still be null here, and the loop then runs zero
    // times.
    for (UINT i = 0; ta && i < ta->cImplTypes; ++i) {
        DWORD ref = 0;
        ComPtr<ITypeInfo> itf;
        TYPEATTR* ia = nullptr;
        // An interface is reached in two steps, from its index to a reference and from the
        // reference to its type info. For IQvObOASAlert the second step leads into another
        // library, which is why the test registers that library first.
        if (SUCCEEDED(cls->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(cls->GetRefTypeInfo(ref, itf.put())) &&
            SUCCEEDED(itf->GetTypeAttr(&ia))) {
            iids.push_back(ia->guid);
            // The attributes belong to the type info that handed them out, so they go back to itf
            // here and to cls below.
            itf->ReleaseTypeAttr(ia);
        } else {
            // A reference that can't be followed keeps its place as IID_NULL. The comparison then
            // shows which interface is missing instead of a list that is one short.
            iids.push_back(IID_NULL);
        }
    }
    if (ta) cls->ReleaseTypeAttr(ta);
    return iids;
}

TEST(ObAnnLib, EveryClassWithItsDefaultInterfaceFirst) {
    halvo::testing::PrivateRoot root;
    // The maker's API library, which holds the alert enumerator's interface, as a client's
    // machine registers it.
    halvo::testing::TempDir dir;
    std::string api = (dir / "QvObApi.tlb").string();
    // The id and version must be those that obannlib_description() gives for IQvObOASAlert,
    // LIBID_qvobps 1.0, or the reference in ObAnnLib would lead nowhere. The class list stays
    // empty because this library is needed for its interface alone.
    ASSERT_TRUE(host::com::write_type_library({LIBID_qvobps, "QvObApiLib", 1, 0, {qvsuite::IQvObOASAlert::iid}, {}},
                                              api.c_str()));
    ComPtr<ITypeLib> api_lib;
    // REGKIND_REGISTER writes the registration that lets GetRefTypeInfo find this library by its
    // id.
    ASSERT_EQ(LoadTypeLibEx(std::u16string(api.begin(), api.end()).c_str(), REGKIND_REGISTER, api_lib.put()), S_OK);

    auto lib = load_obannlib();
    ASSERT_TRUE(lib);
    TLIBATTR* la = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
    EXPECT_EQ(la->guid, LIBID_ObAnnLib);
    EXPECT_EQ(la->wMajorVerNum, 1);
    EXPECT_EQ(la->wMinorVerNum, 0);
    EXPECT_EQ(la->syskind, SYS_WIN64);
    lib->ReleaseTLibAttr(la);

    // A coclass as a client should see it, with the default interface first.
    struct Class {
        const char16_t* name;
        CLSID clsid;
        std::vector<IID> interfaces;
    };
    // The ids of the classes that are only declared are written out instead of taken from the
    // header. If one of those constants changed, the lookup by the old id would fail here.
    const Class classes[] = {
        {u"VyrObAnnSrv", host::win::make_guid("A737699F-3765-4B1D-ADAF-77424E23A9FA"),
         {IQvSvcSubsystem::iid, IVyrObAnnSrv::iid}},
        {u"VyrObAnnAdmin", CLSID_VyrObAnnAdmin, {IQvObAnnAdmin::iid, IQvObAnnAdmin2::iid, IVyrObAnnAdmin::iid}},
        {u"VyrObAnnAlert", host::win::make_guid("782C48A5-DD18-43E5-B32E-88E66CBB85D0"),
         {host::win::make_guid("F281EC2B-3A72-48C9-B1F0-EDB9F757F066")}},
        {u"VyrObAnnState", CLSID_VyrObAnnState, {IQvObAnn::iid, IVyrObAnnState::iid}},
        {u"VyrObAnnServiceConfig", host::win::make_guid("C90134D2-4AE9-407A-919A-4A2EF09C6C51"),
         {host::win::make_guid("07E74C75-C94A-4BD7-A2BE-157DD6AA31E5")}},
        {u"CoRoZidiziRefCounter", CLSID_CoRoZidiziRefCounter, {IRoZidiziRefCounter::iid, IRoZidiziRefCounterOp::iid}},
    };
    for (const Class& c : classes) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        ComPtr<ITypeInfo> cls;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(c.clsid, cls.put()), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(cls->GetTypeAttr(&ta), S_OK);
        EXPECT_EQ(ta->typekind, TKIND_COCLASS);
        cls->ReleaseTypeAttr(ta);
        EXPECT_EQ(doc_of(cls.get(), MEMBERID_NIL, false), c.name);
        EXPECT_EQ(implemented(cls.get()), c.interfaces);
        INT flags = 0;
        // The flags are compared as a whole, so the first interface must be the default and carry
        // no other flag, such as that of an event source.
        EXPECT_EQ(cls->GetImplTypeFlags(0, &flags), S_OK);
        EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    }
    // Takes back the registration made above, with the same version and language 0.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_qvobps, 1, 0, 0, SYS_WIN64), S_OK);
}

TEST(ObAnnLib, DeclaredInterfacesWithTheirKindsFlagsMembersAndHelp) {
    auto lib = load_obannlib();
    ASSERT_TRUE(lib);
    struct Itf {
        const char16_t* name;
        // The IIDs of the interfaces that are only declared are written out here as well, to pin
        // them against a change in the header.
        IID iid;
        // A dual interface is reported as TKIND_DISPATCH, and one that derives from IUnknown alone
        // as TKIND_INTERFACE.
        TYPEKIND kind;
        WORD flags;
        const char16_t* help;  // empty: none
        WORD functions;        // with those of its bases
    };
    constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    // IVyrObAnnState counts 6 functions, its own 2 and the 4 of IQvObAnn. IVyrObAnnSrv adds none
    // to the 1 of its base. The methods of IUnknown and IDispatch aren't in these numbers.
    const Itf interfaces[] = {
        {u"IQvSvcSubsystem", host::win::make_guid("98C36371-A729-44C7-A177-F8D76CE567C7"), TKIND_INTERFACE, 0,
         u"IQvSvcSubsystem Interface", 1},
        {u"IVyrObAnnSrv", host::win::make_guid("A9D89C7C-2357-4BE9-9549-50459D9AAA6F"), TKIND_INTERFACE, 0, u"", 1},
        {u"IVyrObAnnServiceConfig", host::win::make_guid("07E74C75-C94A-4BD7-A2BE-157DD6AA31E5"), TKIND_DISPATCH,
         kDual | TYPEFLAG_FNONEXTENSIBLE, u"", 2},
        {u"IVyrObAnnState", IVyrObAnnState::iid, TKIND_DISPATCH, kDual, u"", 6},
    };
    for (const Itf& i : interfaces) {
        ComPtr<ITypeInfo> ti;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(i.iid, ti.put()), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
        EXPECT_EQ(ta->typekind, i.kind);
        EXPECT_EQ(ta->wTypeFlags, i.flags);
        EXPECT_EQ(ta->cFuncs, i.functions);
        ti->ReleaseTypeAttr(ta);
        EXPECT_EQ(doc_of(ti.get(), MEMBERID_NIL, false), i.name);
        EXPECT_EQ(doc_of(ti.get(), MEMBERID_NIL, true), i.help);
    }

    // IVyrObAnnSrv adds nothing to IQvSvcSubsystem, its base.
    ComPtr<ITypeInfo> srv, base;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IVyrObAnnSrv::iid, srv.put()), S_OK);
    DWORD ref = 0;
    // For an interface, implemented type 0 is its base.
    ASSERT_EQ(srv->GetRefTypeOfImplType(0, &ref), S_OK);
    ASSERT_EQ(srv->GetRefTypeInfo(ref, base.put()), S_OK);
    EXPECT_EQ(doc_of(base.get(), MEMBERID_NIL, false), u"IQvSvcSubsystem");

    // Late binding finds the configuration's methods by name, with their DISPIDs and help.
    ComPtr<ITypeInfo> config;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IVyrObAnnServiceConfig::iid, config.put()), S_OK);
    struct Method {
        const char16_t* name;
        DISPID id;
        const char16_t* help;
    };
    for (const Method& m : {Method{u"SetRoZidiziSvcToDelayStart", 1, u"method SetRoZidiziSvcToDelayStart"},
                            Method{u"GetSvcStartUpType", 2, u"method GetSvcStartUpType"}}) {
        LPCOLESTR names[] = {m.name};
        MEMBERID id = 0;
        ASSERT_EQ(config->GetIDsOfNames(names, 1, &id), S_OK);
        EXPECT_EQ(id, m.id);
        // The help is looked up by the id that GetIDsOfNames just gave, so name, DISPID and help
        // text are shown to belong to one method.
        EXPECT_EQ(doc_of(config.get(), id, true), m.help);
    }
}

// Compares the enums in library order, each with its constants in their order, so a constant that
// is moved, renamed or renumbered fails the test.
TEST(ObAnnLib, EnumsWithTheirConstants) {
    auto lib = load_obannlib();
    ASSERT_TRUE(lib);
    using Consts = std::vector<std::pair<std::u16string, LONG>>;
    struct Enum {
        const char16_t* name;
        Consts values;
    };
    const Enum expected[] = {
        {u"tagROZIDIZI_STATUS", {{u"UNKNOWNSTART", 0}, {u"AUTOSTART", 1}, {u"BOOTDAT", 2}, {u"DELAYSTART", 4}}},
        {u"tagROZIDIZI_OPERATION",
         {{u"av_init", 0}, {u"av_scan", 1}, {u"av_policy_change", 2}, {u"update", 3}, {u"trust_scan", 4},
          {u"repair", 5}, {u"view_quarantine", 6}, {u"delete_quarantine", 7}}},
    };
    std::vector<std::pair<std::u16string, Consts>> found;
    // The description gives the enums no GUID to look them up by, so the test walks every type in
    // the library and keeps those of kind TKIND_ENUM.
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        ASSERT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        if (kind != TKIND_ENUM) continue;
        ComPtr<ITypeInfo> ti;
        ASSERT_EQ(lib->GetTypeInfo(i, ti.put()), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
        Consts values;
        for (UINT v = 0; v < ta->cVars; ++v) {
            VARDESC* vd = nullptr;
            ASSERT_EQ(ti->GetVarDesc(v, &vd), S_OK);
            // The name is found by the constant's member id. The value sits in a VARIANT inside
            // the VARDESC, so it has to be copied out before ReleaseVarDesc.
            values.emplace_back(doc_of(ti.get(), vd->memid, false), vd->lpvarValue->lVal);
            ti->ReleaseVarDesc(vd);
        }
        ti->ReleaseTypeAttr(ta);
        found.emplace_back(doc_of(ti.get(), MEMBERID_NIL, false), values);
    }
    // This must stop the test on a mismatch, because the loop below indexes expected by the size
    // of found.
    ASSERT_EQ(found.size(), std::size(expected));
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].first, expected[i].name);
        EXPECT_EQ(found[i].second, expected[i].values);
    }
}

}  // namespace obannlib_test
