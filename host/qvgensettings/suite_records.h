// The suite's on-access alert records as the protection service hands them to a
// session's reader and to the security history: packed layouts of task-memory blocks
// and zero-terminated UTF-16 strings, plus the status values of the alert enumerator.
// Plain structures only, for libraries that must not carry COM (qoblog).
#pragma once

#include <cstddef>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace qvsuite {

#pragma pack(push, 2)
// One infection of an alert record (22 bytes).
struct OASInfection {
    WORD type;
    WCHAR* name;
    LONG cleanable;
    WCHAR* hash_list;
};
// The alert record handed across (38 bytes). Every block and string is task memory.
struct OASAlertRecord {
    DWORD id;
    WORD object_type;
    WCHAR* file_name;
    WCHAR* process_name;
    DWORD infection_count;
    OASInfection* infections;
    DWORD status;
};
// The early-launch record (12 bytes), kept for feature 24 in place of the alert record.
struct ElamRecord {
    DWORD id;
    WCHAR* file_name;
};
#pragma pack(pop)
static_assert(sizeof(OASInfection) == 22);
static_assert(offsetof(OASInfection, name) == 2 && offsetof(OASInfection, cleanable) == 10 &&
              offsetof(OASInfection, hash_list) == 14);
static_assert(sizeof(OASAlertRecord) == 38);
static_assert(offsetof(OASAlertRecord, object_type) == 4 && offsetof(OASAlertRecord, file_name) == 6 &&
              offsetof(OASAlertRecord, process_name) == 14 && offsetof(OASAlertRecord, infection_count) == 22 &&
              offsetof(OASAlertRecord, infections) == 26 && offsetof(OASAlertRecord, status) == 34);
static_assert(sizeof(ElamRecord) == 12 && offsetof(ElamRecord, file_name) == 4);

// Status values of the enumerator's operations.
inline constexpr LONG kAlertDone = 0;
inline constexpr LONG kAlertUnsupportedFlags = 0x04020032;
inline constexpr LONG kAlertNoFurtherItem = 0x04020103;
inline constexpr LONG kAlertNotFound = 0x04020490;
inline constexpr LONG kAlertNoAction = 0x04032710;

inline constexpr CLSID CLSID_QVGenSettings = host::win::make_guid("26016851-6AB3-449C-917F-198A8FB4FAE3");

}  // namespace qvsuite
