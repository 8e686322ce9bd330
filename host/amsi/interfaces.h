// The script-scanning interfaces, described once for both sides: the client side in
// host/amsi (what a script host links) and the providers it loads in process. Slot
// order and the x64 layout of the records are what providers built for the platform
// expect, so never reorder them. None of them crosses processes.
#pragma once

#include <cstddef>

#include "host/com/interfaces.h"

using AMSI_RESULT = int;
inline constexpr AMSI_RESULT AMSI_RESULT_CLEAN = 0;
inline constexpr AMSI_RESULT AMSI_RESULT_NOT_DETECTED = 1;
inline constexpr AMSI_RESULT AMSI_RESULT_BLOCKED_BY_ADMIN_START = 0x4000;
inline constexpr AMSI_RESULT AMSI_RESULT_BLOCKED_BY_ADMIN_END = 0x4fff;
inline constexpr AMSI_RESULT AMSI_RESULT_DETECTED = 32768;

using AMSI_ATTRIBUTE = int;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_APP_NAME = 0;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_CONTENT_NAME = 1;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_CONTENT_SIZE = 2;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_CONTENT_ADDRESS = 3;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_SESSION = 4;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_REDIRECT_CHAIN_SIZE = 5;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_REDIRECT_CHAIN_ADDRESS = 6;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_ALL_SIZE = 7;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_ALL_ADDRESS = 8;
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_QUIET = 9;

// True for results an administrator's policy or a provider's detection gives.
inline constexpr bool AmsiResultIsMalware(AMSI_RESULT r) { return r >= AMSI_RESULT_DETECTED; }

// What a provider reads a scan from: attributes by number, the content by position.
struct IAmsiStream : IUnknown {
    static constexpr IID iid = host::win::make_guid("3E47F2E5-81D4-4D3B-897F-545096770373");
    virtual HRESULT STDMETHODCALLTYPE GetAttribute(AMSI_ATTRIBUTE attribute, ULONG dataSize, unsigned char* data,
                                                   ULONG* retData) = 0;
    virtual HRESULT STDMETHODCALLTYPE Read(ULONGLONG position, ULONG size, unsigned char* buffer, ULONG* readSize) = 0;

protected:
    ~IAmsiStream() = default;
};

struct IAntimalwareProvider : IUnknown {
    static constexpr IID iid = host::win::make_guid("B2CABFE3-FE04-42B1-A5DF-08D483D4D125");
    virtual HRESULT STDMETHODCALLTYPE Scan(IAmsiStream* stream, AMSI_RESULT* result) = 0;
    virtual void STDMETHODCALLTYPE CloseSession(ULONGLONG session) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisplayName(LPWSTR* displayName) = 0;

protected:
    ~IAntimalwareProvider() = default;
};

struct IAntimalware : IUnknown {
    static constexpr IID iid = host::win::make_guid("82D29C2E-F062-44E6-B5C9-3D9A2F24A2DF");
    virtual HRESULT STDMETHODCALLTYPE Scan(IAmsiStream* stream, AMSI_RESULT* result,
                                           IAntimalwareProvider** provider) = 0;
    virtual void STDMETHODCALLTYPE CloseSession(ULONGLONG session) = 0;

protected:
    ~IAntimalware() = default;
};

// A download checker's request: a file by path (fPath set) or an OLE storage.
#pragma pack(push, 8)
struct MSOAVINFO {
    int cbsize;
    ULONG fPath : 1;
    ULONG fReadOnlyRequest : 1;
    ULONG fInstalled : 1;
    ULONG fHttpDownload : 1;
    HWND hwnd;
    union {
        WCHAR* pwzFullPath;
        void* lpstg;  // IStorage*: not supported here
    } u;
    WCHAR* pwzHostName;
    WCHAR* pwzOrigURL;
};
#pragma pack(pop)
static_assert(sizeof(MSOAVINFO) == 40 && offsetof(MSOAVINFO, hwnd) == 8 && offsetof(MSOAVINFO, u) == 16 &&
              offsetof(MSOAVINFO, pwzHostName) == 24 && offsetof(MSOAVINFO, pwzOrigURL) == 32);

struct IOfficeAntiVirus : IUnknown {
    static constexpr IID iid = host::win::make_guid("56FFCC30-D398-11D0-B2AE-00A0C908FA49");
    virtual HRESULT STDMETHODCALLTYPE Scan(MSOAVINFO* pmsoavinfo) = 0;

protected:
    ~IOfficeAntiVirus() = default;
};

// The component category of download checkers (same value as IOfficeAntiVirus's IID).
inline constexpr GUID CATID_MSOfficeAntiVirus = host::win::make_guid("56FFCC30-D398-11D0-B2AE-00A0C908FA49");
