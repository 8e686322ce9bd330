// The notification area: there is none, so Shell_NotifyIconW always fails.
#pragma once

#include <cstddef>

#include "host/win/guid.h"
#include "host/win/types.h"

struct HICON__;
using HICON = HICON__*;

inline constexpr DWORD NIM_ADD = 0x0;
inline constexpr DWORD NIM_MODIFY = 0x1;
inline constexpr DWORD NIM_DELETE = 0x2;
inline constexpr DWORD NIM_SETFOCUS = 0x3;
inline constexpr DWORD NIM_SETVERSION = 0x4;

// Bits of uFlags, each telling which member of NOTIFYICONDATAW the caller has filled in.
inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_STATE = 0x08;
inline constexpr UINT NIF_INFO = 0x10;
inline constexpr UINT NIF_GUID = 0x20;

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    // Both names share one UINT, so writing one overwrites the other.
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;
// Pins the 64-bit Windows layout: cbSize takes 4 bytes and 4 of padding, so hWnd starts at 8,
// hIcon at 32 and szTip at 40; its 128 two-byte characters end at 296. A change that shifts these
// offsets stops the build.
static_assert(sizeof(NOTIFYICONDATAW) == 976 && offsetof(NOTIFYICONDATAW, szTip) == 40 &&
              offsetof(NOTIFYICONDATAW, guidItem) == 952);

// FALSE with ERROR_NOT_SUPPORTED.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
