/*
 * Fills the configuration records from two sources: a bag of numbered settings and a JSON text.
 * The enterprise, cloud and story-graph steps fill one record each, the last two through shared
 * readers for time-outs, back-off and transfer limits. For those clients the JSON value is read
 * first and a numbered setting then replaces it; telemetry rates that end up incomplete give way
 * to built-in ones. Further steps build the table of back-ends per capability and read the
 * story-graph storage limits. A step returns false to refuse the configuration, and by then part
 * of its record may already be written.
 */
#include "reputation/engine/config/client_configuration.h"

#include <limits>

#include "host/text/utf.h"
#include "reputation/engine/config/json_readers.h"
#include "reputation/engine/config/version.h"
#include "reputation/provider/base/globals.h"

namespace Rvn {
namespace {

// The rates come in pairs, prevalent then rare, in the class order of kClasses in
// read_telemetry_rates. In the client table, indexes 4 and 5, both 100, therefore belong to
// "unknown".
const std::array<std::int32_t, 8> kEnterpriseFallbackRates = {1000, 1000, 1, 1, 1, 1, 1, 1};
const std::array<std::int32_t, 8> kClientFallbackRates = {10000, 10000, 1000, 1000, 100, 100, 1, 1};
constexpr std::int32_t kFallbackThreshold = 1000;

// Replaces all or nothing: if a single rate is missing, the rates, threshold and ids that were
// read are all given up, so that read and built-in values never mix in one record.
void install_fallback(TelemetryRates& record, const std::array<std::int32_t, 8>& rates,
                      const std::vector<std::uint32_t>& ids) {
    if (record.valid()) return;
    record.rates = rates;
    record.prevalence_threshold = kFallbackThreshold;
    record.set_ids(ids);
}

std::string narrow(const char16_t* text) { return text ? host::text::to_utf8(text) : std::string(); }

// Milliseconds to seconds, rounded up (division truncates toward zero: up for negatives).
std::int32_t to_seconds_rounded_up(std::int32_t ms) {
    // 1 and 1000 both give 1, 1500 gives 2, and -1500 gives -1. The sum is formed in 64 bits
    // because adding 999 to a value near the 32-bit maximum would overflow.
    return ms <= 0 ? ms / 1000 : static_cast<std::int32_t>((static_cast<std::int64_t>(ms) + 999) / 1000);
}

}  // namespace

// clear() alone would only reset the length and leave the characters in memory. Writing through a
// volatile pointer keeps the compiler from dropping the zeroing as a dead store.
void wipe_text(std::u16string& text) {
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

void wipe_text(std::string& text) {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// ---- records ---------------------------------------------------------------------

TelemetryRates TelemetryRates::fallback(bool enterprise) {
    TelemetryRates t;
    // Relies on a newly made record not being valid(), since install_fallback leaves a valid one
    // alone.
    install_fallback(t, enterprise ? kEnterpriseFallbackRates : kClientFallbackRates, {});
    return t;
}

// ids points into the record's own vector, so a plain member-wise copy would leave it pointing
// into the other record. set_ids takes its list by value, which also makes self-assignment work.
TelemetryRates& TelemetryRates::operator=(const TelemetryRates& other) {
    rates = other.rates;
    prevalence_threshold = other.prevalence_threshold;
    set_ids(other.attribute_ids);
    return *this;
}

// Either the -1 rates or the threshold of 0 is enough to make valid() false, so a reset record is
// open to install_fallback.
void TelemetryRates::reset() {
    rates.fill(-1);
    prevalence_threshold = 0;
    set_ids({});
}

// Keeps ids and id_count in step with the vector. Changing attribute_ids directly could leave ids
// pointing at freed storage, so changes go through here. An empty list gives a null pointer.
void TelemetryRates::set_ids(std::vector<std::uint32_t> list) {
    attribute_ids = std::move(list);
    ids = attribute_ids.empty() ? nullptr : attribute_ids.data();
    id_count = attribute_ids.size();
}

// A rate of 0 is acceptable; only a negative one counts as missing. The threshold must be set to
// something other than 0.
bool TelemetryRates::valid() const {
    for (std::int32_t r : rates)
        if (r < 0) return false;
    return prevalence_threshold != 0;
}

// The text is copied by way of plain text, which exists only in a local string that
// assign_and_wipe clears again.
ScrambledText& ScrambledText::operator=(const ScrambledText& other) {
    if (this == &other) return *this;
    if (other.empty()) {
        store_.AssignText(u"");
        return *this;
    }
    std::u16string plain = other.text();
    assign_and_wipe(plain);
    return *this;
}

// The caller's string is empty afterwards, so anything else needed from it must be taken before
// the call.
void ScrambledText::assign_and_wipe(std::u16string& text) {
    store_.AssignText(text);
    wipe_text(text);
}

EngineSettings EngineSettings::story_graph_defaults() {
    EngineSettings s;
    s.compression = 1;
    // 102400 is 100 x 1024, the same figure read_story_graph_settings passes as the default for
    // setting 103.
    s.size_limit = 102400;
    return s;
}

void TemporaryWString::wipe() { wipe_text(text_); }

// ---- shared readers ------------------------------------------------------------------

bool is_in_version_range(const Json::Value& element, const std::string& version) {
    // Both bounds are inclusive and a missing bound is open: an element whose minimum equals this
    // version is kept, and one without either member applies to every version.
    const FivePartVersion own = ParseVersion(version);
    if (element.isMember("rvn_version_min") && own < ParseVersion(element["rvn_version_min"].asString()))
        return false;
    if (element.isMember("rvn_version_max") && own > ParseVersion(element["rvn_version_max"].asString()))
        return false;
    return true;
}

// An absent list reads as null and gives no ids, which lets the caller choose its defaults.
std::vector<std::uint32_t> filter_attribute_ids(const Json::Value& array, const std::string& version) {
    std::vector<std::uint32_t> ids;
    if (!array.isArray() && !array.isObject()) return ids;
    for (const Json::Value& element : array) {
        // The id is converted before the range is checked, so an id that is not a number throws
        // even for an element meant for another version. A missing id reads as 0.
        const auto id = static_cast<std::uint32_t>(element["id"].asInt());
        if (is_in_version_range(element, version)) ids.push_back(id);
    }
    return ids;
}

bool read_telemetry_rates(TelemetryRates& record, const Json::Value& section, const std::string& version,
                          const std::vector<std::uint32_t>& default_ids) {
    static const char* const kClasses[] = {"known_trusted", "assumed_trusted", "unknown", "untrusted"};
    // Clearing first means a missing rate stays -1 instead of keeping the value of an earlier
    // read. Such a gap still returns true; it shows later, when install_fallback finds the record
    // not valid().
    record.reset();
    try {
        const Json::Value& telemetry = section["telemetry"];
        for (std::size_t c = 0; c < 4; ++c) {
            const Json::Value& rates = telemetry[kClasses[c]];
            // Class c fills slots 2c and 2c + 1, so "unknown", c = 2, goes to 4 and 5.
            record.rates[2 * c] = rates.get("prevalent", -1).asInt();
            record.rates[2 * c + 1] = rates.get("rare", -1).asInt();
        }
        // The threshold sits directly under "telemetry"; the "prevalent" members read above are
        // rates inside the class objects.
        record.prevalence_threshold = telemetry.get("prevalent", 0).asInt();
        std::vector<std::uint32_t> ids = filter_attribute_ids(telemetry["rvn_attributes_v2"], version);
        // The defaults also step in when a list is present but the version filter removes all of
        // its elements.
        record.set_ids(ids.empty() ? default_ids : std::move(ids));
        return true;
    } catch (const std::exception& e) {
        // The failure may come after some rates were stored, so the record is cleared again.
        record.reset();
        config_trace(2, "telemetry section: %s", e.what());
        return false;
    }
}

// The client section "ktn" of a configuration text. Another kind of value there (the
// content's credential text carries "ktn" as a string) is no section: the client then
// runs on its settings and defaults rather than refusing the whole configuration.
Json::Value client_section(const Json::Value& parent) {
    // The section is returned as a copy, so it does not depend on the parent's lifetime. Null
    // stands for no section, and the readers treat that as nothing to read.
    if (!parent.isObject() || !parent.isMember("ktn")) return Json::Value();
    const Json::Value& ktn = parent["ktn"];
    if (ktn.isObject()) return ktn;
    if (!ktn.isNull()) config_trace(3, "ktn member is not a section: not read");
    return Json::Value();
}

// The order of the keys is the order of the slots: "send_timeout_ms" goes to timeouts[2]. A
// missing key leaves its slot alone, and an empty section is a success.
bool read_timeouts(EngineSettings& settings, const Json::Value& section) {
    static const char* const kKeys[] = {"resolve_timeout_ms", "connect_timeout_ms", "send_timeout_ms",
                                        "receive_timeout_ms"};
    try {
        if (is_empty_section(section)) return true;
        for (std::size_t i = 0; i < 4; ++i)
            if (section.isMember(kKeys[i])) settings.timeouts[i] = section[kKeys[i]].asInt();
        return true;
    } catch (const std::exception& e) {
        config_trace(2, "time-outs: %s", e.what());
        return false;
    }
}

// Runs after read_timeouts so that a numbered setting wins over the JSON value. Offset 0 reads
// settings 61 to 64 for the cloud client, and offset 34 reads 95 to 98 for the story-graph client.
bool read_timeout_settings(EngineSettings& settings, IAttributeBag* bag, std::uint32_t offset) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (has_setting(bag, offset + 61 + i)) settings.timeouts[i] = get_setting_int(bag, offset + 61 + i);
    // Checks the final values whatever their source, so a 0 from the JSON text is refused here
    // too.
    for (std::int32_t t : settings.timeouts)
        if (t == 0) return false;
    return true;
}

// The marks in read tell read_backoff_settings which values came in as milliseconds, so both calls
// must share the same BackoffRead and run in this order.
bool read_backoff(EngineSettings& settings, const Json::Value& section, BackoffRead& read) {
    try {
        if (is_empty_section(section)) return true;
        if (section.isMember("initial_backoff_ms")) {
            settings.initial_backoff = section["initial_backoff_ms"].asInt();
            read.initial = true;
        }
        if (section.isMember("max_backoff_ms")) {
            settings.max_backoff = section["max_backoff_ms"].asInt();
            read.maximum = true;
        }
        if (section.isMember("max_retries")) settings.max_retries = section["max_retries"].asInt();
        return true;
    } catch (const std::exception& e) {
        config_trace(2, "back-off: %s", e.what());
        return false;
    }
}

// Settings offset + 65 to offset + 67 replace what the JSON text gave: 65 to 67 for the cloud
// client, 99 to 101 for the story-graph client. The retry count has no unit to convert.
bool read_backoff_settings(EngineSettings& settings, IAttributeBag* bag, std::uint32_t offset, BackoffRead& read) {
    if (has_setting(bag, offset + 65)) {
        settings.initial_backoff = get_setting_int(bag, offset + 65);
        read.initial = true;
    }
    if (has_setting(bag, offset + 66)) {
        settings.max_backoff = get_setting_int(bag, offset + 66);
        read.maximum = true;
    }
    if (has_setting(bag, offset + 67)) settings.max_retries = get_setting_int(bag, offset + 67);
    // Kept values are seconds already.
    if (read.initial) settings.initial_backoff = to_seconds_rounded_up(settings.initial_backoff);
    // Converts only what was read in this run. A new 30000 becomes 30, whereas a kept 30 put
    // through the division again would shrink to 1.
    if (read.maximum) settings.max_backoff = to_seconds_rounded_up(settings.max_backoff);
    // Since rounding goes up, a delay of 1 ms becomes 1 second and passes. Zero is refused, and so
    // is -500, which truncates to 0.
    return settings.initial_backoff != 0 && settings.max_backoff != 0;
}

// Both values are provisional: the client steps let their own numbered settings replace them
// afterwards.
bool read_transfer(EngineSettings& settings, const Json::Value& section) {
    try {
        if (is_empty_section(section)) return true;
        if (section.isMember("max_size")) settings.size_limit = section["max_size"].asInt();
        if (section.isMember("use_gzip")) settings.compression = section["use_gzip"].asBool();
        return true;
    } catch (const std::exception& e) {
        config_trace(2, "transfer: %s", e.what());
        return false;
    }
}

// Only the exact text "SHA256" changes anything; another value or a missing member leaves the
// earlier choice standing. False can simply mean that there is no "ktn" section, and
// read_comms_settings goes on regardless.
bool read_hash_type(EngineSettings& settings, const Json::Value& value) {
    try {
        const Json::Value ktn = client_section(value);
        if (is_empty_section(ktn)) return false;
        const std::string type = ktn["reputation_query_hashtype"].asString();
        if (type == "SHA256") {
            settings.query_by_sha256 = 1;
            config_trace(4, "reputation queries by SHA-256");
        } else {
            config_trace(4, "reputation query hash type left as it was");
        }
        return true;
    } catch (const std::exception& e) {
        config_trace(2, "hash type: %s", e.what());
        return false;
    }
}

// A missing member gives empty text, but one that cannot be turned into a string, such as an
// array, throws and is left to the caller to catch.
std::u16string read_json_wstring(const Json::Value& object, const char* key) {
    if (!object.isObject() || !object.isMember(key)) return {};
    return host::text::to_utf16(object[key].asString());
}

// The base b shifts one layout onto two blocks of settings: 0 reads 26 to 37 for the cloud client,
// and 57 reads 83 to 94 for the story-graph client. The record starts afresh so that no value of
// an earlier read survives.
void read_connection_settings(ConnectionSettings& c, IAttributeBag* bag, std::uint32_t b) {
    c = ConnectionSettings{};
    c.proxy_server = get_setting_wstring(bag, b + 26);
    c.auto_proxy_flags = get_setting_int(bag, b + 34);
    c.auto_detect_flags = get_setting_int(bag, b + 35);
    c.auto_config_url = get_setting_wstring(bag, b + 36);
    c.auto_logon_if_challenged = get_setting_flag(bag, b + 37);
    c.proxy_user = get_setting_wstring(bag, b + 27);
    c.proxy_password = get_setting_wstring(bag, b + 28);
    c.user_token = get_setting_int64(bag, b + 29);
    get_setting_int_list(bag, b + 30, c.auth_schemes);
    c.dns_server = get_setting_wstring(bag, b + 31);
    c.proxy_connect_timeout = get_setting_int(bag, b + 32);
    c.allow_direct_fallback = get_setting_flag(bag, b + 33);
}

// Accepts both credentials or neither, because the built-in id and key belong together; an id
// without a key is refused. If setting 1 is present and off, the check is skipped.
bool check_credentials(IAttributeBag* bag) {
    if (!bag || !get_setting_flag(bag, 1, true)) return true;
    const bool no_id = is_setting_text_empty(bag, 2);
    const bool no_key = is_setting_text_empty(bag, 3);
    if (no_id) config_trace(2, "cloud client id not given");
    if (no_key) config_trace(2, "cloud client key not given");
    return no_id == no_key;
}

void unscramble_setting_text(std::uint32_t setting, const std::u16string& text, TemporaryWString& out) {
    out.wipe();
    out.text() = text;
    // Only the two id and key pairs, 2 and 3 for the cloud and 80 and 81 for the story graph,
    // arrive scrambled. Text of another setting is passed on as it is.
    if (setting != 2 && setting != 3 && setting != 80 && setting != 81) return;
    unscramble_host_text(out.text());
}

// ---- the steps -----------------------------------------------------------------------

bool read_qrx_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version) {
    EnterpriseSettings& q = records.enterprise;
    IAttributeBag* bag = block.settings;
    bool ok = true;
    if (bag) {
        const JsonConfiguration json = load_json_configuration(block);
        if (json.has_configuration) {
            try {
                ok = read_telemetry_rates(q.telemetry, json.value["qrx"], narrow(version), {});
            } catch (const std::exception& e) {  // a configuration that is no object
                config_trace(2, "qrx section: %s", e.what());
                ok = false;
            }
        }
    }
    // A telemetry section that could not be read skips the numbered settings altogether, so the
    // other enterprise values stay as they were.
    if (ok) {
        q.value16 = get_setting_int(bag, 16);
        q.value45 = get_setting_int(bag, 45);
        q.server = get_setting_wstring(bag, 38);
        // The cast keeps the low 16 bits: 65616 would be stored as 80.
        q.value39 = static_cast<std::uint16_t>(get_setting_int(bag, 39));
        q.value40 = static_cast<std::uint16_t>(get_setting_int(bag, 40));
        q.value10 = get_setting_int(bag, 10);
        q.switch69 = get_setting_flag(bag, 69, true);
        for (std::uint32_t i = 0; i < 4; ++i) q.values41_44[i] = get_setting_int(bag, 41 + i);
        q.interval = get_setting_int(bag, 54, 300000);
        q.value55 = get_setting_int(bag, 55, 0);
        q.value56 = get_setting_int(bag, 56, 100);
        // A missing interval has already become 300000, so 0 here means it was set to 0
        // explicitly. The values above are stored by then, although the step reports failure.
        if (bag && q.interval == 0) {
            config_trace(2, "enterprise server interval 0");
            ok = false;
        }
    }
    // Runs on failure as well, so the record has usable rates whatever this step returns.
    install_fallback(q.telemetry, kEnterpriseFallbackRates, {});
    return ok;
}

// The credentials are checked before anything is written, so that refusal leaves the cloud record
// untouched. Telemetry or hash type problems do not refuse the step; bad time-outs, back-off or
// transfer values do.
bool read_comms_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version) {
    EngineSettings& c = records.cloud;
    IAttributeBag* bag = block.settings;
    if (!check_credentials(bag)) {
        config_trace(2, "cloud client credentials: only one of the two given");
        return false;
    }
    c.server = get_setting_wstring(bag, 7);
    if (c.server.empty()) {
        config_trace(4, "cloud service address not given: the default serves");
        c.server = cloud_server_default();
    }
    {
        // The clear-text id and key live only in this block, and each is wiped as soon as its
        // scrambled copy is stored.
        TemporaryWString id;
        if (has_setting(bag, 2)) {
            unscramble_setting_text(2, get_setting_wstring(bag, 2), id);
        } else {
            config_trace(3, "cloud client id not given: the default serves");
            cloud_client_id_default(id);
        }
        // Drops the four-character prefix, so "KTN abc" is stored as "abc". Text shorter than the
        // prefix compares unequal and stays whole.
        if (id.text().compare(0, 4, u"KTN ") == 0) id.text().erase(0, 4);
        c.client_id.assign_and_wipe(id.text());
        TemporaryWString key;
        if (has_setting(bag, 3))
            unscramble_setting_text(3, get_setting_wstring(bag, 3), key);
        else
            cloud_client_key_default(key);
        c.client_key.assign_and_wipe(key.text());
    }
    read_connection_settings(c.connection, bag, 0);

    const JsonConfiguration json = load_json_configuration(block);
    read_hash_type(c, json.value);
    const auto& builtin = telemetry_attribute_defaults().first;
    // Telemetry is looked up at the top level of the configuration, while time-outs, back-off and
    // transfer come from its "ktn" section.
    read_telemetry_rates(c.telemetry, json.value, narrow(version), builtin);
    const Json::Value ktn = client_section(json.value);
    BackoffRead backoff;
    // The order matters: each JSON reader runs before its numbered counterpart so that the setting
    // wins, and backoff carries the unit marks from one to the other. The first failure ends the
    // chain.
    bool ok = read_timeouts(c, ktn) && read_timeout_settings(c, bag, 0) && read_backoff(c, ktn, backoff) &&
              read_backoff_settings(c, bag, 0, backoff) && read_transfer(c, ktn);
    if (!ok) {
        config_trace(2, "cloud client time-outs, back-off or transfer refused");
        return false;
    }
    if (has_setting(bag, 104)) c.compression = get_setting_flag(bag, 104);
    if (has_setting(bag, 105)) c.size_limit = get_setting_int(bag, 105);
    // Reached only when the step succeeds; a refusal above returns with the telemetry as it was
    // read.
    install_fallback(c.telemetry, kClientFallbackRates, builtin);
    return true;
}

// Takes the address and credentials from settings 80 to 82 first and fills only the empty ones
// from the JSON text. The client values come from the "ktn" section inside "story_graph", not from
// the top level as for the cloud client.
bool read_story_graph_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version) {
    EngineSettings& s = records.story_graph;
    IAttributeBag* bag = block.settings;
    s.server = get_setting_wstring(bag, 82);
    if (s.server.empty()) config_trace(4, "story-graph service address not given");
    {
        TemporaryWString id, key;
        unscramble_setting_text(80, get_setting_wstring(bag, 80), id);
        unscramble_setting_text(81, get_setting_wstring(bag, 81), key);
        s.client_id.assign_and_wipe(id.text());
        s.client_key.assign_and_wipe(key.text());
    }
    read_connection_settings(s.connection, bag, 57);

    const JsonConfiguration json = load_json_configuration(block);
    // Declared outside the try block because the readers after it need both; they stay null when
    // there is no such section.
    Json::Value section, ktn;
    try {
        section = json.value["story_graph"];
        if (!is_empty_section(section)) {
            if (section.isMember("qbt_pruning_threshold"))
                records.storage.pruning_threshold = section["qbt_pruning_threshold"].asInt();
            ktn = client_section(section);
        }
        // The JSON credentials are stored as they stand; only those from the settings go through
        // unscrambling.
        if (s.server.empty()) s.server = read_json_wstring(ktn, "ad");
        if (s.client_id.empty()) {
            std::u16string id = read_json_wstring(ktn, "id");
            s.client_id.assign_and_wipe(id);
        }
        if (s.client_key.empty()) {
            std::u16string key = read_json_wstring(ktn, "pw");
            s.client_key.assign_and_wipe(key);
        }
    } catch (const std::exception& e) {
        config_trace(2, "story_graph section: %s", e.what());
        return false;
    }
    const auto& builtin = telemetry_attribute_defaults().second;
    read_telemetry_rates(s.telemetry, section, narrow(version), builtin);
    BackoffRead backoff;
    // Offset 34 moves the shared readers to settings 95 to 101.
    bool ok = read_timeouts(s, ktn) && read_timeout_settings(s, bag, 34) && read_backoff(s, ktn, backoff) &&
              read_backoff_settings(s, bag, 34, backoff) && read_transfer(s, ktn);
    if (!ok) {
        config_trace(2, "story-graph client time-outs, back-off or transfer refused");
        return false;
    }
    // These come after read_transfer, so settings 102 and 103 override "use_gzip" and "max_size".
    if (has_setting(bag, 102)) s.compression = get_setting_flag(bag, 102, true);
    if (has_setting(bag, 103)) s.size_limit = get_setting_int(bag, 103, 102400);
    install_fallback(s.telemetry, kClientFallbackRates, builtin);
    return true;
}

// The switches in records.engine decide the defaults, so they must have their final values before
// this runs. With enterprise, cloud and story graph all on, capability 0 gets enterprise then
// cloud, capability 2 cloud alone, and capability 6 all three.
bool build_provider_table(ConfigurationRecords& records, const SettingsBlock& block) {
    const EngineConfiguration& e = records.engine;
    std::vector<std::int32_t> routes;
    if (e.enterprise_server) routes.push_back(kEnterpriseBackEnd);
    if (e.cloud) routes.push_back(kCloudBackEnd);
    if (routes.empty()) config_trace(3, "no back-end serves requests");
    CapabilityRoutes defaults;
    for (std::int32_t capability = 0; capability <= 9; ++capability) defaults[capability] = routes;
    defaults[2] = e.cloud ? std::vector<std::int32_t>{kCloudBackEnd} : std::vector<std::int32_t>{};
    // The story-graph back-end is added after the general defaults were copied, so only capability
    // 6 receives it.
    if (e.story_graph) {
        routes.push_back(kStoryGraphBackEnd);
        defaults[6] = routes;
    }
    IAttributeBag* bag = block.settings;
    if (!bag) {
        records.routes = defaults;
        return true;
    }
    // Each pair is a capability and the setting that holds its route list; setting 19 serves both
    // 0 and 9.
    static const std::pair<std::int32_t, std::uint32_t> kSources[] = {{0, 19}, {1, 18}, {2, 21}, {3, 22},
                                                                       {4, 20}, {5, 23}, {6, 24}, {9, 19}};
    for (const auto& [capability, setting] : kSources) {
        std::vector<std::int32_t> list;
        if (!get_setting_int_list(bag, setting, list)) {
            records.routes[capability] = defaults[capability];
            continue;
        }
        // A refusal here or below leaves the capabilities handled earlier in the loop with their
        // new routes.
        if (list.size() > 2) {
            config_trace(2, "route setting %u: more than two back-ends", setting);
            return false;
        }
        // The story-graph back-end cannot be named in a setting; it gets in only through the
        // default for capability 6.
        for (std::int32_t backend : list)
            if (backend != kCloudBackEnd && backend != kEnterpriseBackEnd) {
                config_trace(2, "route setting %u: back-end 0x%X refused", setting, static_cast<unsigned>(backend));
                return false;
            }
        records.routes[capability] = list;
    }
    return true;
}

bool read_story_graph_section(ConfigurationRecords& records, const Json::Value& section) {
    StoryGraphStorage& g = records.storage;
    // The list is this configuration's, not an accumulation of every run's.
    g.important_processes.clear();
    if (is_empty_section(section)) {
        config_trace(4, "no story_graph section: story-graph reports off");
        // A missing section is not an error, but it switches the story graph off.
        // build_provider_table reads this switch, so a table built earlier does not reflect the
        // change.
        records.engine.story_graph = 0;
        return true;
    }
    try {
        if (section.isMember("max_size")) g.max_size = section["max_size"].asInt();
        if (section.isMember("high_water")) g.high_water = section["high_water"].asInt();
        if (section.isMember("low_water")) g.low_water = section["low_water"].asInt();
        if (section.isMember("delete_delay")) g.delete_delay = section["delete_delay"].asInt();
        // The section can switch reports off but never on: if the switch is already 0 it stays so,
        // and without "enable_telemetry" it becomes 0.
        if (records.engine.story_graph) records.engine.story_graph = section.get("enable_telemetry", false).asBool();
        if (section.isMember("telemetry_delay")) g.telemetry_delay = section["telemetry_delay"].asInt();
        const Json::Value& processes = section["important_processes"];
        // Anything but an array leaves the list empty, and entries that are not strings are passed
        // over.
        if (processes.isArray())
            for (const Json::Value& name : processes)
                if (name.isString()) g.important_processes.push_back(host::text::to_utf16(name.asString()));
        return true;
    } catch (const std::exception& e) {
        config_trace(2, "story_graph section: %s", e.what());
        return false;
    }
}

// Here the numbered settings come first and the JSON section may then replace them, the reverse of
// the order used for the client records.
bool read_story_graph_limits(ConfigurationRecords& records, const SettingsBlock& block) {
    StoryGraphStorage& g = records.storage;
    IAttributeBag* bag = block.settings;
    if (!bag) {
        g.enabled = 0;
        return true;
    }
    g.enabled = get_setting_flag(bag, 71);
    if (!g.enabled) return true;
    if (has_setting(bag, 73)) g.max_size = get_setting_int(bag, 73);
    // Without settings of their own, the marks follow max_size, which is why it is read first:
    // 1000 gives a high mark of 500 and a low one of 400. They are not worked out again if the
    // JSON section changes max_size later.
    g.high_water = has_setting(bag, 74) ? get_setting_int(bag, 74) : static_cast<std::int32_t>(g.max_size * 0.5);
    g.low_water = has_setting(bag, 75) ? get_setting_int(bag, 75) : static_cast<std::int32_t>(g.max_size * 0.4);
    if (has_setting(bag, 76)) g.delete_delay = get_setting_int(bag, 76);
    if (has_setting(bag, 77)) g.telemetry_delay = get_setting_int(bag, 77);
    // Setting 4 decides whether a JSON text is expected. Without it the limits above are enough;
    // with it, a configuration that did not load refuses the step.
    if (!has_setting(bag, 4)) return true;
    const JsonConfiguration json = load_json_configuration(block);
    if (!json.has_configuration) return false;
    try {
        return read_story_graph_section(records, json.value["story_graph"]);
    } catch (const std::exception& e) {
        config_trace(2, "story_graph value: %s", e.what());
        return false;
    }
}

}  // namespace Rvn
