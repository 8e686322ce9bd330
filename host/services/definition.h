// The service host's service definition: a small XML document (Service, Name,
// StartupProfile, ServiceType, BinaryPath, ServiceArgVectors, FailureRestart,
// DependOnService) read into what a service record needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/win/types.h"

namespace host::services {

struct ServiceDefinition {
    std::u16string name;
    DWORD profile = 14;        // the host's start profile (11..14)
    DWORD service_type = 0x10;
    std::u16string binary_path;  // as written: quotes kept, so arguments may follow
    std::u16string arguments;    // ServiceArgVectors, space-delimited
    DWORD reset_period = 0;      // seconds
    DWORD restart_count = 0;
    DWORD restart_delay = 0;     // seconds
    std::vector<std::u16string> depends;
};

// ERROR_INVALID_DATA for a document that is not well-formed (over 1 MiB, nested past 32
// levels, a DOCTYPE, an unknown entity) or lacks Service, Name or BinaryPath;
// ERROR_INVALID_PARAMETER for an unknown profile or service type or a bad number.
// `error` says what was wrong.
DWORD parse_service_definition(std::u16string_view xml, ServiceDefinition& out, std::string* error = nullptr);

// "SERVICE_START_EARLY" ... "SERVICE_START_DEMAND" and back (0 when unknown).
DWORD profile_from_name(std::u16string_view name);
// SERVICE_AUTO_START for the early, normal and late profiles, SERVICE_DEMAND_START else.
DWORD windows_start_type(DWORD profile);

}  // namespace host::services
