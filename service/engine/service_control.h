// Engine service control: whether the engine service vyrcore runs, starting it, waiting
// until its content serves, content updates and point-product data. Every engine call
// goes through one table of the client library's functions, so the library can be
// replaced as a whole (tests put a double in its place).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "host/engine/rozidizi.h"
#include "host/win/types.h"

namespace halvo::detail {

// The client library's calls the engine client component, the monitor and the content
// update make, plus the service query. Every entry is set.
struct vyrcore_calls {
    AV_Error (*start_service)(std::uint32_t flags);
    AV_Error (*stop_service)();
    AV_Error (*initialize)(AV_HCONTEXT* context, std::uint32_t version);
    AV_Error (*uninitialize)(AV_HCONTEXT context);
    AV_Error (*get_system_state)(std::uint32_t* config_state, std::uint32_t* server_state);
    AV_Error (*policy_begin_update)(AV_HPOLICY* handle);
    AV_Error (*policy_end_update)(AV_HPOLICY handle);
    AV_Error (*policy_set_attribute)(AV_HPOLICY handle, const char16_t* policy, const AV_PolicyAttribute* attr);
    AV_Error (*policy_get_attribute)(const char16_t* policy, AV_PolicyAttribute* attr);
    AV_Error (*policy_free_attribute)(AV_PolicyAttribute* attr);
    AV_Error (*update)(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level, std::uint32_t mode);
    AV_Error (*get_point_product_data)(std::uint32_t id, std::uint32_t* size, void* buffer);
    // The version of the content the engine serves (its first content record).
    AV_Error (*get_content_version)(std::uint32_t* major, std::uint32_t* minor);
    // The service state as the service control manager reports it (SERVICE_RUNNING is 4);
    // a Win32 error code, 0 on success.
    DWORD (*query_service_state)(const char16_t* service, DWORD* state);
    // The exit codes in the service's status (WIN32_EXIT_CODE, SERVICE_EXIT_CODE): what
    // the engine service reports it failed at or serves without; a Win32 error code.
    DWORD (*query_service_exit_codes)(const char16_t* service, DWORD* win32, DWORD* specific);
    // True while the machine shuts down: engine starts then fail with 1115.
    bool (*system_shutting_down)();
};

// The calls in use: a test's table, else the service's binding of the client library
// (rozidizi_binding.h) with the service control manager's answer.
const vyrcore_calls& vyrcore_library();
// Puts a table in place of the library (null: the library again); returns the previous.
const vyrcore_calls* set_vyrcore_library(const vyrcore_calls* calls);
// The service host tells that the machine is shutting down.
void note_system_shutdown(bool shutting_down);

// The engine calls by the names the callers use; each forwards to the table.
struct default_vyrcore_traits {
    static std::pair<std::error_code, DWORD> query_service_status(const char16_t* service);
    static AV_Error AVRoZidiziStartService(std::uint32_t flags) { return vyrcore_library().start_service(flags); }
    static AV_Error AVRoZidiziStopService() { return vyrcore_library().stop_service(); }
    static AV_Error AVInitialize(AV_HCONTEXT* context, std::uint32_t version) {
        return vyrcore_library().initialize(context, version);
    }
    static AV_Error AVUnInitialize(AV_HCONTEXT context) { return vyrcore_library().uninitialize(context); }
    static AV_Error AVGetSystemState(std::uint32_t* config_state, std::uint32_t* server_state) {
        return vyrcore_library().get_system_state(config_state, server_state);
    }
    static AV_Error AVUpdate(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup, std::uint32_t mode) {
        return vyrcore_library().update(major, minor, cleanup, mode);
    }
    static AV_Error AVGetPointProductData(std::uint32_t id, std::uint32_t* size, void* buffer) {
        return vyrcore_library().get_point_product_data(id, size, buffer);
    }
};

// An engine result as an error code of the engine's category (0 stays success).
std::error_code engine_error(AV_Error code);

// The error the engine service's status reports (a service-specific code as the
// engine's, another exit code as Win32's); none when it reports none or cannot be asked.
std::error_code vyrcore_reported_error();

// The log name of a server state ("Fully initialized and ready" for 4, ...).
const char16_t* server_state_name(std::uint32_t state);

// A wait ends in an error when the engine failed: ERROR_PROCESS_ABORTED after a crash,
// ERROR_SERVICE_NOT_ACTIVE while it shuts down, for missing content the engine's
// "missing content", for corrupt content its "fail", for a failed initialisation
// "failed to initialize a required component" (kol_error 2); and with ERROR_TIMEOUT
// and timed_out set when the limit passed while the engine still loads.
struct wait_result {
    std::error_code error;
    std::uint32_t server_state = 0;
    bool timed_out = false;
};

// A context the receiver releases with AVUnInitialize (or with release_context).
struct start_result {
    std::error_code error;
    AV_HCONTEXT context = nullptr;
};
void release_context(AV_HCONTEXT& context);

struct bytes_result {
    std::error_code error;
    std::vector<std::uint8_t> bytes;
};

// {error, running}: running means SERVICE_RUNNING (4).
std::pair<std::error_code, bool> is_vyrcore_running();
start_result start_vyrcore();
// Polls every 200 ms while the engine loads its first content, up to the limit.
wait_result wait_for_vyrcore(std::uint64_t limit_ms);
std::error_code vyrcore_update_content(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level,
                                       std::uint32_t mode, std::uint64_t wait_limit_ms);
bytes_result vyrcore_get_point_product_data(std::uint32_t id);

}  // namespace halvo::detail
