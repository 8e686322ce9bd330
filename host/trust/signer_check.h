// Whether a file is signed by one of the maker's signing identities: a signer whose
// name is on an accepted list, whose chain ends in a pinned root, whose serial number is
// not blocked, and whose signature covers the file. A file's "embedded signature" is its
// detached CMS signature "<file>.sig", else, in programs that installed the Authenticode
// reader, the one inside a PE image, installer package or cabinet (host/trust/embedded.h).
//
// A countersignature (PKCS #9 countersignature or RFC 3161 time stamp in the signer's
// unsigned attributes) moves the chain check to the time it states, so a signature made
// while its certificate was valid outlives the certificate. That time is used only after
// the countersignature itself verified: its signer chains to the pinned root and may
// stamp time, its signature covers its attributes, and its digest covers the outer
// signature. A countersignature that does not verify fails the signer.
//
// The lists are parameters (built-in values below, or the trusted-module list). The core
// library's loaders and the process-trust library (vyrdwta) share this one check, so
// neither verdict is more lenient than the other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "host/trust/trust.h"
#include "host/win/time.h"
#include "host/win/types.h"

namespace host::trust {

// True when one signer of the file passes every step. names: null-terminated array of
// accepted signer display names (null accepts any); thumbprints: `count` pointers to
// 20-byte SHA-1 root thumbprints (null or 0 accepts any root the chain check accepts);
// serials: null-terminated array of blocked serial numbers in hexadecimal, most
// significant byte first (null or empty blocks nothing).
bool is_signed_by_trusted_signer(LPCWSTR path, const WCHAR* const* names, const BYTE* const* thumbprints, DWORD count,
                                 const WCHAR* const* serials);

// The same check on the bytes behind an open descriptor (the image a process executes):
// `path` (may be null) only locates the detached "<file>.sig" beside it, so a file put
// under that name meanwhile lends the descriptor nothing: its signature must cover the
// descriptor's bytes.
bool is_descriptor_signed_by_trusted_signer(int fd, LPCWSTR path, const WCHAR* const* names,
                                            const BYTE* const* thumbprints, DWORD count,
                                            const WCHAR* const* serials);

// The steps, for the checks that share them.
// serial: the serial number's bytes as Windows keeps them, least significant first.
bool serial_blocked(const BYTE* serial, DWORD length, const WCHAR* const* serials);
// 0 with `found` when the certificate's display name is on the list (null list: every
// name); CRYPT_E_NOT_FOUND when the certificate has no name.
HRESULT signer_name_allowed(const host::trust::Certificate& certificate, const WCHAR* const* names, bool& found);
// The time a signer's countersignature states, after the countersignature verified.
// 0 with no time when there is no countersignature or no usable signing time (only a
// 13-character UTCTime counts); a decoding error (CRYPT_E_ASN1_BADTAG) or a
// countersignature that does not verify (TRUST_E_COUNTER_SIGNER, TRUST_E_TIME_STAMP)
// is the result.
HRESULT countersignature_time(std::span<const std::uint8_t> signature, DWORD signer_index,
                              std::optional<FILETIME>& time);
// 0 with `found` when the chain's root has one of the thumbprints (any root for a null
// list or a count of 0); CRYPT_E_NOT_FOUND when the chain has no certificate.
HRESULT root_pinned(const host::trust::Signer& chain, const BYTE* const* thumbprints, DWORD count, bool& found);

// One signer of a verdict whose chain passed (or, with accept_expired, failed only on
// a validity period) and that passes the name, serial and root steps.
bool verdict_has_trusted_signer(const host::trust::Verdict& verdict, const WCHAR* const* names,
                                const BYTE* const* thumbprints, DWORD count, const WCHAR* const* serials,
                                bool accept_expired);

// The built-in values: the maker's code-signing identities (null-terminated) and its
// pinned roots (the root this build's signing hierarchy ends in; it is the only root
// any chain can end in here), and the blocked serials (none).
const WCHAR* const* maker_signer_names();
const BYTE* const* maker_root_thumbprints();
DWORD maker_root_thumbprint_count();
const WCHAR* const* maker_blocked_serials();

}  // namespace host::trust
