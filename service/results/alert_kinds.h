// The service's alerts through the alert manager: the ransom-guard alert (quarantine or
// trust a program the ransomware model caught), the script-blocked alert (at most two per
// detection period), the alert about another vendor's anti-virus product, and the
// on-access alert of a detection that no session's handler took.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/win/types.h"
#include "platform/messaging/message_bus.h"
#include "service/Utils/result.h"
#include "service/results/alert_manager_client.h"

namespace halvo {

class settings_fetcher;

// Action numbers of the ransom-guard alert.
inline constexpr std::int32_t kXrgDefaultAction = 0;
inline constexpr std::int32_t kXrgQuarantine = 1;
inline constexpr std::int32_t kXrgTrust = 2;

// The user's action (1 quarantine, 2 trust, 0 default); errors: "not connected" (no alert),
// kol_error 5 (suppressed), "interrupted" (the alert failed), "timed out" (no answer), kol_error
// 2 (no language resources).
result<std::int32_t> show_xrg_alert(std::u16string_view program, std::u16string_view file);
// Success when the alert was shown or skipped by the throttle; else the showing's error.
std::error_code show_script_blocked_alert(std::u16string_view object_path);
// Shows the alert and waits up to 30 seconds for the manager to close it.
void show_third_party_av_alert();

namespace detail {
class alert_texts;
}  // namespace detail

// The on-access alert of a detection that no session's handler took (no session on the
// machine, or none with a handler): it waits at the alert manager with session 0, where
// root and "halvo-admin" members list and answer it, until answered or timed out
// ("oas_alert_timeout_seconds" of "KOL", 900 by default). Its one action is 1 ("Close").
// The alerts wait for their answers here, without a thread of their own: at most
// kMaxWaiting at once (past that an alert is not shown; an answered one makes room).
class oas_manager_alerts {
public:
    static constexpr std::size_t kMaxWaiting = 256;
    // The process's bus and the language resource library, both made on first use.
    oas_manager_alerts();
    // Tests hand in their own parts; `settings` must outlive this (null: "KOL").
    oas_manager_alerts(std::unique_ptr<detail::alert_texts> texts, std::unique_ptr<Hkp::AlertManagerClient> client,
                       std::shared_ptr<Orvik::MessageBus> bus, settings_fetcher* settings = nullptr);
    ~oas_manager_alerts();  // stops waiting; the alerts stay at the manager
    oas_manager_alerts(const oas_manager_alerts&) = delete;
    oas_manager_alerts& operator=(const oas_manager_alerts&) = delete;

    // Shows the alert of a detection of `threat` in `path` whose outcome text is `outcome`
    // (an alert text id); `answered` runs once, on a bus thread, with the answer: the
    // action ("1"), "dismissal" or "timeout". An error when the alert was not taken.
    std::error_code show(std::u16string_view path, std::u16string_view threat, UINT outcome,
                         std::function<void(const std::u16string& answer)> answered);
    // Alerts still waiting for their answer.
    std::size_t waiting();

private:
    struct waiting_alert;
    bool ready();
    std::mutex mutex_;
    std::unique_ptr<detail::alert_texts> texts_;
    std::unique_ptr<Hkp::AlertManagerClient> client_;
    std::shared_ptr<Orvik::MessageBus> bus_;
    settings_fetcher* settings_ = nullptr;
    bool made_ = false;
    std::list<waiting_alert> waiting_;
};

namespace detail {

// Texts of the language resource library by string id; empty when an id cannot be read.
class alert_texts {
public:
    virtual ~alert_texts() = default;
    virtual std::u16string LoadStringW(UINT id) = 0;
};
// "orqres.dll" of the install folder through the run-time MUI loader; null (logged) when
// it cannot be loaded.
std::unique_ptr<alert_texts> make_alert_texts();

namespace alert_text_id {
inline constexpr UINT xrg_title = 2101;
inline constexpr UINT xrg_body = 2102;
inline constexpr UINT xrg_trust = 2104;
inline constexpr UINT xrg_quarantine = 2105;
inline constexpr UINT script_title = 2106;
inline constexpr UINT script_title_repeated = 2107;
inline constexpr UINT script_body = 2108;
inline constexpr UINT script_body_repeated = 2109;
inline constexpr UINT script_action = 2110;
inline constexpr UINT script_option = 2111;
inline constexpr UINT script_type_description = 2112;
}  // namespace alert_text_id

inline constexpr const char16_t* kAlertTypeId = u"{49F44F25-43C6-4644-A393-CD9FFE51DDDA}";
inline constexpr const char16_t* kThirdPartyAvTypeId = u"21B41CC2-6B7C-4A0C-805F-09236ABA7B04";
inline constexpr std::uint32_t kThirdPartyAvWaitMs = 30000;

// Replaces every occurrence of the placeholder, searching on after each inserted value
// (a value holding the placeholder is not replaced again).
void replace_all(std::u16string& text, std::u16string_view placeholder, std::u16string_view value, bool ignore_case);
// All placeholders in one pass over the text, ignoring case: a value is never searched
// again, so a path that holds another placeholder stays as it is.
void replace_placeholders(std::u16string& text,
                          std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> values);
// The text as HTML character data or attribute value: & < > " ' become entities.
std::u16string html_quote(std::u16string_view text);
// "default_action", "quarantine", "trust" or "unknown".
const char16_t* xrg_action_name(std::int32_t action);

// Text 2102 with the (HTML-quoted) program and file paths and the support article.
std::u16string load_xrg_content(alert_texts& texts, std::u16string_view program, std::u16string_view file);
// The time-outs come from `settings` (null: the service's "KOL" section).
result<std::int32_t> show_xrg_alert_impl(alert_texts& texts, Hkp::AlertManagerClient& client, Orvik::MessageBus& bus,
                                         std::u16string_view program, std::u16string_view file,
                                         settings_fetcher* settings = nullptr);

std::u16string load_script_blocked_content(alert_texts& texts, bool repeated);
std::u16string load_script_blocked_title(alert_texts& texts, bool repeated);
std::error_code show_script_blocked_alert_impl(alert_texts& texts, Hkp::AlertManagerClient& client,
                                               Orvik::MessageBus& bus, std::u16string_view object_path,
                                               std::int32_t times_shown, settings_fetcher* settings = nullptr);

// The throttle of the script-blocked alert over the "KOL" settings: records the detection
// at `now_seconds` (since 1970) and answers how many alerts this period has shown before
// (0 or 1), or none when this one is to be skipped.
std::optional<std::int32_t> count_script_detection(settings_fetcher& settings, std::uint64_t now_seconds);

}  // namespace detail
}  // namespace halvo
