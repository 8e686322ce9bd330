// The binary interface of the bus module (libMessageBus.so, known to the system as
// "MessageBus.dll"): its four exports, the ten-entry function table CreateObject hands
// out for interface version 2001000, the two entries the module calls back, the module
// status numbers both sides speak, and the byte layout of the 108-byte message header.
//
// The messaging framework includes this header (or mirrors it exactly); everything here
// crosses a library boundary, so numbers, slot order and argument lists are fixed.
// Headers travel as untyped pointers: the framework's own header type is cast at its
// side, and both sides declare their entries with exactly these function types.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::bus::abi {

// ---- Module status numbers -------------------------------------------------------
// Success is 0; every failure has the top bit set.
using Status = std::uint32_t;

#define HALVO_BUS_MODULE_STATUSES(X)                  \
    X(MODULE_STATUS_SUCCESS, 0x00000000u)             \
    X(MODULE_STATUS_NOT_SUPPORTED, 0x80000001u)       \
    X(MODULE_STATUS_UNSUCCESSFUL, 0x80000002u)        \
    X(MODULE_STATUS_BUFFER_TOO_SMALL, 0x80000003u)    \
    X(MODULE_STATUS_NOT_IMPLEMENTED, 0x80000004u)     \
    X(MODULE_STATUS_INVALID_BUFFER_SIZE, 0x80000005u) \
    X(MODULE_STATUS_DATA_ERROR, 0x80000006u)          \
    X(MODULE_STATUS_INVALID_HANDLE, 0x80000007u)      \
    X(MODULE_STATUS_INVALID_PARAMETER, 0x80000008u)   \
    X(MODULE_STATUS_NO_MEMORY, 0x80000009u)           \
    X(MODULE_STATUS_NOT_FOUND, 0x8000000Au)           \
    X(MODULE_STATUS_ON_DEMAND_ENABLED, 0x8000000Bu)   \
    X(MODULE_STATUS_PROPERTY_NOT_FOUND, 0x8000000Cu)  \
    X(MODULE_STATUS_TIMEOUT, 0x8000000Du)             \
    X(MODULE_STATUS_NO_SUBSCRIBERS, 0x8000000Eu)      \
    X(MODULE_STATUS_UNKNOWN_EXCEPTION, 0x8000000Fu)   \
    X(MODULE_STATUS_DUPLICATE_MODULE, 0x80000010u)    \
    X(MODULE_STATUS_PARTIAL_SUCCESS, 0x80000011u)     \
    X(MODULE_STATUS_UWP_APP_NOT_INSTALLED, 0x80000012u) \
    X(MODULE_STATUS_APP_SERVICE_UNAVAILABLE, 0x80000013u) \
    X(MODULE_STATUS_APP_SERVICE_UNAUTHORIZED, 0x80000014u) \
    X(MODULE_STATUS_SESSION_INVALID, 0x80000015u)     \
    X(MODULE_STATUS_INVALID_STATE, 0x800000FFu)

#define HALVO_BUS_DECLARE_STATUS(name, value) inline constexpr Status name = value;
HALVO_BUS_MODULE_STATUSES(HALVO_BUS_DECLARE_STATUS)
#undef HALVO_BUS_DECLARE_STATUS

// What this module reports, and when:
//  MODULE_STATUS_TIMEOUT                    a request's time-out passed without a reply (reply entry)
//  MODULE_STATUS_NO_SUBSCRIBERS             nobody subscribed to a request's name (reply entry, at once)
//  MODULE_STATUS_APP_SERVICE_UNAVAILABLE    no connection to the broker: a publish or request made
//                                           while it is away, and every request pending when the
//                                           connection was lost (reply entry)
//  MODULE_STATUS_APP_SERVICE_UNAUTHORIZED   the process may not claim the service name it asked for
//  MODULE_STATUS_INVALID_BUFFER_SIZE        a message larger than the broker's maximum
//  MODULE_STATUS_INVALID_PARAMETER          null or unusable arguments
//  MODULE_STATUS_INVALID_HANDLE             a handle that is not open
//  MODULE_STATUS_NO_MEMORY                  the broker's limit of pending requests for this client

// The status's name ("MODULE_STATUS_UNKNOWN" for numbers outside the table).
constexpr const char* status_name(Status s) {
#define HALVO_BUS_STATUS_CASE(name, value) \
    if (s == value) return #name;
    HALVO_BUS_MODULE_STATUSES(HALVO_BUS_STATUS_CASE)
#undef HALVO_BUS_STATUS_CASE
    return "MODULE_STATUS_UNKNOWN";
}

// ---- Message header ------------------------------------------------------------
// 108 bytes, little-endian, fields unaligned. Version 1 headers end at offset 100.
inline constexpr std::size_t kHeaderSize = 108;
inline constexpr std::size_t kHeaderV1Size = 100;
inline constexpr std::size_t kOffKind = 0;          // u16, 1
inline constexpr std::size_t kOffTotalLength = 2;   // u32, 114 + 2 × (units of the three strings)
inline constexpr std::size_t kOffFlags = 6;         // u32
inline constexpr std::size_t kOffVersion = 10;      // u16, 2
inline constexpr std::size_t kOffBusData = 12;      // 80 bytes, the sender's identity (identity.h)
inline constexpr std::size_t kBusDataSize = 80;
inline constexpr std::size_t kOffReplyRoute = 92;   // u64
inline constexpr std::size_t kOffExtCode = 100;     // u16, 11
inline constexpr std::size_t kOffExtSize = 102;     // u16, 8
inline constexpr std::size_t kOffSessionId = 104;   // u32
static_assert(kOffBusData + kBusDataSize == kOffReplyRoute);
static_assert(kOffReplyRoute + 8 == kHeaderV1Size);
static_assert(kOffSessionId + 4 == kHeaderSize);

inline constexpr std::uint16_t kHeaderKind = 1;
inline constexpr std::uint16_t kHeaderVersion = 2;
inline constexpr std::uint16_t kExtCode = 11;
inline constexpr std::uint16_t kExtSize = 8;
inline constexpr std::uint32_t kTotalLengthBase = 114;  // 108 + three 2-byte terminators

// Flag bits the framework uses; the module reads bit 0 with the route to recognise a reply.
inline constexpr std::uint32_t kFlagReply = 1u << 0;     // a reply; its route is at offset 92
inline constexpr std::uint32_t kFlagReplyOnce = 1u << 3; // a reply published without a non-reply copy
inline constexpr std::uint32_t kFlagCopied = 1u << 4;    // the client published its non-reply copy

// ---- Entries the module calls back -----------------------------------------------
// A delivered message: context as given to subscribe; header is a 108-byte version 2
// header stamped by the broker; strings are NUL-terminated UTF-16. The result is ignored.
using DeliveryEntry = Status (*)(void* context, const void* header, const char16_t* name,
                                 const char16_t* sender, const char16_t* user_data);
// The one answer to a request: a reply (status 0, header and strings of the reply) or a
// failure (status not 0; header is a zeroed template and the strings are empty).
using ReplyEntry = Status (*)(void* context, std::uint64_t reply_index, const void* header,
                              const char16_t* name, const char16_t* sender, const char16_t* user_data,
                              Status status);

// ---- The entry table (interface version 2001000) ----------------------------------
using Handle = void*;
using GetHandleFn = Status (*)(Handle* out_handle);
using ReleaseHandleFn = Status (*)(Handle handle);
using PublishFn = Status (*)(Handle handle, void* header, const char16_t* name, const char16_t* sender,
                             const char16_t* user_data);
// Status 0: the module took the request and calls the reply entry exactly once for it.
using RequestFn = Status (*)(Handle handle, std::uint64_t reply_index, void* reply_context,
                             ReplyEntry reply_entry, void* header, const char16_t* name,
                             const char16_t* sender, const char16_t* user_data, std::int64_t timeout_ms);
// Subscription id, 0 on failure.
using SubscribeFn = std::uint32_t (*)(Handle handle, void* delivery_context, DeliveryEntry entry,
                                      const char16_t* name_or_pattern);
// Results of these two are ignored by the framework.
using UnsubscribeFn = Status (*)(Handle handle, std::uint32_t subscription_id);
using UnregisterReplyEntryFn = Status (*)(Handle handle, ReplyEntry reply_entry);

struct MessageBusFunctions {
    GetHandleFn get_handle;                         // 0
    ReleaseHandleFn release_handle;                 // 1
    PublishFn publish;                              // 2
    RequestFn request;                              // 3
    SubscribeFn subscribe;                          // 4
    SubscribeFn subscribe_pattern;                  // 5
    UnsubscribeFn unsubscribe;                      // 6
    UnregisterReplyEntryFn unregister_reply_entry;  // 7
    PublishFn publish2;                             // 8
    RequestFn request2;                             // 9
};
static_assert(sizeof(MessageBusFunctions) == 10 * sizeof(void*));
static_assert(offsetof(MessageBusFunctions, request2) == 9 * sizeof(void*));

// ---- The four exports ----------------------------------------------------------
inline constexpr std::uint32_t kInterfaceVersion = 2001000;
inline constexpr const char* kModuleFileName = "libMessageBus.so";  // "MessageBus.dll"

// CreateObject(2001000) returns the address of the module's MessageBusFunctions table
// (null for any other version); it stays valid while the module is loaded.
using CreateObjectFn = void* (*)(std::uint32_t interface_version);
// ReleaseObject(object): the table is static; releasing it does nothing and returns 0.
using ReleaseObjectFn = Status (*)(void* object);
// Version of the module as text ("1.0.0") and as major × 1000000 + minor × 1000 + patch.
using GetVersionStrFn = const char16_t* (*)();
using GetVersionNumFn = std::uint32_t (*)();

}  // namespace host::bus::abi
