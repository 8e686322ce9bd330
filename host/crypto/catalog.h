// Catalogs: lists of member digests, signed, looked up by a file's digest (the
// CryptCATAdmin calls of wintrust).
//
// A catalog is "<name>.cat" in the subsystem's folder "<data>/catroot/{GUID}" (the data
// folder of host/paths; the driver-verification subsystem when none is given), with its
// detached CMS signature "<name>.cat.sig" beside it, which WinVerifyTrust (host/trust)
// reads as the catalog's embedded signature. Only root (or the process's own user) may
// write there: the folders and catalog files must be owned by root or that user and not
// writable by group or others, and are never reached through a symbolic link; anything
// else is skipped, never trusted.
//
// Catalog text (UTF-8, at most 16 MiB): the first line "halvo catalog 1", then one member
// per line: 64 hexadecimal digits (the member's digest), optionally followed by a space or
// a tab and the member's name, which is for people only. Blank lines and lines starting
// with "#" are skipped; a line ending in CR LF counts as ending in LF. A catalog with any
// other line is skipped whole.
//
// Member digests: SHA-256 over the file's bytes, except for PE images ("MZ" first) that
// host/trust's reader of embedded signatures opens (the program installs it,
// host/trust/embedded.h): their Authenticode digest (SHA-256). Without a reader, images
// are listed by their plain SHA-256 too. The only hash algorithm is SHA-256 (null or "SHA256"; others answer
// NTE_BAD_ALGID); CryptCATAdminAcquireContext (the first form) uses it as well.
//
// Results: FALSE or null with the last error in Windows numbers; a digest in no catalog
// gives ERROR_NOT_FOUND (1168). A size query of CryptCATAdminCalcHashFromFileHandle(2)
// (no buffer, or one too small) answers FALSE with ERROR_INSUFFICIENT_BUFFER and the size.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "host/win/guid.h"
#include "host/win/types.h"

using HCATADMIN = void*;
using HCATINFO = void*;

struct CATALOG_INFO {
    DWORD cbStruct;
    WCHAR wszCatalogFile[MAX_PATH];
};
static_assert(sizeof(CATALOG_INFO) == 524);
static_assert(offsetof(CATALOG_INFO, wszCatalogFile) == 4);

inline constexpr GUID DRIVER_ACTION_VERIFY = host::win::make_guid("F750E6C3-38EE-11D1-85E5-00C04FC295EE");

BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, DWORD flags);
// `hash_algorithm` null or "SHA256"; `strong_hash_policy` must be null; `flags` 0.
BOOL CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* subsystem, LPCWSTR hash_algorithm,
                                  const void* strong_hash_policy, DWORD flags);
BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD flags);
// The member digest of an open file (read from its start, whatever its position).
BOOL CryptCATAdminCalcHashFromFileHandle(HANDLE file, DWORD* size, BYTE* hash, DWORD flags);
BOOL CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file, DWORD* size, BYTE* hash, DWORD flags);
// The next catalog (in name order) that lists the digest; `previous`, when it points at a
// catalog context, starts after that catalog and releases it.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, BYTE* hash, DWORD size, DWORD flags,
                                          HCATINFO* previous);
// The catalog's path in the system's form. `info->cbStruct` must be sizeof(CATALOG_INFO).
BOOL CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, DWORD flags);
BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, DWORD flags);

namespace host::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

// "<data>/catroot", and a subsystem's folder below it.
std::filesystem::path catalog_root();
std::filesystem::path catalog_folder(const GUID& subsystem);

// The members of a catalog's text, or nullopt when the text is not a catalog.
std::optional<std::vector<Sha256>> parse_catalog(std::string_view text);

}  // namespace host::crypto
