#include "host/com/oleauto.h"

#include <gtest/gtest.h>

#include <cstring>

namespace oleauto_test {

using host::com::Bstr;
using host::com::Variant;

TEST(ComBstr, LayoutLengthsAndNulls) {
    BSTR b = SysAllocString(u"abc");
    ASSERT_NE(b, nullptr);
    std::uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 6u);  // bytes, without the terminator
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    EXPECT_EQ(b[3], 0);
    SysFreeString(b);

    // Embedded NULs and odd byte counts are kept; null has length 0.
    const char16_t with_nul[] = {u'a', 0, u'b'};
    BSTR n = SysAllocStringLen(with_nul, 3);
    EXPECT_EQ(SysStringLen(n), 3u);
    EXPECT_EQ(n[1], 0);
    SysFreeString(n);
    BSTR odd = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    EXPECT_EQ(SysStringLen(odd), 1u);
    SysFreeString(odd);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);

    BSTR r = SysAllocString(u"x");
    EXPECT_TRUE(SysReAllocString(&r, u"longer text"));
    EXPECT_EQ(std::u16string(r), u"longer text");
    SysFreeString(r);
}

TEST(ComVariant, LayoutIsWindows) {
    EXPECT_EQ(sizeof(VARIANT), 24u);
    EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
    EXPECT_EQ(offsetof(VARIANT, decVal), 0u);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(ComVariant, CopyAndClearOwnTheirValues) {
    Variant a;
    a.vt = VT_BSTR;
    a.bstrVal = SysAllocString(u"hello");
    Variant b;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(std::u16string(b.bstrVal), u"hello");

    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 3);
    Variant arr;
    arr.vt = VT_ARRAY | VT_I4;
    arr.parray = psa;
    Variant arr2;
    ASSERT_EQ(VariantCopy(&arr2, &arr), S_OK);
    EXPECT_NE(arr2.parray, psa);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x7F;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(ComVariant, ChangeTypeTable) {
    struct Case {
        VARTYPE from;
        LONGLONG value;   // integral sources
        const char16_t* text;  // BSTR sources
        VARTYPE to;
        HRESULT hr;
        LONGLONG expect;
        const char16_t* expect_text;
    } cases[] = {
        {VT_I4, 300, nullptr, VT_UI1, DISP_E_OVERFLOW, 0, nullptr},
        {VT_I4, 255, nullptr, VT_UI1, S_OK, 255, nullptr},
        {VT_I4, -1, nullptr, VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
        {VT_I4, -5, nullptr, VT_BSTR, S_OK, 0, u"-5"},
        {VT_BOOL, VARIANT_TRUE, nullptr, VT_I4, S_OK, -1, nullptr},
        {VT_BOOL, VARIANT_TRUE, nullptr, VT_BSTR, S_OK, 0, u"-1"},
        {VT_I4, 7, nullptr, VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {VT_BSTR, 0, u" 42 ", VT_I4, S_OK, 42, nullptr},
        {VT_BSTR, 0, u"2.5", VT_I4, S_OK, 2, nullptr},   // half to even
        {VT_BSTR, 0, u"3.5", VT_I4, S_OK, 4, nullptr},
        {VT_BSTR, 0, u"abc", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_BSTR, 0, u"True", VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {VT_BSTR, 0, u"#FALSE#", VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
        {VT_BSTR, 0, u"99999999999", VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {VT_EMPTY, 0, nullptr, VT_I4, S_OK, 0, nullptr},
        {VT_EMPTY, 0, nullptr, VT_BSTR, S_OK, 0, u""},
        {VT_NULL, 0, nullptr, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_UI8, -1, nullptr, VT_I8, DISP_E_OVERFLOW, 0, nullptr},
    };
    for (const auto& c : cases) {
        Variant src;
        src.vt = c.from;
        if (c.from == VT_BSTR)
            src.bstrVal = SysAllocString(c.text);
        else
            src.llVal = c.value;
        if (c.from == VT_BOOL) src.boolVal = static_cast<VARIANT_BOOL>(c.value);
        Variant dst;
        HRESULT hr = VariantChangeType(&dst, &src, 0, c.to);
        EXPECT_EQ(hr, c.hr) << "from " << c.from << " to " << c.to;
        if (FAILED(hr) || FAILED(c.hr)) continue;
        EXPECT_EQ(dst.vt, c.to);
        if (c.to == VT_BSTR) {
            EXPECT_EQ(std::u16string(dst.bstrVal, SysStringLen(dst.bstrVal)), c.expect_text);
        } else if (c.to == VT_BOOL) {
            EXPECT_EQ(dst.boolVal, c.expect);
        } else if (c.to == VT_UI1) {
            EXPECT_EQ(dst.bVal, c.expect);
        } else {
            EXPECT_EQ(dst.lVal, c.expect);
        }
    }
    // In place, and the alpha form of booleans.
    Variant v;
    v.vt = VT_R8;
    v.dblVal = 0.1;
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"0.1");
    Variant t;
    t.vt = VT_BOOL;
    t.boolVal = VARIANT_FALSE;
    Variant ts;
    ASSERT_EQ(VariantChangeType(&ts, &t, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(ts.bstrVal), u"False");
}

TEST(ComSafeArray, IndexesBoundsAndElementOwnership) {
    // Two dimensions: the first (left-most) over 0..8, the second over 1..20.
    SAFEARRAYBOUND bounds[2] = {{9, 0}, {20, 1}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    LONG lb, ub;
    ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 8);
    ASSERT_EQ(SafeArrayGetLBound(psa, 2, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 2, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 20);
    EXPECT_EQ(SafeArrayGetLBound(psa, 3, &lb), DISP_E_BADINDEX);
    VARTYPE vt;
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_VARIANT);

    for (LONG type = 0; type <= 8; ++type)
        for (LONG stat = 1; stat <= 20; ++stat) {
            LONG idx[2] = {type, stat};
            Variant v;
            v.vt = VT_I4;
            v.lVal = type * 100 + stat;
            ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
        }
    LONG idx[2] = {3, 7};
    Variant got;
    ASSERT_EQ(SafeArrayGetElement(psa, idx, &got), S_OK);
    EXPECT_EQ(got.lVal, 307);
    // The left-most index varies fastest in memory.
    VARIANT* data;
    ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(data[1].lVal, 101);
    EXPECT_EQ(data[9].lVal, 2);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    SafeArrayUnaccessData(psa);

    LONG out_of_range[2] = {9, 1};
    EXPECT_EQ(SafeArrayGetElement(psa, out_of_range, &got), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

    SAFEARRAY* strs = SafeArrayCreateVector(VT_BSTR, 5, 2);
    LONG i5 = 5;
    BSTR s = SysAllocString(u"five");
    ASSERT_EQ(SafeArrayPutElement(strs, &i5, s), S_OK);  // copied in
    SysFreeString(s);
    BSTR back = nullptr;
    ASSERT_EQ(SafeArrayGetElement(strs, &i5, &back), S_OK);  // copied out
    EXPECT_EQ(std::u16string(back), u"five");
    SysFreeString(back);
    LONG i4 = 4;
    EXPECT_EQ(SafeArrayGetElement(strs, &i4, &back), DISP_E_BADINDEX);
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(strs, &copy), S_OK);
    SafeArrayDestroy(strs);
    ASSERT_EQ(SafeArrayGetElement(copy, &i5, &back), S_OK);
    EXPECT_EQ(std::u16string(back), u"five");
    SysFreeString(back);
    SafeArrayDestroy(copy);

    EXPECT_EQ(SafeArrayCreateVector(VT_RECORD, 0, 1), nullptr);
}

TEST(ComVariant, DatesRoundTrip) {
    SYSTEMTIME st{2024, 2, 0, 29, 13, 45, 30, 0};
    DATE d;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(d, &back));
    EXPECT_EQ(back.wYear, 2024);
    EXPECT_EQ(back.wMonth, 2);
    EXPECT_EQ(back.wDay, 29);
    EXPECT_EQ(back.wHour, 13);
    EXPECT_EQ(back.wMinute, 45);
    EXPECT_EQ(back.wSecond, 30);
    EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
    SYSTEMTIME epoch{1899, 12, 0, 30, 0, 0, 0, 0};
    ASSERT_TRUE(SystemTimeToVariantTime(&epoch, &d));
    EXPECT_EQ(d, 0.0);
    ASSERT_TRUE(VariantTimeToSystemTime(-1.25, &back));  // 1899-12-29 06:00
    EXPECT_EQ(back.wDay, 29);
    EXPECT_EQ(back.wHour, 6);
}

}  // namespace oleauto_test
