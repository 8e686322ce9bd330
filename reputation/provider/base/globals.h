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
extern const std::array<std::uint32_t, 47> kCachedAttributeIds;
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
