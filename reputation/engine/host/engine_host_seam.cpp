/*
 * Connects the provider to the engine through two process-wide objects, one for the engine host
 * and one for the data providers. Configuration calls are forwarded to a single configuration
 * member, and the story graph settings are read back from the records its store currently holds.
 * The data side keeps no host of its own: it looks up the current one each time it collects.
 * install_engine_host_seam puts both objects into the neighbours table, through which the provider
 * reaches them.
 */
#include "reputation/engine/host/engine_host_seam.h"

#include <algorithm>
#include <new>

#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/providers/host/provider_seam.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/process/qbt_generator.h"
#include "reputation/storage/hashpaths/hash_paths.h"

namespace Rvn {

bool EngineHostSeam::read_main_configuration(const ConfigBlock& block, const char16_t* version,
                                             rvn_provider::ConfigurationReading& out) {
    return configuration_.read_main_configuration(block, version, out);
}

bool EngineHostSeam::read_optional(int index, const ConfigBlock& block, const char16_t* version) {
    return configuration_.read_optional(index, block, version);
}

bool EngineHostSeam::apply_host_settings(const ConfigBlock& block, const char16_t* version) {
    return configuration_.apply_host_settings(block, version);
}

bool EngineHostSeam::check_configuration(const ConfigBlock& block, const char16_t* version) {
    return configuration_.check_configuration(block, version);
}

const void* EngineHostSeam::host_settings() { return configuration_.host_settings(); }

std::unique_ptr<rvn_provider::IEngineHost> EngineHostSeam::create_engine_host(
    rvn_provider::SampleCallback callback, void* context, std::shared_ptr<IObserverManager> observers,
    std::shared_ptr<IThreadPool> pool) {
    auto host = std::make_unique<RvnEngineHost>(callback, context, std::move(observers), std::move(pool));
    // The files a hash or certificate reset reaches: those the module's reputation cache
    // links to the key (none while no cache is published).
    host->set_linked_names([](const std::uint8_t* key, std::size_t size, std::uint32_t kind,
                              std::vector<std::u16string>& out) {
        // The published cache is looked up on each call, not captured, so a cache published after
        // the host was made is still used.
        if (HashPaths* cache = HashPaths::published()) cache->collect_by_type(key, size, kind, out);
    });
    return host;
}

IAttributeBag* EngineHostSeam::create_attribute_bag() { return AttributeBagComplexWrapper::create(); }

// Null stands for a null or empty source as well as for a failed copy, so a caller cannot tell
// these apart by the result.
IAttributeBag* EngineHostSeam::copy_attribute_bag(IAttributeBag* bag) {
    if (!bag || bag->GetCount() == 0) return nullptr;
    AttributeBagComplexWrapper* copy = AttributeBagComplexWrapper::create();
    if (copy && copy->Append(bag) != 0) {
        copy->Release();
        return nullptr;
    }
    return copy;
}

// Copies the items by value. Attributes without an item are skipped, so the result can be shorter
// than the bag's count: three attributes, one of them unwrapping to null, give two items.
std::vector<RvnItem> EngineHostSeam::bag_items(IAttributeBag* bag) {
    std::vector<RvnItem> items;
    if (!bag) return items;
    std::uint64_t n = bag->GetCount();
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        IAttribute* attribute = bag->GetAttribute(i);
        auto** item = attribute ? static_cast<RvnItem**>(attribute->Unwrap()) : nullptr;
        if (item && *item) items.push_back(**item);
    }
    return items;
}

void EngineHostSeam::trace_statistics() {
    for (const auto& [name, value] : make_statistic_list())
        rvn_provider::trace(4, "statistic %s: %llu", name.c_str(), static_cast<unsigned long long>(value));
}

void EngineHostSeam::count_statistic(const char16_t* name) {
    if (!name) return;
    NarrowText narrow;
    narrow.from_wide(name);
    if (narrow.text) get_stats_provider().count(narrow.text);
}

std::vector<std::pair<std::string, std::uint64_t>> EngineHostSeam::statistics() { return make_statistic_list(); }

// On false, `out` is left untouched. The local shared pointer keeps one set of records alive, so
// the values all come from the same configuration even if a new one is put in force meanwhile.
bool EngineHostSeam::story_graph_reports(QBTSettings& out) {
    std::shared_ptr<const ConfigurationRecords> records = configuration_.store().current();
    if (!records || !records->engine.configured) return false;
    out.story_graph = records->storage.enabled != 0;
    // Setting 72 as the "story_graph" section left it: off without the section or without
    // "enable_telemetry".
    out.enable_telemetry = records->engine.story_graph != 0;
    // Clamped before the unsigned cast: a delay of -1 becomes 0 instead of 18446744073709551615
    // seconds, while 30 stays 30.
    out.telemetry_delay_s = static_cast<std::uint64_t>(std::max(records->storage.telemetry_delay, 0));
    out.qbt_pruning_threshold = records->storage.pruning_threshold;
    out.report_attribute_ids = records->story_graph.telemetry.attribute_ids;
    return true;
}

EngineHostSeam& engine_host_seam() {
    static EngineHostSeam seam;
    return seam;
}

DataProvidersSeam& data_providers_seam() {
    static DataProvidersSeam seam([](const std::function<void(IRvnDataProviderHost&)>& collect) {
        bool ran = false;
        // `collect` runs with the host's lock held shared, so it must not take that lock
        // exclusively. `ran` stays false when there is no usable host or the host has no data
        // providers yet.
        with_current_host([&](RvnEngineHost& current) {
            if (std::shared_ptr<IRvnDataProviderHost> host = current.data_providers()) {
                collect(*host);
                ran = true;
            }
        });
        return ran;
    });
    return seam;
}

void install_engine_host_seam() {
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
    // Each slot is filled only when empty, so an implementation set earlier is kept and a repeated
    // call changes nothing.
    if (!n.engine) n.engine = &engine_host_seam();
    if (!n.data) n.data = &data_providers_seam();
}

}  // namespace Rvn
