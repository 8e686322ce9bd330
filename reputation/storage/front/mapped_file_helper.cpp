/*
 * Keeps one process-wide binding to the helper in an atomic pointer. Binding builds the object,
 * hands its file-name entry to the module-name readers and then publishes the object; unbinding
 * takes the pointer back, withdraws the entry and only then tears down and frees.
 */
#include "reputation/storage/front/mapped_file_helper.h"

#include <atomic>
#include <exception>

#include "platform/core/verified_loader.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/utils/module_paths.h"

namespace Rvn {
namespace {

std::atomic<Keelbase::mapped_file_helper*> g_binding{nullptr};

}  // namespace

bool bind_mapped_file_helper() {
    if (g_binding.load(std::memory_order_acquire)) {
        rvn_provider::trace_category(0, 2, "mapped-file helper bound already");
        return false;
    }
    try {
        // Loads, attaches, resolves the seven entries and initialises.
        auto* binding = new Keelbase::mapped_file_helper;
        g_mapped_file_module_name.store(binding->module_file_name_ex, std::memory_order_release);
        // Published before the status is judged, so a false return can still leave a binding in
        // force that needs unbinding; only an exception from the constructor leaves nothing bound.
        g_binding.store(binding, std::memory_order_release);
        if (binding->status() != 0)
            rvn_provider::trace_category(0, 1, "mapped-file helper not initialised: %u", binding->status());
        return binding->status() == 0;
    } catch (const std::exception& e) {
        rvn_provider::trace_category(0, 1, "mapped-file helper not bound: %s", e.what());
        return false;
    }
}

void unbind_mapped_file_helper() {
    // The exchange gives the object to one caller, so a repeated call finds null and returns.
    Keelbase::mapped_file_helper* binding = g_binding.exchange(nullptr, std::memory_order_acq_rel);
    if (!binding) return;
    g_mapped_file_module_name.store(nullptr, std::memory_order_release);
    binding->tear_down();
    delete binding;
}

const Keelbase::mapped_file_helper* mapped_file_helper_binding() { return g_binding.load(std::memory_order_acquire); }

}  // namespace Rvn
