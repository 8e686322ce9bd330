// The process-trust validation library vyrdwta ("vyrdwta.dll", the file libvyrdwta.so),
// a library of the maker's platform that the system only loads and calls. It is reached
// through its export NotComDllGetInterface (interface name, out pointer) -> 0 or an
// error code, always after the caller verified its signature (platform/core's verified
// loader). Interfaces:
//   "DwtValidationControl2", "DwtValidationControl"  IDwtValidationControl
//   "DwtUtils"                                       IDwtUtils
// Any other name gives E_NOINTERFACE and leaves the out pointer alone.
//
// The tables cross a library boundary: slot order is fixed (no virtual destructors; an
// object goes with its Release). A library that handed out an interface stays loaded
// for the rest of the process, so the caller may free its own load at once.
//
// Its validation verdict on a file is the signer check the core library's loaders use
// (host/trust/signer_check.h) with the maker's built-in names, pinned root and blocked
// serials, compiled into it: it is never more lenient than that check. The signer listing
// also trusts chains that end in the machine's code-signing roots
// (host/trust/machine_roots.h), as a machine's root store would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/win/types.h"

// What validate-file answers.
struct DwtValidationResult {
    DWORD state;       // kDwtStateValid when the answer below is meaningful
    DWORD privileges;  // kDwtTrust* bits
};
static_assert(sizeof(DwtValidationResult) == 8);

inline constexpr DWORD kDwtStateValid = 0x2;
// Trusted as a module of the maker, for callers of system core level 1505 and up
// (flags kDwtValidateCurrent) and for older ones (flags kDwtValidateLegacy). Both are set
// together: the two levels ask the same question here.
inline constexpr DWORD kDwtTrustMaker = 0x8;
inline constexpr DWORD kDwtTrustMakerLegacy = 0x1;
inline constexpr DWORD kDwtValidateLegacy = 0x4;
inline constexpr DWORD kDwtValidateCurrent = 0x200;

// File digests (GetFileImageHash): algorithm id and digest size.
inline constexpr DWORD kDwtHashMd5 = 0x1;         // 16 bytes
inline constexpr DWORD kDwtHashSha1 = 0x10000;    // 20 bytes
inline constexpr DWORD kDwtHashSha256 = 0x20000;  // 32 bytes

// A certificate of a signer's chain.
class IDwtCertificate {
public:
    // encoding 1 (X.509 DER): with a null buffer, the size of the DER bytes goes to *size;
    // with a buffer of *size bytes they are written. 0, or ERROR_INSUFFICIENT_BUFFER
    // (*size then holds what is needed) or ERROR_INVALID_PARAMETER.
    virtual DWORD GetEncoded(DWORD encoding, DWORD* size, BYTE* buffer) = 0;  // 0
protected:
    ~IDwtCertificate() = default;
};

// One signer of a file; it belongs to its result object.
class IDwtSigner {
public:
    virtual DWORD Reserved0() = 0;                                               // 0
    // The next certificate of the chain, signer first, root last; null at the end.
    virtual IDwtCertificate* NextCertificate(IDwtCertificate* previous) = 0;    // 1
    virtual DWORD Reserved2() = 0;                                               // 2
    virtual DWORD Reserved3() = 0;                                               // 3
    // kDwtSignerPresent, plus kDwtSignerTrusted when this signer passed the maker's check
    // or its chain ends in one of the machine's code-signing roots.
    virtual BYTE Flags() = 0;                                                    // 4
protected:
    ~IDwtSigner() = default;
};
inline constexpr BYTE kDwtSignerPresent = 0x1;
inline constexpr BYTE kDwtSignerTrusted = 0x2;

// The signature information of one file. The 32-bit flag word sits at byte 40 of the
// object (callers read it there): kDwtSignersListed when signers can be enumerated.
class IDwtSignatureResult {
public:
    virtual ULONG AddRef() = 0;                                                  // 0
    virtual ULONG Release() = 0;                                                 // 1
    virtual DWORD Reserved2() = 0;                                               // 2
    // The next signer (null for the first); flags 0x40 as callers pass them.
    virtual IDwtSigner* NextSigner(IDwtSigner* previous, DWORD flags) = 0;      // 3

    BYTE reserved_[32] = {};
    DWORD flags = 0;  // byte 40

protected:
    ~IDwtSignatureResult() = default;
};
inline constexpr DWORD kDwtSignersListed = 0x2;
inline constexpr std::size_t kDwtSignatureFlagsOffset = 40;

class IDwtValidationControl {
public:
    virtual ULONG AddRef() = 0;                                                  // 0
    virtual ULONG Release() = 0;                                                 // 1
    // "major.minor.build.revision.patch" (five parts).
    virtual const WCHAR* GetVersion() = 0;                                       // 2
    virtual DWORD Reserved3() = 0;                                               // 3
    virtual DWORD Reserved4() = 0;                                               // 4
    // 0 and the result (state, privileges); ERROR_INVALID_PARAMETER, or the Win32 code
    // of a file that cannot be read (ERROR_FILE_NOT_FOUND...).
    virtual DWORD ValidateFile(LPCWSTR path, DWORD flags, DwtValidationResult* result) = 0;  // 5
    // ValidateFile on the bytes behind an open descriptor (the image a process executes):
    // `path` (may be null) only locates the detached "<file>.sig" beside it, so a file put
    // under that name lends the descriptor nothing. ERROR_INVALID_PARAMETER for a
    // descriptor that is no regular file.
    virtual DWORD ValidateDescriptor(int fd, LPCWSTR path, DWORD flags, DwtValidationResult* result) = 0;  // 6
    virtual DWORD Reserved7() = 0;                                               // 7
    // 0 and a new result object (one reference); a file without signature gives a
    // result whose flag word is 0.
    virtual DWORD GetSignatureInfo(LPCWSTR path, DWORD flags, IDwtSignatureResult** result) = 0;  // 8
protected:
    ~IDwtValidationControl() = default;
};

class IDwtUtils {
public:
    virtual ULONG AddRef() = 0;                                                  // 0
    virtual ULONG Release() = 0;                                                 // 1
    // GetFileImageHash of the bytes behind an open descriptor, read from its start
    // (positioned reads: its offset stays).
    virtual DWORD GetDescriptorImageHash(int fd, DWORD algorithm, DWORD digest_size, BYTE* digest,
                                         DWORD flags) = 0;  // 2
    virtual DWORD Reserved3() = 0;                                               // 3
    virtual DWORD Reserved4() = 0;                                               // 4
    virtual DWORD Reserved5() = 0;                                               // 5
    virtual DWORD Reserved6() = 0;                                               // 6
    virtual DWORD Reserved7() = 0;                                               // 7
    // The digest of the file's bytes: algorithm kDwtHash*, digest_size its size. Paths
    // may use the "\??\" forms ("\??\UNC\server\share\x"). 0, ERROR_INVALID_PARAMETER
    // (unknown algorithm, wrong size, null buffer) or the Win32 code of the read.
    virtual DWORD GetFileImageHash(LPCWSTR path, DWORD algorithm, DWORD digest_size, BYTE* digest,
                                   DWORD flags) = 0;  // 8
protected:
    ~IDwtUtils() = default;
};

// The export, as callers resolve it.
using NotComDllGetInterfaceFn = DWORD (*)(LPCSTR interface_name, void** out);
