/*
 * Forwards name cache reads, writes and attribute settings to the filter library's query interface
 * and returns its status. Each key is first turned by library_key into the type, length and
 * address the library takes. The interface is obtained once at construction, used by every
 * operation and released by the destructor.
 */
#include "reputation/engine/providers/host/name_cache.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/text/utf.h"
#include "reputation/engine/config/module_loading.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/base/file_type.h"

namespace Rvn {
namespace {

constexpr unsigned long kNameCacheTrace = 0x40;

void trace_key(const char* what, const NameCacheKey& key) {
    // Checked first so that the path is not converted to UTF-8 when nothing would be logged.
    if (!rvn_provider::trace_enabled(kNameCacheTrace, 5)) return;
    if (key.kind == 1 && key.path) {
        rvn_provider::trace_category(kNameCacheTrace, 5, "%s %s", what, host::text::to_utf8(key.path).c_str());
    } else if (key.kind == 0) {
        std::uint64_t value = 0;
        // Copied because the key is a plain byte array; the number shown follows the machine's
        // byte order.
        std::memcpy(&value, key.file_key, sizeof value);
        rvn_provider::trace_category(kNameCacheTrace, 5, "%s key %llx", what, static_cast<unsigned long long>(value));
    }
}

}  // namespace

CNameCache::CNameCache() {
    rvn_provider::trace_category(kNameCacheTrace, 5, "name cache");
    void* query = nullptr;
    const DWORD rc = GetNotComInterface(u"vyravfa.dll", "AvFiltQuery2", &query);
    // A success status with a null pointer is refused too, since the operations use query_ without
    // checking it.
    if (rc != 0 || query == nullptr) {
        rvn_provider::trace_category(kNameCacheTrace, 2, "name cache unavailable: 0x%x", static_cast<unsigned>(rc));
        throw std::runtime_error("Unable to initialise CNameCache");
    }
    query_ = static_cast<IAvFiltQuery*>(query);
}

CNameCache::CNameCache(IAvFiltQuery* query) : query_(query) {}

CNameCache::~CNameCache() {
    if (query_) query_->Release();
    query_ = nullptr;
}

CNameCache::LibraryKey CNameCache::library_key(const NameCacheKey& key) {
    // The address points into `key` itself, so the result must not outlive the key it was made
    // from.
    if (key.kind == 0) return {3, 8, key.file_key};
    if (key.kind == 1) {
        // The length is in bytes and includes the terminator: a 4-character path gives (4 + 1) * 2
        // = 10.
        const std::size_t chars = key.path ? std::u16string_view(key.path).size() : 0;
        return {1, static_cast<std::uint32_t>((chars + 1) * 2), key.path};
    }
    return {3, 3, nullptr};
}

std::uint32_t CNameCache::GetAttributes(NameCacheKey key, std::vector<NameCacheAttribute>& records) {
    // The vector's size is the record count, so the caller must size it beforehand; nothing here
    // makes it grow.
    return GetAttributesEx(key, static_cast<std::uint32_t>(records.size()), records.data());
}

std::uint32_t CNameCache::GetAttributesEx(const NameCacheKey& key, std::uint32_t count, NameCacheAttribute* records) {
    // GetAttributes also comes through here, so either form of query counts once; writes are not
    // counted.
    Metrics::module_counters().Increment(Metrics::kNameCacheQueries);
    trace_key("name cache query", key);
    const LibraryKey k = library_key(key);
    AvFiltQueryOptions options{};
    options.version = 3;
    return query_->GetAttributes(k.type, k.length, k.address, &options, count, records);
}

std::uint32_t CNameCache::SetAttributes(const NameCacheKey& key, std::uint32_t count,
                                        const NameCacheAttribute* records) {
    trace_key("name cache write", key);
    const LibraryKey k = library_key(key);
    return query_->SetAttributes(k.type, k.length, k.address, nullptr, count, records);
}

std::uint32_t CNameCache::ConfigureAttribute(std::uint32_t attribute_id, const NameCacheAttributeDescriptor* descriptor,
                                             const std::vector<std::uint32_t>& values) {
    // DWORD is a distinct type of the same 32-bit width on Windows, hence the cast of the pointer.
    return query_->ConfigureAttribute(attribute_id, descriptor, static_cast<DWORD>(values.size()),
                                      reinterpret_cast<const DWORD*>(values.data()));
}

std::uint32_t CNameCache::ResetAttribute(std::uint32_t attribute_id) { return query_->ResetAttribute(attribute_id); }

void register_name_cache_factory() {
    // The cache is built on lookup, not here, so a missing library shows as an exception from
    // create.
    get_component_registry().register_factory<INameCache>(
        []() -> std::shared_ptr<IComponent> { return std::make_shared<CNameCache>(); });
}

}  // namespace Rvn
