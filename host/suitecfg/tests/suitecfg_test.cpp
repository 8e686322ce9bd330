#include "host/suitecfg/suitecfg.h"

#include <gtest/gtest.h>

#include "host/loader/loader.h"
#include "testing/testing.h"

namespace suitecfg_test {

struct Library {
    HMODULE module = nullptr;
    IQvOrqCfg* root = nullptr;
    QvOrqCfgAttachFn attach = nullptr;
    Library() {
        auto r = host::loader::load_library(halvo::testing::staging_install_dir() / "QvOrqCfg.dll");
        module = r.module;
        if (!module) return;
        auto get = reinterpret_cast<QvOrqCfgGetObjectFn>(GetProcAddress(module, "QvOrqCfgGetObject"));
        attach = reinterpret_cast<QvOrqCfgAttachFn>(GetProcAddress(module, "QvOrqCfgAttach"));
        if (get) root = get();
    }
    ~Library() {
        if (module) FreeLibrary(module);
    }
};

struct Fixture : ::testing::Test {
    halvo::testing::PrivateRoot root;
    Library lib;
    void SetUp() override {
        ASSERT_NE(lib.module, nullptr);
        ASSERT_NE(lib.root, nullptr);
        ASSERT_NE(lib.attach, nullptr);
        auto api = host::suitecfg::program_registry_api();
        ASSERT_EQ(lib.attach(&api), S_OK);
    }
    IQvOrqCfgSection* open(const char16_t* section, const char16_t* user = nullptr) {
        IQvOrqCfgSection* s = nullptr;
        EXPECT_EQ(lib.root->OpenSection(section, user, 0, &s), S_OK);
        return s;
    }
};

using SuiteConfig = Fixture;

TEST_F(SuiteConfig, ValuesKeepTheirTypeAndAreSeenByOthersOnlyAfterApply) {
    IQvOrqCfgSection* a = open(u"KOL");
    IQvOrqCfgSection* b = open(u"KOL");
    ASSERT_TRUE(a && b);

    struct Case {
        const char16_t* name;
        VARIANT v;
    };
    std::vector<Case> cases(5);
    cases[0].name = u"text";
    cases[0].v.vt = VT_BSTR;
    cases[0].v.bstrVal = SysAllocString(u"h\u00e9llo");
    cases[1].name = u"i4";
    cases[1].v.vt = VT_I4;
    cases[1].v.lVal = -7;
    cases[2].name = u"flag";
    cases[2].v.vt = VT_BOOL;
    cases[2].v.boolVal = VARIANT_TRUE;
    cases[3].name = u"big";
    cases[3].v.vt = VT_UI8;
    cases[3].v.ullVal = 0xFFFFFFFFFFull * 3;
    cases[4].name = u"real";
    cases[4].v.vt = VT_R8;
    cases[4].v.dblVal = 2.5;
    for (auto& c : cases) ASSERT_EQ(a->SetValue(c.name, &c.v), S_OK);

    VARIANT out;
    // Staged: the writer sees it, another section object does not.
    EXPECT_EQ(a->GetValue(u"I4", &out), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(b->GetValue(u"i4", &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(out.vt, VT_EMPTY);

    ASSERT_EQ(a->Apply(), S_OK);
    for (auto& c : cases) {
        ASSERT_EQ(b->GetValue(c.name, &out), S_OK);
        EXPECT_EQ(out.vt, c.v.vt);
        if (c.v.vt == VT_BSTR) {
            EXPECT_EQ(std::u16string(out.bstrVal), std::u16string(c.v.bstrVal));
            SysFreeString(out.bstrVal);
            SysFreeString(c.v.bstrVal);
        } else {
            EXPECT_EQ(out.llVal & (c.v.vt == VT_I4 ? 0xFFFFFFFF : c.v.vt == VT_BOOL ? 0xFFFF : -1),
                      c.v.llVal & (c.v.vt == VT_I4 ? 0xFFFFFFFF : c.v.vt == VT_BOOL ? 0xFFFF : -1));
        }
    }
    a->Release();
    b->Release();

    // Plain types stay readable as plain registry values.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD type = 0, dw = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(k, u"i4", nullptr, &type, reinterpret_cast<BYTE*>(&dw), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(static_cast<LONG>(dw), -7);
    RegCloseKey(k);
}

TEST_F(SuiteConfig, BadArgumentsAndForeignValuesAreRefused) {
    IQvOrqCfgSection* s = nullptr;
    for (const char16_t* bad : {u"", u"\\KOL", u"KOL\\", u"Orq\\\\OAS", u"..\\x", u"a/b"})
        EXPECT_EQ(lib.root->OpenSection(bad, nullptr, 0, &s), E_INVALIDARG);
    EXPECT_EQ(lib.root->OpenSection(u"KOL", u"..\\x", 0, &s), E_INVALIDARG);
    EXPECT_EQ(s, nullptr);

    s = open(u"Orq\\OAS");
    ASSERT_TRUE(s);
    VARIANT v{};
    v.vt = VT_DISPATCH;
    EXPECT_EQ(s->SetValue(u"x", &v), DISP_E_BADVARTYPE);
    v.vt = VT_I4;
    EXPECT_EQ(s->SetValue(u"", &v), E_INVALIDARG);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(s->SetValue(u"t", &v), E_INVALIDARG);
    SysFreeString(v.bstrVal);

    // A value somebody else wrote in a form the library does not make reads as a mismatch.
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\Orq\\OAS", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const BYTE junk[] = {0x0B, 0x00, 1};  // VT_BOOL with one byte
    ASSERT_EQ(RegSetValueExW(k, u"junk", 0, REG_BINARY, junk, sizeof junk), ERROR_SUCCESS);
    RegCloseKey(k);
    VARIANT out;
    EXPECT_EQ(s->GetValue(u"junk", &out), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(out.vt, VT_EMPTY);
    s->Release();
}

// The program's registry calls, but a single write of a "_type" companion fails, as if
// the process had died between a value and its type.
LSTATUS companion_fails(HKEY k, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    std::u16string_view n(name ? name : u"");
    if (n.size() >= 5 && n.substr(n.size() - 5) == u"_type") return ERROR_WRITE_FAULT;
    return RegSetValueExW(k, name, reserved, type, data, size);
}
LSTATUS batch_fails(HKEY, DWORD, const REG_VALUE_WRITE*) { return ERROR_WRITE_FAULT; }

TEST_F(SuiteConfig, ApplyStoresAValueAndItsCompanionTogetherOrNeither) {
    auto api = host::suitecfg::program_registry_api();
    api.set_value = &companion_fails;
    ASSERT_EQ(lib.attach(&api), S_OK);
    IQvOrqCfgSection* s = open(u"KOL");
    ASSERT_TRUE(s);
    VARIANT v{}, t{};
    v.vt = VT_I4;
    v.lVal = 5;
    t.vt = VT_I4;
    t.lVal = 2;
    ASSERT_EQ(s->SetValue(u"Setting", &v), S_OK);
    ASSERT_EQ(s->SetValue(u"Setting_type", &t), S_OK);
    EXPECT_EQ(s->Apply(), S_OK);
    IQvOrqCfgSection* other = open(u"KOL");
    ASSERT_TRUE(other);
    VARIANT out;
    EXPECT_EQ(other->GetValue(u"Setting", &out), S_OK);
    EXPECT_EQ(other->GetValue(u"Setting_type", &out), S_OK);
    EXPECT_EQ(out.lVal, 2);

    // A store that refuses the batch keeps neither, and the section keeps both staged.
    api.set_values = &batch_fails;
    ASSERT_EQ(lib.attach(&api), S_OK);
    v.lVal = 6;
    t.lVal = 3;
    ASSERT_EQ(s->SetValue(u"Setting", &v), S_OK);
    ASSERT_EQ(s->SetValue(u"Setting_type", &t), S_OK);
    EXPECT_EQ(s->Apply(), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    EXPECT_EQ(other->GetValue(u"Setting", &out), S_OK);
    EXPECT_EQ(out.lVal, 5);
    EXPECT_EQ(other->GetValue(u"Setting_type", &out), S_OK);
    EXPECT_EQ(out.lVal, 2);
    EXPECT_EQ(s->GetValue(u"Setting_type", &out), S_OK);
    EXPECT_EQ(out.lVal, 3);
    s->Release();
    other->Release();
    api = host::suitecfg::program_registry_api();
    EXPECT_EQ(lib.attach(&api), S_OK);
}

TEST_F(SuiteConfig, ListsOfTextsRoundTripEmptyItemsIncluded) {
    IQvOrqCfgSection* s = open(u"KOL");
    ASSERT_TRUE(s);
    const std::vector<std::u16string> items{u"", u"a\\b", u"\u00e9\u00e8"};
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        BSTR b = SysAllocStringLen(items[i].data(), static_cast<UINT>(items[i].size()));
        ASSERT_EQ(SafeArrayPutElement(sa, &i, b), S_OK);
        SysFreeString(b);
    }
    VARIANT v{};
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = sa;
    ASSERT_EQ(s->SetValue(u"list", &v), S_OK);
    SafeArrayDestroy(sa);
    ASSERT_EQ(s->Apply(), S_OK);
    s->Release();

    s = open(u"KOL");
    VARIANT out{};
    ASSERT_EQ(s->GetValue(u"list", &out), S_OK);
    ASSERT_EQ(out.vt, VT_ARRAY | VT_BSTR);
    LONG lo = -1, hi = -1;
    SafeArrayGetLBound(out.parray, 1, &lo);
    SafeArrayGetUBound(out.parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    ASSERT_EQ(hi, 2);
    for (LONG i = 0; i <= hi; ++i) {
        BSTR b = nullptr;
        ASSERT_EQ(SafeArrayGetElement(out.parray, &i, &b), S_OK);
        EXPECT_EQ(std::u16string(b, SysStringLen(b)), items[i]);
        SysFreeString(b);
    }
    VariantClear(&out);

    // A damaged list (count larger than the data) reads as a mismatch and leaks nothing.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", 0, KEY_WRITE, &k),
              ERROR_SUCCESS);
    const BYTE bad[] = {0x08, 0x20, 2, 0, 0, 0, 1, 0, 0, 0, 'x', 0};
    ASSERT_EQ(RegSetValueExW(k, u"bad", 0, REG_BINARY, bad, sizeof bad), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(s->GetValue(u"bad", &out), DISP_E_TYPEMISMATCH);
    s->Release();
}

TEST_F(SuiteConfig, UserSectionsAreApartFromSharedOnes) {
    IQvOrqCfgSection* shared = open(u"KOL");
    IQvOrqCfgSection* mine = open(u"KOL", u"S-1-22-1-1000");
    ASSERT_TRUE(shared && mine);
    VARIANT v{};
    v.vt = VT_I4;
    v.lVal = 5;
    ASSERT_EQ(mine->SetValue(u"n", &v), S_OK);
    ASSERT_EQ(mine->Apply(), S_OK);
    VARIANT out;
    EXPECT_EQ(shared->GetValue(u"n", &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(mine->GetValue(u"n", &out), S_OK);
    shared->Release();
    mine->Release();
}

}  // namespace suitecfg_test
