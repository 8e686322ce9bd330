// The byte forms of every parameter kind, without a transport: each value travels
// through a writer and a reader, and every shortened or damaged form fails to decode
// cleanly (no crash, nothing leaked).
#include <gtest/gtest.h>

#include <functional>

#include "host/com/com.h"
#include "host/com/tests/peer/test_interfaces.h"

namespace marshal_test {

using namespace com_test;
using host::com::wire::Reader;
using host::com::wire::Wire;
using host::com::wire::Writer;

template <typename T>
std::vector<std::uint8_t> encode(const T& v) {
    Writer w;
    Wire<T>::put(w, v);
    EXPECT_EQ(w.error(), S_OK);
    return w.buffer();
}

// Decodes the whole buffer and checks it with `check`; then every proper prefix and a
// few corruptions must fail or decode something releasable.
template <typename T>
void round_trip(const T& v, const std::function<void(const T&)>& check) {
    auto bytes = encode(v);
    {
        T out;
        Wire<T>::clear(out);
        Reader r(bytes.data(), bytes.size());
        ASSERT_TRUE(Wire<T>::get(r, out));
        EXPECT_EQ(r.left(), 0u);
        check(out);
        Wire<T>::release(out);
    }
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        T out;
        Wire<T>::clear(out);
        Reader r(bytes.data(), n);
        EXPECT_FALSE(Wire<T>::get(r, out)) << "prefix " << n;
        Wire<T>::release(out);
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto bad = bytes;
        bad[i] ^= 0xFF;
        T out;
        Wire<T>::clear(out);
        Reader r(bad.data(), bad.size());
        Wire<T>::get(r, out);  // may succeed with other values; must not crash or leak
        Wire<T>::release(out);
    }
}

TEST(ComMarshal, ScalarsStringsAndGuids) {
    round_trip<LONG>(-5, [](const LONG& v) { EXPECT_EQ(v, -5); });
    round_trip<ULONGLONG>(1ull << 60, [](const ULONGLONG& v) { EXPECT_EQ(v, 1ull << 60); });
    round_trip<double>(2.5, [](const double& v) { EXPECT_EQ(v, 2.5); });
    round_trip<GUID>(CLSID_TestServer, [](const GUID& v) { EXPECT_EQ(v, CLSID_TestServer); });
    host::com::Bstr b(u"text\0with nul");
    round_trip<BSTR>(b.get(), [&](const BSTR& v) { EXPECT_EQ(std::u16string_view(v, SysStringLen(v)), b.view()); });
    round_trip<BSTR>(nullptr, [](const BSTR& v) { EXPECT_EQ(v, nullptr); });
    round_trip<LPCOLESTR>(u"wide", [](const LPCOLESTR& v) { EXPECT_EQ(std::u16string(v), u"wide"); });
    round_trip<const char*>("narrow", [](const char* const& v) { EXPECT_STREQ(v, "narrow"); });
}

TEST(ComMarshal, WideStringsRefuseEmbeddedNuls) {
    Writer w;
    w.flag(true);
    w.u32(3);
    const char16_t units[] = {u'a', 0, u'b'};
    w.raw(units, sizeof units);
    Reader r(w.buffer().data(), w.size());
    LPCOLESTR out = nullptr;
    EXPECT_FALSE(Wire<LPCOLESTR>::get(r, out));
    Wire<LPCOLESTR>::release(out);
}

TEST(ComMarshal, VariantsAndArrays) {
    host::com::Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"v");
    round_trip<VARIANT>(v, [](const VARIANT& o) {
        EXPECT_EQ(o.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(o.bstrVal), u"v");
    });
    host::com::Variant d;
    d.vt = VT_DECIMAL;
    d.decVal.Lo64 = 12345;
    d.decVal.scale = 2;
    d.vt = VT_DECIMAL;
    round_trip<VARIANT>(d, [](const VARIANT& o) {
        EXPECT_EQ(o.vt, VT_DECIMAL);
        EXPECT_EQ(o.decVal.Lo64, 12345u);
    });

    // An array of variants holding an array: nesting is kept.
    SAFEARRAY* inner = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 1;
    BSTR s = SysAllocString(u"inner");
    SafeArrayPutElement(inner, &i, s);
    SysFreeString(s);
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 1, 2);
    host::com::Variant holder;
    holder.vt = VT_ARRAY | VT_BSTR;
    holder.parray = inner;
    i = 2;
    SafeArrayPutElement(outer, &i, &holder);
    round_trip<SAFEARRAY*>(outer, [](SAFEARRAY* const& o) {
        ASSERT_NE(o, nullptr);
        LONG idx = 2;
        host::com::Variant got;
        ASSERT_EQ(SafeArrayGetElement(o, &idx, &got), S_OK);
        ASSERT_EQ(got.vt, VT_ARRAY | VT_BSTR);
        LONG j = 1;
        BSTR b = nullptr;
        SafeArrayGetElement(got.parray, &j, &b);
        EXPECT_EQ(std::u16string(b), u"inner");
        SysFreeString(b);
    });
    SafeArrayDestroy(outer);

    // What cannot travel is refused at the sender.
    host::com::Variant byref;
    LONG target = 1;
    byref.vt = VT_BYREF | VT_I4;
    byref.plVal = &target;
    Writer w;
    Wire<VARIANT>::put(w, byref);
    EXPECT_EQ(w.error(), DISP_E_BADVARTYPE);
    byref.vt = VT_EMPTY;
    // Interfaces need a connection.
    Writer w2;
    Wire<IUnknown*>::put(w2, reinterpret_cast<IUnknown*>(&w2));
    EXPECT_EQ(w2.error(), E_NOINTERFACE);
}

TEST(ComMarshal, DeeplyNestedVariantsAreBounded) {
    // 40 arrays of one variant each: deeper than the reader allows.
    Writer w;
    for (int d = 0; d < 40; ++d) {
        w.u16(VT_ARRAY | VT_VARIANT);
        w.flag(true);
        w.u16(VT_VARIANT);
        w.u16(1);
        w.u32(1);
        w.pod(LONG{0});
    }
    w.u16(VT_I4);
    w.u32(5);
    Reader r(w.buffer().data(), w.size());
    VARIANT out;
    VariantInit(&out);
    EXPECT_FALSE(Wire<VARIANT>::get(r, out));
    VariantClear(&out);
}

TEST(ComMarshal, StructuresWithNestedTaskMemory) {
    TestItem items[2] = {{1, 2, const_cast<LPWSTR>(u"one")}, {3, 4, nullptr}};
    TestRecord next{};
    next.id = 9;
    TestRecord rec{};
    rec.id = 5;
    rec.type = 6;
    rec.file = const_cast<LPWSTR>(u"file");
    rec.count = 2;
    rec.items = items;
    rec.note = nullptr;
    rec.next = &next;
    round_trip<TestRecord*>(&rec, [](TestRecord* const& o) {
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->id, 5u);
        EXPECT_EQ(std::u16string(o->file), u"file");
        TestItem* it = o->items;
        EXPECT_EQ(std::u16string(it[0].name), u"one");
        EXPECT_EQ(it[1].name, nullptr);
        TestRecord* n = o->next;
        EXPECT_EQ(n->id, 9u);
        TestRecord* after = n->next;  // packed: read through a copy
        EXPECT_EQ(after, nullptr);
    });
    // A count that disagrees with its array is refused.
    auto bytes = encode<TestRecord*>(&rec);
    // Layout: flag, id(4), type(2), file(flag+len+units), count(4), ...
    std::size_t count_at = 1 + 4 + 2 + 1 + 4 + 8;
    bytes[count_at] = 3;
    TestRecord* out = nullptr;
    Reader r(bytes.data(), bytes.size());
    EXPECT_FALSE(Wire<TestRecord*>::get(r, out));
    Wire<TestRecord*>::release(out);
}

}  // namespace marshal_test
