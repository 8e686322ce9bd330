// Module status codes and the guarded call.
//
// One 32-bit status is what the platform framework, the bus module and every bus
// callback report. The numbers cross the boundary to the bus module both ways, so they
// are fixed (host/bus/bus_abi.h speaks the same numbers; module_status.cpp checks that
// they agree). Success is 0; every failure has the top bit set.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

namespace Orvik {

using MODULE_STATUS = std::uint32_t;

inline constexpr MODULE_STATUS MODULE_STATUS_SUCCESS = 0x00000000u;
inline constexpr MODULE_STATUS MODULE_STATUS_NOT_SUPPORTED = 0x80000001u;
inline constexpr MODULE_STATUS MODULE_STATUS_UNSUCCESSFUL = 0x80000002u;
inline constexpr MODULE_STATUS MODULE_STATUS_BUFFER_TOO_SMALL = 0x80000003u;
inline constexpr MODULE_STATUS MODULE_STATUS_NOT_IMPLEMENTED = 0x80000004u;
inline constexpr MODULE_STATUS MODULE_STATUS_INVALID_BUFFER_SIZE = 0x80000005u;
inline constexpr MODULE_STATUS MODULE_STATUS_DATA_ERROR = 0x80000006u;
inline constexpr MODULE_STATUS MODULE_STATUS_INVALID_HANDLE = 0x80000007u;
inline constexpr MODULE_STATUS MODULE_STATUS_INVALID_PARAMETER = 0x80000008u;
inline constexpr MODULE_STATUS MODULE_STATUS_NO_MEMORY = 0x80000009u;
inline constexpr MODULE_STATUS MODULE_STATUS_NOT_FOUND = 0x8000000Au;
inline constexpr MODULE_STATUS MODULE_STATUS_ON_DEMAND_ENABLED = 0x8000000Bu;
inline constexpr MODULE_STATUS MODULE_STATUS_PROPERTY_NOT_FOUND = 0x8000000Cu;
inline constexpr MODULE_STATUS MODULE_STATUS_TIMEOUT = 0x8000000Du;
inline constexpr MODULE_STATUS MODULE_STATUS_NO_SUBSCRIBERS = 0x8000000Eu;
inline constexpr MODULE_STATUS MODULE_STATUS_UNKNOWN_EXCEPTION = 0x8000000Fu;
inline constexpr MODULE_STATUS MODULE_STATUS_DUPLICATE_MODULE = 0x80000010u;
inline constexpr MODULE_STATUS MODULE_STATUS_PARTIAL_SUCCESS = 0x80000011u;
inline constexpr MODULE_STATUS MODULE_STATUS_UWP_APP_NOT_INSTALLED = 0x80000012u;
inline constexpr MODULE_STATUS MODULE_STATUS_APP_SERVICE_UNAVAILABLE = 0x80000013u;
inline constexpr MODULE_STATUS MODULE_STATUS_APP_SERVICE_UNAUTHORIZED = 0x80000014u;
inline constexpr MODULE_STATUS MODULE_STATUS_SESSION_INVALID = 0x80000015u;
// 0xFF in the low byte, not the next number after SESSION_INVALID.
inline constexpr MODULE_STATUS MODULE_STATUS_INVALID_STATE = 0x800000FFu;

// The constant wide name of a status ("MODULE_STATUS_UNKNOWN" for numbers outside the
// table); never null. Log lines print a failed status as "%ls(%lu)": name, then number.
const char16_t* moduleStatusName(MODULE_STATUS status) noexcept;

namespace detail {
MODULE_STATUS call_guarded(const std::function<MODULE_STATUS()>& holder) noexcept;
}

// Runs a callable that takes no arguments and returns a status; anything thrown inside
// it (of any type) becomes MODULE_STATUS_UNKNOWN_EXCEPTION. Nothing is logged and
// nothing of the exception is kept; what the callable changed before it threw stays.
template <class F>
MODULE_STATUS callNoThrow(F&& callable) noexcept {
    try {
        // The holder is a copy of the callable; the caller's objects are reached
        // through what it captured by reference.
        const std::function<MODULE_STATUS()> holder(std::forward<F>(callable));
        return detail::call_guarded(holder);
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

}  // namespace Orvik
