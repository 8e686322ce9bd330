// The library's two exports and the tables they fill: the binary contract with the host.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <ios>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "host/fs/fd.h"
#include "host/fs/fileio.h"
#include "vazavozer/vazavozer_abi.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"
#include "vazavozer/cache/cache_front.h"
#include "vazavozer/cache/module.h"

namespace vazavozer {

namespace {

// Zeroed until init accepts a host, then a copy of the host's struct, so the pointer given to init
// need not stay valid. Pointers inside it, such as the log function, must.
vazavozer_host_config g_host{};

// What the opaque handle points to. The front is given raw pointers to io and names, so it is
// declared last: members are destroyed in reverse order, which keeps both alive while the front
// goes, also when create_cache throws halfway.
struct vazavozer_cache_handle {
    std::unique_ptr<nqa::file_io> io;
    std::unique_ptr<nqa::caching::name_cache> names;
    std::unique_ptr<nqa::cache> front;
};

std::u16string key_string(const vazavozer_cache_key* key) {
    // A null key or path becomes the empty path, not an error. The length counts char16_t units,
    // so the host's text needs no terminator.
    if (!key || !key->path) return {};
    return std::u16string(key->path, static_cast<std::size_t>(key->length));
}

// Category 1 (generic) in the high word and code 4 in the low one, the layout encode uses. Each
// catch block that has a result to return answers with it, so no exception crosses the C boundary.
vazavozer_result failed_at_export() { return (std::uint64_t{1} << 32) | 4u; }

std::string generic_text(int code) { return std::generic_category().message(code); }

// Rebuilds a text from the two numbers alone, since the std::error_code behind a result word does
// not travel to the host. The case numbers must stay in step with the name table in encode;
// category 0 falls through to the generic text.
std::string message_of(std::uint32_t category, int code) {
    switch (category) {
    case 2: {
        std::string text = keelbase::v1::windows_category().message(code);
        return text.empty() ? "unknown error" : text;
    }
    case 3: return code == 1 ? "iostream stream error" : generic_text(code);
    case 4:
        // The texts are bound to these numbers here because the numbering of std::future_errc
        // differs between standard libraries.
        switch (code) {
        case 1: return "broken promise";
        case 2: return "future already retrieved";
        case 3: return "promise already satisfied";
        case 4: return "no state";
        default: return generic_text(code);
        }
    case 5: return keelbase::v1::windows_category().message(code);
    default: return generic_text(code);
    }
}

// The text is a local string, so the sink must copy what it wants to keep before it returns. The
// size excludes the terminator. A null result or sink does nothing. The word 0x200000005 splits
// into category 2 and code 5, and a low word of 0xFFFFFFFF comes back as code -1.
void error_message(const vazavozer_result* result, void* context, vazavozer_text_sink sink) {
    if (!result || !sink) return;
    try {
        const std::string text = message_of(static_cast<std::uint32_t>(*result >> 32),
                                            static_cast<int>(static_cast<std::uint32_t>(*result)));
        sink(context, text.c_str(), text.size());
    } catch (...) {
    }
}

const char* category_name(const vazavozer_result* result) {
    // A null result counts as category 0, so null, success and an error of an unlisted category
    // all read "none". The names are literals and need no freeing.
    switch (result ? *result >> 32 : 0) {
    case 1: return "generic";
    case 2: return "system";
    case 3: return "iostream";
    case 4: return "future";
    case 5: return "win32";
    default: return "none";
    }
}

nqa::cache_entry entry_of_kind(std::int32_t kind) {
    nqa::cache_entry entry;
    entry.rep = rep_of_kind(kind);
    entry.context = 0;
    return entry;
}

vazavozer_result cache_set(void* handle, const vazavozer_cache_key* key, std::int32_t kind) {
    try {
        const std::u16string path = key_string(key);
        // The handle is used unchecked, so it must come from create_cache and not yet have been
        // destroyed.
        auto* h = static_cast<vazavozer_cache_handle*>(handle);
        return encode(h->front->set(path, entry_of_kind(kind), nqa::cache_priority::low));
    } catch (...) {
        return failed_at_export();
    }
}

vazavozer_result cache_identify(void* handle, const vazavozer_cache_key* key, std::int32_t fd,
                                vazavozer_file_identity* out) {
    try {
        if (!out) return encode(std::make_error_code(std::errc::invalid_argument));
        // All negative descriptors are passed on as -1, the one value that stands for no
        // descriptor.
        const std::u16string path = key_string(key);
        // The host's descriptor is looked at where it is: no copy, no handle over it.
        auto identity = static_cast<vazavozer_cache_handle*>(handle)->front->identify(path, fd < 0 ? -1 : fd);
        if (!identity) return encode(identity.error());
        // Checked before the first write to out, so a failing call leaves the host's record as it
        // was. A volume name that fills the array exactly is accepted and has no terminator;
        // volume_length is what bounds it.
        if (identity->volume.size() > std::size(out->volume))
            return encode(std::make_error_code(std::errc::filename_too_long));
        out->journal_id = identity->journal_id;
        out->file_id = identity->file_id;
        out->usn = identity->usn;
        out->system_volume = identity->system_volume ? 1 : 0;
        out->volume_length = static_cast<std::uint32_t>(identity->volume.size());
        // Clears the whole array first, so that no characters of a longer, earlier name remain
        // behind the new one.
        std::fill(std::begin(out->volume), std::end(out->volume), u'\0');
        std::copy(identity->volume.begin(), identity->volume.end(), out->volume);
        return 0;
    } catch (...) {
        return failed_at_export();
    }
}

// The library's record of an identity the host kept; false when it is malformed.
bool file_info_of(const vazavozer_file_identity* identity, nqa::file_info& out) {
    // The length comes from the host, so it is compared with the array's size before any character
    // is read.
    if (!identity || identity->volume_length > std::size(identity->volume)) return false;
    // Initialised by position: volume, journal, system flag, file id, usn. That is not the order
    // in which cache_identify fills the host's record.
    out = nqa::file_info{std::u16string(identity->volume, identity->volume_length), identity->journal_id,
                         identity->system_volume != 0, identity->file_id, identity->usn};
    return true;
}

vazavozer_result cache_set_identified(void* handle, const vazavozer_cache_key* key, std::int32_t kind,
                                      const vazavozer_file_identity* identity) {
    try {
        nqa::file_info scanned;
        if (!file_info_of(identity, scanned)) return encode(std::make_error_code(std::errc::invalid_argument));
        const std::u16string path = key_string(key);
        auto* h = static_cast<vazavozer_cache_handle*>(handle);
        return encode(h->front->set(path, entry_of_kind(kind), nqa::cache_priority::low, scanned));
    } catch (...) {
        return failed_at_export();
    }
}

// Writes a found verdict into the host's entry (only then).
vazavozer_result write_found(const nqa::cached_result& found, vazavozer_cache_entry* out) {
    if (!found) return encode(found.error());
    // Several stored values collapse into one kind here: trusted_exe and trusted_installer reach
    // the host as trusted, just like trusted_dll.
    out->kind = kind_of_rep(found->entry.rep);
    out->expires_ms = found->expiry_ms;
    return 0;
}

// The unnamed number is part of the call's signature and has no effect on the lookup.
vazavozer_result cache_get(void* handle, const vazavozer_cache_key* key, std::uint64_t, vazavozer_cache_entry* out) {
    try {
        auto* h = static_cast<vazavozer_cache_handle*>(handle);
        return write_found(h->front->get(key_string(key), nqa::cache_priority::low), out);
    } catch (...) {
        return failed_at_export();
    }
}

vazavozer_result cache_get_identified(void* handle, const vazavozer_cache_key* key,
                                      const vazavozer_file_identity* identity, vazavozer_cache_entry* out) {
    try {
        nqa::file_info file;
        if (!out || !file_info_of(identity, file)) return encode(std::make_error_code(std::errc::invalid_argument));
        auto* h = static_cast<vazavozer_cache_handle*>(handle);
        return write_found(h->front->get(key_string(key), file, nqa::cache_priority::low), out);
    } catch (...) {
        return failed_at_export();
    }
}

// Does not tell whether an entry was there: 0 says only that nothing was thrown.
vazavozer_result cache_erase(void* handle, const vazavozer_cache_key* key) {
    try {
        const std::u16string path = key_string(key);
        static_cast<vazavozer_cache_handle*>(handle)->front->erase(path);
        return 0;
    } catch (...) {
        return failed_at_export();
    }
}

// Builds the parts in the order the front needs them, then fills the tables, and gives up
// ownership last. An exception on the way frees what was built and leaves handle_out untouched.
// From then on the host owns the handle and must return it to destroy_cache.
vazavozer_result create_cache(void** handle_out, vazavozer_cache_ops* ops_out, const vazavozer_cache_params* params) {
    try {
        auto handle = std::make_unique<vazavozer_cache_handle>();
        handle->io = nqa::make_file_io();
        handle->names = std::make_unique<nqa::caching::null_name_cache>();
        nqa::caching::cache_settings settings = nqa::caching::default_cache_settings();
        settings.hash_cache_capacity = 0;
        settings.io = handle->io.get();
        settings.names = handle->names.get();
        // The high store starts from a default-constructed record, dropping what the defaults put
        // there, while the low store keeps its defaults. Without a store path both keep the path
        // they have at this point.
        settings.high = nqa::cache_store_settings{};
        if (params && params->store_path && params->store_path[0] != u'\0') {
            settings.high.path = params->store_path;
            settings.low.path = params->store_path;
        }
        {
            // The inner block ends the watch once the front is built, so filling the tables is not
            // timed.
            nqa::util::stop_watch watch(u"make cache", 200);
            handle->front = std::make_unique<nqa::caching::cache_impl>(settings);
        }
        *ops_out = {&cache_set, &cache_get, &cache_erase};
        if (params && params->identity_ops) {
            // Only the slots the host's table has: one that knew two slots says 0.
            vazavozer_identity_ops* table = params->identity_ops;
            table->identify = &cache_identify;
            table->set_identified = &cache_set_identified;
            // The slot is written only if it lies wholly inside the table the host allocated. With
            // 8-byte pointers and the slot at offset 16, a size of 24 passes and 16 does not. The
            // two slots above are written whatever the size says.
            if (params->identity_ops_size >= offsetof(vazavozer_identity_ops, get_identified) + sizeof(void*))
                table->get_identified = &cache_get_identified;
        }
        *handle_out = handle.release();
        return 0;
    } catch (...) {
        return failed_at_export();
    }
}

vazavozer_result destroy_cache(void* handle) {
    auto* h = static_cast<vazavozer_cache_handle*>(handle);
    if (!h) return 0;
    // The front goes first because it still points to the names and the io.
    h->front.reset();
    h->names.reset();
    h->io.reset();
    delete h;
    return 0;
}

}  // namespace

// A host can store just one of the trusted values: kind 1 goes in as trusted_dll and comes back
// from kind_of_rep as trusted.
nqa::cache_rep rep_of_kind(std::int32_t kind) {
    switch (kind) {
    case 1: return nqa::cache_rep::trusted_dll;
    case 2: return nqa::cache_rep::dirty;
    default: return nqa::cache_rep::unknown;
    }
}

std::uint32_t kind_of_rep(nqa::cache_rep rep) {
    switch (rep) {
    case nqa::cache_rep::trusted_dll:
    case nqa::cache_rep::trusted_exe:
    case nqa::cache_rep::trusted_installer: return vazavozer_kind::trusted;
    case nqa::cache_rep::dirty: return vazavozer_kind::dirty;
    default: return vazavozer_kind::unknown;
    }
}

vazavozer_result encode(std::error_code e) {
    // Success is 0 in both halves, whatever category it came in.
    if (e.value() == 0) return 0;
    // A name's position plus one is its category number, so reordering this table changes the
    // contract that message_of and category_name read. Matching by name also works for a category
    // object other than this library's own instance, which comparing std::error_category objects
    // would not.
    static constexpr const char* names[] = {"generic", "system", "iostream", "future", "win32"};
    std::uint64_t category = 0;
    for (std::uint64_t i = 0; i < 5; ++i) {
        if (std::strcmp(e.category().name(), names[i]) == 0) {
            category = i + 1;
            break;
        }
    }
    // Going through 32 bits keeps a negative code from spreading its sign into the category:
    // generic -1 gives 0x1FFFFFFFF. Generic 22 gives 0x100000016.
    return (category << 32) | static_cast<std::uint32_t>(e.value());
}

}  // namespace vazavozer

extern "C" {

__attribute__((visibility("default"))) std::int32_t init(const vazavozer_host_config* host,
                                                         std::uint64_t* version_out, vazavozer_module_ops* ops_out) {
    // Exactly version 100 is accepted. A refusal returns 1 before anything is written to the out
    // parameters or the globals.
    if (!host || host->version != 100) return 1;
    *version_out = 1;
    *ops_out = {&vazavozer::error_message, &vazavozer::category_name, &vazavozer::create_cache,
                &vazavozer::destroy_cache};
    vazavozer::g_host = *host;
    keelbase::v1::set_log_sink(vazavozer::g_host.log);
    return 0;
}

// Undoes nothing of init; caches are freed one by one through destroy_cache.
__attribute__((visibility("default"))) std::int32_t uninit() { return 0; }

}  // extern "C"
