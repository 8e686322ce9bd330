// The registrations that exist once the engine host has created the providers and called
// their Register in this order: provider numbers, key attributes, object kinds and the
// attributes each serves. Providers register exactly these lists.
#pragma once

#include <cstdint>

#include "reputation/engine/providers/host/data_provider.h"

namespace Rvn::registrations {

// Provider numbers (the host never reads them).
inline constexpr std::uint32_t kHashProvider = 1;
inline constexpr std::uint32_t kServerProvider = 2;
inline constexpr std::uint32_t kSignatureProvider = 3;
inline constexpr std::uint32_t kDwtProvider = 5;
inline constexpr std::uint32_t kCachedReputationProvider = 6;
inline constexpr std::uint32_t kFileAttributeProvider = 7;
inline constexpr std::uint32_t kNameCacheProvider = 8;
inline constexpr std::uint32_t kVersionResourceProvider = 9;
inline constexpr std::uint32_t kActorProvider = 10;

inline constexpr RvnProviderAttribute kDwtAttributes[] = {{0x205CA4, ATTR_TYPE_UINT32}, {0x205DA4, ATTR_TYPE_UINT32}};
inline constexpr RvnProviderAttribute kCachedReputationAttributes[] = {
    {0x204294, ATTR_TYPE_UINT32}, {0x204394, ATTR_TYPE_UINT32}, {0x204494, ATTR_TYPE_UINT32}};
inline constexpr RvnProviderAttribute kHashAttributes[] = {{RVN_ITEM_ID_FILE_MD5, ATTR_TYPE_BUFFER},
                                                           {RVN_ITEM_ID_FILE_SHA1, ATTR_TYPE_BUFFER},
                                                           {RVN_ITEM_ID_FILE_SHA256, ATTR_TYPE_BUFFER},
                                                           {RVN_ITEM_ID_FILE_SIZE_BYTES, ATTR_TYPE_UINT64}};
inline constexpr RvnProviderAttribute kSignatureAttributes[] = {
    {0x2016A4, ATTR_TYPE_UINT32}, {0x2017A4, ATTR_TYPE_UINT32}, {0x2018A6, ATTR_TYPE_WSTRING},
    {0x2019A6, ATTR_TYPE_WSTRING}, {0x201AA8, ATTR_TYPE_BUFFER}, {0x201BA4, ATTR_TYPE_UINT32},
    {0x201CA4, ATTR_TYPE_UINT32}, {0x201DA8, ATTR_TYPE_BUFFER}};
inline constexpr RvnProviderAttribute kFileAttributeAttributes[] = {{0x207865, ATTR_TYPE_UINT64}};
inline constexpr RvnProviderAttribute kNameCacheAttributes[] = {{0x20CEA4, ATTR_TYPE_UINT32}};
inline constexpr RvnProviderAttribute kVersionResourceAttributes[] = {
    {0x2046A6, ATTR_TYPE_WSTRING}, {0x2047A6, ATTR_TYPE_WSTRING}, {0x2048A6, ATTR_TYPE_WSTRING},
    {0x2049A6, ATTR_TYPE_WSTRING}, {0x20CCA6, ATTR_TYPE_WSTRING}};
// The third entry is the actor's SHA-1, which the actor provider answers with the other
// two: the file SHA-1 is the hash provider's, registered before.
inline constexpr RvnProviderAttribute kActorAttributes[] = {{RVN_ITEM_ID_ACTOR_LOCAL_REPUTATION, ATTR_TYPE_UINT32},
                                                            {RVN_ITEM_ID_ACTOR_MD5, ATTR_TYPE_BUFFER},
                                                            {RVN_ITEM_ID_ACTOR_SHA1, ATTR_TYPE_BUFFER}};

template <std::size_t N>
constexpr std::uint32_t count_of(const RvnProviderAttribute (&)[N]) {
    return static_cast<std::uint32_t>(N);
}

}  // namespace Rvn::registrations
