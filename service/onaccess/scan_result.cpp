/*
 * Gathers the answers of several scanners about one object into a single result, then turns that
 * result into records for the reputation module. A scanner's answer marks bits in the scanner set
 * and overwrites the shared reputation, so when several answers are applied, the last one decides
 * the reputation. The reporting side reads the same bits to choose which scanner to speak for and
 * which version fields to send. A repair outcome is applied to the same reaction and reputation,
 * and the infected test is computed from those two on demand rather than stored.
 */
#include "service/onaccess/scan_result.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/text/utf.h"
#include "reputation/engine/values.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo {

namespace {

// Indexed by the numeric value of scanner_type, kinds 0 to 5, and searched in the other direction
// by RvnScanToKolScan. The order must therefore follow the enum: index 2 holds 4144, so Kestrin is
// sent as 4144 and 4144 is read back as Kestrin.
constexpr std::uint32_t kScannerIds[6] = {4113, 4129, 4144, 4161, 4225, 4241};

// Copies at most 519 characters so that the terminator always fits in the 520-element array; a
// longer name is truncated.
void copy_name(char16_t (&out)[520], const std::u16string& name) {
    const std::size_t n = std::min<std::size_t>(name.size(), 519);
    std::memcpy(out, name.data(), n * sizeof(char16_t));
    out[n] = 0;
}

std::u16string cut(const std::u16string& s, std::size_t limit) { return s.substr(0, std::min(s.size(), limit)); }

}  // namespace

// Kinds outside the table, such as KolCache (6) and Unknown (99), give 0 instead of reading past
// its end.
std::uint32_t rvn_scanner_id(scanner_type kind) {
    const auto k = static_cast<std::uint32_t>(kind);
    return k < 6 ? kScannerIds[k] : 0;
}

// REPAIR_FAILED is not among the reactions tested, so after a failed repair the answer depends on
// the reputation alone. A complete repair still counts as infected even though its reputation
// becomes 70.
bool ScanResult::is_infected() const {
    return reaction == scan_reaction::PARTIAL_REPAIR || reaction == scan_reaction::COMPLETE_REPAIR ||
           reputation::is_dirty(reputation);
}

scanner_type ScanResult::RvnScanToKolScan(std::uint32_t identifier) {
    for (std::uint32_t k = 0; k < 6; ++k)
        if (kScannerIds[k] == identifier) return static_cast<scanner_type>(k);
    KOL_LOG(4, u"unknown RVN scanner type %u", identifier);
    return scanner_type::Unknown;
}

// Without a module result only the reputation is reset; the scanner bits, detection name and flags
// keep what earlier calls stored.
void ScanResult::UpdateScanInfoUsingRvn(const rvn_module_result* module_result, bool only_module) {
    if (!module_result) {
        KOL_LOG(3, u"Warning: RVN Result is null, check RVN scanner logs above for detail!");
        reputation = 0;
        return;
    }
    if (only_module) {
        set(scanner_type::Rvn);
    } else {
        // The module may answer on behalf of other scanners, so each identifier it lists is turned
        // back into a kind and marked. For example, {4129, 7} marks RiRiduda and only logs the 7.
        for (std::uint32_t id : module_result->scanner_ids) {
            const scanner_type k = RvnScanToKolScan(id);
            // Unknown is 99, and shifting a 64-bit value by that much is undefined, so it must
            // never reach set().
            if (k != scanner_type::Unknown) set(k);
        }
        // Tests the whole set, including bits from earlier calls: Rvn is credited only when no
        // scanner at all is marked.
        if (scanners == 0) set(scanner_type::Rvn);
    }
    from_cache = (module_result->flags & (1u << 24)) != 0;
    monitoring_requested = module_result->monitoring_requested;
    final = module_result->final;
    reputation = module_result->reputation;
    reputation_flags = module_result->reputation_flags;
    // An empty message keeps the detection name another scanner may already have supplied.
    if (!module_result->message.empty()) detection_name = host::text::to_utf16(module_result->message);
}

// Identifiers, name, versions and reputation are replaced, while the trv3 detections and telemetry
// are appended, so merging a second record keeps the lists of the first.
void ScanResult::merge_engine_detection(const engine_scan_record& record) {
    set(scanner_type::RiRiduda);
    std::copy(std::begin(record.lead), std::end(record.lead), engine.lead);
    engine.name = cut(record.name, 255);
    std::copy(std::begin(record.info), std::end(record.info), engine.info);
    engine.extra = record.extra;
    engine.second = record.second;
    for (const auto& t : record.trv3)
        engine.trv3.push_back({t.name, host::text::to_utf8(t.content_id), t.attributes});
    engine.trv3_telemetry.insert(engine.trv3_telemetry.end(), record.trv3_telemetry.begin(),
                                 record.trv3_telemetry.end());
    // Must come before the not_judged test below, because is_infected() reads this field. The
    // engine's own value stays unmapped in engine.info, and make_reputation_update sends that one.
    reputation = reputation::map(engine.reputation());
    // A clean answer counts only when the engine read the object: a scan past its
    // limits, a refused or failed scan leaves the status at another value (0 when no
    // scan ran at all).
    not_judged = !is_infected() && engine.final_status() != kEngineStatusJudged;
}

void ScanResult::UpdateUsingZtkInfo(const ztk_answer& answer) {
    set(scanner_type::Ztk);
    reputation = answer.reputation;
    reputation_flags = answer.reputation_flags;
    profiler_version = answer.profiler_version;
    profiler_content_version = answer.profiler_content_version;
    // Empty text leaves both the detection name and the content id as they were.
    if (!answer.text.empty()) {
        detection_name = answer.text;
        const auto dot = answer.text.rfind(u'.');
        // The content id is whatever follows the last dot: "A.B.12" gives "12", text without a dot
        // is used whole, and a trailing dot gives an empty id.
        content_id = host::text::to_utf8(dot == std::u16string::npos ? answer.text : answer.text.substr(dot + 1));
    }
    const auto& p = profiler_version.parts;
    const auto& c = profiler_content_version.parts;
    KOL_LOG(1, u"ZTK profiler version : %u.%u.%u.%u, content version : %u.%u.%u.%u, content_id : '%hs'", p[0], p[1],
            p[2], p[3], c[0], c[1], c[2], c[3], content_id);
}

void ScanResult::UpdateUsingKestrinDetection(const kestrin_detection& detection) {
    set(scanner_type::Kestrin);
    // The behaviour engine sends no reputation of its own; any detection it reports is a
    // conviction, so is_infected() becomes true from here.
    reputation = reputation::known_dirty;
    behaviour_detection_id = detection.id;
    detection_name = detection.name;
    behaviour_content_version.parts[0] = 1;
    behaviour_content_version.parts[1] = 0;
    // The two halves arrive in reverse order: version {5, 2} is stored as 2.5. The static variant
    // below copies its pairs straight across.
    behaviour_engine_version.parts[0] = detection.version[1];
    behaviour_engine_version.parts[1] = detection.version[0];
    if (detection.silent) {
        // Added with OR so that flags taken from an earlier answer survive.
        reputation_flags |= rep_flags::silent;
        KOL_LOG(1, u"Updated flags to indicate a silent detection: '%llu'.", reputation_flags);
    }
    KOL_LOG(1, u"Kestrin Behavioral engine version : %u.%u, content version : %u.%u",
            behaviour_engine_version.parts[0], behaviour_engine_version.parts[1], behaviour_content_version.parts[0],
            behaviour_content_version.parts[1]);
}

// Writes the same behaviour version fields as UpdateUsingKestrinDetection, so they describe
// whichever of the two ran last. The name and reputation are taken as given, even when empty or
// zero.
void ScanResult::UpdateUsingKestrinStaticInfo(const kestrin_static_info& info) {
    KOL_LOG(3, u"Vq Static scan took %lu ms", info.duration_ms);
    set(scanner_type::KestrinStatic);
    detection_name = info.name;
    reputation = info.reputation;
    behaviour_content_version.parts[0] = info.content_version[0];
    behaviour_content_version.parts[1] = info.content_version[1];
    behaviour_engine_version.parts[0] = info.engine_version[0];
    behaviour_engine_version.parts[1] = info.engine_version[1];
    KOL_LOG(1, u"Kestrin Static engine version : %u.%u, content version : %u.%u", behaviour_engine_version.parts[0],
            behaviour_engine_version.parts[1], behaviour_content_version.parts[0], behaviour_content_version.parts[1]);
}

void ScanResult::UpdateWithRepairResult(const repair_result& repair) {
    identity = repair.identity;
    for (const auto& it : repair.items) {
        repaired_item r;
        // Only kinds 1 and 2 carry a path; for other kinds the name stays empty and the process id
        // identifies the item.
        if (it.kind == 1 || it.kind == 2) r.name = it.path;
        r.process_id = it.process_id;
        r.reputation = it.reputation;
        switch (it.code) {
            case 0: r.reaction = scan_reaction::REPAIR_FAILED; break;
            case 1: r.reaction = scan_reaction::COMPLETE_REPAIR; break;
            case 2:
            case 3: r.reaction = scan_reaction::PARTIAL_REPAIR; break;
            default: r.reaction = scan_reaction::NONE; break;
        }
        repaired_items.push_back(std::move(r));
    }
    // Shifted by one so that 0 keeps meaning that no repair status was recorded: codes 0 to 3
    // become 1 to 4, and any other code leaves the previous status.
    if (repair.code >= 0 && repair.code <= 3) repair_status = repair.code + 1;
    KOL_LOG(3, u"Repaired %zu items, result=%d", repair.items.size(), repair.code);
    if (repair.items.empty()) {
        KOL_LOG(1, u"No items actually repaired, setting state to failed");
        // The dirty reputation is what keeps this result infected, since the REPAIR_FAILED
        // reaction does not count by itself.
        reputation = reputation::known_dirty;
        reaction = scan_reaction::REPAIR_FAILED;
        return;
    }
    // Earlier calls may have left items in the list, so this finds the first one added now: 5
    // items in total with 3 new gives index 2. That item alone decides the overall reaction and
    // reputation.
    const repaired_item& first = repaired_items[repaired_items.size() - repair.items.size()];
    reaction = first.reaction;
    reputation = reaction == scan_reaction::COMPLETE_REPAIR ? reputation::might_be_trusted : first.reputation;
}

rvn_update_record make_reputation_update(const engine_detection& engine) {
    rvn_update_record r;
    r.scanner_id = 4129;
    // Zero means the engine gave no reputation and is sent as 50, the unknown value.
    r.reputation = engine.reputation() ? engine.reputation() : 50;
    // Dividing by a floating-point 100 keeps the fraction: a confidence of 75 becomes 0.75.
    r.weight1 = engine.confidence() / 100.0;
    r.weight2 = 1.0;
    r.flags = 1;
    copy_name(r.name, cut(engine.name, 256));
    r.engine_version.parts[0] = static_cast<std::uint16_t>(engine.info[0]);
    r.engine_version.parts[1] = static_cast<std::uint16_t>(engine.info[1]);
    r.content_version.parts[0] = static_cast<std::uint16_t>(engine.info[2]);
    r.content_version.parts[1] = static_cast<std::uint16_t>(engine.info[3]);
    return r;
}

// Only one scanner is reported, the first match in the order Kestrin, Ztk, Rvn, RiRiduda,
// KestrinStatic, EngrixTrustDat. With both Rvn and RiRiduda marked, a single Rvn record goes out.
// Records are appended, and out is untouched when the method returns false.
bool ScanResult::GetRvnUpdateInformation(std::vector<rvn_update_record>& out) const {
    auto simple = [&](scanner_type kind) {
        rvn_update_record r;
        r.scanner_id = rvn_scanner_id(kind);
        r.reputation = reputation;
        r.flags = reputation_flags;
        copy_name(r.name, detection_name);
        return r;
    };
    if (has(scanner_type::Kestrin)) {
        auto r = simple(scanner_type::Kestrin);
        r.engine_version = behaviour_engine_version;
        r.content_version = behaviour_content_version;
        out.push_back(r);
    } else if (has(scanner_type::Ztk)) {
        auto r = simple(scanner_type::Ztk);
        r.engine_version = profiler_version;
        r.content_version = profiler_content_version;
        // The name is copied into the record but this is a bare pointer, so the result must
        // outlive the record and its content_id must not change meanwhile.
        r.content_id = content_id.c_str();
        out.push_back(r);
    } else if (has(scanner_type::Rvn)) {
        out.push_back(simple(scanner_type::Rvn));
    } else if (has(scanner_type::RiRiduda)) {
        if (engine.trv3.empty()) {
            out.push_back(make_reputation_update(engine));
        } else {
            // One record per detection, sharing the engine's reputation, weight and versions.
            // Iterating by reference matters, since content_id points into the list element and a
            // copy would leave it dangling.
            for (const auto& t : engine.trv3) {
                auto r = make_reputation_update(engine);
                copy_name(r.name, t.name);
                r.content_id = t.content_id.c_str();
                // The bits add to the base flags of 1: attributes 0x9 give 0x8000009. Bit 0x4 is
                // handled separately by get_rvn_update_flags.
                if (t.attributes & 0x1) {
                    r.flags |= rep_flags::cloud_dependent;
                    KOL_LOG(1, u"Adding trv3 detection flag RepCloudDependent");
                }
                if (t.attributes & 0x8) {
                    r.flags |= rep_flags::silent;
                    KOL_LOG(1, u"Adding trv3 detection flag RepIsSilent");
                }
                out.push_back(r);
            }
        }
    } else if (has(scanner_type::KestrinStatic)) {
        auto r = simple(scanner_type::KestrinStatic);
        r.engine_version = behaviour_engine_version;
        r.content_version = behaviour_content_version;
        out.push_back(r);
    } else if (has(scanner_type::EngrixTrustDat)) {
        out.push_back(simple(scanner_type::EngrixTrustDat));
    } else {
        // A result marked only by the verdict cache is an expected case, so it returns false
        // without the log entry.
        if (!has(scanner_type::KolCache))
            KOL_LOG(4, u"Cannot get RVN update info - do not have results from any scanner we know of.");
        return false;
    }
    return true;
}

// One detection asking for a refresh is enough, and this holds even if GetRvnUpdateInformation
// reports another scanner ahead of the engine.
std::uint64_t ScanResult::get_rvn_update_flags() const {
    if (!has(scanner_type::RiRiduda)) return 0;
    for (const auto& t : engine.trv3) {
        if (t.attributes & 0x4) {
            KOL_LOG(1, u"Adding trv3 detection flag RefreshRvnReputation");
            return 1;
        }
    }
    return 0;
}

// A failure partway returns at once and leaves the attributes already written in place, so a bag
// is complete only when this returns true. With no telemetry the bag is resized to zero and the
// call succeeds.
bool ScanResult::fill_trv3_telemetry_bag(Rvn::IAttributeBag& bag) const {
    const auto& records = engine.trv3_telemetry;
    // The top bit of a return code marks failure; other nonzero codes are accepted.
    if (const std::uint32_t rc = bag.Resize(records.size()); rc & 0x80000000u) {
        KOL_LOG(4, u"Unable to resize attribute bag, RvnRepErrorType : %u", rc);
        return false;
    }
    KOL_LOG(1, u"Resized attribute bag for %zu items ", records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        Rvn::IAttribute* attribute = bag.GetAttribute(i);
        if (!attribute) {
            KOL_LOG(4, u"Failed to get an attribute's bag attribute");
            return false;
        }
        const trv3_telemetry& record = records[i];
        // The bytes as a value of the record's type; texts get their terminator here.
        Rvn::RvnAttributeDesc desc{};
        // For attribute_id 0x1252 the type is 2, the key 0x12 and the flags 0x50; the flags are
        // masked but not shifted down.
        desc.type = record.attribute_id & 0xF;
        desc.key = record.attribute_id >> 8;
        desc.flags = record.attribute_id & 0xF0;
        // These buffers are declared outside the switch because desc.value may point into them,
        // and they must still exist when Assign runs.
        std::u16string wide;
        std::string narrow;
        std::vector<std::int32_t> list;
        switch (desc.type) {
        case Rvn::ATTR_TYPE_INT32:
        case Rvn::ATTR_TYPE_INT64:
        case Rvn::ATTR_TYPE_UINT32:
        case Rvn::ATTR_TYPE_UINT64:
            // The size limit stops a long record from writing past the value; a short one leaves
            // the remaining bytes as desc{} set them.
            std::memcpy(&desc.value, record.data.data(), std::min(record.data.size(), sizeof desc.value));
            break;
        case Rvn::ATTR_TYPE_WSTRING:
            // Whole characters only: 7 bytes give 3 characters and the odd byte is dropped. The
            // text is then cut at its first null, if it has one.
            wide.resize(record.data.size() / sizeof(char16_t));
            std::memcpy(wide.data(), record.data.data(), wide.size() * sizeof(char16_t));
            wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
            desc.value = reinterpret_cast<std::uintptr_t>(wide.c_str());
            break;
        case Rvn::ATTR_TYPE_CSTRING:
            narrow.assign(record.data.begin(), record.data.end());
            narrow.resize(std::char_traits<char>::length(narrow.c_str()));
            desc.value = reinterpret_cast<std::uintptr_t>(narrow.c_str());
            break;
        case Rvn::ATTR_TYPE_INT32_LIST:
            list.resize(record.data.size() / sizeof(std::int32_t));
            std::memcpy(list.data(), record.data.data(), list.size() * sizeof(std::int32_t));
            desc.value = reinterpret_cast<std::uintptr_t>(list.data());
            // Counted in elements, so 10 bytes give 2, whereas the default case below counts
            // bytes.
            desc.length = list.size();
            break;
        default:  // buffers, and types the bag refuses
            desc.value = reinterpret_cast<std::uintptr_t>(record.data.data());
            desc.length = record.data.size();
            break;
        }
        // If Assign throws, this preset code is what the check below sees and logs.
        std::uint32_t rc = Rvn::kRvnInvalidParameter;
        try {
            rc = attribute->Assign(desc);
        } catch (const std::exception&) {
        }
        if (rc & 0x80000000u) {
            KOL_LOG(4, u"Failed to set attribte data,  RvnRepErrorType : %u", rc);
            return false;
        }
        attribute->SetKey(desc.key, desc.flags);
    }
    KOL_LOG(1, u"Attribute bag was populated with %zu items", records.size());
    return true;
}

std::vector<std::u16string> ScanResult::scanner_type_names() const {
    std::vector<std::u16string> names;
    // Stops at 5 because the cache bit, 6, is no scanner and would be printed as "Invalid".
    for (std::uint32_t k = 0; k <= 5; ++k)
        if (scanners & (std::uint64_t{1} << k)) names.emplace_back(scanner_type_name(k));
    return names;
}

std::u16string ScanResult::scanner_names_joined() const {
    std::u16string joined;
    for (const auto& n : scanner_type_names()) {
        // The separator goes in front of every name but the first: bits 1 and 3 give
        // "RiRiduda|Ztk", and an empty set gives an empty string.
        if (!joined.empty()) joined += u'|';
        joined += n;
    }
    return joined;
}

}  // namespace halvo
