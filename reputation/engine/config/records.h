// The configuration records the engine builds from the host's settings block and JSON
// texts, and hands to the communicator as five pointers (engine, enterprise server, cloud
// client, story-graph client, capability routes). A set of records is built aside and
// published whole (configuration_store.h): a published set never changes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reputation/utils/obfuscated.h"

namespace Rvn {

// Entry limits and lifetimes of the reputation cache.
struct CacheLimits {
    enum Limit { kFile, kParent, kCertificate, kIp, kHash, kFileAttributes };
    enum Row { kCertificateRow, kHashRow, kIpRow, kNonCacheEventRow, kCacheEventRow, kNetworkFileRow };
    enum Lifetime { kSuspect, kNormal, kClean };
    using LifetimeSet = std::array<std::array<std::int32_t, 3>, 6>;  // [row][lifetime], seconds

    std::array<std::int32_t, 6> limits;
    std::array<LifetimeSet, 3> sets;  // by connectivity class: local, cloud, enterprise server

    static CacheLimits defaults();
    friend bool operator==(const CacheLimits&, const CacheLimits&) = default;
};

struct ProviderWeight {
    double weight = 0;
    std::int32_t version_major = 0, version_minor = 0;  // 0.0: any
    std::int32_t content_major = 0, content_minor = 0;  // 0.0: any
    friend bool operator==(const ProviderWeight&, const ProviderWeight&) = default;
};
using ProviderWeights = std::map<std::uint16_t, std::vector<ProviderWeight>>;

// The first entry matching the versions gives the weight; else `fallback`.
double find_provider_weight(const ProviderWeights& weights, std::uint32_t scanner_id, std::int32_t major,
                            std::int32_t minor, std::int32_t content_major, std::int32_t content_minor,
                            double fallback);

struct EngineConfiguration {
    std::uint32_t configured = 0;
    std::uint8_t setting47 = 0;
    std::uint32_t product_id = 0;
    std::u16string client_name;
    std::u16string client_version;
    std::u16string client_key_name;
    std::string client_level_text;
    std::uint8_t client_switch = 0;
    std::uint8_t telemetry = 0;          // setting 6
    std::uint8_t enterprise_server = 0;  // setting 12
    std::uint8_t cloud = 0;              // setting 1
    std::uint8_t story_graph = 0;        // setting 72: story-graph reports
    std::uint8_t content_signature = 0;  // setting 57
    std::uint8_t join_workers = 0;       // setting 68
    std::uint8_t new_process_path = 0;   // setting 107
    std::uint8_t conditional_reports = 1;
    std::u16string setting51;
    std::string setting70 = "0";
    std::string setting79;
    std::string setting106 = "0";
    std::array<std::uint32_t, 4> communicator_numbers{};
    std::uint32_t required_scanner_count = 0;
    std::vector<std::uint32_t> scanner_ids;
    CacheLimits cache = CacheLimits::defaults();
    std::int32_t telemetry_history_lifetime = 86400;
    std::int32_t telemetry_history_capacity = 1000;
    std::int32_t checkpoint_interval = 3600;
    ProviderWeights provider_weights;
    std::u16string rules_content_path;
    std::u16string communicator_path;
    std::u16string enterprise_library_path;
};

// Sampling rates of the telemetry selection. `ids`/`id_count` mirror `attribute_ids`
// (null and 0 when empty) and follow it through copies.
struct TelemetryRates {
    std::array<std::int32_t, 8> rates;
    std::int32_t prevalence_threshold = 0;
    std::vector<std::uint32_t> attribute_ids;
    const std::uint32_t* ids = nullptr;
    std::uint64_t id_count = 0;

    TelemetryRates() { reset(); }
    TelemetryRates(const TelemetryRates& other) { *this = other; }
    TelemetryRates& operator=(const TelemetryRates& other);

    // Rates -1, threshold 0, no ids.
    void reset();
    // The rates and threshold an invalid table falls back to (no ids): the enterprise
    // server's, or the cloud's and story graph's.
    static TelemetryRates fallback(bool enterprise);
    void set_ids(std::vector<std::uint32_t> list);
    bool valid() const;
};

struct EnterpriseSettings {
    std::u16string server;      // 38
    std::uint16_t value39 = 0;  // low 16 bits
    std::uint16_t value40 = 0;
    std::int32_t value10 = 0;
    std::array<std::int32_t, 4> values41_44{};
    std::uint8_t switch69 = 1;
    std::int32_t value16 = 0;
    std::int32_t value45 = 0;
    std::int32_t value55 = 0;
    std::int32_t value56 = 100;
    TelemetryRates telemetry;
    std::int32_t interval = 300000;  // 54
};

// Host settings at base b (0 cloud, 57 story graph); the communicator's to interpret.
struct ConnectionSettings {
    std::u16string proxy_server;
    std::int32_t auto_proxy_flags = 0;
    std::int32_t auto_detect_flags = 0;
    std::u16string auto_config_url;
    std::uint8_t auto_logon_if_challenged = 0;
    std::u16string proxy_user;
    std::u16string proxy_password;
    std::vector<std::int32_t> auth_schemes;
    std::int64_t user_token = -1;
    std::u16string dns_server;
    std::int32_t proxy_connect_timeout = 0;
    std::uint8_t allow_direct_fallback = 0;
};

// Zeroes a plain text (in a way no optimiser drops) and empties it.
void wipe_text(std::u16string& text);
void wipe_text(std::string& text);

// A scrambled wide text that can be copied (through a wiped plain copy).
class ScrambledText {
public:
    ScrambledText() = default;
    ScrambledText(const ScrambledText& other) { *this = other; }
    ScrambledText& operator=(const ScrambledText& other);
    // Takes the text and wipes the caller's copy.
    void assign_and_wipe(std::u16string& text);
    bool empty() const { return store_.IsEmpty(); }
    // The plain text; the caller wipes it after use.
    std::u16string text() const { return store_.Text(); }
    const CObfuscatedWString& store() const { return store_; }

private:
    CObfuscatedWString store_;
};

// A cloud or story-graph client record.
struct EngineSettings {
    TelemetryRates telemetry;
    std::u16string server;
    ScrambledText client_id;
    ScrambledText client_key;
    ConnectionSettings connection;
    std::array<std::int32_t, 4> timeouts{2000, 2000, 2000, 2000};  // resolve, connect, send, receive (ms)
    std::int32_t initial_backoff = 2;  // seconds
    std::int32_t max_backoff = 40;     // seconds
    std::int32_t max_retries = 2;
    std::uint8_t compression = 0;
    std::int32_t size_limit = 0;
    std::int32_t query_by_sha256 = 0;

    static EngineSettings story_graph_defaults();
};

// Request capability (0 to 9) -> back-ends in order: 0x101 cloud, 0x201 enterprise
// server, 0x301 story graph.
using CapabilityRoutes = std::map<std::int32_t, std::vector<std::int32_t>>;
inline constexpr std::int32_t kCloudBackEnd = 0x101;
inline constexpr std::int32_t kEnterpriseBackEnd = 0x201;
inline constexpr std::int32_t kStoryGraphBackEnd = 0x301;

struct StoryGraphStorage {
    std::uint8_t enabled = 0;
    std::int32_t max_size = 209715200;
    std::int32_t high_water = 104857600;
    std::int32_t low_water = 83886080;
    std::int32_t delete_delay = 300;     // seconds
    std::int32_t telemetry_delay = 120;  // seconds
    std::vector<std::u16string> important_processes;
    std::int32_t pruning_threshold = 0;
};

// One whole configuration: what the communicator, the telemetry selection, the caches
// and the graph store read.
struct ConfigurationRecords {
    EngineConfiguration engine;
    EnterpriseSettings enterprise;
    EngineSettings cloud;
    EngineSettings story_graph = EngineSettings::story_graph_defaults();
    CapabilityRoutes routes;
    StoryGraphStorage storage;
    std::int32_t checkpoint_age_limit = 1209600;  // setting 59
    bool checkpoint_judges_unnumbered = false;    // setting 60: once set, stays set

    // The five pointers in the communicator's order.
    std::array<const void*, 5> communicator_pointers() const {
        return {&engine, &enterprise, &cloud, &story_graph, &routes};
    }
};

}  // namespace Rvn
