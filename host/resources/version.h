// Version information: the VS_VERSIONINFO block of an image's RT_VERSION resource
// and the queries VerQueryValueW answers on it.
//
// The block is a tree of nodes: { WORD wLength; WORD wValueLength; WORD wType;
// WCHAR szKey[]; padding to 4; value; padding to 4; children }. wType 1 marks a text
// value, whose wValueLength counts characters; otherwise it counts bytes. The root
// ("VS_VERSION_INFO") holds VS_FIXEDFILEINFO; its children are "StringFileInfo"
// (string tables named by language and code page, "040904B0") and "VarFileInfo"
// ("Translation": pairs of 16-bit language and code page).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "host/resources/image.h"
#include "host/win/types.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileVersionMS) == 8);
static_assert(offsetof(VS_FIXEDFILEINFO, dwProductVersionMS) == 16);
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileFlags) == 28);
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileOS) == 32);
static_assert(offsetof(VS_FIXEDFILEINFO, dwFileDateLS) == 48);

// The same numbers as host/resources/rc/halvo_rc.h gives resource sources.
inline constexpr WORD VS_VERSION_INFO = 1;
inline constexpr WORD VS_FILE_INFO = 16;  // RT_VERSION
inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000u;
inline constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003Fu;
inline constexpr DWORD VS_FF_DEBUG = 0x01;
inline constexpr DWORD VS_FF_PRERELEASE = 0x02;
inline constexpr DWORD VS_FF_PATCHED = 0x04;
inline constexpr DWORD VS_FF_PRIVATEBUILD = 0x08;
inline constexpr DWORD VS_FF_INFOINFERRED = 0x10;
inline constexpr DWORD VS_FF_SPECIALBUILD = 0x20;
inline constexpr DWORD VOS_UNKNOWN = 0x00000000;
inline constexpr DWORD VOS_DOS = 0x00010000;
inline constexpr DWORD VOS_NT = 0x00040000;
inline constexpr DWORD VOS__WINDOWS32 = 0x00000004;
inline constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
inline constexpr DWORD VFT_UNKNOWN = 0;
inline constexpr DWORD VFT_APP = 1;
inline constexpr DWORD VFT_DLL = 2;
inline constexpr DWORD VFT_DRV = 3;
inline constexpr DWORD VFT_FONT = 4;
inline constexpr DWORD VFT_VXD = 5;
inline constexpr DWORD VFT_STATIC_LIB = 7;
inline constexpr DWORD VFT2_UNKNOWN = 0;

namespace host::resources {

struct VersionValue {
    std::size_t offset = 0;  // of the value, from the start of the block
    UINT length = 0;         // characters for text, bytes otherwise
    bool text = false;
};

// Looks a sub-block up as VerQueryValueW does: "\" (or "") is the root's value, the
// fixed file information; "\StringFileInfo\040904B0\FileVersion" names a text value;
// "\VarFileInfo\Translation" a binary one. Backslashes may repeat; keys compare without
// regard to case. Reads stay inside the block and inside the root's own length.
// ERROR_RESOURCE_TYPE_NOT_FOUND when there is no such node, ERROR_INVALID_DATA for a
// malformed root.
DWORD query_version_value(std::span<const std::byte> block, std::u16string_view sub_block, VersionValue& out);

// The version resource of an image: its RT_VERSION resource VS_VERSION_INFO (else its
// first RT_VERSION resource), exactly as long as the block's own length says.
DWORD read_version_resource(const ResourceSection& section, std::vector<std::byte>& out);
DWORD read_version_resource(const std::filesystem::path& image, std::vector<std::byte>& out);

// What GetFileVersionInfoSizeW reports for a block of that length: room for the block,
// a 4-byte signature and as many bytes again of scratch space (VerQueryValueA's).
inline DWORD version_buffer_size(std::size_t block_length) { return static_cast<DWORD>(block_length * 2 + 4); }

}  // namespace host::resources
