// Ending the process at once when something unrecoverable happens (a failed assertion).
// The library installs no process-wide runtime hooks (new, terminate handlers): it is loaded
// into the service and unloaded again, and a hook left behind would point into freed code.
#pragma once

#include <cstdint>

namespace keelbase::v1 {

// Failure kinds and the Windows error each is reported with.
enum class failure_kind : std::uint32_t {
    assertion = 0,
    out_of_memory = 2,
    terminate = 3,
    invalid_parameter = 4,
    pure_call = 5,
};
// 1 → 713, 2 → 14, 3 → 1223, 4 → 87, 5 → 13, 6 → 739, 7 → 160, 8 → 10; any other → 0.
std::uint32_t failure_code(std::uint32_t kind) noexcept;

// Called once, for the first failure in the process, before it ends.
using fail_fast_callback = void (*)(std::uint32_t kind, std::uint32_t code, const void* address);

// Stores the callback (null: none). Installs no runtime hooks.
void install_failure_handlers(fail_fast_callback callback) noexcept;

// Calls the callback for the first failure only, then ends the process (abort).
[[noreturn]] void fail_fast(std::uint32_t kind, const void* address) noexcept;

// One constant record per checked condition.
struct assert_site {
    const char* condition;
    const char* file;
    const char* function;
    std::uint32_t line;
};

// Logs "Assertion failed: ..." for the first failure in the process, then fails fast.
[[noreturn]] void core_assert_handler(const assert_site& site) noexcept;

}  // namespace keelbase::v1

#define KB_ASSERT(cond)                                                                              \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            static const ::keelbase::v1::assert_site kb_assert_site_{#cond, __FILE__, __func__, __LINE__}; \
            ::keelbase::v1::core_assert_handler(kb_assert_site_);                                    \
        }                                                                                            \
    } while (0)
