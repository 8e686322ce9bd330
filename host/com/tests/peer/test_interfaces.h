// Interfaces of the test server, described once for both processes.
#pragma once

#include "host/com/com.h"

namespace com_test {

// The default class of the tests. The test peer serves it, and the share tests also register their
// own factory under it with a rule that admits any user.
inline constexpr CLSID CLSID_TestServer = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6A11");
// Carries an administrators-only caller rule: a create call from uid 65534 gets E_ACCESSDENIED
// before any object is made, while root's succeeds.
inline constexpr CLSID CLSID_TestAdmin = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6A12");
// A test ties this class to an AppID whose RunAs is the system account, so a registration by
// another user must stay out of clients' reach.
inline constexpr CLSID CLSID_TestRootOnly = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6A13");
// Its class object answers IQvClassFactory but not IClassFactory, so plain CoCreateInstance ends
// in E_NOINTERFACE and the test creates through slot 3 instead.
inline constexpr CLSID CLSID_TestQvOnly = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6A14");

struct TestItem {
    LONG id;
    USHORT kind;
    LPWSTR name;  // task memory
};
// Packed like the alert records: pointers at odd offsets.
#pragma pack(push, 2)
struct TestRecord {
    ULONG id;
    USHORT type;
    LPWSTR file;         // task memory
    // Sits at offset 14 with 8-byte pointers, too loosely aligned for a ULONG reference, so tests
    // copy it before comparing. It must match the length of items.
    ULONG count;
    TestItem* items;     // task memory, count entries
    // A BSTR holds its own length and is freed with SysFreeString, unlike the task memory around
    // it.
    BSTR note;
    TestRecord* next;    // task memory or null
};
#pragma pack(pop)
static_assert(offsetof(TestRecord, file) == 6);

// ARRAY pairs items with the field that holds its length. Keep each list in step with its struct.
HALVO_COM_STRUCT(TestItem, (F, id)(F, kind)(WSTR, name))
HALVO_COM_STRUCT(TestRecord, (F, id)(F, type)(WSTR, file)(F, count)(ARRAY, items, count)(F, note)(F, next))

#define HALVO_ITestCallback_METHODS(M) M(Notify, (in, LONG, value)(in, BSTR, text)(out, LONG, reply))
HALVO_COM_INTERFACE(ITestCallback, IUnknown, "9B2D6E41-0C7A-4F38-8E15-6D3A2B1C0F01", HALVO_ITestCallback_METHODS)

struct ITestServer;
// The forward declaration above is needed because GetChild returns this same interface. SumBytes
// names size as the length of data, although size comes later in the list.
#define HALVO_ITestServer_METHODS(M)                                                                     \
    M(Add, (in, LONG, a)(in, LONG, b)(out, LONG, sum))                                                   \
    M(Echo, (in, BSTR, text)(out, BSTR, copy))                                                           \
    M(EchoWide, (in, LPCOLESTR, text)(out_wstr, copy))                                                   \
    M(EchoVariant, (in, VARIANT, v)(out, VARIANT, copy))                                                 \
    M(EchoArray, (in, SAFEARRAY*, a)(out, SAFEARRAY*, copy))                                             \
    M(Swap, (inout, LONG, number)(inout, BSTR, text))                                                    \
    M(MakeRecord, (in, ULONG, n)(out, TestRecord*, record))                                              \
    M(SumRecord, (in, const TestRecord*, record)(out, LONG, total))                                      \
    M(SumBytes, (in_bytes, data, size)(in, ULONG, size)(out, ULONG, total))                              \
    M(ReadStream, (in, IStream*, stream)(out, ULONG, bytes)(out, ULONG, checksum))                       \
    M(Call, (in, ITestCallback*, callback)(in, LONG, value)(out, LONG, result))                          \
    M(Keep, (in, ITestCallback*, callback))                                                              \
    M(CallKept, (in, LONG, value)(out, LONG, result))                                                    \
    M(Caller, (out, ULONG, uid)(out, ULONG, pid)(out, BSTR, sid)(out, ULONG, fsuid))                     \
    M(Sleep, (in, ULONG, ms))                                                                            \
    M(GetChild, (out, ITestServer*, child))                                                              \
    M(LiveObjects, (out, LONG, count))                                                                   \
    M(Exit, (in, LONG, code))                                                                            \
    M(Value, (retval, LONG, v), 0x1F4)
// IUnknown fills slots 0 to 2, so Add is slot 3 and the order of the list fixes the rest.
HALVO_COM_INTERFACE(ITestServer, IUnknown, "9B2D6E41-0C7A-4F38-8E15-6D3A2B1C0F02", HALVO_ITestServer_METHODS)

// A dual interface for DispInvoke.
#define HALVO_ITestDual_METHODS(M)                                                      \
    M(Scale, (in, LONG, value)(in, double, factor)(retval, double, result), 7)          \
    M(Greet, (in, BSTR, name)(out, BSTR, greeting)(retval, LONG, length), 8)
HALVO_COM_INTERFACE(ITestDual, IDispatch, "9B2D6E41-0C7A-4F38-8E15-6D3A2B1C0F03", HALVO_ITestDual_METHODS)

}  // namespace com_test
