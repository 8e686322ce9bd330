// The Win32 calls' way to the registry endpoint (endpoint.h), for a process that
// cannot open the store itself. A key reached this way is a KeyObject whose `remote`
// names it by predefined root and path; each operation on it is one request.
// Private to host/registry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "host/registry/keys.h"

namespace host::registry::detail {

struct RemoteKey {
    std::uint32_t root = 0;  // predefined key, low 32 bits
    std::u16string path;
    REGSAM sam = 0;          // rights the handle was opened with
    pid_t pid = 0;           // the process that opened it (handles do not cross fork())
};

namespace endpoint_client {

// True when calls on predefined keys go through the endpoint: this process is not root
// and the store refuses it (ERROR_ACCESS_DENIED). Other failures to open the store
// propagate as they would without the endpoint.
bool wanted();
// The address the program's copy of this code answers from halvo_registry_owner.
const void* owner_marker();
LSTATUS predefined(HKEY h, KeyPtr* out);

LSTATUS open_key(const KeyObject& base, std::u16string_view subkey, REGSAM sam, KeyPtr* out);
LSTATUS create_key(const KeyObject& base, std::u16string_view subkey, const std::u16string* klass, DWORD options,
                   REGSAM sam, KeyPtr* out, DWORD* disposition);
LSTATUS query_value(const KeyObject& key, std::u16string_view name, ValueRecord* out);
LSTATUS set_value(const KeyObject& key, std::u16string_view name, DWORD type, const std::string& data);
LSTATUS set_values(const KeyObject& key, const std::vector<ValueRecord>& values);
LSTATUS delete_value(const KeyObject& key, std::u16string_view name);
LSTATUS delete_key(const KeyObject& key, std::u16string_view subkey, DeleteMode mode);
LSTATUS enum_key(const KeyObject& key, DWORD index, MergedKey* out);
LSTATUS enum_value(const KeyObject& key, DWORD index, ValueRecord* out);
LSTATUS query_info(const KeyObject& key, KeyInfo* out);
LSTATUS get_attributes(const KeyObject& key, KeyAttributes* out);
LSTATUS set_rules(const KeyObject& key, const KeyRules& rules, bool subtree);
LSTATUS flush(const KeyObject& key);
// A registration served by the endpoint on a connection of its own; `on_change` runs
// once, on a thread of its own, after a change, when the handle `token` is closed, or
// when the connection is lost.
LSTATUS notify(const KeyObject& key, std::uint64_t token, bool subtree, DWORD filter, std::function<void()> on_change);
// The handle `token` was closed: its registrations end (and fire).
void handle_closed(std::uint64_t token);

}  // namespace endpoint_client

// The process that opened the key behind a handle.
pid_t owner_pid(const KeyObject& key);

}  // namespace host::registry::detail
