// The engine's content files, as vyrcore reads them. Signatures are ClamAV databases
// (files with ClamAV's extensions); a signature file whose name holds "-light." is part
// of the light set that the low-memory mode keeps. Beside them, files of ours:
//   halvo.version  "major.minor" of the content;
//   halvo.trv3     TRV3 data of signatures: name, content id, attribute (hex), telemetry
//                  "id=hexbytes" items separated by commas (tab-separated fields);
//   halvo.trust    trust information: SHA-256 (hex) of a file, tab, trust flags (hex);
//   pp-<id>.dat    point-product data item <id>.
// Parsers skip bad lines (and count them); they never read out of bounds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::engine::content {

struct Trv3Entry {
    std::string content_id;
    std::uint64_t attribute = 0;
    std::vector<std::pair<std::uint32_t, std::string>> telemetry;
};

std::map<std::string, Trv3Entry> parse_trv3(std::string_view text, std::size_t* bad_lines = nullptr);
// Keys are lower-case hex digests.
std::map<std::string, std::uint32_t> parse_trust(std::string_view text, std::size_t* bad_lines = nullptr);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view text);

bool is_signature_file(std::string_view name);
bool is_light_signature_file(std::string_view name);
std::optional<std::uint32_t> point_product_id(std::string_view name);
// Any file a content update may bring.
bool is_content_file(std::string_view name);

// The engine's virus type for a detection name (potentially unwanted: 2; else malware: 1).
std::uint32_t virus_type_for(std::string_view name);
// ClamAV marks names from databases it did not sign; the engine reports the plain name.
std::string plain_name(std::string_view name);

}  // namespace host::engine::content
