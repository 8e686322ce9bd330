// The messages that tell the suite's user interface about an on-access detection that
// could not be cleaned: a threat-not-cleaned message published on the bus, and a
// reboot-required record stored as a settings-manager property. The suite's virus-scan
// module reads the same topics and keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/messaging/json_parser.h"

namespace Orvik {

// A JSON message with its name: the topic it is published under, or the property it is
// stored as.
class MessageParser : public JSONParser {
public:
    explicit MessageParser(std::u16string name) : name_(std::move(name)) {}
    std::u16string getName() const { return name_; }

private:
    std::u16string name_;
};

class Response : public MessageParser {
public:
    using MessageParser::MessageParser;
};

// "Core.Antivirus.ThreatNotCleaned": {"scanner": "ODS", "id", "type": "virus", "names",
// "locations", "restart"}; the scan queue sets "scanner" to "OAS" before publishing.
class ThreatNotCleanedResponse : public Response {
public:
    ThreatNotCleanedResponse(std::uint32_t id, bool restart, const std::vector<std::u16string>& names,
                             const std::vector<std::u16string>& locations);
};

// "Core.Antivirus.OAS.ThreatNotCleaned.RebootRequired": {"timestamp": milliseconds since
// 1970 UTC at construction}.
class RebootRequiredResponse : public Response {
public:
    RebootRequiredResponse();
    // Stores the JSON text as the settings-manager property of the message's name,
    // waiting at most 5000 ms for the answer; false (and logged) when there is no client
    // or the settings manager did not confirm.
    bool SaveToSettingsMgr();
};

// How SaveToSettingsMgr reaches the settings manager: a source of a property setter,
// none when no client can be had. The default wraps SettingsManagerClient::getInstance.
using property_setter =
    std::function<bool(const std::u16string& name, const std::u16string& value, std::chrono::milliseconds timeout)>;
using settings_client_source = std::function<std::optional<property_setter>()>;
// Replaces the source (empty: the default); returns the previous one.
settings_client_source set_settings_client_source(settings_client_source source);

}  // namespace Orvik
