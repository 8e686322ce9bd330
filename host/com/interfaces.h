// The standard interfaces: class objects, automation, streams, enumerators, and the
// in-process ones (type information, the global interface table, the free-threaded
// marshaler, component categories).
#pragma once

#include "host/com/idl.h"
#include "host/com/oleauto.h"

// ---- class objects ----

#define HALVO_IClassFactory_METHODS(M)                                                  \
    M(CreateInstance, (in, IUnknown*, pUnkOuter)(in, REFIID, riid)(out_iid, riid, ppvObject)) \
    M(LockServer, (in, BOOL, fLock))
// The position of each entry in the method list fixes its vtable slot. IUnknown takes slots 0 to
// 2, so CreateInstance is slot 3 and LockServer slot 4, and reordering the list would break
// callers already built against it. The out_iid mark ties ppvObject to riid, because the type of
// the returned pointer is known only from the id passed at run time.
HALVO_COM_INTERFACE(IClassFactory, IUnknown, "00000001-0000-0000-C000-000000000046", HALVO_IClassFactory_METHODS)
inline constexpr IID IID_IClassFactory = IClassFactory::iid;

// The maker's class-object interface: the only interface its class objects answer
// besides IUnknown (and IMarshal); slot 3 creates an object.
#define HALVO_IQvClassFactory_METHODS(M) M(CreateInstance, (in, REFIID, riid)(out_iid, riid, ppvObject))
// CreateInstance takes no outer object here, so a caller has no way to ask for aggregation, and
// there is no LockServer. Both interfaces below expand the same method list and differ in their id
// alone, so a change to the list alters both.
HALVO_COM_INTERFACE(IQvClassFactory, IUnknown, "FD542581-722E-45BE-BED4-62A1BE46AF03", HALVO_IQvClassFactory_METHODS)
HALVO_COM_INTERFACE(IQvClassFactory_PreComponentization, IUnknown, "6058502E-6069-43F4-B733-128649A20BD5",
                    HALVO_IQvClassFactory_METHODS)

// ---- automation ----

struct DISPPARAMS {
    // Arguments are stored last first: a call f(a, b, c) arrives with c in rgvarg[0] and a in
    // rgvarg[2]. Named arguments come before the positional ones.
    VARIANTARG* rgvarg;
    // Runs parallel to the first cNamedArgs elements of rgvarg. A property put passes its new
    // value as one named argument whose id is DISPID_PROPERTYPUT.
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};
// Two 8-byte pointers and two 4-byte counts make 24, so this also stops a build with 32-bit
// pointers, where the sum would be 16.
static_assert(sizeof(DISPPARAMS) == 24);
// The description names each count ahead of the array it measures, although the struct itself
// holds the pointers first.
HALVO_COM_STRUCT(DISPPARAMS, (F, cArgs)(ARRAY, rgvarg, cArgs)(F, cNamedArgs)(ARRAY, rgdispidNamedArgs, cNamedArgs))

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When set, the receiver calls this to have the remaining fields filled in before it reads
    // them.
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};
// With padding, the two words end at 8, the three strings at 32, dwHelpContext at 40, the two
// pointers at 56 and scode at 64.
static_assert(sizeof(EXCEPINFO) == 64);
// pvReserved and pfnDeferredFillIn are left out of the list: both are addresses, which mean
// nothing outside the process that set them.
HALVO_COM_STRUCT(EXCEPINFO, (F, wCode)(F, wReserved)(F, bstrSource)(F, bstrDescription)(F, bstrHelpFile)
                                (F, dwHelpContext)(F, scode))

enum TYPEKIND : std::int32_t {
    // Values count up from 0, so TKIND_UNION is 7 and TKIND_MAX, 8, is the number of kinds and not
    // a kind itself.
    TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS, TKIND_ALIAS,
    TKIND_UNION, TKIND_MAX
};
enum SYSKIND : std::int32_t { SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64 };
// These are bits to be combined in TYPEATTR::wTypeFlags; a dual automation interface, for example,
// has 0x40 | 0x100 = 0x140.
inline constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1;
inline constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
inline constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
inline constexpr WORD TYPEFLAG_FDUAL = 0x40;
inline constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
inline constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
// Belongs to GetImplTypeFlags, hence INT and not WORD. It has the same value as
// TYPEFLAG_FAPPOBJECT, so the two sets must not be mixed.
inline constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;

// The parts of Windows' TYPEATTR and TLIBATTR that the type information here fills.
struct TYPEATTR {
    GUID guid;
    LCID lcid;
    TYPEKIND typekind;
    WORD cFuncs;
    // Upper bound for the index given to GetVarDesc: valid values are 0 to cVars - 1.
    WORD cVars;
    // Bounds the index of GetRefTypeOfImplType and GetImplTypeFlags in the same way.
    WORD cImplTypes;
    // A size in bytes, not a count of slots: five methods with 8-byte pointers give 40.
    WORD cbSizeVft;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
};
struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

enum VARKIND : std::int32_t { VAR_PERINSTANCE = 0, VAR_STATIC, VAR_CONST, VAR_DISPATCH };
// The parts of Windows' VARDESC that the type information here fills: an enum's constants.
struct VARDESC {
    MEMBERID memid;
    // A plain pointer here, where Windows has a union; it holds the constant's value when varkind
    // is VAR_CONST.
    VARIANT* lpvarValue;
    WORD wVarFlags;
    VARKIND varkind;
};

// ITypeInfo and ITypeLib refer to each other, so one of them has to be declared ahead.
struct ITypeLib;

// Type information of one interface or class (in-process only).
struct ITypeInfo : IUnknown {
    // Written out by hand, without a parameter table like the ones the macro takes. The methods
    // are a subset of Windows' own, so the slots differ: GetVarDesc is slot 4 here and slot 6
    // there. Callers therefore have to be compiled against this declaration.
    static constexpr IID iid = host::win::make_guid("00020401-0000-0000-C000-000000000046");
    // The structure remains the type information's property: the caller hands it back through
    // ReleaseTypeAttr on the same object and doesn't free it. GetVarDesc pairs with ReleaseVarDesc
    // likewise.
    virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
    // Writes at most cMaxNames strings and reports the number in pcNames; the caller then owns
    // those strings and frees each one.
    virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
    // First half of a two-step lookup: it yields a handle, not an object, and GetRefTypeInfo on
    // the same type information turns that handle into an ITypeInfo.
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, DWORD* pRefType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
    // The first name is the member; further names are that member's parameters.
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(const LPCOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                             VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                                       DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(DWORD hRefType, ITypeInfo** ppTInfo) = 0;
    // pIndex receives this type's position in the library, the same index that
    // ITypeLib::GetTypeInfo takes.
    virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
    virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) = 0;

protected:
    // Protected and not virtual: deleting through an interface pointer won't compile, so lifetime
    // stays with Release, and the destructor adds no slot to the vtable.
    ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
    static constexpr IID iid = host::win::make_guid("00020402-0000-0000-C000-000000000046");
    // Returns the count itself and not an HRESULT, so a result of 0 means no types, not success.
    virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
    // The index is signed because -1 asks for the documentation of the library itself; 0 and up
    // select a type.
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                                       DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;

protected:
    ~ITypeLib() = default;
};

// Bits, so a caller that can't tell a method from a property read may pass 0x1 | 0x2 = 0x3.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
// The id GetIDsOfNames stores for a name it doesn't know.
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;
inline constexpr LCID LOCALE_NEUTRAL = 0;

// GetIDsOfNames takes the names as const LPCOLESTR* (LPOLESTR* converts to it).
#define HALVO_IDispatch_METHODS(M)                                                                     \
    M(GetTypeInfoCount, (out, UINT, pctinfo))                                                          \
    M(GetTypeInfo, (in, UINT, iTInfo)(in, LCID, lcid)(out, ITypeInfo*, ppTInfo))                       \
    M(GetIDsOfNames, (in, REFIID, riid)(in_array, LPCOLESTR, rgszNames, cNames)(in, UINT, cNames)      \
                         (in, LCID, lcid)(out_array, DISPID, rgDispId, cNames, cNames))                \
    M(Invoke, (in, DISPID, dispIdMember)(in, REFIID, riid)(in, LCID, lcid)(in, WORD, wFlags)           \
                  (in, DISPPARAMS*, pDispParams)(out, VARIANT, pVarResult)(out, EXCEPINFO, pExcepInfo) \
                  (out, UINT, puArgErr))
// Four methods fill slots 3 to 6, so the first method an interface derived from this one adds
// lands in slot 7.
HALVO_COM_INTERFACE(IDispatch, IUnknown, "00020400-0000-0000-C000-000000000046", HALVO_IDispatch_METHODS)
inline constexpr IID IID_IDispatch = IDispatch::iid;

// celt is the capacity of rgVar and pCeltFetched tells how many elements were really written.
// Asking for 10 with 3 left gives 3 and S_FALSE, so a caller must go by the count.
#define HALVO_IEnumVARIANT_METHODS(M)                                                                 \
    M(Next, (in, ULONG, celt)(out_array, VARIANT, rgVar, celt, pCeltFetched)(out, ULONG, pCeltFetched)) \
    M(Skip, (in, ULONG, celt))                                                                        \
    M(Reset, )                                                                                        \
    M(Clone, (out, IEnumVARIANT*, ppEnum))
// Clone's parameter names the interface itself, so the name has to exist before the macro expands.
struct IEnumVARIANT;
HALVO_COM_INTERFACE(IEnumVARIANT, IUnknown, "00020404-0000-0000-C000-000000000046", HALVO_IEnumVARIANT_METHODS)

// ---- streams ----

struct STATSTG {
    // Allocated by the stream and freed by the caller with the COM task allocator; it is null when
    // Stat was called with STATFLAG_NONAME.
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};
// The name and padded type end at 16, cbSize at 24, the three times at 48, the two DWORDs at 56,
// clsid at 72 and the last two fields at 80.
static_assert(sizeof(STATSTG) == 80);
HALVO_COM_STRUCT(STATSTG, (WSTR, pwcsName)(F, type)(F, cbSize)(F, mtime)(F, ctime)(F, atime)(F, grfMode)
                              (F, grfLocksSupported)(F, clsid)(F, grfStateBits)(F, reserved))

inline constexpr DWORD STREAM_SEEK_SET = 0;
// A move of 0 from here leaves the position alone and reports it, the usual way to read it.
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;
inline constexpr DWORD STGTY_STORAGE = 1;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
// Reading is 0, so it can't be tested as a bit: mask the low two bits of grfMode and compare the
// result.
inline constexpr DWORD STGM_READ = 0;
inline constexpr DWORD STGM_WRITE = 1;
inline constexpr DWORD STGM_READWRITE = 2;

// cb is the buffer's capacity and pcbRead the number of bytes that are valid in it, so a request
// for 4096 bytes with 100 left yields 100.
#define HALVO_ISequentialStream_METHODS(M)                                                       \
    M(Read, (out_bytes, pv, cb, pcbRead)(in, ULONG, cb)(out, ULONG, pcbRead))                    \
    M(Write, (in_bytes, pv, cb)(in, ULONG, cb)(out, ULONG, pcbWritten))
HALVO_COM_INTERFACE(ISequentialStream, IUnknown, "0C733A30-2A1C-11CE-ADE5-00AA0044773D",
                    HALVO_ISequentialStream_METHODS)

struct IStream;
#define HALVO_IStream_METHODS(M)                                                                         \
    M(Seek, (in, LARGE_INTEGER, dlibMove)(in, DWORD, dwOrigin)(out, ULARGE_INTEGER, plibNewPosition))    \
    M(SetSize, (in, ULARGE_INTEGER, libNewSize))                                                         \
    M(CopyTo, (in, IStream*, pstm)(in, ULARGE_INTEGER, cb)(out, ULARGE_INTEGER, pcbRead)                 \
                  (out, ULARGE_INTEGER, pcbWritten))                                                     \
    M(Commit, (in, DWORD, grfCommitFlags))                                                               \
    M(Revert, )                                                                                          \
    M(LockRegion, (in, ULARGE_INTEGER, libOffset)(in, ULARGE_INTEGER, cb)(in, DWORD, dwLockType))        \
    M(UnlockRegion, (in, ULARGE_INTEGER, libOffset)(in, ULARGE_INTEGER, cb)(in, DWORD, dwLockType))      \
    M(Stat, (out, STATSTG, pstatstg)(in, DWORD, grfStatFlag))                                            \
    M(Clone, (out, IStream*, ppstm))
// Derives from ISequentialStream, so Read and Write keep slots 3 and 4 and Seek starts at 5, with
// Clone last at 13.
HALVO_COM_INTERFACE(IStream, ISequentialStream, "0000000C-0000-0000-C000-000000000046", HALVO_IStream_METHODS)
using LPSTREAM = IStream*;

// A stream over a copy of the bytes (the shell's memory stream): readable, writable,
// seekable, growing on write. Null when memory runs out.
IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit);

// ---- in-process interfaces (never cross processes) ----

struct IMarshal : IUnknown {
    static constexpr IID iid = host::win::make_guid("00000003-0000-0000-C000-000000000046");
    // The sending side asks for the unmarshaling class, then the size, then calls
    // MarshalInterface; the receiving side creates that class and calls UnmarshalInterface on it.
    virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                                        DWORD mshlflags, CLSID* pCid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                                        DWORD mshlflags, DWORD* pSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                                       void* pvDestContext, DWORD mshlflags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
    // For a packet that will never be unmarshaled: it gives up what the written data still holds.
    virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* pStm) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD dwReserved) = 0;

protected:
    ~IMarshal() = default;
};
inline constexpr IID IID_IMarshal = IMarshal::iid;

// The free-threaded marshaler. Every object here lives in the one multithreaded
// apartment, so aggregating it changes nothing; it answers IMarshal for the objects
// that expect to forward that interface to it.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal);

struct IGlobalInterfaceTable : IUnknown {
    static constexpr IID iid = host::win::make_guid("00000146-0000-0000-C000-000000000046");
    // The cookie stands for the registration and stays valid until it is passed to
    // RevokeInterfaceFromGlobal, so each registration needs one revoke.
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    // Success hands out a new reference that the caller releases; the registration itself stays in
    // place.
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;

protected:
    ~IGlobalInterfaceTable() = default;
};
inline constexpr IID IID_IGlobalInterfaceTable = IGlobalInterfaceTable::iid;
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = host::win::make_guid("00000323-0000-0000-C000-000000000046");

// Component categories.
using CATID = GUID;
using REFCATID = const GUID&;
struct ICatRegister : IUnknown {
    static constexpr IID iid = host::win::make_guid("0002E012-0000-0000-C000-000000000046");
    struct CATEGORYINFO {
        CATID catid;
        LCID lcid;
        // The 128 characters include the terminator, leaving 127 for text.
        OLECHAR szDescription[128];
    };
    virtual HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) = 0;
    // Implemented categories say what a class offers; the required ones below say what it needs
    // from its host. The two lists are registered and removed separately.
    virtual HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                                                    CATID rgcatid[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                                                   CATID rgcatid[]) = 0;

protected:
    ~ICatRegister() = default;
};
using CATEGORYINFO = ICatRegister::CATEGORYINFO;
struct ICatInformation : IUnknown {
    // The counts are unsigned, so -1 arrives as 0xFFFFFFFF and has to be recognized before a list
    // is walked. A required count of 0 is different: the list is then empty, and a class that
    // requires any category gets S_FALSE.
    static constexpr IID iid = host::win::make_guid("0002E013-0000-0000-C000-000000000046");
    // S_OK when the class implements every category of the first list and requires
    // only categories of the second (a count of -1 ignores a list); S_FALSE otherwise.
    virtual HRESULT STDMETHODCALLTYPE IsClassOfCategories(REFCLSID rclsid, ULONG cImplemented, const CATID rgcatidImpl[],
                                                          ULONG cRequired, const CATID rgcatidReq[]) = 0;

protected:
    ~ICatInformation() = default;
};
inline constexpr CLSID CLSID_StdComponentCategoriesMgr = host::win::make_guid("0002E005-0000-0000-C000-000000000046");

#include "host/com/connection_point.h"  // IWYU pragma: export
