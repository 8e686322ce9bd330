/*
 * Reads and writes the sender identity in a message header's bus data, and matches service names
 * against the reserved list.
 */
#include "host/bus/identity.h"

#include <array>
#include <cstring>

#include "host/bus/bus_abi.h"

namespace host::bus {

std::string_view SenderIdentity::service() const {
    return std::string_view(service_name, strnlen(service_name, sizeof service_name));
}

std::string SenderIdentity::sid() const {
    if (uid == 0) return "S-1-5-18";
    return "S-1-22-1-" + std::to_string(uid);
}

std::optional<SenderIdentity> sender_of(const void* header) {
    if (!header) return std::nullopt;
    SenderIdentity id;
    // Copied because the offset in the header need not be aligned for the struct.
    std::memcpy(&id, static_cast<const unsigned char*>(header) + abi::kOffBusData, sizeof id);
    if (id.layout != kIdentityLayout) return std::nullopt;
    // Ends the name even when all 48 bytes arrive filled.
    id.service_name[kServiceNameMax] = '\0';
    return id;
}

void stamp_identity(void* header, const SenderIdentity& id) {
    std::memcpy(static_cast<unsigned char*>(header) + abi::kOffBusData, &id, sizeof id);
}

bool is_reserved_service_name(std::string_view name) {
    static constexpr std::array<std::string_view, 5> reserved = {
        "settings manager", "product definition manager", "alert manager", "VyrAVSvc", "OrqMod"};
    for (auto r : reserved) {
        // Whole names must match, so "OrqMod2" is not reserved while "ORQMOD" is.
        if (r.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < r.size() && same; ++i) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
            same = lower(r[i]) == lower(name[i]);
        }
        if (same) return true;
    }
    return false;
}

}  // namespace host::bus
