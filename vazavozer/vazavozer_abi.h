// The binary interface of the local verdict cache library (vazavozer.dll, the file
// libvazavozer.so): two C exports and the plain function tables they hand out. It
// crosses a library boundary, so every layout here is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A 64-bit result, returned in a register: bits 0 to 31 the code (0 success), bits 32 to
// 63 the category index (0 none, 1 generic, 2 system, 3 iostream, 4 future, 5 win32).
// The two text operations take it by pointer.
typedef std::uint64_t vazavozer_result;

// The host's log function: level, line, source file, function, the formatted UTF-16 text
// and its length in UTF-16 units (without a terminating NUL).
typedef void (*vazavozer_log_callback)(std::uint32_t level, std::uint32_t line, const char* file,
                                       const char* function, const char16_t* text, std::uint64_t length);

struct vazavozer_host_config {
    std::uint32_t version;  // 100
    std::uint32_t padding;  // zero
    vazavozer_log_callback log;
};

// A file path: UTF-16 units, not necessarily NUL-terminated.
struct vazavozer_cache_key {
    const char16_t* path;
    std::uint64_t length;
};

// What get writes on success (only then): the verdict kind and the stored entry's expiry
// in ms since 1970 (0 when it came from a cache that keeps none). Bytes 4 to 7 are not
// written.
struct vazavozer_cache_entry {
    std::uint32_t kind;
    std::uint32_t unused;
    std::uint64_t expires_ms;
};

// A file's identity as the library takes it when a scan starts, from the scanned
// descriptor. The host keeps it for the scan and hands it back with the verdict, which is
// then stored for the file as it was scanned: a file written meanwhile does not inherit
// it. The library writes and reads it; the host only keeps it.
struct vazavozer_file_identity {
    std::uint64_t journal_id;
    std::uint64_t file_id;
    std::uint64_t usn;
    std::uint32_t system_volume;
    std::uint32_t volume_length;  // UTF-16 units of volume
    char16_t volume[64];          // the volume path, "\\?\Volume{...}\"
};

// The identity operations, filled by create cache where the host asks for them (a library
// without them leaves the table as it was).
struct vazavozer_identity_ops {
    // The identity of the file open as `fd`, named by the key (fd -1: the file the path
    // names, opened now).
    vazavozer_result (*identify)(void* handle, const vazavozer_cache_key* key, std::int32_t fd,
                                 vazavozer_file_identity* out);
    // Set, for the file with that identity: stored against it, whatever the file is now.
    vazavozer_result (*set_identified)(void* handle, const vazavozer_cache_key* key, std::int32_t kind,
                                       const vazavozer_file_identity* identity);
    // Get, for the file with that identity (taken by identify from the descriptor the host
    // holds): nothing is opened by the path. Filled only for a host whose table has room
    // for it (vazavozer_cache_params::identity_ops_size).
    vazavozer_result (*get_identified)(void* handle, const vazavozer_cache_key* key,
                                       const vazavozer_file_identity* identity, vazavozer_cache_entry* out);
};

// Given to create cache; the library reads the store file path (null or empty: its
// default) and, when not null, fills the identity table it points at: as many slots as
// identity_ops_size bytes hold, the first two whatever it says (0 from a host that knew
// only those). A host that wants no identity table passes two zero words after the path.
struct vazavozer_cache_params {
    const char16_t* store_path;
    vazavozer_identity_ops* identity_ops;
    std::uint64_t identity_ops_size;
};

// Receives one message text: (sink context, 8-bit characters, length in bytes).
typedef void (*vazavozer_text_sink)(void* context, const char* text, std::uint64_t length);

struct vazavozer_cache_ops {
    vazavozer_result (*set)(void* handle, const vazavozer_cache_key* key, std::int32_t kind);
    vazavozer_result (*get)(void* handle, const vazavozer_cache_key* key, std::uint64_t unused,
                            vazavozer_cache_entry* out);
    vazavozer_result (*erase)(void* handle, const vazavozer_cache_key* key);
};

struct vazavozer_module_ops {
    void (*error_message)(const vazavozer_result* result, void* context, vazavozer_text_sink sink);
    const char* (*category_name)(const vazavozer_result* result);
    vazavozer_result (*create_cache)(void** handle_out, vazavozer_cache_ops* ops_out,
                                     const vazavozer_cache_params* params);
    vazavozer_result (*destroy_cache)(void* handle);
};

// Exports: "init" accepts host version 100 only (else 1, nothing written); "uninit".
typedef std::int32_t (*vazavozer_init_fn)(const vazavozer_host_config* host, std::uint64_t* version_out,
                                          vazavozer_module_ops* ops_out);
typedef std::int32_t (*vazavozer_uninit_fn)();

}  // extern "C"

// Verdict kinds that cross the boundary.
namespace vazavozer_kind {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t trusted = 1;
inline constexpr std::uint32_t dirty = 2;
}  // namespace vazavozer_kind

static_assert(sizeof(vazavozer_result) == 8);
static_assert(sizeof(vazavozer_host_config) == 16 && offsetof(vazavozer_host_config, log) == 8);
static_assert(sizeof(vazavozer_cache_key) == 16 && offsetof(vazavozer_cache_key, length) == 8);
static_assert(sizeof(vazavozer_cache_entry) == 16 && offsetof(vazavozer_cache_entry, expires_ms) == 8);
static_assert(sizeof(vazavozer_cache_params) == 24 && offsetof(vazavozer_cache_params, identity_ops) == 8);
static_assert(sizeof(vazavozer_file_identity) == 160 && offsetof(vazavozer_file_identity, volume) == 32);
static_assert(sizeof(vazavozer_identity_ops) == 24 && offsetof(vazavozer_identity_ops, set_identified) == 8 &&
              offsetof(vazavozer_identity_ops, get_identified) == 16);
static_assert(sizeof(vazavozer_cache_ops) == 24 && offsetof(vazavozer_cache_ops, erase) == 16);
static_assert(sizeof(vazavozer_module_ops) == 32 && offsetof(vazavozer_module_ops, destroy_cache) == 24);
