// The reputation client's settings: the boolean switches with their defaults, the cloud
// client's credentials (stored enciphered), and the configuration block the binding
// hands the reputation provider with its bag of numbered host settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reputation/interfaces/rvn_provider.h"
#include "service/ComponentManager/settings_manager.h"

namespace halvo {

// Settings-bag items of the host settings.
namespace rvn_item {
inline constexpr std::uint32_t ktn_enabled = 1;
inline constexpr std::uint32_t client_id = 2;
inline constexpr std::uint32_t client_password = 3;
inline constexpr std::uint32_t configuration = 4;
inline constexpr std::uint32_t telemetry = 6;
inline constexpr std::uint32_t server = 7;
inline constexpr std::uint32_t cache_configuration = 46;
inline constexpr std::uint32_t error_log_folder = 51;
inline constexpr std::uint32_t pyx_listener = 52;
inline constexpr std::uint32_t trelvane_v3 = 57;
}  // namespace rvn_item

inline constexpr std::uint32_t kRvnProductId = 16037;
inline constexpr std::uint32_t kRvnScannerIds[] = {4113, 4129, 4161, 4225, 4241, 4337};

// Turns a credential (items 2 and 3) into the scrambled form the provider's configuration
// reader reverses (platform/core/client_scrambling.h holds the constants of both sides);
// other items and empty texts stay as they are.
void obfuscate_client_credential(std::uint32_t item, std::u16string& text);

// The cloud client's credentials and server. Four settings, each the upper-case
// hexadecimal text of the AES-256-CBC ciphertext of its value; nothing here logs a value.
class KtnClientSettings {
public:
    KtnClientSettings() = default;
    virtual ~KtnClientSettings();
    KtnClientSettings(const KtnClientSettings&) = delete;
    KtnClientSettings& operator=(const KtnClientSettings&) = delete;

    // Reads and deciphers the four settings; false when the id or the password cannot be
    // had (no built-in fall-back: the install writes the defaults as settings).
    virtual bool CalculateAndSetKtnClientSettings(ISettingsManager* manager);
    // Refreshes, points the block's client strings at the members, appends items 2, 3,
    // then 7 and 4 when known. False adds nothing.
    virtual bool GetKtnClientSettings(ISettingsManager* manager, Rvn::ConfigBlock& block,
                                      std::vector<Rvn::RvnAttributeDesc>& items);
    // Enciphers and stores what a credential JSON text carries.
    static bool SetKtnClientSettingsUsingJSON(ISettingsManager* manager, std::string_view json);
    static bool ParseRvnJson(std::string_view json, std::u16string& id, std::u16string& password,
                             std::u16string& address, std::u16string& whole);
    // The install step: writes the deployment's default id and password as the settings
    // "RvnID" and "RvnPW" (enciphered) unless they are stored already.
    static bool WriteDefaultCredentials(ISettingsManager* manager);

    const std::u16string& product_name() const { return product_name_; }
    const std::u16string& product_version() const { return product_version_; }
    const std::u16string& server() const { return server_; }
    const std::u16string& configuration() const { return configuration_; }

private:
    std::u16string client_id_, client_password_, configuration_, product_name_, product_version_, server_;
};

// The version text of the service up to (not including) its second period; the whole
// text when it has fewer than two.
std::u16string client_product_version(const std::u16string& version);

// The cache configuration JSON of a multiplier; each limit is the product truncated
// toward zero and held within the 32-bit range.
std::u16string cache_configuration_json(double multiplier);

class ZtkSettings {
public:
    ZtkSettings();
    virtual ~ZtkSettings();
    ZtkSettings(const ZtkSettings&) = delete;
    ZtkSettings& operator=(const ZtkSettings&) = delete;

    virtual bool SetDefaultsInDB(ISettingsManager* manager);
    // Fills the block (whose size and zeroed fields the caller set). Without a settings
    // manager every read falls back to its default.
    virtual void GetConfiguration(ISettingsManager* manager, Rvn::ConfigBlock& block, Rvn::IFactory* factory);
    virtual void GetConfiguration(Rvn::ConfigBlock& block, Rvn::IFactory* factory) {
        GetConfiguration(nullptr, block, factory);
    }
    virtual bool ShouldPerformPreinstallScan(ISettingsManager* manager);
    virtual bool DefaultPerformPreinstallScan();
    virtual bool SetZtkEnableTelemetry(ISettingsManager* manager);

    static bool GetBoolValueOrDefault(ISettingsManager* manager, const std::u16string& name);

    KtnClientSettings& credentials() { return *credentials_; }

private:
    std::vector<std::uint32_t> scanner_ids_;
    std::unique_ptr<KtnClientSettings> credentials_;
    // Texts the bag items point to until the bag copied them.
    std::u16string cache_json_, error_log_folder_;
};

}  // namespace halvo
