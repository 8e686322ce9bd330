// The engine configuration: the settings block checked and turned into the engine
// record, with the cache limits and lifetimes, the telemetry history, the reputation
// change reporting switch, the provider weight table and the module paths.
#pragma once

#include <cstdint>
#include <string>

#include "reputation/engine/config/records.h"
#include "reputation/engine/config/settings.h"

namespace Rvn {

inline constexpr std::uint32_t kConfigurationFailed = 0xC030002A;

// The scanner ids the weight table may name.
bool is_known_scanner_id(std::uint32_t id);

bool validate_settings_block(const SettingsBlock& block);

// Fills `records.engine` (and the checkpoint values beside it) from the block; `version`
// is this library's file version text ("a.b.c.d" or "<error>"). Throws the type-check
// error for a setting of another type.
bool apply_host_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version);

// The weights JSON text (setting 48) into the table; an empty text gives an empty table.
bool read_reputation_providers(ProviderWeights& weights, const std::u16string& text);

// Paths bag keys 1 to 3, else this library's folder with the default file names.
bool read_module_paths(EngineConfiguration& engine, IAttributeBag* paths);

}  // namespace Rvn
