/*
 * Turns the host's settings block into the engine record of a configuration set.
 * apply_host_settings drives the work: it checks the block, copies flags, numbers and texts, then
 * reads the JSON text of setting 4 for the cache and telemetry values, the JSON text of setting 48
 * for the provider weights, and last the module paths. The record arrives as a copy of the set in
 * force, so lists are cleared before they are refilled. The JSON readers catch their own
 * exceptions, and a false from the cache, history or weight reader fails the whole run.
 */
#include "reputation/engine/config/engine_configuration.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <sstream>

#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "reputation/engine/config/json_readers.h"
#include "reputation/engine/config/version.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/utils/module_paths.h"

namespace Rvn {
namespace {

// Each id here fits in 16 bits, which the weight table relies on, since its key is a
// std::uint16_t. A larger id would be cut when stored and could not be found again.
constexpr std::uint32_t kKnownScannerIds[] = {0x1011, 0x1021, 0x1030, 0x1041, 0x1050, 0x1060, 0x1070, 0x1081,
                                              0x1091, 0x10A1, 0x10B1, 0x10C0, 0x10D0, 0x10E0, 0x10F1};
constexpr std::uint32_t kAlwaysCountedScanner = 0x1011;

// A JSON integer; out-of-range and non-numeric values throw (as every conversion error).
std::int32_t json_int(const Json::Value& section, const char* key) { return section.get(key, 0).asInt(); }

// One set's lifetimes from a section (keys: prefix, class word or none, "TTL", suffix).
void read_lifetime_set(CacheLimits::LifetimeSet& set, const Json::Value& section) {
    // The order is that of the rows in a LifetimeSet, because the loops below pair set[r] with
    // kPrefixes[r]. A key is glued together from its parts: "hash" with "Clean" gives
    // "hashCleanTTL", and "defaultCacheEvent" with the minutes suffix gives
    // "defaultCacheEventTTLMinutes".
    static const char* const kPrefixes[] = {"cert",
                                            "hash",
                                            "ip",
                                            "defaultNonCacheEvent",
                                            "defaultCacheEvent",
                                            "defaultCacheNetworkFile"};
    auto apply = [&](std::array<std::int32_t, 3>& row, const std::string& prefix, const char* suffix,
                     std::int64_t factor) {
        auto read = [&](const char* word) -> std::int32_t {
            // The product is formed in 64 bits so that the range check sees the true value:
            // 40000000 minutes become 2400000000 seconds, above the 32-bit maximum of 2147483647,
            // and throw. The exception ends in read_cache_section, which refuses the whole
            // section.
            const std::int64_t v = static_cast<std::int64_t>(json_int(section, (prefix + word + "TTL" + suffix).c_str())) *
                                   factor;
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                throw Json::RuntimeError("lifetime out of range");
            return static_cast<std::int32_t>(v);
        };
        // Runs from the general key to the specific one, so the order matters. With "ipTTL" 100
        // and "ipNormalTTL" 50 the row first becomes 100 throughout, then normal and suspect drop
        // to 50 while clean stays at 100; an "ipSuspectTTL" would still override the last. A value
        // of 0 counts as absent and leaves the row as it was.
        if (std::int32_t v = read("")) row = {v, v, v};
        if (std::int32_t v = read("Clean")) row[CacheLimits::kClean] = v;
        if (std::int32_t v = read("Normal")) row[CacheLimits::kNormal] = row[CacheLimits::kSuspect] = v;
        if (std::int32_t v = read("Suspect")) row[CacheLimits::kSuspect] = v;
    };
    for (std::size_t r = 0; r < 6; ++r) apply(set[r], kPrefixes[r], "", 1);
    // Comes after the seconds pass, so a minutes key wins over a seconds key for the same entry.
    // Only the rows from kNonCacheEventRow on have minutes keys.
    for (std::size_t r = CacheLimits::kNonCacheEventRow; r < 6; ++r) apply(set[r], kPrefixes[r], "Minutes", 60);
}

// "major.minor" (the first dot; both sides whole base-10 integers) or "*" for 0.0.
bool parse_version_pair(const std::string& text, std::int32_t& major, std::int32_t& minor) {
    // The pair 0.0 is what find_provider_weight treats as matching anything, so the text "0.0" has
    // the same effect as "*".
    if (text == "*") {
        major = minor = 0;
        return true;
    }
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    auto whole = [](std::string_view side, std::int32_t& out) {
        if (side.empty()) return false;
        auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), out);
        // Requires the number to use up its whole side. "5.1" gives 5 and 1, while "5.1.2" fails
        // because "1.2" is not read to its end, and "5." fails on the empty side.
        return ec == std::errc() && end == side.data() + side.size();
    };
    std::string_view view(text);
    return whole(view.substr(0, dot), major) && whole(view.substr(dot + 1), minor);
}

void trace_lifetimes(const CacheLimits& cache) {
    static const char* const kNames[] = {"--> certificate",     "--> hash",         "s--> ip",
                                         "--> non-cache-event", "--> cache-event", "--> network-file"};
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t r = 0; r < 6; ++r)
            config_trace(5, "set %zu %s %d %d %d", s, kNames[r], cache.sets[s][r][0], cache.sets[s][r][1],
                         cache.sets[s][r][2]);
}

}  // namespace

bool is_known_scanner_id(std::uint32_t id) {
    return std::find(std::begin(kKnownScannerIds), std::end(kKnownScannerIds), id) != std::end(kKnownScannerIds);
}

// Lifetimes are held in seconds: 86400 is one day, 604800 a week and 2592000 thirty days. The JSON
// keys ending in "Minutes" are multiplied by 60 to match.
CacheLimits CacheLimits::defaults() {
    CacheLimits c;
    c.limits = {100000, 5000, 1024, 4096, 100000, 500};
    const LifetimeSet local = {{{86400, 86400, 86400},
                                {86400, 86400, 86400},
                                {3600, 3600, 3600},
                                {86400, 86400, 86400},
                                {604800, 604800, 604800},
                                {300, 300, 300}}};
    LifetimeSet enterprise = local;
    enterprise[kCertificateRow] = {86400, 604800, 2592000};
    enterprise[kHashRow] = {86400, 604800, 2592000};
    c.sets = {local, local, enterprise};
    return c;
}

double find_provider_weight(const ProviderWeights& weights, std::uint32_t scanner_id, std::int32_t major,
                            std::int32_t minor, std::int32_t content_major, std::int32_t content_minor,
                            double fallback) {
    auto it = weights.find(static_cast<std::uint16_t>(scanner_id));
    // The lookup above used the id cut to 16 bits, so a wider id must be turned away here: 0x11011
    // would otherwise find the entries of 0x1011.
    if (scanner_id > 0xFFFF || it == weights.end()) return fallback;
    for (const ProviderWeight& w : it->second) {
        const bool version = (w.version_major == 0 && w.version_minor == 0) ||
                             (w.version_major == major && w.version_minor == minor);
        const bool content = (w.content_major == 0 && w.content_minor == 0) ||
                             (w.content_major == content_major && w.content_minor == content_minor);
        // The first entry that fits wins, in the order of the JSON list. If an entry with version
        // "*" stands before one for "5.1" and both accept the content version, the later one is
        // not reached.
        if (version && content) return w.weight;
    }
    return fallback;
}

// ---- JSON ------------------------------------------------------------------------

bool parse_json_text(const std::u16string& text, Json::Value& value) {
    value = Json::Value();
    // An empty text counts as success with a null value, and the section readers then find nothing
    // and keep their defaults.
    if (text.empty()) {
        config_trace(2, "configuration text is empty");
        return true;
    }
    try {
        const std::string utf8 = host::text::to_utf8(text);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(utf8.data(), utf8.data() + utf8.size(), &value, &errors)) {
            // Drops whatever the reader had built before the error, so that callers see either a
            // complete document or null.
            value = Json::Value();
            // Positions and kinds only: the reader's messages quote no part of the text.
            config_trace(2, "configuration text does not parse: %s", errors.c_str());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        value = Json::Value();
        config_trace(2, "configuration text not read: %s", e.what());
        return false;
    }
}

JsonConfiguration load_json_configuration(const SettingsBlock& block) {
    JsonConfiguration out;
    if (!block.settings) return out;
    // A text that does not parse is not fatal here: the value is null and has_configuration false,
    // so the cache and history readers fall back to defaults and the run goes on.
    out.has_configuration = parse_json_text(get_setting_wstring(block.settings, 4), out.value);
    return out;
}

// A scalar such as 0 or an empty string does not count as empty, so a caller that needs members
// must also check for an object.
bool is_empty_section(const Json::Value& section) {
    return section.isNull() || ((section.isArray() || section.isObject()) && section.empty());
}

// Starts from the defaults, so nothing carries over from the earlier set. Keys directly in "cache"
// go to the first lifetime set, which is then copied to the other two, and the "ktn" and "qrx"
// subsections override their own set. That copy must therefore follow the first read and precede
// the other two. A conversion error anywhere restores the defaults and returns false.
bool read_cache_section(CacheLimits& cache, const Json::Value& value) {
    cache = CacheLimits::defaults();
    try {
        const Json::Value& section = value["cache"];
        static const std::pair<const char*, CacheLimits::Limit> kLimits[] = {
            {"certRepLimit", CacheLimits::kCertificate}, {"fileRepLimit", CacheLimits::kFile},
            {"parentRepLimit", CacheLimits::kParent},    {"ipRepLimit", CacheLimits::kIp},
            {"hashRepLimit", CacheLimits::kHash},        {"fileAttributeLimit", CacheLimits::kFileAttributes}};
        for (const auto& [key, index] : kLimits)
            if (std::int32_t v = json_int(section, key)) cache.limits[index] = v;
        read_lifetime_set(cache.sets[0], section);
        cache.sets[1] = cache.sets[2] = cache.sets[0];
        read_lifetime_set(cache.sets[1], section["ktn"]);
        read_lifetime_set(cache.sets[2], section["qrx"]);
        return true;
    } catch (const std::exception& e) {
        cache = CacheLimits::defaults();
        config_trace(2, "cache section: %s", e.what());
        return false;
    }
}

// Writes the defaults first and replaces them only with nonzero values. After an exception the
// defaults are put back, but the false still makes apply_host_settings refuse the configuration.
bool read_telemetry_history(EngineConfiguration& engine, const Json::Value& value) {
    engine.telemetry_history_lifetime = 86400;
    engine.telemetry_history_capacity = 1000;
    try {
        const Json::Value& section = value["telemetry_history"];
        const std::int32_t lifetime = json_int(section, "history_lifetime");
        const std::int32_t capacity = json_int(section, "history_capacity");
        if (lifetime) engine.telemetry_history_lifetime = lifetime;
        if (capacity) engine.telemetry_history_capacity = capacity;
        return true;
    } catch (const std::exception& e) {
        engine.telemetry_history_lifetime = 86400;
        engine.telemetry_history_capacity = 1000;
        config_trace(2, "telemetry_history section: %s", e.what());
        return false;
    }
}

// Has no result because a bad section is only traced and does not fail the run. When the key is
// absent, conditional_reports keeps the value already in the record.
void read_process_telemetry(EngineConfiguration& engine, const Json::Value& value) {
    try {
        const Json::Value& section = value["process_telemetry"];
        if (is_empty_section(section) || !section.isObject()) return;
        // The sense is inverted: a 1 in the JSON asks for unconditional sending and makes
        // conditional_reports false, a 0 makes it true.
        if (section.isMember("send_event_repchanges_unconditionally"))
            engine.conditional_reports = section["send_event_repchanges_unconditionally"].asInt() == 0;
    } catch (const std::exception& e) {
        config_trace(3, "process_telemetry section: %s", e.what());
    }
}

bool read_reputation_providers(ProviderWeights& weights, const Json::Value& value) {
    try {
        const Json::Value& list = value["reputation_providers"];
        // A missing list arrives as null and is accepted with no entries. An object is walked by
        // its member values, its names being ignored.
        if (!list.isArray() && !list.isObject()) return true;
        for (const Json::Value& member : list) {
            const std::int32_t id = member["id"].asInt();
            const double weight = member["weight"].asFloat();
            // A missing "version" or "content" reads as an empty text, which parse_version_pair
            // rejects, so both must be given, if only as "*".
            const std::string version = member["version"].asString();
            const std::string content = member["content"].asString();
            ProviderWeight entry;
            entry.weight = weight;
            if (!parse_version_pair(version, entry.version_major, entry.version_minor) ||
                !parse_version_pair(content, entry.content_major, entry.content_minor)) {
                config_trace(2, "reputation provider 0x%X: bad version or content", static_cast<unsigned>(id));
                return false;
            }
            // The sign is tested before the cast to unsigned. The weight test is written as a
            // negated range so that a NaN, for which both comparisons are false, is refused too.
            if (id < 0 || !is_known_scanner_id(static_cast<std::uint32_t>(id)) || !(weight >= 0 && weight <= 1)) {
                config_trace(2, "reputation provider 0x%X refused", static_cast<unsigned>(id));
                return false;
            }
            // The cast loses nothing, as the id has just been found among the known ones.
            // Appending keeps the list order on which find_provider_weight depends.
            weights[static_cast<std::uint16_t>(id)].push_back(entry);
            config_trace(5, "reputation provider 0x%X weight %d%% version %d.%d content %d.%d",
                         static_cast<unsigned>(id), static_cast<int>(weight * 100), entry.version_major,
                         entry.version_minor, entry.content_major, entry.content_minor);
        }
        return true;
    } catch (const std::exception& e) {
        weights.clear();
        config_trace(2, "reputation providers: %s", e.what());
        return false;
    }
}

bool read_reputation_providers(ProviderWeights& weights, const std::u16string& text) {
    // Needed because the record is a copy of the earlier set; without it each configuration run
    // would append its entries to those of the run before.
    weights.clear();
    if (text.empty()) return true;
    Json::Value value;
    if (!parse_json_text(text, value)) return false;
    return read_reputation_providers(weights, value);
}

// ---- the settings block ------------------------------------------------------------

bool validate_settings_block(const SettingsBlock& block) {
    // Goes through every check before answering, so that one run traces all the problems of a
    // block. The check for a null client name also protects its later assignment to a string in
    // apply_host_settings.
    bool ok = true;
    if (!block.client_name || !*block.client_name) {
        config_trace(2, "settings block: no client name");
        ok = false;
    }
    if (!is_valid_version_text(block.client_version)) {
        config_trace(2, "settings block: bad client version");
        ok = false;
    }
    if (block.product_id == 0) {
        config_trace(2, "settings block: product id 0");
        ok = false;
    }
    return ok;
}

bool read_module_paths(EngineConfiguration& engine, IAttributeBag* paths) {
    static const char16_t* const kDefaults[] = {u"RvnCoreRules.dll", u"RvnCommunicator.dll", u"Qrc.dll"};
    // Targets and default names share one order, that of keys 1 to 3, each found at index key - 1.
    // A new path must be added to both arrays and to the loop bound.
    std::u16string* targets[] = {&engine.rules_content_path, &engine.communicator_path,
                                 &engine.enterprise_library_path};
    try {
        for (std::uint32_t key = 1; key <= 3; ++key) {
            if (has_setting(paths, key))
                *targets[key - 1] = get_setting_wstring(paths, key);
            else
                *targets[key - 1] = GetModuleFolder() + kDefaults[key - 1];
        }
        return true;
    } catch (const PathException& e) {
        config_trace(2, "module paths: %s", e.what());
        return false;
    }
}

bool apply_host_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version) {
    (void)version;  // the attribute-list readers of the client steps use it
    // Comes before the first write to the record, and the assignments below depend on it.
    if (!validate_settings_block(block)) {
        config_trace(2, "settings block refused");
        return false;
    }
    // The parent key is made first and the subkey only if that worked. The results do not affect
    // the run, which goes on without the keys.
    if (ensure_registry_key(u"SOFTWARE\\Tarvex") == 0) ensure_registry_key(u"SOFTWARE\\Tarvex\\Ztk");

    EngineConfiguration& e = records.engine;
    IAttributeBag* bag = block.settings;
    e.product_id = block.product_id;
    e.client_name = block.client_name;
    e.client_version = block.client_version;

    // The lowest bit of an id marks a scanner that counts as required. Given 0x1021 and 0x1030,
    // only the first is odd and the count is 1; 0x1011 is then added because the host left it out,
    // making three ids and a count of 2. A null array is treated as an empty list, and an id given
    // twice is stored and counted twice.
    e.scanner_ids.clear();
    e.required_scanner_count = 0;
    bool has_always_counted = false;
    for (std::uint32_t i = 0; block.scanner_ids && i < block.scanner_id_count; ++i) {
        const std::uint32_t id = block.scanner_ids[i];
        e.scanner_ids.push_back(id);
        if (id & 1) ++e.required_scanner_count;
        has_always_counted |= id == kAlwaysCountedScanner;
    }
    if (!has_always_counted) {
        e.scanner_ids.push_back(kAlwaysCountedScanner);
        ++e.required_scanner_count;
    }
    e.communicator_numbers[1] = 1440;
    e.communicator_numbers[2] = 600;
    e.communicator_numbers[3] = 120;

    // The cloud, enterprise_server and story_graph flags decide which client steps
    // run_configuration_sequence runs after this method, so they must be set by the time it
    // returns.
    e.cloud = get_setting_flag(bag, 1);
    e.setting47 = get_setting_flag(bag, 47);
    e.enterprise_server = get_setting_flag(bag, 12);
    e.story_graph = get_setting_flag(bag, 72);
    e.telemetry = get_setting_flag(bag, 6);
    e.content_signature = get_setting_flag(bag, 57);
    e.join_workers = get_setting_flag(bag, 68);
    e.new_process_path = get_setting_flag(bag, 107);

    e.setting70 = get_setting_string(bag, 70, "0");
    e.setting79 = get_setting_string(bag, 79, "");
    e.setting106 = get_setting_string(bag, 106, "0");

    e.checkpoint_interval = get_setting_int(bag, 58, 3600);
    records.checkpoint_age_limit = get_setting_int(bag, 59, 1209600);
    if (get_setting_flag(bag, 60)) {
        records.checkpoint_judges_unnumbered = true;
        config_trace(4, "checkpoints also judge files without a change number");
    }

    e.client_key_name = u"RVN Client";
    e.client_level_text = "0";
    e.client_switch = 1;
    e.communicator_numbers[0] = 0;
    e.setting51 = get_setting_wstring(bag, 51);
    e.configured = 1;

    // The fallback of -1 serves as the mark for "not given", so a host that really sends -1 gets
    // no trace line.
    if (get_setting_int(bag, 49, -1) != -1 || get_setting_int(bag, 50, -1) != -1 || get_setting_flag(bag, 52))
        config_trace(3, "settings 49, 50 or 52 given: not used");

    const JsonConfiguration json = load_json_configuration(block);
    // Called even when there is no JSON, since this is also what puts the default limits and
    // lifetimes into the record.
    if (!read_cache_section(e.cache, json.value)) {
        config_trace(2, "cache section refused");
        return false;
    }
    trace_lifetimes(e.cache);
    if (json.has_configuration) read_process_telemetry(e, json.value);
    if (!read_telemetry_history(e, json.value)) {
        config_trace(2, "telemetry history refused");
        return false;
    }
    // Unlike the text of setting 4, a text here that does not parse fails the run; an absent or
    // empty one just leaves the table empty.
    if (!read_reputation_providers(e.provider_weights, get_setting_wstring(bag, 48))) {
        config_trace(2, "reputation provider weights refused");
        return false;
    }
    return read_module_paths(e, block.module_paths);
}

}  // namespace Rvn
