/*
 * Builds the configuration block for the reputation provider from stored settings, and stores the
 * client credentials it later reads back. ZtkSettings::GetConfiguration gathers flags, cache
 * limits and folders as attribute items, lets KtnClientSettings append the credential items, then
 * hands the whole list to an attribute bag in one call. The items and the block hold bare pointers
 * into members of these two classes, so both objects must outlive the use of the block, and
 * another call rewrites texts an earlier block points to. Credentials are stored as encrypted hex,
 * deciphered on reading and scrambled in memory before they are passed on.
 */
#include "service/reputation/ztk_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/paths/shell.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "platform/core/client_scrambling.h"
#include "platform/core/logging.h"
#include "platform/core/module_version.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/constant_tables.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/settings_crypto.h"
#include "service/onaccess/name_cache_client_settings.h"

namespace halvo {

namespace {

// The first four settings hold encrypted hex text and go through decipher and encipher; the server
// override is read as plain text.
constexpr const char16_t* kRvnId = u"RvnID";
constexpr const char16_t* kRvnPw = u"RvnPW";
constexpr const char16_t* kRvnServer = u"RvnServer";
constexpr const char16_t* kRvnConfigBlob = u"RvnConfigBlob";
constexpr const char16_t* kRvnServerOverride = u"rvn_server_override";
constexpr const char16_t* kEnableTrelvaneV3 = u"enable_trelvane_v3";
constexpr const char16_t* kZtkEnableTelemetry = u"ZtkEnableTelemetry";

// The deployment's default cloud client, written as settings at install time; the same
// values the provider falls back to when it is given none.
constexpr const char16_t* kDefaultClientId = u"halvo-linux-client";
constexpr const char16_t* kDefaultClientPassword = u"halvo-linux-default";

// Zeroes the characters first, because clear() alone only drops the length and leaves the old text
// in the buffer.
void wipe(std::u16string& text) {
    std::fill(text.begin(), text.end(), u'\0');
    text.clear();
}

// A text setting through the manager; false when absent, unreadable or of another type.
bool read_text(ISettingsManager* manager, const char16_t* name, std::u16string& out) {
    setting_value v;
    // On failure the output keeps its old content, so callers pass an empty string and can treat
    // empty as "not set".
    if (!manager || !manager->GetValue(name, v) || v.type != setting_value::text) return false;
    out = std::move(v.string);
    return true;
}

// A stored value of another type counts as absent. Unlike ZtkSettings::GetBoolValueOrDefault, this
// neither logs nor looks in the defaults table; the caller supplies the fallback.
bool read_bool_or(ISettingsManager* manager, const char16_t* name, bool fallback) {
    setting_value v;
    if (!manager || !manager->GetValue(name, v) || v.type != setting_value::boolean) return fallback;
    return v.number != 0;
}

// Accepts signed or unsigned integers, narrowed to 32 bits before the transform. The fallback is
// the transformed default, so both paths return a value on the same scale. GetConfiguration takes
// a result of 0 as "no cache configuration".
double read_cache_multiplier(ISettingsManager* manager) {
    setting_value v;
    if (!manager || !manager->GetValue(kRvnCacheSizeMultiplier.name, v) ||
        (v.type != setting_value::long_ && v.type != setting_value::ulong_))
        return kRvnCacheSizeMultiplier.transformed_default();
    return cache_size_multiplier_transform(static_cast<std::int32_t>(v.number));
}

// False covers both a helper that can't initialise and a text that can't be decrypted. Callers
// clear the output themselves after a failure.
bool decipher(const std::u16string& hex, std::u16string& out) {
    SymCryptoHelper crypto;
    return crypto.Initialize() && crypto.DecryptHex(hex, out);
}

bool encipher(const std::u16string& text, std::u16string& hex) {
    SymCryptoHelper crypto;
    return crypto.Initialize() && crypto.EncryptToHex(text, hex);
}

bool store_text(ISettingsManager* manager, const char16_t* name, std::u16string text) {
    return manager && manager->SetValue(name, setting_value::of_text(std::move(text)));
}

// The descriptor carries only the address of the characters. The string must stay alive and
// unchanged while the descriptor is in use, which is why callers pass members and not locals.
Rvn::RvnAttributeDesc text_item(std::uint32_t id, const std::u16string& text) {
    // Terminated texts: the bag reads up to the terminator.
    return {reinterpret_cast<std::uint64_t>(text.c_str()), 0, id, Rvn::ATTR_TYPE_WSTRING, 0, 0};
}

// The step through uint32 stops sign extension: -1 is stored as 0x00000000FFFFFFFF, not as 64 set
// bits.
Rvn::RvnAttributeDesc int_item(std::uint32_t id, std::int32_t value) {
    return {static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)), 0, id, Rvn::ATTR_TYPE_INT32, 0, 0};
}

// Scales a base limit and drops the fraction. Converting a double outside the int32 range is
// undefined in C++, so the range is checked first: 30000 * 100000 gives 3e9 and returns
// 2147483647. NaN needs its own test because it would fail both comparisons and reach the cast.
std::int32_t clamped_limit(double multiplier, double base) {
    const double v = std::trunc(multiplier * base);
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

// Works in place and must run once, on the plain text, since the mask is derived from the first
// plain unit. Other item ids and empty texts are left alone; the empty test also protects the
// access to text[0].
void obfuscate_client_credential(std::uint32_t item, std::u16string& text) {
    using namespace client_setting_scrambling;
    if ((item != rvn_item::client_id && item != rvn_item::client_password) || text.empty()) return;
    // The exact inverse of unscramble_client_text: the step comes from the plain first
    // unit, and a unit the reader would take for the step is written as the step itself.
    const std::uint32_t step = static_cast<std::uint32_t>(text[0]) * kMaskMultiplier + kMaskIncrement;
    const auto mask = static_cast<std::uint16_t>(step);
    // Only now may the first unit change; the step above needed its plain value.
    text[0] = static_cast<char16_t>(text[0] ^ kFirstUnitKey);
    for (std::size_t i = 1; i < text.size(); ++i) {
        const std::uint16_t unit = text[i];
        // Plain masking would turn such a unit into kMaskCollisionByte itself, so the step is
        // written in its place. A step above 0xFFFF doesn't fit in one 16-bit unit, so the case is
        // limited to smaller steps.
        if (step <= 0xFFFF && unit == (static_cast<std::uint16_t>(step) ^ kMaskCollisionByte))
            text[i] = static_cast<char16_t>(step);
        else
            text[i] = static_cast<char16_t>(unit ^ mask);
    }
}

std::u16string client_product_version(const std::u16string& version) {
    const auto first = version.find(u'.');
    if (first == std::u16string::npos) return version;
    const auto second = version.find(u'.', first + 1);
    return second == std::u16string::npos ? version : version.substr(0, second);
}

// The multiplier scales the entry limits only; the lifetimes are fixed. With 0.5, certRepLimit is
// 512, fileRepLimit 50000 and fileAttributeLimit 250. The arguments must stay in the order of the
// %d placeholders.
std::u16string cache_configuration_json(double m) {
    return host::text::format(
        u"{\"cache\":{\"certRepLimit\": %d,\"fileRepLimit\": %d,\"parentRepLimit\": %d,\"ipRepLimit\": %d,"
        u"\"hashRepLimit\": %d,\"certTTL\": 86400,\"ipTTL\": 3600,\"hashNormalTTL\": 86400,\"hashCleanTTL\": 86400,"
        u"\"defaultNonCacheEventTTLMinutes\": 1440,\"defaultCacheEventTTLMinutes\": 10080,"
        u"\"defaultCacheNetworkFileTTLMinutes\": 5,\"fileAttributeLimit\": %d}}",
        clamped_limit(m, 1024), clamped_limit(m, 100000), clamped_limit(m, 5000), clamped_limit(m, 4096),
        clamped_limit(m, 100000), clamped_limit(m, 500));
}

// ---- cloud client credentials ---------------------------------------------------------

KtnClientSettings::~KtnClientSettings() {
    wipe(client_id_);
    wipe(client_password_);
}

// Id and password are required, and failing on either returns false with both wiped, so no half
// pair remains. Server and configuration are optional: if one can't be deciphered it is cleared
// and the call goes on.
bool KtnClientSettings::CalculateAndSetKtnClientSettings(ISettingsManager* manager) {
    // The provider keeps pointers to these texts from the last block: never rewritten
    // unless they change.
    if (product_name_ != u"Yss-Kol") product_name_ = u"Yss-Kol";
    if (std::u16string v = client_product_version(module_version_info::instance().version()); v != product_version_)
        product_version_ = std::move(v);
    std::u16string id_hex, pw_hex, server_hex, config_hex;
    read_text(manager, kRvnId, id_hex);
    read_text(manager, kRvnPw, pw_hex);
    read_text(manager, kRvnServer, server_hex);
    read_text(manager, kRvnConfigBlob, config_hex);

    wipe(client_id_);
    wipe(client_password_);
    if (!decipher(id_hex, client_id_)) {
        wipe(client_id_);
        KOL_LOG(4, u"Can't get id");
        return false;
    }
    if (!decipher(pw_hex, client_password_)) {
        wipe(client_id_);
        wipe(client_password_);
        KOL_LOG(4, u"Can't get pass");
        return false;
    }
    if (!server_hex.empty() && !decipher(server_hex, server_)) {
        KOL_LOG(4, u"Can't get server");
        server_.clear();
    }
    if (!config_hex.empty() && !decipher(config_hex, configuration_)) {
        KOL_LOG(4, u"Can't get config, continuing without");
        configuration_.clear();
    }
    // Scrambling comes last, once both texts have been deciphered, so after success the members
    // hold the form unscramble_client_text reverses.
    obfuscate_client_credential(rvn_item::client_id, client_id_);
    obfuscate_client_credential(rvn_item::client_password, client_password_);
    return true;
}

bool KtnClientSettings::GetKtnClientSettings(ISettingsManager* manager, Rvn::ConfigBlock& block,
                                             std::vector<Rvn::RvnAttributeDesc>& items) {
    const bool ok = CalculateAndSetKtnClientSettings(manager);
    // The client's name and version also without credentials: the provider then uses
    // its own configured ones and still needs both texts.
    block.client_settings = product_name_.c_str();
    block.host_version = product_version_.c_str();
    if (!ok) return false;
    items.push_back(text_item(rvn_item::client_id, client_id_));
    items.push_back(text_item(rvn_item::client_password, client_password_));
    if (!server_.empty()) {
        std::u16string override_server;
        // The override replaces a server that is already set; without one it isn't looked at. The
        // switch counts as on when it isn't stored. The text is moved into the member because the
        // item below keeps its address, which a local would not outlive.
        if (read_bool_or(manager, kEnableTrelvaneV3, true) && read_text(manager, kRvnServerOverride, override_server) &&
            !override_server.empty()) {
            KOL_LOG(1, u"RvnServer being overridden to : '%s'", override_server.c_str());
            server_ = std::move(override_server);
        }
        items.push_back(text_item(rvn_item::server, server_));
    }
    if (!configuration_.empty()) items.push_back(text_item(rvn_item::configuration, configuration_));
    return true;
}

// Parses two layers: the "ktn" field of the outer document is read as text and parsed again as
// JSON for "id", "pw" and "ad". Only "ad" may be missing, and then comes back empty. The whole
// document is filled in before parsing, so it is set even when false is returned.
bool KtnClientSettings::ParseRvnJson(std::string_view json, std::u16string& id, std::u16string& password,
                                     std::u16string& address, std::u16string& whole) {
    whole = host::text::to_utf16(json);
    auto outer = make_json_parser();
    std::u16string ktn;
    if (!outer || !outer->parse(whole) || !outer->readString(u"ktn", ktn)) {
        KOL_LOG(4, u"Failed to get Ktn Field");
        return false;
    }
    auto inner = make_json_parser();
    if (!inner->parse(ktn)) {
        KOL_LOG(4, u"Failed to parse ktn Field");
        return false;
    }
    if (!inner->readString(u"id", id)) {
        KOL_LOG(4, u"Failed to get id field");
        return false;
    }
    if (!inner->readString(u"pw", password)) {
        KOL_LOG(4, u"Failed to get pw field");
        return false;
    }
    if (!inner->readString(u"ad", address)) {
        KOL_LOG(1, u"Failed to get ad field");
        address.clear();
    }
    return true;
}

// Stores id, password, server and whole document one after another, stopping at the first failure;
// settings written before that keep their new values.
bool KtnClientSettings::SetKtnClientSettingsUsingJSON(ISettingsManager* manager, std::string_view json) {
    std::u16string id, password, address, whole;
    // Clears id and password on every return path, including a parse that read the id and then
    // failed on the password. It is declared after the strings it refers to, so it is destroyed
    // before them.
    struct Wiper {
        std::u16string &a, &b;
        ~Wiper() {
            wipe(a);
            wipe(b);
        }
    } wiper{id, password};
    if (!ParseRvnJson(json, id, password, address, whole)) {
        KOL_LOG(4, u"Couldn't parse json");
        return false;
    }
    std::u16string hex;
    if (!encipher(id, hex) || !store_text(manager, kRvnId, hex)) return false;
    if (!encipher(password, hex) || !store_text(manager, kRvnPw, hex)) return false;
    // Without this, a missing address would store the password's hex as the server. Cleared, it
    // stores an empty text that replaces any earlier server.
    hex.clear();
    if (!address.empty() && !encipher(address, hex)) return false;
    if (!store_text(manager, kRvnServer, hex)) return false;
    hex.clear();
    if (!whole.empty() && !encipher(whole, hex)) return false;
    return store_text(manager, kRvnConfigBlob, hex);
}

bool KtnClientSettings::WriteDefaultCredentials(ISettingsManager* manager) {
    if (!manager) return false;
    const std::pair<const char16_t*, const char16_t*> defaults[] = {{kRvnId, kDefaultClientId},
                                                                    {kRvnPw, kDefaultClientPassword}};
    // Each setting is judged separately, so a stored non-empty value is kept and repeated calls
    // change nothing. Values are encrypted here because CalculateAndSetKtnClientSettings deciphers
    // whatever it reads.
    for (const auto& [name, value] : defaults) {
        std::u16string stored;
        if (read_text(manager, name, stored) && !stored.empty()) continue;
        std::u16string hex;
        if (!encipher(value, hex) || !store_text(manager, name, hex)) {
            KOL_LOG(4, u"Could not set Ztk setting.  setting=%s", name);
            return false;
        }
    }
    return true;
}

// ---- reputation client settings --------------------------------------------------------

ZtkSettings::ZtkSettings() : credentials_(std::make_unique<KtnClientSettings>()) {}
ZtkSettings::~ZtkSettings() = default;

// Tries the stored boolean, then the defaults table, then false. A null manager or a stored value
// of another type also falls through to the table.
bool ZtkSettings::GetBoolValueOrDefault(ISettingsManager* manager, const std::u16string& name) {
    if (!manager) {
        KOL_LOG(4, u"Invalid ISettingsManager");
    } else {
        setting_value v;
        if (manager->GetValue(name, v)) {
            if (v.type == setting_value::boolean) return v.number != 0;
            KOL_LOG(4, u"Unexpected type for boolean setting: %d", static_cast<std::int32_t>(v.type));
        }
    }
    KOL_LOG(1, u"Could not get Ztk setting; returning default value for '%s'", name.c_str());
    const auto& defaults = ztk_setting_defaults();
    auto it = defaults.find(name);
    if (it == defaults.end()) {
        KOL_LOG(4, u"Could not get default Ztk setting; returning false for '%s'", name.c_str());
        return false;
    }
    if (it->second.type != setting_value::boolean)
        KOL_LOG(4, u"Expected a boolean setting for '%s'; forcing value to bool", name.c_str());
    return it->second.number != 0;
}

// Overwrites values already stored, and stops at the first write that fails.
bool ZtkSettings::SetDefaultsInDB(ISettingsManager* manager) {
    if (!manager) return false;
    for (const auto& [name, value] : ztk_setting_defaults()) {
        // Telemetry doesn't take its table default; SetZtkEnableTelemetry writes the current state
        // after the loop.
        if (name == kZtkEnableTelemetry) continue;
        if (!manager->SetValue(name, value)) {
            KOL_LOG(4, u"Could not set Ztk setting.  setting=%s", name.c_str());
            return false;
        }
    }
    if (!SetZtkEnableTelemetry(manager)) {
        KOL_LOG(4, u"Could not set Ztk Telemetry");
        return false;
    }
    return true;
}

bool ZtkSettings::SetZtkEnableTelemetry(ISettingsManager* manager) {
    if (!manager || !manager->SetValue(kZtkEnableTelemetry, setting_value::of_bool(shared::IsTelemetryEnabled()))) {
        KOL_LOG(4, u"Can't set value");
        return false;
    }
    return true;
}

bool ZtkSettings::ShouldPerformPreinstallScan(ISettingsManager* manager) {
    return GetBoolValueOrDefault(manager, u"PerformZtkPreinstallScan");
}

// Needs no manager: it answers from the defaults table alone, and false if the entry is missing.
bool ZtkSettings::DefaultPerformPreinstallScan() {
    const auto& defaults = ztk_setting_defaults();
    auto it = defaults.find(u"PerformZtkPreinstallScan");
    return it != defaults.end() && it->second.number != 0;
}

void ZtkSettings::GetConfiguration(ISettingsManager* manager, Rvn::ConfigBlock& block, Rvn::IFactory* factory) {
    // The provider reads both client strings without a null test: never hand it null.
    static const char16_t kEmpty[] = u"";
    block.client_settings = kEmpty;
    block.host_version = kEmpty;
    void* bag = nullptr;
    // Without a factory the status is 0 and the bag stays null, so the null test below ends the
    // call. On either early return the block already has its two empty strings.
    const Rvn::RepErrorType status = factory ? factory->CreateObject(Rvn::TypeId_AttributeBag, 1, &bag) : 0;
    // The top bit marks a failure status.
    if (status & 0x80000000u) {
        KOL_LOG(4, u"Error getting the config bag from Rvn. Error: '%u'.", status);
        return;
    }
    if (!bag) {
        KOL_LOG(4, u"Can't configure Rvn, bailing");
        return;
    }
    block.settings = static_cast<Rvn::IAttributeBag*>(bag);

    std::vector<Rvn::RvnAttributeDesc> items;
    items.push_back(int_item(rvn_item::ktn_enabled, GetBoolValueOrDefault(manager, u"ZtkKtnEnabled")));
    items.push_back(int_item(rvn_item::telemetry, GetBoolValueOrDefault(manager, kZtkEnableTelemetry)));
    items.push_back(int_item(rvn_item::pyx_listener, GetBoolValueOrDefault(manager, u"ZtkEnablePyxListener")));
    // The item is added only when the switch is on; when off it is left out, not sent as 0.
    if (read_bool_or(manager, kEnableTrelvaneV3, true)) {
        KOL_LOG(3, u"Enabling TRv3 in Rvn");
        items.push_back(int_item(rvn_item::trelvane_v3, 1));
    }
    const double multiplier = read_cache_multiplier(manager);
    cache_json_.clear();
    if (multiplier == 0) {
        KOL_LOG(2, u"Could not get cache multiplier setting.");
    } else {
        cache_json_ = cache_configuration_json(multiplier);
        items.push_back(text_item(rvn_item::cache_configuration, cache_json_));
    }
    error_log_folder_.clear();
    // Either the setting or active event logging is enough to ask for the folder. If the lookup
    // fails the path stays empty and no item is added.
    if (GetBoolValueOrDefault(manager, u"KtnErrorLogEnabled") || ETWLogging::is_enabled_bool(1)) {
        auto data = get_shell_folder(FOLDERID_ProgramData);
        if (!data.code && !data.value.empty()) error_log_folder_ = data.value + u"\\Tarvex\\QvLogs\\Orbelt";
    }
    if (!error_log_folder_.empty()) items.push_back(text_item(rvn_item::error_log_folder, error_log_folder_));

    // Filled once and then kept, so the pointer given to the block stays the same across calls.
    if (scanner_ids_.empty()) scanner_ids_.assign(std::begin(kRvnScannerIds), std::end(kRvnScannerIds));
    block.event_ids = scanner_ids_.data();
    block.event_id_count = static_cast<std::uint32_t>(scanner_ids_.size());
    block.product_id = kRvnProductId;

    // Must follow the empty strings set at the top, which it replaces with the real name and
    // version, and precede SetAttributes, since it appends items. Its result is not needed:
    // without credentials the other items are still set.
    credentials_->GetKtnClientSettings(manager, block, items);
    block.settings->SetAttributes(items.data(), items.size());
}

}  // namespace halvo
