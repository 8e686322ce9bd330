/*
 * Keeps verdicts as attributes of files in a name cache that a separately loaded library provides.
 * The factory loads that library, declares the two verdict attributes and passes the interface to
 * the implementation, which owns it from then on. If any of this fails, the implementation gets a
 * null interface and answers each operation with the same "not available" error. A set queries the
 * file first and writes with what the query filled in; a get is the query alone, with the value
 * unpacked. Status codes of the library become error codes of a category of their own.
 */
#include "vazavozer/cache/name_cache.h"

#include <array>

#include "host/loader/loader.h"
#include "host/namecache/namecache.h"
#include "platform/core/verified_loader.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"

namespace nqa::caching {

namespace {

using keelbase::v1::log_level_failure;
using keelbase::v1::log_level_trace;

// The two attributes that hold verdicts: the reputation module's and the service's.
constexpr DWORD kRvnAttribute = 54;
constexpr DWORD kKolAttribute = 50;

// The codes are Windows codes, so the texts are borrowed from that category. The separate name
// lets a log or caller tell that the name cache was the source.
class qpt_namecache_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "nqa.qpt_namecache"; }
    std::string message(int code) const override { return keelbase::v1::windows_category().message(code); }
};

std::error_code qpt_error(DWORD status) {
    // One static instance, because an error_code keeps a pointer to its category and categories
    // compare by address.
    static const qpt_namecache_error_category category;
    return {static_cast<int>(status), category};
}

// Decides which of the two verdict attributes a set writes; the other values go to kRvnAttribute.
bool goes_to_kol_attribute(cache_rep rep) { return rep == cache_rep::vq_trusted || rep == cache_rep::trusted_installer; }

// A path as the library takes it: the characters with their terminator.
DWORD path_size(const std::u16string& path) { return static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)); }

// One query of a file's attributes: its result record and the values asked for, the
// verdict attribute first.
struct file_query {
    // Filled by the query. Afterwards set reads its status and cache key.
    NameCacheFileRef ref{};
    std::array<NameCacheAttribute, 4> attributes{};
    DWORD count = 0;

    // Asks for 50, 4, 15 or for 54, 4, 100, 15. Both lists start with the verdict attribute
    // followed by 4, so set can write the first two slots whichever list was used. Returns the
    // library's status, 0 for success.
    DWORD run(INameCacheApi& api, const std::u16string& path, bool kol) {
        const std::array<DWORD, 4> rvn_ids{kRvnAttribute, 4, 100, 15};
        const std::array<DWORD, 3> kol_ids{kKolAttribute, 4, 15};
        count = 0;
        if (kol)
            for (DWORD id : kol_ids) attributes[count++].id = id;
        else
            for (DWORD id : rvn_ids) attributes[count++].id = id;
        return api.FileCacheQuery(kNameCacheByPath, path_size(path), path.c_str(), &ref, count, attributes.data());
    }
};

class name_cache_impl final : public name_cache {
public:
    // Takes over the caller's reference, which the destructor releases; copying is deleted because
    // two owners would release it twice. Null is allowed and makes an object that refuses
    // everything.
    explicit name_cache_impl(INameCacheApi* api) : api_(api) {}
    ~name_cache_impl() override {
        if (api_) api_->Release();
    }
    name_cache_impl(const name_cache_impl&) = delete;
    name_cache_impl& operator=(const name_cache_impl&) = delete;

    // Priority and life are ignored: the attribute has no room for them. The result is the file's
    // cache key, which is 0 when the query supplied none, even though the write succeeded.
    keelbase::v1::result<std::uint32_t> set(const std::u16string& path, const cache_entry& entry, cache_priority,
                                            const time_to_live&) override {
        if (!api_) return unavailable();
        file_query q;
        if (const DWORD rc = q.run(*api_, path, goes_to_kol_attribute(entry.rep))) return qpt_error(rc);
        // The verdict fills the low 16 bits and the context the high 16: rep 2 with context 3 is
        // 0x00030002. The cast through uint16_t stops a negative rep from overwriting the context,
        // and a context above 0xFFFF loses its upper bits.
        q.attributes[0].value = static_cast<std::uint32_t>(static_cast<std::uint16_t>(entry.rep)) |
                                (static_cast<std::uint32_t>(entry.context & 0xFFFF) << 16);
        // The queried record goes along with the write only if its status is current or stale;
        // otherwise the library gets none.
        const NameCacheFileRef* queried =
            q.ref.status == kNameCacheCurrent || q.ref.status == kNameCacheStale ? &q.ref : nullptr;
        const std::uint32_t key = q.ref.cache_key;
        // Writes by key when the query gave one, else by path. The count of 2 covers the verdict
        // and attribute 4; the other attributes asked for are not written back.
        const DWORD rc = key ? api_->FileCacheWriteEx(kNameCacheByKey, sizeof key, &key, queried, 2, q.attributes.data())
                             : api_->FileCacheWriteEx(kNameCacheByPath, path_size(path), path.c_str(), queried, 2,
                                                      q.attributes.data());
        if (rc) return qpt_error(rc);
        return key;
    }

    cached_result get(const std::u16string& path, cache_priority) override {
        if (!api_) return unavailable();
        file_query q;
        // Reads kRvnAttribute only, so a verdict that set sent to kKolAttribute is not found here.
        if (const DWORD rc = q.run(*api_, path, false)) return qpt_error(rc);
        const auto value = static_cast<std::uint32_t>(q.attributes[0].value);
        // Zero means no verdict, so a rep of 0 with context 0 cannot be told apart from an absent
        // entry.
        if (value == 0) return make_error_code(cache_error::not_in_namecache);
        cached_verdict verdict;
        verdict.entry.rep = static_cast<cache_rep>(value & 0xFFFF);
        verdict.entry.context = value >> 16;
        return verdict;
    }

    std::error_code erase(const std::u16string& path) override {
        if (!api_) return unavailable();
        const DWORD rc = api_->FileCacheDelete(kNameCacheByPath, path_size(path), path.c_str());
        // Unlike erase_by_key, any nonzero status is an error here, including that of a file not
        // found.
        if (rc == 0) return {};
        return KB_REPORT(qpt_error(rc), u"namecache", log_level_failure, u"failed to delete cache for '%ls'",
                         u"<<" + path + u">>");
    }

    std::error_code erase_by_key(std::uint32_t key) override {
        if (!api_) return unavailable();
        const DWORD rc = api_->FileCacheDelete(kNameCacheByKey, sizeof key, &key);
        // A key the cache no longer holds has nothing left to erase.
        if (rc == 0 || rc == ERROR_FILE_NOT_FOUND) return {};
        return KB_REPORT(qpt_error(rc), u"namecache", log_level_failure, u"failed to delete cache by key %u", key);
    }

    std::error_code reset() override {
        if (!api_) return unavailable();
        if (const DWORD rc = api_->FileCacheReset(0)) {
            KB_LOG(log_level_failure, u"[namecache] failed to reset name cache, error: %d", static_cast<int>(rc));
            return qpt_error(rc);
        }
        KB_LOG(log_level_trace, u"[namecache] name cache is reset");
        return {};
    }

private:
    static std::error_code unavailable() { return make_error_code(cache_error::namecache_not_available); }

    // Null for the whole life of the object when the library or its attributes could not be set
    // up; each operation tests it first.
    INameCacheApi* api_;
};

// Declares a verdict attribute: 32-bit values that last until the file changes.
DWORD add_attribute(INameCacheApi& api, DWORD id) {
    NameCacheAttributeDescriptor descriptor{};
    descriptor.kind = 2;
    descriptor.width = 4;
    descriptor.persistent = 1;
    const DWORD values[2] = {1, 3};
    return api.AddAttribute(id, &descriptor, 2, values);
}

// The library is looked for beside this module when the system core's folder lacks it.
HMODULE this_module() { return host::loader::module_from_address(reinterpret_cast<const void*>(&this_module)); }

}  // namespace

// Does not return null: a failure yields an object whose operations answer
// namecache_not_available, so callers need no check of their own.
std::unique_ptr<name_cache> make_namecache_api() {
    util::stop_watch watch(u"make name_cache", 200);
    void* object = nullptr;
    // A success status without an object counts as a failure too, and is then logged as error 0.
    if (const DWORD rc = NotComDllGetInterface(u"vyravfa.dll", "NAMECACHEAPI", &object, this_module()); rc || !object) {
        KB_LOG(log_level_failure, u"[qpt] failed to create namecache api with error %d", static_cast<int>(rc));
        return std::make_unique<name_cache_impl>(nullptr);
    }
    auto* api = static_cast<INameCacheApi*>(object);
    {
        util::stop_watch attributes(u"initialize namecache attributes", 200);
        DWORD rc = add_attribute(*api, kRvnAttribute);
        if (rc) {
            KB_LOG(log_level_failure, u"[namecache] failed to add rvn attribute, error: %d", static_cast<int>(rc));
        } else if ((rc = add_attribute(*api, kKolAttribute)) != 0) {
            KB_LOG(log_level_failure, u"[namecache] failed to add kol attribute, error: %d", static_cast<int>(rc));
        }
        // Both attributes or nothing: with either one missing the interface is released here and
        // the object is made without it.
        if (rc) {
            api->Release();
            api = nullptr;
        }
    }
    return std::make_unique<name_cache_impl>(api);
}

}  // namespace nqa::caching
