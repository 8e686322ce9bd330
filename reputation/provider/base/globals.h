// Module-wide values and tables of the provider library, made when it loads and read
// without locks afterwards (the mutex-guarded ones say so).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/win/types.h"

namespace Rvn {

// The wide paths whose attributes are being sent to the server.
struct SubmissionSet {
    std::mutex mutex;
    std::set<std::u16string> paths;
};
SubmissionSet& submission_set();

// The module's connectivity class as the communicator last reported it: 0 no server, 1 the
// cloud reputation service, 2 the enterprise server. The one word the engine and the
// provider both read.
std::atomic<std::uint32_t>& module_connectivity();

// Seconds since 1970 when the library loaded.
std::int64_t module_load_time();

inline constexpr char16_t kProductKey[] = u"SOFTWARE\\Tarvex\\Ztk";
inline constexpr char16_t kSolutionKey[] = u"SOFTWARE\\Tarvex\\Corvexa";

// Component versions, filled by the engine host's configuration.
struct ComponentVersionCache {
    std::mutex mutex;
    std::string text;
};
ComponentVersionCache& component_version_cache();

// The module's file version, filled on first use.
struct ModuleVersion {
    std::once_flag once;
    std::string text;
};
ModuleVersion& module_version();

// The system entry points, taken from the program's host layer (there is no ntdll: the
// symbolic-link pair has no stand-in, paths arrive in drive form).
using NtQuerySymbolicLinkObjectFn = NTSTATUS (*)(HANDLE link, void* target, ULONG* length);
using NtOpenSymbolicLinkObjectFn = NTSTATUS (*)(HANDLE* link, ACCESS_MASK access, void* attributes);
using NtProcessFn = NTSTATUS (*)(HANDLE process);
using NtCloseFn = NTSTATUS (*)(HANDLE handle);
struct SystemEntryPoints {
    NtQuerySymbolicLinkObjectFn NtQuerySymbolicLinkObject;
    NtOpenSymbolicLinkObjectFn NtOpenSymbolicLinkObject;
    NtProcessFn NtSuspendProcess;
    NtProcessFn NtResumeProcess;
    NtCloseFn NtClose;
};
const SystemEntryPoints& system_entry_points();

// Attribute id tables.
extern const std::array<std::uint32_t, 68> kDefaultTelemetryAttributeIds;
// The ids a file's cache entry keeps (besides 0xC00000 to 0xC0FFFF).
inline constexpr std::array<std::uint32_t, 47> kCachedAttributeIds = {
    0x2009A4, 0x205925, 0x200268, 0x200168, 0x200368, 0x200465, 0x200B94, 0x2006A4, 0x2008A4, 0x200A94,
    0x205A94, 0x200C94, 0x2010A2, 0x201194, 0x2046A6, 0x2047A6, 0x20CCA6, 0x2049A6, 0x2048A6, 0x2005A6,
    0x400194, 0x4098A4, 0x4097A4, 0x409AA2, 0x4099A4, 0x205CA4, 0x205DA4, 0x2017A4, 0x2018A6, 0x2019A6,
    0x201AA8, 0x201BA4, 0x201CA4, 0x201DA8, 0x20A794, 0x20A894, 0x2031A4, 0x204CA6, 0x20CEA4, 0x20AE94,
    0x20D1A4, 0x203995, 0x206594, 0x20C8A4, 0x401192, 0x4015A4, 0x207294,
};
extern const std::array<std::uint32_t, 4> kScrubbedPathAttributeIds;
extern const std::map<std::uint32_t, std::string> kCommandLineJsonNames;
extern const std::map<std::uint32_t, std::string> kFileJsonNames;
extern const std::map<std::uint32_t, std::u16string> kVersionResourceNames;
// The ids of the command-line and file JSON name tables together.
const std::vector<std::uint32_t>& json_attribute_ids();

// The two telemetry settings records each start with their own copy of the defaults.
struct TelemetryAttributeDefaults {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> second;
};
const TelemetryAttributeDefaults& telemetry_attribute_defaults();

extern const std::set<std::uint32_t> kPathAttributeIdSet;       // {0x2005A6}
extern const std::set<std::uint32_t> kSelectionAttributeIdSet;  // {0x20D0A4}
extern const std::set<std::uint32_t> kCacheKeyAttributeIdSet;   // {0x2009A4}

}  // namespace Rvn
