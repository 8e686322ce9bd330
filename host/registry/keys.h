// Open keys and the operations behind the Win32-shaped calls. Private to host/registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry/store_impl.h"

namespace host::registry::detail {

inline constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | READ_CONTROL;
inline constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Where an index-based enumeration stopped last, so that walking 0, 1, 2, ... (or
// asking the same index again after ERROR_MORE_DATA) does not start over each time.
struct EnumCursor {
    bool valid = false;
    DWORD index = 0;
    std::string key;
};

struct RemoteKey;  // a key reached through the registry endpoint (endpoint_client.h)

struct MergedKey {
    std::u16string name, klass;
    std::uint64_t last_write = 0;
};

// What an HKEY stands for.
struct KeyObject {
    std::shared_ptr<Store> store;
    Caller caller;
    // The merged classes view (HKEY_CLASSES_ROOT): `rel` under SOFTWARE\Classes of the
    // caller's key and of HKEY_LOCAL_MACHINE, the caller's entries first.
    bool merged = false;
    std::vector<std::u16string> rel;
    // A plain key; 0 is the caller's own key under HKEY_USERS before anything was written to it.
    std::uint64_t id = 0;
    std::u16string sid;  // the caller's name under HKEY_USERS
    REGSAM granted = 0;
    // Set for a key served by the registry endpoint; `store` is then null.
    std::shared_ptr<const RemoteKey> remote;

    std::mutex mutex;  // guards what follows
    EnumCursor key_cursor, value_cursor;
    std::uint64_t merged_keys_seq = ~0ull, merged_values_seq = ~0ull;
    std::vector<MergedKey> merged_keys;
    std::vector<ValueRecord> merged_values;
};
using KeyPtr = std::shared_ptr<KeyObject>;

// Handles.
bool is_predefined(HKEY h);
LSTATUS predefined_object(HKEY h, const std::shared_ptr<Store>& store, const Caller& caller, KeyPtr* out);
// The object behind a handle; a predefined key gets a fresh object for this process.
LSTATUS resolve(HKEY h, KeyPtr* out);
HKEY add_handle(KeyPtr obj);
LSTATUS close_handle(HKEY h);
Caller process_caller();

// Splits a relative key path; an empty text names the key itself.
LSTATUS split_path(std::u16string_view path, std::vector<std::u16string>* out);

// Operations; each runs in one transaction.
LSTATUS open_key(const KeyPtr& base, std::u16string_view subkey, REGSAM sam, KeyPtr* out);
LSTATUS create_key(const KeyPtr& base, std::u16string_view subkey, const std::u16string* klass, DWORD options,
                   REGSAM sam, KeyPtr* out, DWORD* disposition);
LSTATUS query_value(const KeyPtr& key, std::u16string_view name, ValueRecord* out);
LSTATUS set_value(const KeyPtr& key, std::u16string_view name, DWORD type, std::string data);
// Several values in one transaction: all stored or none.
LSTATUS set_values(const KeyPtr& key, std::vector<ValueRecord> values);
LSTATUS delete_value(const KeyPtr& key, std::u16string_view name);
enum class DeleteMode {
    Key,       // RegDeleteKey: the key, which must have no subkeys
    Tree,      // SHDeleteKey, RegDeleteTree with a subkey: the key and everything under it
    Contents,  // RegDeleteTree without a subkey: everything under the key, not the key
};
LSTATUS delete_key(const KeyPtr& key, std::u16string_view subkey, DeleteMode mode);
LSTATUS enum_key(const KeyPtr& key, DWORD index, MergedKey* out);
LSTATUS enum_value(const KeyPtr& key, DWORD index, ValueRecord* out);

struct KeyInfo {
    DWORD subkeys = 0, max_subkey = 0, max_subkey_utf8 = 0, max_class = 0, max_class_utf8 = 0;
    DWORD values = 0, max_value_name = 0, max_value_name_utf8 = 0, max_value_data = 0;
    std::uint64_t last_write = 0;
    std::u16string klass;
};
LSTATUS query_info(const KeyPtr& key, KeyInfo* out);

// The keys a notification watches, and the change sequence to compare against.
LSTATUS watch_targets(const KeyPtr& key, std::vector<std::uint64_t>* ids, std::uint64_t* baseline);

// %NAME% from the process environment (the name compared without case when there
// is no exact match); unknown names stay as written.
std::u16string expand_environment(std::u16string_view text);

}  // namespace host::registry::detail
