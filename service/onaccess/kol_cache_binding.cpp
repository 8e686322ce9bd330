// The verdict cache over the vazavozer library: its loader, one cache instance, the
// error categories of its results and the log callback it writes through.
#include <algorithm>
#include <cstdlib>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>

#include "host/loader/loader.h"
#include "host/paths/shell.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/module_trust.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/service_folders.h"
#include "service/onaccess/kol_cache.h"
#include "vazavozer/vazavozer_abi.h"

namespace halvo {

namespace detail {

namespace {

// The loaded module that answers error messages. Withdrawn (under the same lock that
// every message call holds) before the module is unloaded, so no message reaches a
// library that is gone.
std::mutex g_message_mutex;
// Points into the ops_ member of the module that registered last, not at a copy, so that module
// must clear it before it goes away.
const vazavozer_module_ops* g_message_source = nullptr;

// Error categories compare by address, so codes match only when they use the shared objects from
// category_of_index; a separately built instance with the same index would be a different
// category.
class vazavozer_error_cat final : public std::error_category {
public:
    explicit vazavozer_error_cat(std::uint32_t index) : index_(index) {}
    const char* name() const noexcept override { return "vazavozer"; }
    std::string message(int code) const override {
        std::lock_guard lock(g_message_mutex);
        if (!g_message_source || !g_message_source->error_message) return "no module";
        std::string text;
        // Rebuilds the library's 64-bit result from its halves: index 2 with code 5 gives
        // 0x0000000200000005. The cast to unsigned keeps a negative code from sign-extending over
        // the index half.
        const vazavozer_result result = (std::uint64_t{index_} << 32) | static_cast<std::uint32_t>(code);
        // The lambda captures nothing, so the string travels as the context pointer. Appending
        // lets the text arrive in several pieces, and a null piece is skipped.
        g_message_source->error_message(&result, &text, [](void* context, const char* chars, std::uint64_t n) {
            if (chars) static_cast<std::string*>(context)->append(chars, static_cast<std::size_t>(n));
        });
        return text;
    }

private:
    std::uint32_t index_;
};

// The function-local static is built once, on first use and thread-safely, which keeps each
// category's address stable. Index 7 lands on category 0, so message() then rebuilds the result
// with index 0 instead of 7.
const std::error_category& category_of_index(std::uint64_t index) {
    static const std::array<vazavozer_error_cat, 6> cats{vazavozer_error_cat(0), vazavozer_error_cat(1),
                                                         vazavozer_error_cat(2), vazavozer_error_cat(3),
                                                         vazavozer_error_cat(4), vazavozer_error_cat(5)};
    return cats[index <= 5 ? index : 0];
}

// The low 32 bits become the code and the high 32 bits choose the category: 0x0000000300000002 is
// code 2 in category 3. An error_code tests true by its value alone, so a result with a zero low
// half counts as success whatever its index.
std::error_code code_of(vazavozer_result r) {
    return {static_cast<int>(static_cast<std::uint32_t>(r & 0xFFFFFFFFu)), category_of_index(r >> 32)};
}

// Gives at most 1023 characters, and an empty string for null. Each byte is cut to 7 bits, so 0xC3
// becomes 'C'; 0x80 would become 0 and end the name early when it is read through c_str(), hence
// the space.
std::u16string widen_name(const char* s) {
    std::u16string out;
    if (!s) return out;
    for (; *s && out.size() < 1023; ++s) {
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(*s) & 0x7F);
        out += c ? c : u' ';
    }
    return out;
}

// Handed to the library as a plain function pointer. With a sink installed only the level and text
// are passed on; file, function and line appear only on the write_at path.
void vazavozer_log(std::uint32_t level, std::uint32_t line, const char* file, const char* function,
                   const char16_t* message, std::uint64_t length) {
    const std::u16string f = widen_name(file);
    const std::u16string fn = widen_name(function);
    // A null message gives an empty view even if the length is not zero, so the length is trusted
    // only together with a pointer.
    const std::u16string_view text(message ? message : u"", message ? static_cast<std::size_t>(length) : 0);
    // The library's traces (6, every look-up and store) are the service's most verbose
    // level; its failures (4) stay what they are.
    if (level >= 6) level = 1;
    if (kol_log::has_sink()) {
        kol_log::write(level, text);
        return;
    }
    // The text is a view that need not end in a null character, so its size goes along as the
    // precision of "%.*ls".
    const host::text::FormatArg args[] = {host::text::FormatArg(static_cast<int>(text.size())),
                                          host::text::FormatArg(text)};
    kol_log::write_at(level, f.c_str(), fn.c_str(), static_cast<INT>(line), u"%.*ls", args);
}

// Reads the calling thread's last error, so it has to run straight after the failed call, before
// anything else can overwrite that value.
std::system_error last_error(const char* what) {
    return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

// Owns the library from load through init to uninit and unload. A vazavozer_cache holds a
// reference to it and calls through its ops, so every cache must be destroyed first. Copying is
// ruled out because a copy would unload the library twice.
class vazavozer_module {
public:
    // When a constructor throws, the destructor does not run, so each failure after the load frees
    // the library here before throwing.
    explicit vazavozer_module(std::u16string path) {
        if (path.empty()) path = u"C:\\Program Files\\Tarvex\\VyrAV\\vazavozer.dll";
        // Only a library whose signature verifies is loaded at all.
        module_ = Keelbase::load_library_trusted(path.c_str(), 0);
        if (!module_) throw last_error("[cache] LoadLibraryW failed");
        init_ = reinterpret_cast<vazavozer_init_fn>(GetProcAddress(module_, "init"));
        uninit_ = reinterpret_cast<vazavozer_uninit_fn>(GetProcAddress(module_, "uninit"));
        if (!init_ || !uninit_) {
            // Taken before FreeLibrary, which may change the last error.
            auto e = last_error("[cache] GetProcAddress failed");
            FreeLibrary(module_);
            throw e;
        }
        static const vazavozer_host_config host{100, 0, &vazavozer_log};
        // Anything but 0 is a failure. The library's own number goes only to the log; the
        // exception carries the fixed code 4.
        if (const std::int32_t r = init_(&host, &version_, &ops_)) {
            KOL_LOG(4, u"[cache] init failed with %d", r);
            FreeLibrary(module_);
            throw std::system_error(4, std::generic_category(), "[cache] init failed");
        }
        // Registered last, once init has filled ops_, so no failing path leaves the message source
        // pointing into a half-built object.
        std::lock_guard lock(g_message_mutex);
        g_message_source = &ops_;
    }
    ~vazavozer_module() {
        {
            std::lock_guard lock(g_message_mutex);
            // Clears the pointer only if it is still this module's, so a module registered later
            // keeps answering messages. The inner block releases the lock before uninit runs.
            if (g_message_source == &ops_) g_message_source = nullptr;
        }
        if (const std::int32_t r = uninit_()) KOL_LOG(4, u"[cache] uninit failed with %d", r);
        FreeLibrary(module_);
    }
    vazavozer_module(const vazavozer_module&) = delete;
    vazavozer_module& operator=(const vazavozer_module&) = delete;

    const vazavozer_module_ops& ops() const { return ops_; }
    std::uint64_t version() const { return version_; }

private:
    HMODULE module_ = nullptr;
    vazavozer_init_fn init_ = nullptr;
    vazavozer_uninit_fn uninit_ = nullptr;
    std::uint64_t version_ = 0;
    // Zeroed before init fills it, so a slot the library leaves alone stays null and the null
    // checks before the calls work.
    vazavozer_module_ops ops_{};
};

// One cache instance in the library, reached through an opaque handle. Optional operations are
// tested for null on each call, so a library lacking some of them still serves the rest.
class vazavozer_cache {
public:
    vazavozer_cache(const vazavozer_module& module, const std::u16string& data_path) : module_(module) {
        // The library gets the address and size of identity_ops_ and fills it during create_cache.
        // The member is zeroed before this body runs, so slots it does not fill read as null.
        const vazavozer_cache_params params{data_path.c_str(), &identity_ops_, sizeof identity_ops_};
        if (!module.ops().create_cache) throw std::system_error(22, std::generic_category(), "[cache] failed to create cache");
        const vazavozer_result r = module.ops().create_cache(&handle_, &ops_, &params);
        // Only the low half decides, as in code_of. The destructor does not run after this throw,
        // so destroy_cache is not called for a cache that was not created.
        if (static_cast<std::uint32_t>(r)) throw std::system_error(code_of(r), "[cache] failed to create cache");
        // Not fatal: look-ups by path still work, while set answers function_not_supported or
        // identify returns nothing.
        if (!identity_ops_.identify || !identity_ops_.set_identified)
            KOL_LOG(2, u"[cache] the library takes no file identities -- no verdict will be stored");
    }
    // Calls into the library, so the module must still be loaded. A failure is only reported,
    // since a destructor must not throw.
    ~vazavozer_cache() {
        if (module_.ops().destroy_cache) {
            const vazavozer_result r = module_.ops().destroy_cache(handle_);
            if (static_cast<std::uint32_t>(r)) {
                std::error_code e = code_of(r);
                KOL_REPORT(e, u"[cache] failed to destroy the cache");
            }
        }
    }
    vazavozer_cache(const vazavozer_cache&) = delete;
    vazavozer_cache& operator=(const vazavozer_cache&) = delete;

    std::error_code set(const std::u16string& path, std::uint32_t kind, const kol_file_identity& scanned) {
        if (!identity_ops_.set_identified) return std::make_error_code(std::errc::function_not_supported);
        const vazavozer_cache_key key{path.c_str(), path.size()};
        return code_of(identity_ops_.set_identified(handle_, &key, static_cast<std::int32_t>(kind), &scanned));
    }
    // A missing slot and a failed call both give nullopt; only the failed call leaves a trace in
    // the log.
    std::optional<kol_file_identity> identify(const std::u16string& path, int fd) {
        if (!identity_ops_.identify) return std::nullopt;
        const vazavozer_cache_key key{path.c_str(), path.size()};
        kol_file_identity out{};
        if (const std::error_code e = code_of(identity_ops_.identify(handle_, &key, fd, &out))) {
            KOL_LOG(1, u"[cache] no identity of '%ls': %hs", path, e.message().c_str());
            return std::nullopt;
        }
        return out;
    }
    std::pair<std::error_code, std::uint32_t> get(const std::u16string& path) {
        if (!ops_.get) return {std::make_error_code(std::errc::function_not_supported), verdict_kind::unknown};
        const vazavozer_cache_key key{path.c_str(), path.size()};
        // The library writes the whole 16-byte entry (kind and expiry), and only on success.
        vazavozer_cache_entry entry{};
        return kind_of(code_of(ops_.get(handle_, &key, 0, &entry)), entry);
    }
    std::pair<std::error_code, std::uint32_t> get_identified(const std::u16string& path,
                                                             const kol_file_identity& scanned) {
        // A library without the slot looks the path up (it opens it again).
        if (!identity_ops_.get_identified) return get(path);
        const vazavozer_cache_key key{path.c_str(), path.size()};
        vazavozer_cache_entry entry{};
        return kind_of(code_of(identity_ops_.get_identified(handle_, &key, &scanned, &entry)), entry);
    }
    std::error_code erase(const std::u16string& path) {
        if (!ops_.erase) return std::make_error_code(std::errc::function_not_supported);
        const vazavozer_cache_key key{path.c_str(), path.size()};
        return code_of(ops_.erase(handle_, &key));
    }

private:
    // On an error the entry is ignored. On success a kind other than clean or dirty, say 7, is
    // returned as unknown with no error, so callers must check the kind as well as the code.
    static std::pair<std::error_code, std::uint32_t> kind_of(std::error_code e, const vazavozer_cache_entry& entry) {
        std::uint32_t kind = e ? verdict_kind::unknown : entry.kind;
        if (kind != verdict_kind::clean && kind != verdict_kind::dirty) kind = verdict_kind::unknown;
        return {e, kind};
    }

    const vazavozer_module& module_;
    void* handle_ = nullptr;
    vazavozer_cache_ops ops_{};
    vazavozer_identity_ops identity_ops_{};
};

// The module and its cache, withdrawn together: at a quick exit (no destructor runs then)
// the cache is ended by an exit handler, so that it writes what changed to its store
// file; calls still coming in from scan jobs wait for it or find it gone.
struct vazavozer_slot {
    // Cache calls take it shared and so run side by side; ending the cache takes it exclusively.
    std::shared_mutex mutex;
    // Declared before the cache because members are destroyed in reverse order: the cache then
    // goes first, even when the slot is dropped without an explicit reset.
    std::unique_ptr<vazavozer_module> module;
    std::unique_ptr<vazavozer_cache> cache;
};

class kol_cache_impl final : public kol_cache {
public:
    explicit kol_cache_impl(const kol_cache_config& config)
        : library_path_(config.library_path),
          data_path_(config.data_path),
          enabled_(config.enabled),
          slot_(std::make_shared<vazavozer_slot>()) {
        // The cache needs a loaded module, so the module comes first. If creating the cache
        // throws, slot_ is already a complete member and its destruction unloads the module.
        slot_->module = std::make_unique<vazavozer_module>(library_path_);
        slot_->cache = std::make_unique<vazavozer_cache>(*slot_->module, data_path_);
        // A weak reference, so the registered handler does not keep the slot alive; once this
        // object is gone, lock() gives null and the handler does nothing.
        std::weak_ptr<vazavozer_slot> weak = slot_;
        register_exit_handler(
            [weak] {
                if (auto slot = weak.lock()) {
                    std::unique_lock lock(slot->mutex);
                    slot->cache.reset();  // the library stays mapped: the process ends at once
                }
            },
            u"vazavozer_cache");
    }
    // The exit handler may briefly hold the slot as well, so the reset is explicit and under the
    // lock instead of relying on the last reference going away here.
    ~kol_cache_impl() override {
        std::unique_lock lock(slot_->mutex);
        slot_->cache.reset();  // the cache, then the module
        slot_->module.reset();
    }
    std::error_code set(const std::u16string& path, std::uint32_t reputation,
                        const kol_file_identity& scanned) override {
        std::shared_lock lock(slot_->mutex);
        // After the exit handler has run, a store is dropped and still reports success, as in the
        // no-op cache.
        if (!slot_->cache) return {};
        return slot_->cache->set(path, verdict_kind_of_reputation(reputation), scanned);
    }
    std::optional<kol_file_identity> identify(const std::u16string& path, int fd) override {
        std::shared_lock lock(slot_->mutex);
        if (!slot_->cache) return std::nullopt;
        return slot_->cache->identify(path, fd);
    }
    // Takes a path and returns a kind, not a reputation, and the two scales clash: kind 1 is
    // clean, while reputation 1 is dirty. A file stored with 85 reads back as kind 1, which
    // reputation_of_verdict_kind turns into 99.
    std::pair<std::error_code, std::uint32_t> get(const std::u16string& path) override {
        std::shared_lock lock(slot_->mutex);
        if (!slot_->cache) return {std::error_code(40, std::generic_category()), verdict_kind::unknown};
        return slot_->cache->get(path);
    }
    std::pair<std::error_code, std::uint32_t> get_identified(const std::u16string& path,
                                                             const kol_file_identity& scanned) override {
        std::shared_lock lock(slot_->mutex);
        if (!slot_->cache) return {std::error_code(40, std::generic_category()), verdict_kind::unknown};
        return slot_->cache->get_identified(path, scanned);
    }
    void erase(const std::u16string& path) override {
        std::shared_lock lock(slot_->mutex);
        // The result of erase is an error code, true on failure, so the log line is written only
        // when the entry could not be erased. The caller is not told.
        if (slot_->cache && slot_->cache->erase(path)) KOL_LOG(4, u"[cache] failed to erase entry '%ls'", path);
    }

private:
    std::u16string library_path_;
    std::u16string data_path_;
    [[maybe_unused]] bool enabled_;
    std::shared_ptr<vazavozer_slot> slot_;
};

}  // namespace detail

kol_cache_config make_kol_cache_config() {
    kol_cache_config config;
    std::u16string install;
    if (shared::GetInstallDirectory(install) && !install.empty()) {
        // Both "C:\X" and "C:\X\" lead to "C:\X\vazavozer.dll". If the folder is not found the
        // path stays empty, and vazavozer_module falls back to its built-in one.
        if (install.back() != u'\\') install += u'\\';
        config.library_path = install + u"vazavozer.dll";
    } else {
        KOL_LOG(4, u"[cache] could not get install directory");
    }
    PWSTR data = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data) >= 0 && data) {
        config.data_path = std::u16string(data) + u"\\Tarvex\\VyrAV\\cache";
    } else {
        KOL_LOG(4, u"[cache] could not get data directory");
    }
    std::free(data);  // the C allocator's memory
    config.enabled = read_service_bool_setting({u"vazavozer_caching_enabled", true});
    return config;
}

// Never returns null and passes on no std::exception: a failed load, init or cache creation throws
// inside the constructor and ends here as the no-op cache. The choice is made once, and the load
// is not tried again later.
std::unique_ptr<kol_cache> make_kol_cache(const kol_cache_config& config) {
    if (!config.enabled) {
        KOL_LOG(6, u"[cache] cache disabled -- using no-op impl");
        return std::make_unique<kol_cache_dummy_impl>();
    }
    try {
        return std::make_unique<detail::kol_cache_impl>(config);
    } catch (const std::exception& e) {
        KOL_LOG(4, u"[cache] failed to create cache -- using no-op impl: %hs", e.what());
        return std::make_unique<kol_cache_dummy_impl>();
    }
}

std::error_code make_vazavozer_error(std::uint64_t result) { return detail::code_of(result); }

}  // namespace halvo
