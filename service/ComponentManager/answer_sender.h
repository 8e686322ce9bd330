// Whom an answer to a "kol." request is addressed to. A requester names itself by the
// "sender_id" of its request and takes the answers ("core_response") that carry that id.
// The ids of the service's own scan-session bridges and of the virus-scan module are
// theirs alone: an answer carries one of them only when the request came from its owner,
// so nobody can have the service answer a bridge or the module in their name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/bus/identity.h"

namespace halvo {

namespace kol_sender_ids {
// The service's scan-session bridges; each bridge follows one with "/" and an id of its own.
inline constexpr const char16_t* kBridgeStartScan = u"f6ab5acc-99da-4623-f8fd-7c8cbcfece52";
inline constexpr const char16_t* kBridgeScanFile = u"07f6c25c-6ea2-497c-8e2d-2cc8689fa0a8";
inline constexpr const char16_t* kBridgePauseScan = u"43d41f98-4039-444e-fa13-c8875f24512b";
inline constexpr const char16_t* kBridgeResumeScan = u"333b7dad-d130-4f0e-df90-c225d0f821bd";
inline constexpr const char16_t* kBridgeStopScan = u"c6bb95e1-1633-4a48-8f2d-3d20218d8dbc";
// The virus-scan module's.
inline constexpr const char16_t* kModuleStartScan = u"2E449734-1481-487E-9744-A51FE2184E0F";
inline constexpr const char16_t* kModuleStopScan = u"C83AEBF5-84B8-402C-AAFE-1CB48834FE25";
inline constexpr const char16_t* kModulePauseScan = u"D855AF1B-D3E3-4FEC-A84B-F38DB8439108";
inline constexpr const char16_t* kModuleResumeScan = u"24661C67-2925-4CD0-B186-0AF701AA846F";
inline constexpr const char16_t* kModuleScanResults = u"02D2DD8F-2C1D-446A-8934-C2EE0B10CAA8";
inline constexpr const char16_t* kModuleRemovableDrive = u"9F57761A-46EC-4140-83A3-89F10515B441";
inline constexpr const char16_t* kModuleSetScanParameters = u"9D022FD5-E7AB-441C-A11B-EA0A567EA2E7";
inline constexpr const char16_t* kModuleGetScanParameters = u"4BBBCF06-C62E-4401-A9C2-6CDC959F0DAF";
}  // namespace kol_sender_ids

// The bus names of the two owners (reserved: only root connections claim them).
inline constexpr std::string_view kServiceBusName = "VyrAVSvc";
inline constexpr std::string_view kModuleBusName = "OrqMod";

// Whether the verified sender is the service: a root connection that claimed the
// service's name, or this process (the service's bridges and engine share it).
bool sender_is_service(const std::optional<host::bus::SenderIdentity>& sender);

// The sender id for the answer to a request that named `requested`: that id, unless it
// begins with (any letter case) an id reserved above and `sender` is not its owner; then
// the empty id, which no bridge and no module takes.
std::u16string answer_sender_id(std::u16string_view requested, const std::optional<host::bus::SenderIdentity>& sender);

}  // namespace halvo
