// The enterprise-server, cloud-client and story-graph client records, the capability
// routes and the story-graph storage values, built from the settings block and the
// engine configuration JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reputation/engine/config/records.h"
#include "reputation/engine/config/settings.h"

namespace Rvn {

bool read_qrx_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version);
bool read_comms_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version);
bool read_story_graph_settings(ConfigurationRecords& records, const SettingsBlock& block, const char16_t* version);
bool build_provider_table(ConfigurationRecords& records, const SettingsBlock& block);
bool read_story_graph_limits(ConfigurationRecords& records, const SettingsBlock& block);

bool read_timeout_settings(EngineSettings& settings, IAttributeBag* bag, std::uint32_t offset);
struct BackoffRead;
// Converts to seconds (rounded up) only the back-off values this run read.
bool read_backoff_settings(EngineSettings& settings, IAttributeBag* bag, std::uint32_t offset, BackoffRead& read);
void read_connection_settings(ConnectionSettings& connection, IAttributeBag* bag, std::uint32_t base);
bool check_credentials(IAttributeBag* bag);

// A wide text whose characters are overwritten when it goes.
class TemporaryWString {
public:
    TemporaryWString() = default;
    explicit TemporaryWString(std::u16string text) : text_(std::move(text)) {}
    TemporaryWString(const TemporaryWString&) = delete;
    TemporaryWString& operator=(const TemporaryWString&) = delete;
    ~TemporaryWString() { wipe(); }
    std::u16string& text() { return text_; }
    void wipe();

private:
    std::u16string text_;
};

// Undoes the host's scrambling of a credential text in place.
void unscramble_host_text(std::u16string& text);
// Settings 2, 3, 80 and 81 arrive scrambled by the host; other settings pass unchanged.
void unscramble_setting_text(std::uint32_t setting, const std::u16string& text, TemporaryWString& out);

// The cloud service's address, client id and client key when the host gives none:
// the scrambled values "KtnServer", "KtnClientId" and "KtnClientKey" of HKLM
// "SOFTWARE\Tarvex\Ztk", else the deployment's defaults (id and key in the host's
// scrambled form, like settings 2 and 3).
std::u16string cloud_server_default();
void cloud_client_id_default(TemporaryWString& out);
void cloud_client_key_default(TemporaryWString& out);

}  // namespace Rvn
