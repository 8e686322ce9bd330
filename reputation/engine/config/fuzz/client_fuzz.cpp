// The client configuration's JSON readers on any text: telemetry rates with their
// attribute lists, time-outs, back-off, transfer, hash type and the story-graph section.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/text/utf.h"
#include "reputation/engine/config/json_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = host::text::to_utf16(std::string_view(reinterpret_cast<const char*>(data), size));
    Json::Value value;
    if (!Rvn::parse_json_text(text, value)) return 0;
    Rvn::ConfigurationRecords records;
    for (const char* version : {"2.1.4.1590", "<error>"})
        Rvn::read_telemetry_rates(records.cloud.telemetry, value, version, {1, 2});
    try {
        const Json::Value& ktn = value["ktn"];
        Rvn::BackoffRead read;
        Rvn::read_timeouts(records.cloud, ktn);
        Rvn::read_backoff(records.cloud, ktn, read);
        Rvn::read_transfer(records.cloud, ktn);
        Rvn::read_json_wstring(ktn, "ad");
        Rvn::read_hash_type(records.cloud, value);
        Rvn::read_story_graph_section(records, value["story_graph"]);
    } catch (const std::exception&) {
        // A top level that is no object: the steps turn this into a failure.
    }
    return 0;
}
