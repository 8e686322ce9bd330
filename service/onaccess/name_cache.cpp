// Name-cache client and unknown-file cache.
#include "service/onaccess/name_cache.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "host/fs/dir.h"
#include "host/win/errors.h"
#include "platform/core/verified_loader.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/error_categories.h"
#include "service/onaccess/file_sensor.h"

namespace halvo {

namespace {

// One hour in units of 100 ns: 3600 seconds times 10,000,000.
constexpr std::int64_t kHour100ns = 36000000000;
// Paths are measured up to this many characters; a longer one is the library's to refuse.
constexpr std::size_t kMeasuredChars = 32768;
// Given back by the calls below when there is no control object. The loader's own code is logged
// where loading failed and not passed on.
constexpr DWORD kNoControl = 13;

// Size in bytes with the terminator, cut at the first null character so that it agrees with what a
// reader of c_str() sees. A path of 4 characters gives (4 + 1) * 2 = 10; one of 40000 is cut to
// 32768 and gives 65538.
DWORD path_bytes(const std::u16string& path) {
    std::size_t n = std::min(path.size(), kMeasuredChars);
    for (std::size_t i = 0; i < n; ++i)
        if (path[i] == 0) {
            n = i;
            break;
        }
    return static_cast<DWORD>((n + 1) * sizeof(char16_t));
}

// This program's translation, handed to the filter library.
DWORD translate_for_library(LPCWSTR path, char* buffer, DWORD size) {
    if (!path || !buffer) return ERROR_INVALID_PARAMETER;
    std::error_code ec;
    host::LinuxPath p = host::fs::to_linux(host::WinPath(path), ec);
    if (ec) return static_cast<DWORD>(ec.value());
    // `size` counts the terminator: "/a/b" has 4 bytes and needs 5. The buffer is left untouched
    // on each failure.
    if (p.str().size() + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, p.c_str(), p.str().size() + 1);
    return 0;
}

DWORD default_loader(INameCacheApi** out) {
    void* p = nullptr;
    DWORD rc = ::NotComDllGetInterface(u"vyravfa.dll", "NAMECACHEAPI", &p, nullptr);
    // The translation is attached before the interface is handed out, so no caller can ask about a
    // path earlier than that.
    if (rc == 0 && p) attach_filter_library(p);
    if (rc == 0) *out = static_cast<INameCacheApi*>(p);
    return rc;
}

std::mutex loader_mutex;
// A function-local static, so code that runs during program start finds it constructed. Hold
// loader_mutex while using the reference.
name_cache_loader& loader_slot() {
    static name_cache_loader loader;
    return loader;
}

// The loader's answer: its code, and the interface when there is one.
DWORD load(name_cache_control& out) {
    name_cache_loader loader;
    {
        // The loader is copied under the lock and called outside it, so a slow load blocks nobody
        // and a loader may itself call set_name_cache_loader without deadlock.
        std::lock_guard<std::mutex> lock(loader_mutex);
        loader = loader_slot();
    }
    INameCacheApi* p = nullptr;
    DWORD rc = loader ? loader(&p) : default_loader(&p);
    // On success `out` takes the pointer over, which may be null, so callers test for that as
    // well. A pointer that came with an error code is released here, or its reference would be
    // lost.
    if (rc == 0) out.reset(p);
    else if (p) p->Release();
    return rc;
}

}  // namespace

// Returns the previous loader so that the caller can put it back; an empty one restores
// default_loader.
name_cache_loader set_name_cache_loader(name_cache_loader loader) {
    std::lock_guard<std::mutex> lock(loader_mutex);
    return std::exchange(loader_slot(), std::move(loader));
}

DWORD attach_filter_library(const void* interface_object) {
    if (!interface_object) return ERROR_INVALID_PARAMETER;
    // The object's table lies in the library that made it; that module is the library.
    const void* table = *static_cast<const void* const*>(interface_object);
    // The loader that handed it out has freed its own load (the library pins itself), so
    // the object is found by the name the dynamic linker knows it by, never opened again.
    Dl_info info{};
    if (!dladdr(table, &info) || !info.dli_fname) return ERROR_MOD_NOT_FOUND;
    // RTLD_NOLOAD yields a handle only for a library already in the process, but it still counts
    // as an open, which the dlclose below balances.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return ERROR_MOD_NOT_FOUND;
    auto attach = reinterpret_cast<VyravfaAttachFn>(dlsym(handle, "VyravfaAttach"));
    // Stands as the answer when the library has no such export.
    DWORD rc = ERROR_PROC_NOT_FOUND;
    if (attach) {
        VyravfaHostCalls calls{sizeof(VyravfaHostCalls), &translate_for_library};
        rc = attach(&calls);
    }
    dlclose(handle);
    return rc;
}

result<name_cache_control> make_name_cache_control() {
    KOL_LOG(6, u"[namecache] creating namecache control");
    name_cache_control control;
    DWORD rc = load(control);
    if (rc != 0) {
        return make_error_result<name_cache_control>(KOL_REPORT(
            std::error_code(static_cast<int>(rc), kernix_category()), u"[namecache] failed to create namecache control"));
    }
    // A loader may report success and still give no object; that becomes error 126, so a
    // successful result holds a usable control.
    if (!control) {
        return make_error_result<name_cache_control>(KOL_REPORT(std::error_code(126, std::generic_category()),
                                                                u"[namecache] failed to create namecache control (null)"));
    }
    KOL_LOG(6, u"[namecache] created namecache control");
    return make_success_result(std::move(control));
}

// ---- name_cache_info ----------------------------------------------------------------

DWORD name_cache_info::query(INameCacheApi& api, const std::u16string& path, DWORD attribute, bool want_md5) {
    // Path, file state and attribute id are kept in the object because write() sends them back.
    // The copy also keeps the characters passed to the library alive for the call.
    path_ = path;
    file_ = NameCacheFileRef{};
    file_.type = want_md5 ? kNameCacheRefMd5 : 0;
    attribute_ = NameCacheAttribute{attribute, 0, 0, 0, 0};
    DWORD rc = api.FileCacheQuery(kNameCacheByPath, path_bytes(path_), path_.c_str(), &file_, 1, &attribute_);
    // A failed query clears the state and the value, so value() reads 0 and nothing is left over
    // from an earlier query.
    if (rc != 0) {
        file_ = NameCacheFileRef{};
        attribute_.value = 0;
    }
    return rc;
}

// Fills in the state as if a query had just returned it, so write() can follow directly. The value
// starts at 0 because nothing was read.
void name_cache_info::judged(const std::u16string& path, DWORD attribute, const host::fs::FileIdentity& state) {
    path_ = path;
    file_ = NameCacheFileRef{};
    file_.status = kNameCacheCurrent;
    file_.device = state.dev;
    file_.inode = state.ino;
    file_.ctime_ns = state.ctime_ns;
    file_.size = state.size;
    attribute_ = NameCacheAttribute{attribute, 0, 0, 0, 0};
}

// Needs query() or judged() first, since the path, the file state and the attribute id come from
// them. The value goes into a separate record, so value() still gives what the query read.
DWORD name_cache_info::write(INameCacheApi& api, ULONGLONG value) {
    KOL_LOG(1, u"Writing kol_cache_bits for '%s' to NameCache value = '0x%x'", path_.c_str(),
            static_cast<DWORD>(value));
    NameCacheAttribute record{attribute_.id, 0, value, 0, 0};
    // For the state the query saw: a file changed since then is refused, never marked.
    return api.FileCacheWriteEx(kNameCacheByPath, path_bytes(path_), path_.c_str(), &file_, 1, &record);
}

// ---- KernixNameCacheApi -------------------------------------------------------------

KernixNameCacheApi::~KernixNameCacheApi() = default;

// Folds the failures into a null control for callers that need no reason. Success without an
// object is turned into 126 first, so one branch logs both cases.
name_cache_control KernixNameCacheApi::create_name_cache_control() {
    name_cache_control control;
    DWORD rc = load(control);
    if (rc == 0 && !control) rc = 126;
    if (rc != 0) {
        KOL_LOG(4, u"Couldn't get namecache control, err=%d", static_cast<int>(rc));
        return nullptr;
    }
    KOL_LOG(6, u"[namecache] got namecache control");
    return control;
}

DWORD KernixNameCacheApi::reset_name_cache() {
    // Cached verdicts are void: files marked clean must be judged again, whatever the
    // name cache answers.
    clear_sensor_ignore_marks();
    auto api = create_name_cache_control();
    if (!api) return kNoControl;
    DWORD rc = api->FileCacheReset(0);
    if (rc != 0) KOL_LOG(4, u"Couldn't reset namecache, err=%d", static_cast<int>(rc));
    return rc;
}

DWORD KernixNameCacheApi::add_attribute_bits(const WCHAR* path, DWORD bits) { return add_remove_attribute(true, path, bits); }

DWORD KernixNameCacheApi::remove_attribute_bits(const WCHAR* path, DWORD bits) {
    return add_remove_attribute(false, path, bits);
}

bool KernixNameCacheApi::name_cache_entry_exists(const WCHAR* path, DWORD bits) {
    auto api = create_name_cache_control();
    if (!api) return false;
    if (!path) {
        KOL_LOG(4, u"null file path");
        return false;
    }
    if (!*path) {
        KOL_LOG(4, u"empty file path");
        return false;
    }
    name_cache_info info;
    // One shared bit is enough: a stored 0x4 matches a request for 0x6. A request for 0 matches
    // nothing, and a failed query counts as no entry.
    if (info.query(*api, path, kol_name_cache_attribute) != 0 || (info.value() & bits) == 0) return false;
    KOL_LOG(1, u"File '%s' exists in the NameCache with the cache bit: '0x%x'.", path, info.value());
    return true;
}

DWORD KernixNameCacheApi::add_kol_attribute(BYTE persistence) {
    auto api = create_name_cache_control();
    if (!api) return kNoControl;
    NameCacheAttributeDescriptor descriptor{2, 8, {}, persistence, 1, 1, 0};
    const DWORD pair[2] = {1, 3};
    DWORD rc = api->AddAttribute(kol_name_cache_attribute, &descriptor, 2, pair);
    if (rc != 0)
        KOL_LOG(4, u"Failed to add attributeId '%d' to namecache due to error: '%d'.",
                static_cast<int>(kol_name_cache_attribute), static_cast<int>(rc));
    return rc;
}

DWORD KernixNameCacheApi::reset_kol_attribute() {
    // Done before the control is fetched, so the marks are gone even when the name cache cannot be
    // reached.
    clear_sensor_ignore_marks();
    auto api = create_name_cache_control();
    if (!api) return kNoControl;
    DWORD rc = api->FileCacheReset(kol_name_cache_attribute);
    KOL_LOG(3, u"FileCacheReset on %d returned 0x%x", static_cast<int>(kol_name_cache_attribute), rc);
    return rc;
}

std::vector<std::uint8_t> KernixNameCacheApi::read_md5_attribute(const WCHAR* path) {
    auto api = create_name_cache_control();
    if (!api) return {};
    name_cache_info info;
    DWORD rc = path ? info.query(*api, path, kol_name_cache_attribute, true) : ERROR_INVALID_PARAMETER;
    // A successful query is not enough: the library must also have marked the record as holding an
    // MD5. Otherwise, as for a null path, the result is empty; a valid one has 16 bytes.
    if (rc == 0 && info.file().type == kNameCacheRefMd5)
        return std::vector<std::uint8_t>(info.file().md5, info.file().md5 + 16);
    KOL_LOG(2, u"Could not get MD5 from name cache. ret_val = 0x%x, cookieType = %d", rc,
            static_cast<int>(info.file().type));
    return {};
}

// Shared by the two public calls: reads the stored value, changes the given bits and writes the
// whole value back. A failed query ends it, because writing without the old value would wipe the
// other callers' bits.
DWORD KernixNameCacheApi::add_remove_attribute(bool add, const WCHAR* path, DWORD bits) {
    auto api = create_name_cache_control();
    if (!api) return kNoControl;
    KOL_LOG(1, u"%s KOL attributes [0x%x] for '%s'...", add ? u"Adding" : u"Removing", bits, path ? path : u"");
    if (!path || !*path) {
        KOL_LOG(4, u"Bad path");
        return 3;
    }
    // The bits of one value belong to several callers (reporter threads, the behaviour
    // scans): the read and the write are one step, so no caller's bit is lost.
    static std::mutex update_mutex;
    std::lock_guard lock(update_mutex);
    name_cache_info info;
    if (DWORD rc = info.query(*api, path, kol_name_cache_attribute)) {
        KOL_LOG(4, u"Failed to query the NameCache: 0x%x", rc);
        return rc;
    }
    DWORD old_value = info.value();
    // From 0x5, adding 0x2 gives 0x7 and removing 0x4 gives 0x1. Adding a bit that is already set
    // leaves the value as it was, and it is still written.
    DWORD new_value = add ? (old_value | bits) : (old_value & ~bits);
    if (DWORD rc = info.write(*api, new_value)) {
        KOL_LOG(4, u"FileCacheWriteEx failed for '%s' with 0x%x", path, rc);
        return rc;
    }
    KOL_LOG(3, u"Updated NameCache value (bit = %u) from '0x%x' to '0x%x' (TTL = %u min)", bits, old_value, new_value,
            info.ttl_minutes());
    return 0;
}

// ---- unknown-file cache -------------------------------------------------------------

unknown_file_cache::~unknown_file_cache() = default;

// Counts from the Unix epoch in the same unit as kHour100ns, so one second is 10,000,000. A clock
// passed in must use this unit too, as the expiry arithmetic divides by that constant.
std::int64_t unix_time_100ns() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// An empty clock means the system's. The control may be null: the object is still made, and its
// methods then return the kNoControl error.
unknown_file_cache_impl::unknown_file_cache_impl(name_cache_control api, std::uint32_t ttl_hours,
                                                 unknown_file_clock clock)
    : api_(std::move(api)), ttl_hours_(ttl_hours), clock_(clock ? std::move(clock) : unknown_file_clock(unix_time_100ns)) {}

namespace {
std::error_code kernix(DWORD rc) { return {static_cast<int>(rc), kernix_category()}; }
// Whether the file a query saw is `expected` (none: any file).
bool names(const NameCacheFileRef& seen, const host::fs::FileIdentity* expected) {
    // Device and inode alone would also match the same file after a rewrite, or a new file that
    // got a freed inode; change time and size tell these apart.
    return !expected || (seen.device == expected->dev && seen.inode == expected->ino &&
                         seen.ctime_ns == expected->ctime_ns && seen.size == expected->size);
}
}  // namespace

std::error_code unknown_file_cache_impl::add_attribute() {
    if (!api_) return kernix(kNoControl);
    NameCacheAttributeDescriptor descriptor{2, 32, {}, 1, 1, 1, 0};
    const DWORD pair[2] = {1, 3};
    DWORD rc = api_->AddAttribute(unknown_file_cache_attribute, &descriptor, 2, pair);
    if (rc != 0) return KOL_REPORT(kernix(rc), u"[namecache] failed to add unknown file cache attribute");
    return {};
}

// Stores the hour at which the entry expires, with the offline flag in the same number. Given
// `expected`, the entry is bound to that file state; without it, to whatever the path leads to at
// the query.
std::error_code unknown_file_cache_impl::set(const std::u16string& path, const host::fs::FileIdentity* expected,
                                             bool offline) {
    if (!api_) return kernix(kNoControl);
    name_cache_info info;
    // The judged file's state needs no query: the store refuses the write when the path
    // leads elsewhere now (one transaction after the answer, not two).
    if (expected) info.judged(path, unknown_file_cache_attribute, *expected);
    else if (DWORD rc = info.query(*api_, path, unknown_file_cache_attribute)) return kernix(rc);
    // The division drops the part hour, so an entry may live up to an hour less than ttl_hours.
    // Set at hour 100.5 with 24 hours, it gets 124 and lasts 23.5. With a ttl of 0 it is expired
    // at once.
    std::int64_t expiry_hour = (clock_() + static_cast<std::int64_t>(ttl_hours_) * kHour100ns) / kHour100ns;
    // Hour and flag share one number, so the flag's bit is cleared from the hour first and set
    // again only for an offline entry.
    std::uint64_t value = static_cast<std::uint64_t>(expiry_hour) & ~unknown_file_offline_bit;
    if (offline) value |= unknown_file_offline_bit;
    if (DWORD rc = info.write(*api_, static_cast<ULONGLONG>(value))) return kernix(rc);
    return {};
}

// Nothing is deleted: a stored 0 is what lookup() takes for "not cached". The query is needed
// because the write must name the file state it is meant for.
std::error_code unknown_file_cache_impl::remove(const std::u16string& path) {
    if (!api_) return kernix(kNoControl);
    name_cache_info info;
    if (DWORD rc = info.query(*api_, path, unknown_file_cache_attribute)) {
        std::u16string text = u"[namecache] failed to clean unknown cache status for '" + path + u"'";
        return KOL_REPORT(kernix(rc), text.c_str());
    }
    if (DWORD rc = info.write(*api_, 0)) return kernix(rc);
    return {};
}

unknown_file_lookup unknown_file_cache_impl::lookup(const std::u16string& path, const host::fs::FileIdentity* expected) {
    if (!api_) return {kernix(kNoControl), unknown_file_state::not_cached};
    name_cache_info info;
    if (DWORD rc = info.query(*api_, path, unknown_file_cache_attribute))
        return {kernix(rc), unknown_file_state::not_cached};
    // An entry of 0, or one for another file than the caller expects, is an ordinary miss: no
    // error code is set, unlike a failed query.
    if (info.value() == 0 || !names(info.file(), expected)) return {{}, unknown_file_state::not_cached};
    const std::uint64_t value = info.value();
    const double hour = static_cast<double>(value & ~unknown_file_offline_bit);
    // Hours left, as a fraction. For a stored hour of 124, a clock at 123.5 leaves 0.5 and the
    // entry is fresh; at exactly 124 nothing is left and it is expired. The flag must be masked
    // off first, or it would count as part of the hour.
    double left = (hour * static_cast<double>(kHour100ns) - static_cast<double>(clock_())) / static_cast<double>(kHour100ns);
    return {{}, left > 0 ? unknown_file_state::fresh : unknown_file_state::expired,
            (value & unknown_file_offline_bit) != 0};
}

// The returned object takes over the control and holds it for its whole life.
std::unique_ptr<unknown_file_cache> make_unknown_file_cache(name_cache_control api, std::uint32_t ttl_hours,
                                                            unknown_file_clock clock) {
    return std::make_unique<unknown_file_cache_impl>(std::move(api), ttl_hours, std::move(clock));
}

}  // namespace halvo
