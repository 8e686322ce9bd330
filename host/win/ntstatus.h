// More NTSTATUS values with their Windows numbers, for the stand-ins whose Windows calls
// answer NTSTATUS (CNG in host/crypto). STATUS_SUCCESS and STATUS_INVALID_PARAMETER
// are in errors.h.
#pragma once

#include "host/win/errors.h"
#include "host/win/types.h"

// The literals exceed the signed 32-bit range, so the cast keeps the bits and turns them negative:
// 0xC0000001 becomes -1073741823. NT_SUCCESS relies on that sign.
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = static_cast<NTSTATUS>(0xC000010Au);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_DATA_ERROR = static_cast<NTSTATUS>(0xC000003Eu);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206u);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);
inline constexpr NTSTATUS STATUS_HMAC_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC000A001u);
inline constexpr NTSTATUS STATUS_AUTH_TAG_MISMATCH = static_cast<NTSTATUS>(0xC000A002u);

// The top two bits of a status are its severity, and the sign bit separates success and
// informational codes from warnings and errors. STATUS_PENDING, 0x00000103, therefore passes,
// while the warning 0x80000005 and the 0xC... values above fail. A passing status need not be
// STATUS_SUCCESS, so compare with that value where the difference matters.
inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
