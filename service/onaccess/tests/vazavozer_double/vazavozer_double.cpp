// A stand-in verdict cache library built to the library's binary interface: an
// in-memory store per cache, for the failures the real library cannot be made to show.
// VAZAVOZER_DOUBLE_MODE=refuse_init makes "init" refuse. Get writes the whole 16-byte
// entry, as the library does.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vazavozer/vazavozer_abi.h"

namespace vazavozer_double {

// One per handle: create allocates it and destroy deletes it. The mutex guards the map in set, get
// and erase.
struct Cache {
    std::mutex m;
    std::map<std::u16string, std::uint32_t> kinds;
};

// Copied from the host by init and emptied by uninit; log_line tests the function pointer, so an
// emptied config logs nothing.
vazavozer_host_config g_host{};

// Code in the low half, category in the high half: make(13, 5) is 0x000000050000000D.
vazavozer_result make(std::uint32_t code, std::uint32_t category) {
    return (std::uint64_t{category} << 32) | code;
}

void log_line(const char16_t* text) {
    if (g_host.log) g_host.log(3, 42, "double.cpp", "vazavozer_double::create", text, std::char_traits<char16_t>::length(text));
}

// Expiry the double reports with every verdict.
constexpr std::uint64_t kExpiry = 0x0123456789ABCDEFull;

vazavozer_result set(void* handle, const vazavozer_cache_key* key, std::int32_t kind) {
    std::u16string path(key->path, key->length);
    // A path containing "fail" is refused before the store is touched, so an earlier entry stays.
    if (path.find(u"fail") != std::u16string::npos) return make(13, 5);
    auto* c = static_cast<Cache*>(handle);
    std::lock_guard l(c->m);
    // Other kinds are stored as 0, so a later get still succeeds and reports 0.
    c->kinds[path] = kind == 1 || kind == 2 ? static_cast<std::uint32_t>(kind) : 0;
    return 0;
}

vazavozer_result get(void* handle, const vazavozer_cache_key* key, std::uint64_t, vazavozer_cache_entry* out) {
    std::u16string path(key->path, key->length);
    auto* c = static_cast<Cache*>(handle);
    std::lock_guard l(c->m);
    auto it = c->kinds.find(path);
    if (it == c->kinds.end()) return make(6, 0);  // "file was not cached"; *out untouched
    out->kind = it->second;
    out->expires_ms = kExpiry;
    return 0;
}

vazavozer_result erase(void* handle, const vazavozer_cache_key* key) {
    auto* c = static_cast<Cache*>(handle);
    std::lock_guard l(c->m);
    return c->kinds.erase(std::u16string(key->path, key->length)) ? 0 : make(2, 1);
}

void error_message(const vazavozer_result* r, void* context, vazavozer_text_sink sink) {
    // For make(13, 5) this gives "double error 13/5".
    const std::string text =
        "double error " + std::to_string(*r & 0xFFFFFFFFu) + "/" + std::to_string(*r >> 32);
    // The text is a local string, so the sink must copy what it wants to keep.
    sink(context, text.data(), text.size());
}

const char* category_name(const vazavozer_result*) { return "vazavozer"; }

vazavozer_result create(void** handle, vazavozer_cache_ops* ops, const vazavozer_cache_params* params) {
    // Null params or a null path count as an empty path, which is accepted.
    const std::u16string data = params && params->store_path ? params->store_path : u"";
    // Returns before the handle and the table are written.
    if (data.find(u"fail") != std::u16string::npos) return make(5, 5);
    *handle = new Cache;
    *ops = {&set, &get, &erase};
    log_line(u"cache created");
    return 0;
}

vazavozer_result destroy(void* handle) {
    delete static_cast<Cache*>(handle);
    return 0;
}

}  // namespace vazavozer_double

extern "C" __attribute__((visibility("default"))) std::int32_t init(const vazavozer_host_config* host,
                                                                   std::uint64_t* version,
                                                                   vazavozer_module_ops* ops) {
    const char* mode = std::getenv("VAZAVOZER_DOUBLE_MODE");
    // Refusal comes before any output or g_host is written, so an earlier config stays in force.
    if (!host || host->version != 100 || (mode && std::strcmp(mode, "refuse_init") == 0)) return 1;
    // Copied by value, so the caller's structure need not outlive the call.
    vazavozer_double::g_host = *host;
    *version = 1;
    *ops = {&vazavozer_double::error_message, &vazavozer_double::category_name, &vazavozer_double::create,
            &vazavozer_double::destroy};
    return 0;
}

extern "C" __attribute__((visibility("default"))) std::int32_t uninit() {
    vazavozer_double::g_host = {};
    return 0;
}
