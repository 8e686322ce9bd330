// The binary interface of the local verdict cache library (vazavozer.dll, the file
// libvazavozer.so): two C exports and the plain function tables they hand out. It
// crosses a library boundary, so every layout here is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A 64-bit result: bits 0 to 31 the code (0 success), bits 32 to 63 the category index
// (0 none, 1 generic, 2 system, 3 iostream, 4 future, 5 win32).
typedef std::uint64_t vazavozer_result;

typedef void (*vazavozer_log_fn)(std::uint32_t level, std::uint32_t line, const char* file, const char* function,
                                 const char16_t* message, std::size_t length);

struct vazavozer_host_config {
    std::uint32_t host_version;  // 100
    std::uint32_t padding;
    vazavozer_log_fn log;
};

struct vazavozer_key {
    const char16_t* path;
    std::size_t length;  // characters
};

struct vazavozer_error_record {
    std::uint32_t code;
    std::uint32_t category;
};

// Receives one message text: (sink context, characters, length).
typedef void (*vazavozer_text_sink)(void* context, const char* text, std::size_t length);

struct vazavozer_cache_ops {
    vazavozer_result (*set)(void* handle, const vazavozer_key* key, std::uint32_t kind, std::uint64_t reserved);
    vazavozer_result (*get)(void* handle, const vazavozer_key* key, std::uint64_t reserved, std::uint32_t* kind);
    vazavozer_result (*erase)(void* handle, const vazavozer_key* key);
};

struct vazavozer_cache_args {
    const char16_t* data_path;
    std::uint64_t reserved1;
    std::uint64_t reserved2;
};

struct vazavozer_module_ops {
    void (*error_message)(vazavozer_error_record record, void* context, vazavozer_text_sink sink);
    const char* (*error_category_name)(std::uint32_t index);
    vazavozer_result (*create_cache)(void** handle, vazavozer_cache_ops* ops, const vazavozer_cache_args* args);
    std::int32_t (*destroy_cache)(void* handle);
};

// Exports: "init" accepts host version 100 only (else 1, nothing filled); "uninit".
typedef std::int32_t (*vazavozer_init_fn)(const vazavozer_host_config* host, std::uint64_t* version,
                                          vazavozer_module_ops* ops);
typedef std::int32_t (*vazavozer_uninit_fn)();

}  // extern "C"

static_assert(sizeof(vazavozer_host_config) == 16);
static_assert(sizeof(vazavozer_key) == 16);
static_assert(sizeof(vazavozer_error_record) == 8);
static_assert(sizeof(vazavozer_cache_ops) == 3 * sizeof(void*));
static_assert(sizeof(vazavozer_module_ops) == 4 * sizeof(void*));
static_assert(sizeof(vazavozer_cache_args) == 24);
