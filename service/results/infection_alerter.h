// Two result handlers of the scan result queue: "Infection MB Alerter" publishes an
// infected on-access or AMSI result on the message bus ("Infected file alert") for the
// suite's alert page; "ZeroBootHandlerComponent" switches off the suite's boot-time
// start-up delay after any infected result by re-creating a volatile registry key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/win/types.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/onaccess/message_handlers.h"
#include "service/results/result_handler.h"

namespace halvo {

// Texts of the language resource library by string id.
class alert_text_source {
public:
    virtual ~alert_text_source() = default;
    virtual bool InitializeStringResource() = 0;
    // Appends text `id` to `text`; false, `text` unchanged, when it cannot be read.
    virtual bool AppendResourceString(UINT id, std::u16string& text) = 0;
};
// The language resource library "orqres.dll" of the install folder, read through the
// run-time MUI loader.
std::unique_ptr<alert_text_source> make_language_module_texts();

// Alert text ids.
namespace alert_text {
inline constexpr UINT title = 2080;
inline constexpr UINT outcome_block = 2081;
inline constexpr UINT outcome_partial_repair = 2082;
inline constexpr UINT outcome_other = 2083;
inline constexpr UINT after_path = 2084;
inline constexpr UINT action = 2085;
inline constexpr UINT outcome_complete_repair = 2086;
inline constexpr UINT outcome_blacklisted = 2087;
}  // namespace alert_text

// The outcome text id of a reported reaction.
UINT outcome_text_id(scan_reaction reaction);
// A path of at most 200 characters as it is; a longer one keeps its start up to and
// including the first ":\" (nothing without one), then "...", then its end: 200 in all.
std::u16string shorten_alert_path(std::u16string_view path);

class InfectionMsgBusAlerter final : public IScanResultHandler {
public:
    InfectionMsgBusAlerter();
    // Tests hand in their own text source and publisher.
    InfectionMsgBusAlerter(std::unique_ptr<alert_text_source> texts, std::shared_ptr<IMessageBusPublisher> publisher);

    std::u16string GetName() const override { return u"Infection MB Alerter"; }
    void Shutdown() override {}
    void HandleScanResult(std::shared_ptr<IFileSensorEvent> event) override;
    // False (and the factory refuses the component) without texts or a bus publisher.
    bool Initialize(ManagerRef manager);

private:
    std::unique_ptr<alert_text_source> texts_;
    std::shared_ptr<IMessageBusPublisher> publisher_;
};

// The zero-boot helper, shared with the settings broadcast.
using QvBootDelaySvcHelperWrapper = shared::QvBootDelaySvcHelperWrapper;

namespace scan_queue {

class ZeroBootResultHandler final : public IScanResultHandler {
public:
    std::u16string GetName() const override { return u"ZeroBootHandlerComponent"; }
    void Shutdown() override {}
    void HandleScanResult(std::shared_ptr<IFileSensorEvent> event) override;
    bool Initialize(ManagerRef manager);
    // Tests hand in their own helper.
    void set_helper(std::unique_ptr<QvBootDelaySvcHelperWrapper> helper) { helper_ = std::move(helper); }

private:
    std::unique_ptr<QvBootDelaySvcHelperWrapper> helper_;
};

}  // namespace scan_queue

}  // namespace halvo
