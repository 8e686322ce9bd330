/*
 * Builds a configuration over several calls on a pending copy of the current records, which
 * read_main_configuration takes and check_configuration publishes or drops. In between,
 * read_optional and apply_host_settings change the copy through run_step, which turns a standard
 * exception into false and remembers the failure.
 */
#include "reputation/engine/config/provider_seam.h"

#include "reputation/engine/config/client_configuration.h"
#include "reputation/engine/config/engine_configuration.h"

namespace Rvn {
namespace {

// The cast in view needs both structs to keep one layout, so they must change together.
static_assert(sizeof(ConfigBlock) == sizeof(SettingsBlock));
const SettingsBlock& view(const ConfigBlock& block) { return reinterpret_cast<const SettingsBlock&>(block); }

}  // namespace

template <class Step>
bool ConfigurationSeamPart::run_step(Step&& step) {
    // Without a successful main reading there is no copy to work on, so the step fails without
    // running.
    if (!pending_) return false;
    bool ok = false;
    try {
        ok = step(*pending_);
    } catch (const std::exception& e) {
        config_trace(2, "configuration: %s", e.what());
    }
    // A failed step blocks the publish for good, while later steps still run and return their own
    // result.
    pending_ok_ = pending_ok_ && ok;
    return ok;
}

bool ConfigurationSeamPart::read_main_configuration(const ConfigBlock& block, const char16_t* version,
                                                    rvn_provider::ConfigurationReading& out) {
    pending_ = store_.copy_current();
    pending_ok_ = true;
    const bool ok = run_step([&](ConfigurationRecords& r) {
        if (!Rvn::apply_host_settings(r, view(block), version)) return false;
        out.optional_readers[0] = r.engine.enterprise_server;
        out.optional_readers[1] = r.engine.cloud;
        out.optional_readers[2] = r.engine.story_graph;
        out.pool_waits = r.engine.join_workers;
        out.story_graph = get_setting_flag(view(block).settings, 71);
        return true;
    });
    // Dropping the copy makes the later calls of this run fail at once.
    if (!ok) pending_.reset();
    return ok;
}

bool ConfigurationSeamPart::read_optional(int index, const ConfigBlock& block, const char16_t* version) {
    return run_step([&](ConfigurationRecords& r) {
        switch (index) {
            case 0: return read_qrx_settings(r, view(block), version);
            case 1: return read_comms_settings(r, view(block), version);
            case 2: return read_story_graph_settings(r, view(block), version);
            // An unknown index counts as a failed step and so blocks the publish too.
            default: return false;
        }
    });
}

bool ConfigurationSeamPart::apply_host_settings(const ConfigBlock& block, const char16_t*) {
    return run_step([&](ConfigurationRecords& r) { return build_provider_table(r, view(block)); });
}

bool ConfigurationSeamPart::check_configuration(const ConfigBlock& block, const char16_t*) {
    const bool ok = run_step([&](ConfigurationRecords& r) { return read_story_graph_limits(r, view(block)); });
    if (pending_ && pending_ok_) store_.publish(std::move(pending_));
    pending_.reset();
    return ok;
}

const void* ConfigurationSeamPart::host_settings() const { return &store_.current()->engine; }

}  // namespace Rvn
