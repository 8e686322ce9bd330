/*
 * Turns infected scan results into two side effects: a message on the bus for the alert page, and
 * the re-creation of the zero-boot registry key. The alerter needs a successful Initialize first,
 * which readies the text source and finds a publisher; HandleScanResult then filters the event,
 * assembles the localized texts, wraps them in JSON and publishes them. The zero-boot handler
 * applies just the is_worth_reporting filter and passes the work to its helper.
 */
#include "service/results/infection_alerter.h"

#include "host/win/errors.h"
#include "platform/messaging/json_formatter.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/resources.h"
#include "service/results/alert_kinds.h"

namespace halvo {

namespace {

constexpr std::size_t kAlertPathLength = 200;

// The service's resource reader: the language resource library through the run-time
// language loader.
class language_module_texts final : public alert_text_source {
public:
    bool InitializeStringResource() override { return reader_.InitializeStringResource(); }
    bool AppendResourceString(UINT id, std::u16string& text) override { return reader_.AppendResourceString(id, text); }

private:
    ResourceReader reader_;
};

}  // namespace

std::unique_ptr<alert_text_source> make_language_module_texts() { return std::make_unique<language_module_texts>(); }

UINT outcome_text_id(scan_reaction reaction) {
    switch (reaction) {
        case scan_reaction::BLOCK: return alert_text::outcome_block;
        case scan_reaction::PARTIAL_REPAIR: return alert_text::outcome_partial_repair;
        case scan_reaction::COMPLETE_REPAIR: return alert_text::outcome_complete_repair;
        case scan_reaction::BLACKLIST: return alert_text::outcome_blacklisted;
        default: return alert_text::outcome_other;
    }
}

std::u16string shorten_alert_path(std::u16string_view path) {
    if (path.size() <= kAlertPathLength) return std::u16string(path);
    // With the limit of 200, cut is 197. For a 300-character path starting with "C:\", the colon
    // is at index 1, so keep is 3 and the result is 3 + 3 + 194 = 200 characters. A path without
    // ":\" gives "..." and its last 197 characters.
    const std::size_t cut = kAlertPathLength - 3;  // characters kept besides "..."
    std::size_t keep = 0;
    // The bound also keeps cut - keep from wrapping below zero, as both are unsigned.
    const std::size_t colon = path.find(u":\\");
    // A ":\" so far in that its start would not fit keeps nothing of the start.
    if (colon != std::u16string_view::npos && colon + 2 <= cut) keep = colon + 2;
    std::u16string out(path.substr(0, keep));
    out += u"...";
    out += path.substr(path.size() - (cut - keep));
    return out;
}

InfectionMsgBusAlerter::InfectionMsgBusAlerter() : texts_(make_language_module_texts()) {}

InfectionMsgBusAlerter::InfectionMsgBusAlerter(std::unique_ptr<alert_text_source> texts,
                                               std::shared_ptr<IMessageBusPublisher> publisher)
    : texts_(std::move(texts)), publisher_(std::move(publisher)) {}

bool InfectionMsgBusAlerter::Initialize(ManagerRef manager) {
    if (!texts_) return false;
    if (!texts_->InitializeStringResource()) {
        KOL_LOG(4, u"Failed to initialize the string resouce.");
        return false;
    }
    // A publisher handed to the constructor is kept; otherwise it is looked up through the
    // manager, which may already be gone, and then the check below fails.
    if (!publisher_)
        if (auto m = manager.lock()) publisher_ = get_typed_component<IMessageBusPublisher>(kPublisherComponent, *m);
    if (!publisher_) {
        KOL_LOG(4, u"Can't create message bus publisher, can not create component");
        return false;
    }
    return true;
}

void InfectionMsgBusAlerter::HandleScanResult(std::shared_ptr<IFileSensorEvent> event) {
    // On-demand results and results whose action mask lacks the block_or_first_repair bits leave
    // silently, before anything is logged.
    if (!event || is_on_demand(*event) || !(event->GetActionMask() & action_bits::block_or_first_repair)) return;
    if (!publisher_ || !texts_) {
        KOL_LOG(4, u"Can't handle scan event, message bus not ready");
        return;
    }
    if (!is_worth_reporting(*event)) {
        KOL_LOG(1, u"Ignoring event, not infected and no reaction");
        return;
    }
    const char16_t* raw_path = event->GetObjectPath();
    const std::u16string path = raw_path ? raw_path : u"";
    const scan_reaction reaction = event->GetReaction();
    const UINT outcome = outcome_text_id(reported_reaction(reaction, event->IsBlocking()));

    // Each text carries its own quotation marks: the opening one is set here, the closing one
    // after all the parts have been read.
    std::u16string key = u"\"", title = u"\"", message = u"\"";
    // The chain stops at the first text that cannot be read, so no half-built alert is published.
    // The title becomes title text plus outcome; the message becomes path, after_path text and
    // outcome. The path is shortened before html_quote, so the cut cannot fall inside a sequence
    // that quoting put in.
    const bool built = texts_->AppendResourceString(alert_text::action, key) &&
                       texts_->AppendResourceString(alert_text::title, title) &&
                       texts_->AppendResourceString(outcome, title) &&
                       (message += detail::html_quote(shorten_alert_path(path)), texts_->AppendResourceString(alert_text::after_path, message)) &&
                       texts_->AppendResourceString(outcome, message);
    if (!built) {
        KOL_LOG(4, u"Couldn't build alert for infection event.  file=%s, reaction=%d", path, static_cast<int>(reaction));
        return;
    }
    key += u'"';
    title += u'"';
    message += u'"';

    Orvik::JSONFormatter action;
    action.setString(key, u"\"window.external.PostMessage('WM_CLOSE');\"");
    Orvik::JSONFormatter alert;
    alert.setString(u"title", title);
    alert.setString(u"message", message);
    alert.setString(u"id", u"alert.html");
    // The action object goes in as its finished JSON text, so it has to be complete before this
    // call.
    alert.setString(u"action_array", action.toString());
    const std::u16string payload = alert.toString();

    KOL_LOG(1, u"Publishing infection message str=%s", payload);
    if (!publisher_->Publish(u"Infected file alert", payload)) KOL_LOG(4, u"Failed to publish infection alert message");
}

namespace scan_queue {

bool ZeroBootResultHandler::Initialize(ManagerRef) {
    // A helper given through set_helper beforehand is kept.
    if (!helper_) helper_ = std::make_unique<QvBootDelaySvcHelperWrapper>();
    return true;
}

void ZeroBootResultHandler::HandleScanResult(std::shared_ptr<IFileSensorEvent> event) {
    if (!event) return;
    if (!is_worth_reporting(*event)) {
        KOL_LOG(1, u"Ignoring event, not infected and no reaction");
        return;
    }
    if (helper_) helper_->CreateZeroBootVolatileKey();
}

}  // namespace scan_queue

}  // namespace halvo
