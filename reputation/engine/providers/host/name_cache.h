// The module's view of the filter library's name cache ("AvFiltQuery2"): per-file
// attributes addressed by the filter's file key or by the path. Each operation forwards
// to the library and answers its status unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "host/namecache/namecache.h"
#include "reputation/engine/providers/host/component_registry.h"

namespace Rvn {

// kind 0: the 8-byte file key; kind 1: a terminated UTF-16 path.
struct NameCacheKey {
    std::uint32_t kind = 1;
    std::uint32_t pad = 0;
    union {
        std::uint8_t file_key[8];
        const char16_t* path;
    };
    NameCacheKey() : path(nullptr) {}
};
static_assert(sizeof(NameCacheKey) == 16);

class INameCache : public IComponent {
public:
    virtual std::uint32_t GetAttributes(NameCacheKey key, std::vector<NameCacheAttribute>& records) = 0;
    virtual std::uint32_t GetAttributesEx(const NameCacheKey& key, std::uint32_t count,
                                          NameCacheAttribute* records) = 0;
    virtual std::uint32_t SetAttributes(const NameCacheKey& key, std::uint32_t count,
                                        const NameCacheAttribute* records) = 0;
    virtual std::uint32_t ConfigureAttribute(std::uint32_t attribute_id, const NameCacheAttributeDescriptor* descriptor,
                                             const std::vector<std::uint32_t>& values) = 0;
    virtual std::uint32_t ResetAttribute(std::uint32_t attribute_id) = 0;
};

class CNameCache final : public INameCache {
public:
    // Its own "AvFiltQuery2" from the module's loader; std::runtime_error "Unable to
    // initialise CNameCache" without it.
    CNameCache();
    // Takes over a reference to `query` (not null).
    explicit CNameCache(IAvFiltQuery* query);
    ~CNameCache() override;
    CNameCache(const CNameCache&) = delete;
    CNameCache& operator=(const CNameCache&) = delete;

    std::uint32_t GetAttributes(NameCacheKey key, std::vector<NameCacheAttribute>& records) override;
    std::uint32_t GetAttributesEx(const NameCacheKey& key, std::uint32_t count, NameCacheAttribute* records) override;
    std::uint32_t SetAttributes(const NameCacheKey& key, std::uint32_t count,
                                const NameCacheAttribute* records) override;
    std::uint32_t ConfigureAttribute(std::uint32_t attribute_id, const NameCacheAttributeDescriptor* descriptor,
                                     const std::vector<std::uint32_t>& values) override;
    std::uint32_t ResetAttribute(std::uint32_t attribute_id) override;

    // The library's key form: type, length and address.
    struct LibraryKey {
        std::uint32_t type;
        std::uint32_t length;
        const void* address;
    };
    static LibraryKey library_key(const NameCacheKey& key);

private:
    IAvFiltQuery* query_ = nullptr;
};

// Registers the INameCache factory in the module's registry.
void register_name_cache_factory();

}  // namespace Rvn
