// The library's ten exports. The first five act on the one event handler; no exception
// leaves any of them (an event that fails has no effect).
#include <cstring>
#include <exception>

#include "hexward/event_handler.h"
#include "hexward/hexward_abi.h"
#include "hexward/models.h"
#include "platform/core/logging.h"

// extern "C" keeps the plain names that a loader looks up, and default visibility keeps them
// exported when the build hides other symbols.
#define HEXWARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The static is built on the first call, once even if several threads race for it. attach makes
// that call at load, so the exports find the handler ready.
hexward::event_handler& handler() {
    static hexward::event_handler h;
    return h;
}

__attribute__((constructor)) void attach() {
    handler();
    // Always loaded at run time by the service's loader, never linked at start.
    HALVO_LOG(3, u"[XRG] DLL_PROCESS_ATTACH for hexward.dll '%s'", u"dynamic");
}

// Only logs; uninit is called by shut_down, not here.
__attribute__((destructor)) void detach() {
    HALVO_LOG(3, u"[XRG] DLL_PROCESS_DETACH for hexward.dll '%s'", u"FreeLibrary");
}

// Must be called inside a catch block: the bare throw raises the current exception again to learn
// its type, and with none in flight it would end the process. The outer try swallows whatever the
// logging itself throws, since an exception leaving a noexcept function also ends the process.
void log_failure(const char16_t* what) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            HALVO_LOG(4, u"[XRG] %ls failed: %hs", what, e.what());
        } catch (...) {
            HALVO_LOG(4, u"[XRG] %ls failed", what);
        }
    } catch (...) {
    }
}

// The caller's buffer must hold the text and its zero; kOutputName, for example, takes 22 + 1 = 23
// bytes.
void copy_text(char* buffer, const char* text) {
    if (buffer) std::memcpy(buffer, text, std::strlen(text) + 1);
}

constexpr const char* kInputNames[7] = {"mod_mvars_e4k_mcpi_15", "mod_mvars_e4k_mcpie_16", "mod_mvars_e4k_scc_17",
                                        "mod_mvars_s4k_ent_8",   "mod_mvars_s4k_mcpi_9",   "mod_mvars_s4k_mcpie_10",
                                        "mod_mvars_s4k_scc_11"};
constexpr const char* kModelTexts[6] = {"Partial Least Squares", "", "rware_act", "Merged new_file default and rware",
                                        "13.1.0", "2018-01-02T23:45:37Z"};
constexpr const char* kOutputName = "Pred Formula rware_act";
constexpr std::uint32_t kFormulaKind = 2;

}  // namespace

HEXWARD_EXPORT std::uint32_t initialize(const hexward_config* config) {
    if (!config) return 87;
    try {
        return handler().init(config);
    } catch (...) {
        log_failure(u"initialize");
        // Gives the caller a code for an exception that is otherwise visible only in the log.
        return 1627;
    }
}

HEXWARD_EXPORT void shut_down() {
    try {
        handler().uninit();
    } catch (...) {
        log_failure(u"shut_down");
    }
}

HEXWARD_EXPORT std::uint32_t on_file_event(hexward_file_event* event) {
    // Not 0, which would read as backup_created in entry_status.
    if (!event) return hexward::ignored;
    try {
        return handler().on_file_event(event);
    } catch (...) {
        // A file that vanished or is no regular file: the event has no effect.
        log_failure(u"on_file_event");
        return hexward::ignored;
    }
}

HEXWARD_EXPORT std::uint32_t on_process_event(const hexward_process_event* event) {
    if (!event) return 0;
    try {
        return handler().on_process_event(event);
    } catch (...) {
        log_failure(u"on_process_event");
        // 0 also answers a null event, so a failure here shows only in the log.
        return 0;
    }
}

HEXWARD_EXPORT std::uint32_t notify_event(const hexward_notification* notification) {
    if (!notification) return 160;
    try {
        return handler().notify_event(notification);
    } catch (...) {
        log_failure(u"notify_event");
        return 0;
    }
}

// Pure arithmetic on the caller's record, so it needs no initialize; a null argument leaves the
// output unwritten.
HEXWARD_EXPORT void score(const hexward_score_input* input, double* out) {
    if (!input || !out) return;
    double x[7];
    for (int i = 0; i < 7; ++i) x[i] = input->values[2 * i];
    *out = hexward::generated_formula(x);
}

HEXWARD_EXPORT void fillMetadataCounts(std::uint32_t* counts) {
    if (!counts) return;
    const std::uint32_t values[10] = {22, 1, 10, 34, 7, 21, 23, 23, 7, 1};
    std::memcpy(counts, values, sizeof values);
}

// Each buffer may be null on its own: the others are still filled.
HEXWARD_EXPORT std::uint32_t fillModelMetadata(char* b0, char* b1, char* b2, char* b3, char* b4, char* b5) {
    char* buffers[6] = {b0, b1, b2, b3, b4, b5};
    for (int i = 0; i < 6; ++i) copy_text(buffers[i], kModelTexts[i]);
    return 0;
}

HEXWARD_EXPORT std::uint32_t fillInputMetadata(hexward_metadata_entry* entries) {
    if (!entries) return 0;
    for (int i = 0; i < 7; ++i) {
        copy_text(entries[i].buffer, kInputNames[i]);
        // Set even when the entry's buffer is null and its text was skipped.
        entries[i].kind = kFormulaKind;
    }
    return 0;
}

HEXWARD_EXPORT std::uint32_t fillOutputMetadata(hexward_metadata_entry* entry) {
    if (!entry) return 0;
    copy_text(entry->buffer, kOutputName);
    entry->kind = kFormulaKind;
    return 0;
}
