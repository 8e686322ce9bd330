// The filter and name-cache library vyravfa ("vyravfa.dll", the file libvyravfa.so), a
// library of the maker's platform that the system only loads and calls. It is reached
// through its export NotComDllGetInterface (interface name, out pointer) -> 0 or a status,
// after the caller verified its signature (platform/core's verified loader). Interfaces:
//   "NAMECACHEAPI"    INameCacheApi     per-file attributes (the name cache)
//   "AvFiltQuery2"    IAvFiltQuery      the same cache as the reputation engine sees it
//   "AvFiltControl6"  IAvFiltControl    stealth file access for the reputation engine
//   "StealthIoApi"    IStealthIoApi     stealth file access for the behaviour bridges
// Any other name gives E_NOINTERFACE and leaves the out pointer alone. Each answer is a
// new object holding one reference; the library stays loaded for the rest of the process.
//
// The tables cross a library boundary: slot order is fixed (no virtual destructors; an
// object goes with its Release). Every operation answers a Win32 code, 0 on success.
//
// The name cache: per file (device, inode) a set of attributes, each a 32-bit id and a
// value, stamped with the file's change time (ns) and size: a file that changed since
// the stamp reads as unmarked (every value 0). A file is addressed by its path (kind 1:
// UTF-16 with its terminator, the size in bytes counting it; opened without following a
// link) or by the cache key a query gave (kind 3: 4 bytes, or 8 with the high half 0).
// Attribute values read 0 until written; resetting an attribute (or, with id 0, the whole
// cache) for every file is one generation bump. The store is shared by every process of
// the machine (one LMDB environment in <data>/namecache, folder mode 0700).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/win/types.h"

// Address kinds.
inline constexpr DWORD kNameCacheByPath = 1;
inline constexpr DWORD kNameCacheByKey = 3;
// Longest path addressed (characters, terminator not counted).
inline constexpr DWORD kNameCacheMaxPathChars = 32767;
// Most attribute records in one call.
inline constexpr DWORD kNameCacheMaxRecords = 256;

// One attribute of a file: the id in, the value in (write) or out (query). A query also
// reports ttl_minutes: 0xFFFFFFFF, values live as long as the file is unchanged.
struct NameCacheAttribute {
    DWORD id;
    DWORD reserved;
    ULONGLONG value;
    DWORD ttl_minutes;
    DWORD reserved2;
};
static_assert(sizeof(NameCacheAttribute) == 24);
static_assert(offsetof(NameCacheAttribute, value) == 8);
static_assert(offsetof(NameCacheAttribute, ttl_minutes) == 16);
inline constexpr DWORD kNameCacheTtlUnlimited = 0xFFFFFFFF;

// How an attribute is kept (AddAttribute / ConfigureAttribute): kind 1 a byte value, 2 a
// 32-bit value (values are cut to it); width is informational; persistent 0 makes the
// attribute's values last until the machine restarts, anything else keeps them.
struct NameCacheAttributeDescriptor {
    DWORD kind;
    DWORD width;
    BYTE reserved[8];
    BYTE persistent;
    BYTE flag1;
    BYTE flag2;
    BYTE reserved2;
};
static_assert(sizeof(NameCacheAttributeDescriptor) == 20);
static_assert(offsetof(NameCacheAttributeDescriptor, persistent) == 16);

// What a query says about the file. status: kNameCacheNoEntry (the file has none; key 0),
// kNameCacheCurrent, or kNameCacheStale (an entry made for an earlier state of the file:
// every value reads 0). type: set it to kNameCacheRefMd5 before the query to have the
// file's MD5 in md5 (type stays 1 when it could be read, else 0). The identity fields
// are the file's state at the query; a write passed this record acts on that state.
struct NameCacheFileRef {
    DWORD status;
    DWORD cache_key;
    DWORD type;
    DWORD reserved;
    BYTE md5[16];
    ULONGLONG device;
    ULONGLONG inode;
    LONGLONG ctime_ns;
    ULONGLONG size;
};
static_assert(sizeof(NameCacheFileRef) == 64);
static_assert(offsetof(NameCacheFileRef, md5) == 16);
static_assert(offsetof(NameCacheFileRef, device) == 32);
inline constexpr DWORD kNameCacheNoEntry = 0;
inline constexpr DWORD kNameCacheCurrent = 1;
inline constexpr DWORD kNameCacheStale = 2;
inline constexpr DWORD kNameCacheRefMd5 = 1;

// The options record of IAvFiltQuery::GetAttributes (20 bytes; version 3; nothing else
// is read).
struct AvFiltQueryOptions {
    DWORD version;
    BYTE reserved[16];
};
static_assert(sizeof(AvFiltQueryOptions) == 20);

// "NAMECACHEAPI".
class INameCacheApi {
public:
    virtual ULONG AddRef() = 0;     // 0
    virtual ULONG Release() = 0;    // 1
    virtual DWORD Reserved2() = 0;  // 2
    // Drops the file's entry: 0, or ERROR_FILE_NOT_FOUND when it had none.
    virtual DWORD FileCacheDelete(DWORD kind, DWORD size, const void* address) = 0;  // 3
    // Resets one attribute for every file, or the whole cache with 0.
    virtual DWORD FileCacheReset(DWORD attribute_id) = 0;  // 4
    // Fills `result` (may be null) and the values of `count` records.
    virtual DWORD FileCacheQuery(DWORD kind, DWORD size, const void* address, NameCacheFileRef* result, DWORD count,
                                 NameCacheAttribute* attributes) = 0;  // 5
    // Writes `count` values. With `queried` (a query's result, status 1 or 2) the write is
    // for the state the query saw: by path, a file changed since then gives
    // ERROR_FILE_INVALID; by key, the entry keeps that state's stamp.
    virtual DWORD FileCacheWriteEx(DWORD kind, DWORD size, const void* address, const NameCacheFileRef* queried,
                                   DWORD count, const NameCacheAttribute* attributes) = 0;  // 6
    virtual DWORD Reserved7() = 0;  // 7
    virtual DWORD Reserved8() = 0;  // 8
    // Declares how an attribute is kept; `values` holds `count` DWORDs (callers pass {1, 3}).
    virtual DWORD AddAttribute(DWORD attribute_id, const NameCacheAttributeDescriptor* descriptor, DWORD count,
                               const DWORD* values) = 0;  // 9
protected:
    ~INameCacheApi() = default;
};

// "AvFiltQuery2": key type 1 (path) or 3 (cache key), as above.
class IAvFiltQuery {
public:
    virtual ULONG AddRef() = 0;      // 0
    virtual ULONG Release() = 0;     // 1
    virtual DWORD Reserved2() = 0;   // 2
    virtual DWORD Reserved3() = 0;   // 3
    virtual DWORD Reserved4() = 0;   // 4
    virtual DWORD Reserved5() = 0;   // 5
    virtual DWORD Reserved6() = 0;   // 6
    virtual DWORD Reserved7() = 0;   // 7
    virtual DWORD Reserved8() = 0;   // 8
    virtual DWORD Reserved9() = 0;   // 9
    virtual DWORD Reserved10() = 0;  // 10
    virtual DWORD Reserved11() = 0;  // 11
    virtual DWORD Reserved12() = 0;  // 12
    virtual DWORD ResetAttribute(DWORD attribute_id) = 0;  // 13
    virtual DWORD GetAttributes(DWORD key_type, DWORD key_length, const void* key, const AvFiltQueryOptions* options,
                                DWORD count, NameCacheAttribute* attributes) = 0;  // 14
    virtual DWORD SetAttributes(DWORD key_type, DWORD key_length, const void* key, void* reserved, DWORD count,
                                const NameCacheAttribute* attributes) = 0;  // 15
    // Drops the file's entry: 0, or ERROR_FILE_NOT_FOUND when it had none.
    virtual DWORD FileCacheDelete(DWORD key_type, DWORD key_length, const void* key) = 0;  // 16
    virtual DWORD Reserved17() = 0;                                                         // 17
    virtual DWORD ConfigureAttribute(DWORD attribute_id, const NameCacheAttributeDescriptor* descriptor, DWORD count,
                                     const DWORD* values) = 0;  // 18
protected:
    ~IAvFiltQuery() = default;
};

// Stealth file access: the file opened with O_NOATIME where the kernel allows it (plain
// otherwise), never through a link (while the caller acts as root, none in any component;
// otherwise none in the last), regular files only; a deletion removes the name from its
// folder opened under the same rules (a link there goes, never what it names); the
// sensor does not stop the service's own processes. Access, share, disposition and
// options are the Windows native API's: read with FILE_READ_DATA or GENERIC_READ, write
// with FILE_WRITE_DATA, FILE_APPEND_DATA or GENERIC_WRITE (GENERIC_ALL both);
// dispositions 0 supersede, 1 open, 2 create, 3 open-if, 4 overwrite, 5 overwrite-if (new
// files mode 0600); FILE_DIRECTORY_FILE is refused; sharing is not emulated. Handles are
// 64-bit numbers, never 0 or all-ones, shared by both interfaces in one process.

// "AvFiltControl6". A read of fewer bytes than asked answers ERROR_HANDLE_EOF.
class IAvFiltControl {
public:
    virtual ULONG AddRef() = 0;      // 0
    virtual ULONG Release() = 0;     // 1
    virtual DWORD Reserved2() = 0;   // 2
    virtual DWORD Reserved3() = 0;   // 3
    virtual DWORD Reserved4() = 0;   // 4
    virtual DWORD Reserved5() = 0;   // 5
    virtual DWORD Reserved6() = 0;   // 6
    virtual DWORD Reserved7() = 0;   // 7
    virtual DWORD Reserved8() = 0;   // 8
    virtual DWORD Reserved9() = 0;   // 9
    virtual DWORD Reserved10() = 0;  // 10
    virtual DWORD Reserved11() = 0;  // 11
    virtual DWORD Reserved12() = 0;  // 12
    virtual DWORD Reserved13() = 0;  // 13
    virtual DWORD Reserved14() = 0;  // 14
    virtual DWORD Reserved15() = 0;  // 15
    virtual DWORD Open(LPCWSTR path, DWORD desired_access, DWORD share_mode, DWORD disposition, DWORD options,
                       LONGLONG* handle) = 0;  // 16
    virtual DWORD Reserved17() = 0;            // 17
    virtual DWORD Reserved18() = 0;            // 18
    virtual DWORD GetPosition(LONGLONG handle, ULONGLONG* position) = 0;                            // 19
    virtual DWORD SetPosition(LONGLONG handle, ULONGLONG position) = 0;                             // 20
    virtual DWORD Read(LONGLONG handle, void* buffer, DWORD length, DWORD* bytes_read) = 0;         // 21
    virtual DWORD Write(LONGLONG handle, const void* buffer, DWORD length, DWORD* bytes_written) = 0;  // 22
    virtual DWORD GetSize(LONGLONG handle, ULONGLONG* size) = 0;                                    // 23
    virtual DWORD Reserved24() = 0;  // 24
    virtual DWORD Reserved25() = 0;  // 25
    virtual DWORD Reserved26() = 0;  // 26
    virtual DWORD Reserved27() = 0;  // 27
    virtual DWORD Reserved28() = 0;  // 28
    virtual DWORD Reserved29() = 0;  // 29
    virtual DWORD Reserved30() = 0;  // 30
    virtual DWORD Reserved31() = 0;  // 31
    virtual DWORD Reserved32() = 0;  // 32
    virtual DWORD Reserved33() = 0;  // 33
    virtual DWORD Close(LONGLONG handle) = 0;  // 34
protected:
    ~IAvFiltControl() = default;
};

// "StealthIoApi". Paths come with their length in characters (at most 32767; a path
// that goes on past it is refused with ERROR_FILENAME_EXCED_RANGE, never cut). A read at
// the end answers ERROR_HANDLE_EOF with 0 bytes; a shorter read is a success. Status
// pointers may be null and receive the answer.
class IStealthIoApi {
public:
    virtual ULONG AddRef() = 0;   // 0
    virtual ULONG Release() = 0;  // 1
    virtual DWORD StealthCreate(LPCWSTR path, DWORD path_length, ULONG_PTR reserved1, ULONG_PTR reserved2,
                                DWORD desired_access, DWORD share_access, DWORD disposition, DWORD options,
                                ULONG_PTR reserved3, ULONG_PTR reserved4, ULONGLONG* handle) = 0;       // 2
    virtual DWORD StealthClose(ULONGLONG handle, DWORD* status) = 0;                                     // 3
    virtual DWORD StealthDelete(LPCWSTR path, DWORD path_length, ULONG_PTR reserved1, ULONG_PTR reserved2) = 0;  // 4
    virtual DWORD StealthRead(ULONGLONG handle, void* buffer, DWORD length, ULONGLONG* bytes_read) = 0;  // 5
    virtual DWORD StealthWrite(ULONGLONG handle, const void* buffer, DWORD length, ULONGLONG* bytes_written) = 0;  // 6
    virtual DWORD StealthGetSize(ULONGLONG handle, ULONGLONG* size, DWORD* status) = 0;                  // 7
    virtual DWORD StealthSetOffset(ULONGLONG handle, ULONGLONG offset, DWORD* status) = 0;               // 8
protected:
    ~IStealthIoApi() = default;
};

// The export, as callers resolve it.
using VyravfaGetInterfaceFn = DWORD (*)(LPCSTR interface_name, void** out);

// The program's translation of its paths, passed once through the extra export
// "VyravfaAttach". The library never opens the registry itself (a second LMDB environment
// of one store in a process breaks the store's locks), so until a program attaches, paths
// are translated with the default drive map ("C:" is "/"; UNC and volume paths through
// the mount table). to_linux writes the Linux path with its NUL into `buffer` and answers
// 0, ERROR_INSUFFICIENT_BUFFER or the translation's Win32 code.
struct VyravfaHostCalls {
    DWORD size;  // sizeof(VyravfaHostCalls)
    DWORD (*to_linux)(LPCWSTR path, char* buffer, DWORD buffer_size);
};
using VyravfaAttachFn = DWORD (*)(const VyravfaHostCalls* calls);
