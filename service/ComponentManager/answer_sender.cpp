/*
 * Decides which sender id an answer may carry. The requested id is matched against two groups of
 * reserved prefixes, and a match is kept only if the verified bus identity belongs to that group's
 * owner. Other ids pass through unchanged. No state is kept between calls.
 */
#include "service/ComponentManager/answer_sender.h"

#include <unistd.h>

namespace halvo {

namespace {

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// A prefix match also catches a reserved id followed by "/" and a suffix, which an equality test
// would let through.
bool begins_with(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_upper(text[i]) != ascii_upper(prefix[i])) return false;
    return true;
}

// The name alone proves nothing: the connection must also be root and carry the service flag.
// Unlike the ids, names compare with case.
bool claims(const host::bus::SenderIdentity& sender, std::string_view name) {
    return sender.is_root() && (sender.flags & host::bus::kSenderService) && sender.service() == name;
}

}  // namespace

bool sender_is_service(const std::optional<host::bus::SenderIdentity>& sender) {
    // A request without an identity is never the service's, and a matching pid does not replace
    // the root check.
    if (!sender || !sender->is_root()) return false;
    return claims(*sender, kServiceBusName) || sender->pid == static_cast<std::uint32_t>(::getpid());
}

std::u16string answer_sender_id(std::u16string_view requested, const std::optional<host::bus::SenderIdentity>& sender) {
    using namespace kol_sender_ids;
    static constexpr const char16_t* kBridges[] = {kBridgeStartScan, kBridgeScanFile, kBridgePauseScan,
                                                   kBridgeResumeScan, kBridgeStopScan};
    static constexpr const char16_t* kModule[] = {kModuleStartScan,   kModuleStopScan,          kModulePauseScan,
                                                  kModuleResumeScan,  kModuleScanResults,       kModuleRemovableDrive,
                                                  kModuleSetScanParameters, kModuleGetScanParameters};
    for (const char16_t* id : kBridges)
        if (begins_with(requested, id) && !sender_is_service(sender)) return {};
    // The service itself gets no exemption here: its own request naming a module id is answered
    // with the empty id.
    for (const char16_t* id : kModule)
        if (begins_with(requested, id) && !(sender && claims(*sender, kModuleBusName))) return {};
    return std::u16string(requested);
}

}  // namespace halvo
