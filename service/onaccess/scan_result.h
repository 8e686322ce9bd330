// One scanner's answer for one scan request event, and the consolidated final answer:
// which scanners contributed, the reputation, the reaction, the detection, versions,
// timings and the repair outcome. Copied by value; a record has no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/onaccess/scan_types.h"

namespace Repair {
struct Item;
}
namespace Rvn {
class IAttributeBag;
}

namespace halvo {

// 16 bytes: size (16) then four 16-bit parts.
struct version_record {
    std::uint64_t size = 16;
    std::uint16_t parts[4] = {0, 0, 0, 0};
};
static_assert(sizeof(version_record) == 16);

// A safety-framework detection of the engine.
struct trv3_detection {
    std::u16string name;
    std::string content_id;
    std::uint64_t attributes = 0;
};

// A safety-framework telemetry record of the engine: the attribute it fills (type in bits
// 0 to 3, flags in bits 4 to 7, identifier from bit 8) and its bytes.
struct trv3_telemetry {
    std::uint32_t attribute_id = 0;
    std::vector<std::uint8_t> data;
};

// The signature engine's description of its detection.
struct engine_detection {
    // [1] the engine's detection identifier, [2] its detection type (900: not reportable).
    std::uint32_t lead[4] = {0, 0, 0, 0};
    std::u16string name;  // at most 255 characters
    // engine version major, minor; content version major, minor; confidence (percent);
    // two further values; the engine's reputation; a further value.
    std::uint32_t info[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::array<std::uint8_t, 16> extra{};
    std::vector<trv3_detection> trv3;
    std::vector<halvo::trv3_telemetry> trv3_telemetry;
    std::vector<std::uint64_t> second;

    std::uint32_t identifier() const { return lead[1]; }
    std::uint32_t type() const { return lead[2]; }
    std::uint32_t confidence() const { return info[4]; }
    std::uint32_t reputation() const { return info[7]; }
    // The engine's final status: 1 when it read the object and judged it; 6 not scanned.
    std::uint32_t final_status() const { return info[8]; }
};

inline constexpr std::uint32_t kEngineStatusJudged = 1;
inline constexpr std::uint32_t kEngineStatusNotScanned = 6;

// What the engine scanner reports; its safety-framework records carry wide content ids.
struct engine_scan_record {
    std::uint32_t lead[4] = {0, 0, 0, 0};
    std::u16string name;
    std::uint32_t info[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::array<std::uint8_t, 16> extra{};
    struct trv3_record {
        std::u16string name;
        std::u16string content_id;
        std::uint64_t attributes = 0;
    };
    std::vector<trv3_record> trv3;
    std::vector<halvo::trv3_telemetry> trv3_telemetry;
    std::vector<std::uint64_t> second;
};

// The reputation module's answer.
struct rvn_module_result {
    std::uint32_t flags = 0;  // bit 24: answered from the module's cache
    std::vector<std::uint32_t> scanner_ids;
    std::int32_t monitoring_requested = 0;
    bool final = false;
    std::uint32_t reputation = 0;
    std::uint64_t reputation_flags = 0;
    std::string message;  // UTF-8
};

struct ztk_answer {
    std::uint32_t reputation = 0;
    std::uint64_t reputation_flags = 0;
    version_record profiler_version;
    version_record profiler_content_version;
    std::u16string text;
};

struct kestrin_detection {
    std::int32_t id = 0;
    std::u16string name;
    std::uint16_t version[2] = {0, 0};
    bool silent = false;
    // The process the behaviour engine convicted, and the object it names.
    std::uint32_t process_id = 0;
    std::u16string object_path;
};

struct kestrin_static_info {
    std::uint32_t duration_ms = 0;
    std::u16string name;
    std::uint32_t reputation = 0;
    std::uint16_t content_version[2] = {0, 0};
    std::uint16_t engine_version[2] = {0, 0};
};

// What the repair road reports.
struct repair_result {
    std::array<std::uint8_t, 16> identity{};
    std::int32_t code = 0;
    struct item {
        std::int32_t kind = 0;  // 1, 2 path items; others carry a process id
        std::u16string path;
        std::uint32_t process_id = 0;
        std::uint32_t reputation = 0;
        std::int32_t code = 0;  // 0 failed, 1 complete, 2 and 3 partial
    };
    std::vector<item> items;
};

// The record that tells the reputation module what a scanner found. It crosses the
// library boundary: fixed layout, 1120 bytes, unset bytes zero.
struct rvn_update_record {
    std::uint32_t size = 1120;
    std::uint32_t zero = 0;
    std::uint32_t scanner_id = 0;
    std::uint32_t reputation = 0;
    double weight1 = 1.0;
    double weight2 = 1.0;
    std::uint64_t flags = 0;
    const char* content_id = nullptr;
    char16_t name[520] = {};
    version_record engine_version;
    version_record content_version;
};
static_assert(sizeof(rvn_update_record) == 1120);
static_assert(offsetof(rvn_update_record, scanner_id) == 8);
static_assert(offsetof(rvn_update_record, weight1) == 16);
static_assert(offsetof(rvn_update_record, flags) == 32);
static_assert(offsetof(rvn_update_record, content_id) == 40);
static_assert(offsetof(rvn_update_record, name) == 48);
static_assert(offsetof(rvn_update_record, engine_version) == 1088);
static_assert(offsetof(rvn_update_record, content_version) == 1104);

// The reputation module's scanner identifiers of the scanner kinds 0 to 5.
std::uint32_t rvn_scanner_id(scanner_type kind);

struct repaired_item {
    std::u16string name;
    std::uint32_t process_id = 0;
    std::uint32_t reputation = 0;
    scan_reaction reaction = scan_reaction::NONE;
};

class ScanResult {
public:
    std::vector<repaired_item> repaired_items;
    std::array<std::uint8_t, 16> identity{};
    std::u16string detection_name;
    std::int32_t repair_status = 0;
    std::uint64_t scanners = 0;
    std::int32_t monitoring_requested = 0;
    scan_result_state state = scan_result_state::NONE;
    scan_reaction reaction = scan_reaction::NONE;
    engine_detection engine;
    version_record profiler_version;
    version_record profiler_content_version;
    std::string content_id;
    version_record behaviour_engine_version;
    version_record behaviour_content_version;
    std::uint32_t reputation = 0;
    std::uint64_t reputation_flags = 0;
    std::int32_t behaviour_detection_id = 0;
    // The reputation was taken from the verdict cache: advisory, never a conviction.
    bool reputation_from_cache = false;
    // The engine answered without judging the object (its limits, a refusal, a failure):
    // no clean verdict may come of this answer.
    bool not_judged = false;
    bool from_cache = false;
    bool final = false;
    std::uint32_t timing_step = 0;
    std::int64_t step_duration = 0;
    std::uint64_t reserved = 0;
    std::int64_t repair_duration = 0;

    bool has(scanner_type kind) const { return (scanners & scanner_bit(kind)) != 0; }
    void set(scanner_type kind) { scanners |= scanner_bit(kind); }
    // A conviction: PARTIAL_REPAIR or COMPLETE_REPAIR, or a reputation of 1 to 15.
    bool is_infected() const;

    void UpdateScanInfoUsingRvn(const rvn_module_result* module_result, bool only_module);
    static scanner_type RvnScanToKolScan(std::uint32_t identifier);
    void merge_engine_detection(const engine_scan_record& record);
    void UpdateUsingZtkInfo(const ztk_answer& answer);
    void UpdateUsingKestrinDetection(const kestrin_detection& detection);
    void UpdateUsingKestrinStaticInfo(const kestrin_static_info& info);
    void UpdateWithRepairResult(const repair_result& repair);
    // Appends the records for the reputation module; false when no scanner it knows of
    // answered. The records point into this result (detection names, content ids).
    bool GetRvnUpdateInformation(std::vector<rvn_update_record>& out) const;
    std::uint64_t get_rvn_update_flags() const;
    // Writes the engine's safety-framework telemetry records into the reputation module's
    // bag, one attribute each; false (logged) when the bag refuses one.
    bool fill_trv3_telemetry_bag(Rvn::IAttributeBag& bag) const;
    // The detection part of a repair request: name, kind, identifiers, the scanner that
    // convicted, one detection. The name points into this result.
    void fill_repair_detection(Repair::Item& item) const;
    // Names of the kinds 0 to 5 whose bits are set, in ascending order.
    std::vector<std::u16string> scanner_type_names() const;
    // The same, joined by "|".
    std::u16string scanner_names_joined() const;
};

// The reputation client's update record made from an engine detection block (scanner id
// 4129, the engine's reputation or 50, confidence / 100, flags 1, name, versions).
rvn_update_record make_reputation_update(const engine_detection& engine);

}  // namespace halvo
