// The engine configuration's JSON readers on any text: the configuration (cache,
// telemetry history, process telemetry) and the reputation-provider weights.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/text/utf.h"
#include "reputation/engine/config/engine_configuration.h"
#include "reputation/engine/config/json_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = host::text::to_utf16(std::string_view(reinterpret_cast<const char*>(data), size));
    Json::Value value;
    Rvn::parse_json_text(text, value);
    Rvn::EngineConfiguration engine;
    Rvn::read_cache_section(engine.cache, value);
    Rvn::read_telemetry_history(engine, value);
    Rvn::read_process_telemetry(engine, value);
    Rvn::ProviderWeights weights;
    Rvn::read_reputation_providers(weights, text);
    return 0;
}
