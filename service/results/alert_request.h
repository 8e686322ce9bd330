// Alerts that ask the user to choose: the alert content the viewer displays
// (`Hkp::AlertContent`), the request that describes one such alert with its own answer
// topic, and the handle that listens for the answer once the alert is shown.
//
//     halvo::detail::alert_request r(u"xrg", body, title, type_id, u"", 900, {{1, q}, {2, t}}, {});
//     if (!r.show_async(client, *bus)) {
//         r.handle()->poll_for(10000);
//         auto answer = r.wait_for_user_action_impl();   // action number, or "timed out"
//     }
//
// Answer topics are "kol.alert.<request id>.<sequence>.<32 random hex digits>": nobody
// can guess one to listen in. An answer is believed only from the alert manager (the
// broker's stamp) and only when the message names this alert's instance as its sender.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/messaging/message_bus.h"
#include "service/Utils/result.h"
#include "service/results/alert_manager_client.h"

namespace Hkp {

struct AlertMessage {
    std::u16string messagename;
    std::u16string payload;
};

struct AlertOption {
    std::u16string id;
    std::u16string text;
    bool selected = false;
};

struct AlertActionOption {
    std::vector<std::u16string> idList;
    AlertMessage message;
};

struct AlertAction {
    std::u16string id;
    std::u16string text;
    AlertMessage defaultmessage;  // published when the action is chosen
    bool isDefault = false;       // "default": the preselected action
    std::vector<AlertActionOption> options;
};

struct AlertContent {
    std::u16string category, title, shortdescription, longdescription, langid, detailscontent, defaultcontent,
        recommendedtext, detaillinktext, detaillinkcontext, appid, plugin, alertmarketdescription, typedescription,
        telemetry;
    std::uint32_t timeout = 0;  // milliseconds
    std::uint32_t width = 0;
    std::uint32_t status = 0;
    std::uint32_t detaillinktype = 0;
    bool SuppressAlertByDefault = false;
    bool legacy = false;
    std::vector<AlertMessage> timeoutactions;
    std::vector<AlertMessage> dismissalactions;
    std::vector<AlertAction> actions;
    std::vector<AlertOption> options;

    std::u16string toJson() const;
};

}  // namespace Hkp

namespace halvo::detail {

class alert_handle {
public:
    // Subscribes to the answer topic; a refusal is reported and thrown as a system error
    // carrying the bus status in the "module_error" category. The bus must outlive it.
    alert_handle(Orvik::MessageBus& bus, std::shared_ptr<Hkp::Alert> alert, std::u16string response_alias,
                 Orvik::Message::Ptr_t deletion_msg);
    ~alert_handle();  // unsubscribes; the alert stays shown
    alert_handle(const alert_handle&) = delete;
    alert_handle& operator=(const alert_handle&) = delete;

    // Waits up to `ms` while the alert is Pending or Queued; the state then.
    Hkp::AlertState poll_for(std::uint32_t ms);
    // Asks the manager to withdraw the alert (not waited for).
    void dismiss();
    // The waiting side of the answer; once (a second call throws std::future_error).
    std::future<std::u16string> take_answer();
    // Runs `f` once with the answer, on the bus thread that brings it (at once when it
    // came already), for an owner that does not wait for it.
    void on_answer(std::function<void(const std::u16string&)> f);

    const std::shared_ptr<Hkp::Alert>& alert() const { return m_alert; }

private:
    Orvik::MODULE_STATUS alert_callback(const Orvik::Message::Ptr_t& msg);

    std::mutex m_answer_mutex;
    bool m_answered = false;
    std::promise<std::u16string> m_answer;
    std::u16string m_answer_text;
    std::function<void(const std::u16string&)> m_on_answer;
    std::shared_ptr<Hkp::Alert> m_alert;
    Orvik::MessageBus& m_mbus;
    Orvik::Message::Ptr_t m_deletion_msg;
    std::u16string m_response_alias;
};

class alert_request {
public:
    // (number, text) pairs.
    using numbered_texts = std::vector<std::pair<std::int32_t, std::u16string>>;

    alert_request(std::u16string_view request_id, std::u16string default_content, std::u16string title,
                  std::u16string type_id, std::u16string type_description, std::uint64_t timeout_seconds,
                  const numbered_texts& actions, const numbered_texts& options);

    // "kol.alert." + request id + "." + a process-wide sequence number + "." + 32 random
    // hex digits.
    static std::u16string generate_message_name(std::u16string_view request_id);

    std::u16string to_alert_content() const;
    Hkp::AlertInfo to_alert_info() const;
    // The alert's priority at the manager ("P" and the number; 2 unless set): among the
    // service's alerts a lower number is shown first.
    void set_priority(std::int32_t priority) { m_priority = priority; }

    // Shows the alert without waiting for the user: success, or "not connected" (generic
    // 126) when the manager gave no alert.
    std::error_code show_async(Hkp::AlertManagerClient& client, Orvik::MessageBus& bus);
    // The user's action number; "timed out" (generic 138) after withdrawing the alert when
    // no answer came in time or the viewer's time-out answered. Once, after show_async.
    result<std::int32_t> wait_for_user_action_impl();

    alert_handle* handle() const { return m_handle.get(); }
    const std::u16string& message_name() const { return m_message_name; }
    const std::vector<Hkp::AlertAction>& actions() const { return m_actions; }
    const std::vector<Hkp::AlertOption>& options() const { return m_options; }

private:
    std::vector<Hkp::AlertAction> m_actions;
    std::vector<Hkp::AlertOption> m_options;
    std::u16string m_message_name;
    std::u16string m_default_content;
    std::u16string m_title;
    std::u16string m_type_id;
    std::u16string m_type_description;
    std::uint64_t m_timeout;
    std::int32_t m_priority = 2;
    std::unique_ptr<alert_handle> m_handle;
};

}  // namespace halvo::detail
