// The JSON side of the configuration readers (jsoncpp), for the readers' own sources,
// their tests and fuzz targets. Nothing here traces a configuration text.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "reputation/engine/config/records.h"
#include "reputation/engine/config/settings.h"

namespace Rvn {

// An empty text gives a null value and true (with an error trace); a text that does not
// parse gives false and a trace of the reader's messages.
bool parse_json_text(const std::u16string& text, Json::Value& value);

struct JsonConfiguration {
    Json::Value value;
    bool has_configuration = true;
};
// Setting 4 parsed, afresh on every call.
JsonConfiguration load_json_configuration(const SettingsBlock& block);

// True for a missing member, null, or an empty array or object.
bool is_empty_section(const Json::Value& section);

bool read_cache_section(CacheLimits& cache, const Json::Value& value);
bool read_telemetry_history(EngineConfiguration& engine, const Json::Value& value);
void read_process_telemetry(EngineConfiguration& engine, const Json::Value& value);
bool read_reputation_providers(ProviderWeights& weights, const Json::Value& value);

bool read_telemetry_rates(TelemetryRates& record, const Json::Value& section, const std::string& version,
                          const std::vector<std::uint32_t>& default_ids);
std::vector<std::uint32_t> filter_attribute_ids(const Json::Value& array, const std::string& version);
bool is_in_version_range(const Json::Value& element, const std::string& version);
bool read_timeouts(EngineSettings& settings, const Json::Value& section);

// What a run read of the back-off values, so that only those are converted.
struct BackoffRead {
    bool initial = false;
    bool maximum = false;
};
bool read_backoff(EngineSettings& settings, const Json::Value& section, BackoffRead& read);
bool read_transfer(EngineSettings& settings, const Json::Value& section);
bool read_hash_type(EngineSettings& settings, const Json::Value& value);
std::u16string read_json_wstring(const Json::Value& object, const char* key);
bool read_story_graph_section(ConfigurationRecords& records, const Json::Value& section);

}  // namespace Rvn
