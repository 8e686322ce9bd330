// The service's name-cache client and the unknown-file cache. The filter library
// vyravfa keeps per-file attributes that the sensor policy can match without asking the
// service; the service keeps two of its own there:
//   50  its bit set: 0x08 an unknown file assumed clean after behaviour monitoring,
//       0x10 a trusted installer's file;
//   190 the hour (since 1970, UTC) at which a file's unknown verdict expires, 0 for none;
//       the top bit set: the verdict was reached while the cloud could not be asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host/fs/stat.h"
#include "host/namecache/namecache.h"
#include "host/win/types.h"
#include "service/Utils/result.h"

namespace halvo {

inline constexpr DWORD kol_name_cache_attribute = 50;
inline constexpr DWORD unknown_file_cache_attribute = 190;
inline constexpr DWORD kol_bit_assumed_clean = 0x08;
inline constexpr DWORD kol_bit_trusted_installer = 0x10;

// Releases the interface through its own Release.
struct name_cache_release {
    void operator()(INameCacheApi* p) const {
        if (p) p->Release();
    }
};
using name_cache_control = std::unique_ptr<INameCacheApi, name_cache_release>;

// How the interface is asked for: by default the verified loader's NotComDllGetInterface
// on "vyravfa.dll" with "NAMECACHEAPI", then the library is given this program's path
// translation (attach_filter_library). Tests put another in; an empty one restores it.
using name_cache_loader = std::function<DWORD(INameCacheApi** out)>;
name_cache_loader set_name_cache_loader(name_cache_loader loader);

// Passes this program's Windows-to-Linux path translation to the filter library that
// made `interface_object` (its export "VyravfaAttach"); 0 or a Win32 code.
DWORD attach_filter_library(const void* interface_object);

// The interface for long-lived users, with the logging and error codes of its creation.
result<name_cache_control> make_name_cache_control();

// One file's attribute as a query found it, and its write.
class name_cache_info {
public:
    // Queries `attribute` of the file; 0 or the library's status.
    DWORD query(INameCacheApi& api, const std::u16string& path, DWORD attribute, bool want_md5 = false);
    // Writes `value` for the state the query saw; 0 or the library's status.
    DWORD write(INameCacheApi& api, ULONGLONG value);
    // In place of a query, for a caller that holds the file it judged: the write is then
    // for that state, refused (ERROR_FILE_INVALID) when the path no longer leads to it.
    void judged(const std::u16string& path, DWORD attribute, const host::fs::FileIdentity& state);

    const NameCacheFileRef& file() const { return file_; }
    DWORD value() const { return static_cast<DWORD>(attribute_.value); }
    DWORD ttl_minutes() const { return attribute_.ttl_minutes; }

private:
    std::u16string path_;
    NameCacheFileRef file_{};
    NameCacheAttribute attribute_{};
};

// The service's attribute 50 and whole-cache resets. Each operation asks for its own
// interface and releases it before returning; without one it answers 13 (false for the
// query, an empty list for the digest).
class KernixNameCacheApi {
public:
    virtual ~KernixNameCacheApi();
    virtual DWORD reset_name_cache();
    virtual DWORD add_attribute_bits(const WCHAR* path, DWORD bits);
    virtual DWORD remove_attribute_bits(const WCHAR* path, DWORD bits);
    virtual bool name_cache_entry_exists(const WCHAR* path, DWORD bits);
    virtual DWORD add_kol_attribute(BYTE persistence);
    virtual DWORD reset_kol_attribute();
    virtual std::vector<std::uint8_t> read_md5_attribute(const WCHAR* path);
    virtual DWORD add_remove_attribute(bool add, const WCHAR* path, DWORD bits);

protected:
    // The interface for one operation, logged; null when it cannot be had.
    name_cache_control create_name_cache_control();
};

// Look-up states of the unknown-file cache.
enum class unknown_file_state : int { not_cached = 0, fresh = 1, expired = 2 };
struct unknown_file_lookup {
    std::error_code code;
    unknown_file_state state = unknown_file_state::not_cached;
    bool offline = false;  // reached without the cloud: to be judged again once it answers
};
inline constexpr std::uint64_t unknown_file_offline_bit = std::uint64_t{1} << 63;

// Attribute 190: when a file's unknown verdict stops counting. With `expected` (the
// identity and state of a file the caller holds open), set and lookup act only when the
// path still names that very file in that state: a file renamed over the name since is
// neither marked nor found (lookup: not cached; set: ERROR_FILE_INVALID).
class unknown_file_cache {
public:
    virtual ~unknown_file_cache();
    virtual std::error_code add_attribute() = 0;
    virtual std::error_code set(const std::u16string& path, const host::fs::FileIdentity* expected = nullptr,
                                bool offline = false) = 0;
    virtual std::error_code remove(const std::u16string& path) = 0;
    virtual unknown_file_lookup lookup(const std::u16string& path,
                                       const host::fs::FileIdentity* expected = nullptr) = 0;
};

// Now in 100-nanosecond units since 1 January 1970 (UTC).
using unknown_file_clock = std::function<std::int64_t()>;
std::int64_t unix_time_100ns();

class unknown_file_cache_impl final : public unknown_file_cache {
public:
    unknown_file_cache_impl(name_cache_control api, std::uint32_t ttl_hours, unknown_file_clock clock);
    std::error_code add_attribute() override;
    std::error_code set(const std::u16string& path, const host::fs::FileIdentity* expected = nullptr,
                        bool offline = false) override;
    std::error_code remove(const std::u16string& path) override;
    unknown_file_lookup lookup(const std::u16string& path, const host::fs::FileIdentity* expected = nullptr) override;

private:
    std::mutex mutex_;  // kept for the owner; the operations do not take it
    name_cache_control api_;
    std::uint32_t ttl_hours_;
    unknown_file_clock clock_;
};

// Takes over the interface. The time to live is the setting
// "unknown_file_caching_ttl_hours" (168 by default), given by the bridge.
std::unique_ptr<unknown_file_cache> make_unknown_file_cache(name_cache_control api, std::uint32_t ttl_hours,
                                                            unknown_file_clock clock = unix_time_100ns);

}  // namespace halvo
