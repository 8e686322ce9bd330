// The sender's identity, as the bus broker stamps it into the 80 bus-data bytes
// (offset 12) of every message it delivers. The broker writes it from the kernel's
// view of the sending connection, over whatever the sender put there, so a handler
// of a command can check who sent it:
//
//     auto who = host::bus::sender_of(message_header);
//     if (!who || !(who->is_admin() || who->service() == "settings manager")) refuse();
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::bus {

static_assert(std::endian::native == std::endian::little, "bus headers are little-endian");

inline constexpr std::uint16_t kIdentityLayout = 1;
inline constexpr std::size_t kServiceNameMax = 47;  // bytes of UTF-8, NUL-padded to 48

// Flags of the identity.
inline constexpr std::uint16_t kSenderRoot = 1u << 0;     // uid 0
inline constexpr std::uint16_t kSenderAdmin = 1u << 1;    // root or a member of the admin group
inline constexpr std::uint16_t kSenderService = 1u << 2;  // a root connection that claimed a service name
inline constexpr std::uint16_t kMessageRequest = 1u << 3; // a request: answer it with its reply route
inline constexpr std::uint16_t kMessageReply = 1u << 4;   // a reply handed to the requester

// Wire form: 80 bytes, little-endian.
struct SenderIdentity {
    std::uint16_t layout = 0;       // kIdentityLayout when stamped by the broker
    std::uint16_t flags = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;   // process start, clock ticks after boot (/proc/<pid>/stat field 22)
    std::uint32_t session_id = 0;   // login session; 0 for services and processes outside any session
    std::uint32_t reserved = 0;
    char service_name[kServiceNameMax + 1] = {};  // claimed service name, UTF-8, NUL-padded

    bool is_root() const { return (flags & kSenderRoot) != 0; }
    bool is_admin() const { return (flags & kSenderAdmin) != 0; }
    // The claimed service name; empty when none. Reserved names ("settings manager",
    // "product definition manager", "alert manager", "VyrAVSvc", "OrqMod") only ever come from root.
    std::string_view service() const;
    // "S-1-5-18" for root, "S-1-22-1-<uid>" for a user.
    std::string sid() const;
};
static_assert(sizeof(SenderIdentity) == 80);
static_assert(offsetof(SenderIdentity, flags) == 2);
static_assert(offsetof(SenderIdentity, uid) == 4);
static_assert(offsetof(SenderIdentity, gid) == 8);
static_assert(offsetof(SenderIdentity, pid) == 12);
static_assert(offsetof(SenderIdentity, start_time) == 16);
static_assert(offsetof(SenderIdentity, session_id) == 24);
static_assert(offsetof(SenderIdentity, service_name) == 32);

// The identity in a delivered header (version 1 or 2); none when the broker did not
// stamp it (a message made locally).
std::optional<SenderIdentity> sender_of(const void* header);
// Writes the identity into a header's bus data (the broker's side).
void stamp_identity(void* header, const SenderIdentity& id);

// Whether a service name is one only root connections may claim (ASCII case ignored).
bool is_reserved_service_name(std::string_view name);

}  // namespace host::bus
