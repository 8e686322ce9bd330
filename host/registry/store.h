// The registry store and the identities its access rules are checked against.
//
// The Win32-shaped calls (registry.h) on a predefined key use the store under
// host::paths::data_dir() / "registry" (opened again when HALVO_ROOT changes) and the
// identity of this process. open_key_as() opens a key in a given store for a given
// caller; every call made through the handle it returns is checked against that
// caller, which is how an endpoint serves a peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry/registry.h"

namespace host::registry {

// Who is asking. Administrators are root, members of the group "halvo-admin" and
// the owner of the store's files (who could change them byte by byte anyway).
struct Caller {
    std::uint32_t uid = 0;
    std::vector<std::uint32_t> gids;
    bool admin = false;  // root or a member of halvo-admin

    // This process's effective identity.
    static Caller current();
    // An identity with the given ids; admin is worked out from them.
    static Caller make(std::uint32_t uid, std::vector<std::uint32_t> gids);
};

// "S-1-22-1-<uid>", root "S-1-5-18": the name of a user's key under HKEY_USERS.
std::u16string user_sid(std::uint32_t uid);
// The uid a user SID names, nullopt for anything else.
std::optional<std::uint32_t> uid_from_sid(std::u16string_view sid);

class Store;

// What callers other than root (and the owner of the store's files) may fill. Bytes are
// those of the records as stored: a key's record and link, a value's name and data.
struct StoreLimits {
    // Per owner uid other than root: what its keys and their values may hold.
    std::uint64_t owner_bytes = 32ull << 20;
    std::uint64_t owner_keys = 16384;
    // The whole store, as far as they may grow it; the rest of the map is root's headroom.
    std::uint64_t shared_bytes = 256ull << 20;
    // The map grows no further (for root too).
    std::uint64_t max_map_size = 1ull << 30;
};

struct StoreOptions {
    std::uint64_t initial_map_size = 0;  // 0: the default (32 MiB); the map grows as needed
    std::string boot_id;                 // empty: /proc/sys/kernel/random/boot_id (tests fake reboots)
    StoreLimits limits;
};

// Opens (creating when needed) the store in folder `dir`. One store object per folder
// per process: a second call while the first is alive returns the same object.
// Throws std::system_error (Win32 category) when the store cannot be opened.
std::shared_ptr<Store> open_store(const std::filesystem::path& dir, const StoreOptions& options = {});
// The store the Win32 calls use: host::paths::data_dir() / "registry".
std::shared_ptr<Store> default_store();
std::filesystem::path store_dir(const Store& store);

// Opens a predefined key (HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, which is the
// caller's own key under HKEY_USERS, HKEY_CLASSES_ROOT) or a subkey of it in `store`
// for `caller`. The result is a handle like any other (close it with RegCloseKey).
LSTATUS open_key_as(const std::shared_ptr<Store>& store, const Caller& caller, HKEY predefined,
                    const std::u16string& subkey, REGSAM sam, HKEY* result);

// The rule set of a key: who may read it and who may change it. New keys take their
// parent's owner and rules.
enum class Access : std::uint8_t {
    OwnerAndAdmins = 0,
    Everyone = 1,
    // Root alone (and the owner of the store's files): keys naming what root runs or
    // loads, which administrators who are not root must not change (see the README).
    Root = 2,
};
struct KeyRules {
    std::uint32_t owner = 0;
    Access read = Access::Everyone;
    Access write = Access::OwnerAndAdmins;
};
struct KeyAttributes {
    KeyRules rules;
    bool is_volatile = false;
};
LSTATUS get_key_attributes(HKEY key, KeyAttributes* out);
// Changes the rules (and owner) of a key, and of every key under it when `subtree`;
// only its owner or an administrator may.
LSTATUS set_key_rules(HKEY key, const KeyRules& rules, bool subtree);

// Asynchronous change notification with a callback in place of an event: `on_change`
// runs once, on the store's watcher thread, after the first matching change (or when
// the key is deleted or the handle closed). RegNotifyChangeKeyValue is built on it.
LSTATUS notify_change(HKEY key, bool watch_subtree, DWORD filter, std::function<void()> on_change);

// Value data as bytes: UTF-16 text in little-endian order, and back (an odd last byte
// is dropped).
std::string utf16_bytes(std::u16string_view text);
std::u16string utf16_units(std::string_view bytes);

// Checks the store's structure (every subkey link, value and record); returns the
// problems found, empty when consistent.
std::vector<std::string> verify_store(Store& store);
// What the keys an owner holds take (StoreLimits counts these), and the whole store.
struct StoreUsage {
    std::uint64_t bytes = 0, keys = 0;
};
StoreUsage owner_usage(Store& store, std::uint32_t owner);
StoreUsage total_usage(Store& store);

// Commits to disk whatever is not yet there (RegFlushKey does this too).
LSTATUS flush_store(Store& store);

}  // namespace host::registry
