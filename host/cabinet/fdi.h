// The cabinet extraction interface of Cabinet.dll (libCabinet.so): FDICreate, FDICopy and
// FDIDestroy, in the Windows x64 layouts (a Windows "long" is 32 bits: LONG here), with
// their exports' C names so that GetProcAddress finds them.
//
// All I/O goes through the caller's callbacks: the cabinet is opened with the open
// callback on "<cabinet path><cabinet name>", read and sought through the others, and
// each extracted file is written through the handle the notification callback returned
// for it. Memory comes from the allocation callbacks. Callers load the library through
// host/loader and take the functions with GetProcAddress; this header only declares.
#pragma once

#include <cstddef>

#include "host/win/types.h"

struct ERF {
    int erfOper;   // an FDIERROR
    int erfType;   // an errno-like detail (0 here)
    BOOL fError;
};
static_assert(sizeof(ERF) == 12);
static_assert(offsetof(ERF, erfType) == 4);
static_assert(offsetof(ERF, fError) == 8);
using PERF = ERF*;

enum FDIERROR : int {
    FDIERROR_NONE = 0,
    FDIERROR_CABINET_NOT_FOUND = 1,
    FDIERROR_NOT_A_CABINET = 2,
    FDIERROR_UNKNOWN_CABINET_VERSION = 3,
    FDIERROR_CORRUPT_CABINET = 4,
    FDIERROR_ALLOC_FAIL = 5,
    FDIERROR_BAD_COMPR_TYPE = 6,
    FDIERROR_MDI_FAIL = 7,
    FDIERROR_TARGET_FILE = 8,
    FDIERROR_RESERVE_MISMATCH = 9,
    FDIERROR_WRONG_CABINET = 10,
    FDIERROR_USER_ABORT = 11,
    FDIERROR_EOF = 12,
};
static_assert(sizeof(FDIERROR) == 4);

enum FDINOTIFICATIONTYPE : int {
    fdintCABINET_INFO = 0,
    fdintPARTIAL_FILE = 1,
    fdintCOPY_FILE = 2,
    fdintCLOSE_FILE_INFO = 3,
    fdintNEXT_CABINET = 4,
    fdintENUMERATE = 5,
};

struct FDINOTIFICATION {
    LONG cb;        // COPY_FILE: uncompressed size; CLOSE_FILE_INFO: run after extraction
    char* psz1;     // the entry's name (CABINET_INFO: the next cabinet's name)
    char* psz2;     // CABINET_INFO: the next disk's name
    char* psz3;     // CABINET_INFO: the cabinet's path
    void* pv;       // FDICopy's pvUser
    INT_PTR hf;     // CLOSE_FILE_INFO: the handle COPY_FILE returned
    USHORT date;    // MS-DOS date and time of the entry
    USHORT time;
    USHORT attribs;
    USHORT setID;
    USHORT iCabinet;
    USHORT iFolder;
    FDIERROR fdie;
};
static_assert(sizeof(FDINOTIFICATION) == 64);
static_assert(offsetof(FDINOTIFICATION, psz1) == 8);
static_assert(offsetof(FDINOTIFICATION, psz2) == 16);
static_assert(offsetof(FDINOTIFICATION, psz3) == 24);
static_assert(offsetof(FDINOTIFICATION, pv) == 32);
static_assert(offsetof(FDINOTIFICATION, hf) == 40);
static_assert(offsetof(FDINOTIFICATION, date) == 48);
static_assert(offsetof(FDINOTIFICATION, time) == 50);
static_assert(offsetof(FDINOTIFICATION, attribs) == 52);
static_assert(offsetof(FDINOTIFICATION, setID) == 54);
static_assert(offsetof(FDINOTIFICATION, iCabinet) == 56);
static_assert(offsetof(FDINOTIFICATION, iFolder) == 58);
static_assert(offsetof(FDINOTIFICATION, fdie) == 60);
using PFDINOTIFICATION = FDINOTIFICATION*;

// Entry attributes.
inline constexpr USHORT _A_RDONLY = 0x01;
inline constexpr USHORT _A_HIDDEN = 0x02;
inline constexpr USHORT _A_SYSTEM = 0x04;
inline constexpr USHORT _A_ARCH = 0x20;
inline constexpr USHORT _A_EXEC = 0x40;
inline constexpr USHORT _A_NAME_IS_UTF = 0x80;

// The C runtime's open flags and modes as the callbacks receive them (Windows values).
inline constexpr int _O_RDONLY = 0x0000;
inline constexpr int _O_WRONLY = 0x0001;
inline constexpr int _O_RDWR = 0x0002;
inline constexpr int _O_CREAT = 0x0100;
inline constexpr int _O_TRUNC = 0x0200;
inline constexpr int _O_EXCL = 0x0400;
inline constexpr int _O_BINARY = 0x8000;
inline constexpr int _S_IWRITE = 0x0080;
inline constexpr int _S_IREAD = 0x0100;

inline constexpr int cpuUNKNOWN = -1;
inline constexpr int cpu80286 = 0;
inline constexpr int cpu80386 = 1;

// Seek origins: SEEK_SET, SEEK_CUR, SEEK_END (0, 1, 2).
using PFNALLOC = void* (*)(ULONG cb);
using PFNFREE = void (*)(void* pv);
using PFNOPEN = INT_PTR (*)(char* pszFile, int oflag, int pmode);  // -1: failed
using PFNREAD = UINT (*)(INT_PTR hf, void* pv, UINT cb);           // UINT(-1): failed
using PFNWRITE = UINT (*)(INT_PTR hf, void* pv, UINT cb);
using PFNCLOSE = int (*)(INT_PTR hf);                               // 0: closed
using PFNSEEK = LONG (*)(INT_PTR hf, LONG dist, int seektype);      // new position, -1: failed
// COPY_FILE: 0 skips the entry, -1 aborts, another value is the handle to write it to.
// CLOSE_FILE_INFO: the callback closes hf; TRUE goes on, FALSE aborts. Others: 0 goes on,
// -1 aborts.
using PFNFDINOTIFY = INT_PTR (*)(FDINOTIFICATIONTYPE fdint, PFDINOTIFICATION pfdin);
struct FDIDECRYPT;
using PFNFDIDECRYPT = int (*)(FDIDECRYPT* pfdid);  // not used: cabinets are never encrypted

using HFDI = void*;

using FDICreateFn = HFDI (*)(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread,
                             PFNWRITE pfnwrite, PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType, PERF perf);
using FDICopyFn = BOOL (*)(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags, PFNFDINOTIFY pfnfdin,
                           PFNFDIDECRYPT pfnfdid, void* pvUser);
using FDIDestroyFn = BOOL (*)(HFDI hfdi);

extern "C" {
// Null (perf filled) when memory cannot be had.
__attribute__((visibility("default"))) HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen,
                                                      PFNREAD pfnread, PFNWRITE pfnwrite, PFNCLOSE pfnclose,
                                                      PFNSEEK pfnseek, int cpuType, PERF perf);
// Opens "<pszCabPath><pszCabinet>" and reports each entry; FALSE with the handle's ERF
// filled (an FDIERROR) when the cabinet is missing, not a cabinet, corrupt, or the
// notification callback aborted.
__attribute__((visibility("default"))) BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags,
                                                    PFNFDINOTIFY pfnfdin, PFNFDIDECRYPT pfnfdid, void* pvUser);
__attribute__((visibility("default"))) BOOL FDIDestroy(HFDI hfdi);
}
