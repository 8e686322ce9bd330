// The reputation-map interface that the hash-path cache and the cache front implement.
// Reputations are u16 of which the low 7 bits count, classes i32 of which the low 2
// bits count. Fixed-size keys are 20-byte SHA-1s.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "reputation/engine/values.h"

namespace Rvn {

// An attribute map: item id to value.
using ReputationAttributeMap = std::map<std::uint32_t, RvnComplexItem>;

class IRvnReputationMap {
public:
    virtual ~IRvnReputationMap() = default;
    // 1-5: certificates by SHA-1.
    virtual bool GetCertReputation(const std::uint8_t* sha1, std::uint16_t& reputation, std::int32_t& cls,
                                   ReputationAttributeMap& map) = 0;
    virtual void SetCertReputation(const std::uint8_t* sha1, std::uint16_t reputation, std::int32_t cls,
                                   const ReputationAttributeMap& map) = 0;
    virtual bool GetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                                       std::uint16_t& value) = 0;
    virtual void SetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                                       std::uint16_t value) = 0;
    virtual void RemoveCertReputation(const std::uint8_t* sha1) = 0;
    // 6-8: addresses by text.
    virtual bool GetIpReputation(const std::u16string& address, std::uint16_t& reputation, std::int32_t& cls,
                                 ReputationAttributeMap& map) = 0;
    virtual void SetIpReputation(const std::u16string& address, std::uint16_t reputation, std::int32_t cls,
                                 const ReputationAttributeMap& map) = 0;
    virtual void RemoveIpReputation(const std::u16string& address) = 0;
    // 9: a path's file entry; `map`, when given, gets a copy of its attributes.
    virtual bool GetFileReputation(const std::u16string& path, std::uint16_t& reputation, std::int32_t& cls,
                                   ReputationAttributeMap* map) = 0;
    // 10-14: hash entries by hash bytes of any length.
    virtual bool HasHashReputation(std::span<const std::uint8_t> hash) = 0;
    virtual bool GetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t& reputation, std::int32_t& cls,
                                   ReputationAttributeMap& map) = 0;
    virtual void SetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation, std::int32_t cls,
                                   const ReputationAttributeMap& map) = 0;
    virtual void UpdateHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation, std::int32_t cls,
                                      const ReputationAttributeMap& map) = 0;
    virtual void RemoveHashReputation(std::span<const std::uint8_t> hash) = 0;
    // 15: the download list's record of a SHA-1.
    virtual bool GetDownloadReputation(const std::uint8_t* sha1, std::uint16_t& reputation) = 0;
    // 16: links a path to a 20-byte hash, kind 3 file hash, 4 certificate hash.
    virtual void AddHashPath(const std::uint8_t* hash, std::uint32_t kind, const std::u16string& path) = 0;
};

}  // namespace Rvn
