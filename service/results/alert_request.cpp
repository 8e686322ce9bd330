/*
 * Builds an alert that asks the user to choose, shows it through AlertManagerClient and turns the
 * answer into a number. An alert_request creates its own answer topic and writes it into the
 * actions, the timeout and the dismissal of the content, so the outcomes come back on one
 * subscription. show_async() must come first: it creates the alert_handle that listens on that
 * topic. The handle's bus callback passes the first accepted answer to a registered function and
 * to a promise, and wait_for_user_action_impl() blocks on the matching future. The answered flag,
 * text and function are shared between threads under the handle's mutex.
 */
#include "service/results/alert_request.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "host/text/utf.h"
#include "host/win/guid.h"
#include "platform/messaging/json_formatter.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/module_helpers.h"

namespace Hkp {

namespace {

// The name and payload pair as an object, shared by the timeout and dismissal lists and the action
// messages so that they keep the same member names.
Orvik::JSONFormatter message_json(const AlertMessage& m) {
    Orvik::JSONFormatter f;
    f.setString(u"messagename", m.messagename);
    f.setString(u"payload", m.payload);
    return f;
}

}  // namespace

std::u16string AlertContent::toJson() const {
    Orvik::JSONFormatter f;
    f.setString(u"title", title);
    f.setString(u"category", category);
    f.setString(u"shortdescription", shortdescription);
    f.setString(u"longdescription", longdescription);
    f.setUInt(u"timeout", timeout);
    f.setString(u"langid", langid);
    f.setString(u"detailscontent", detailscontent);
    f.setString(u"defaultcontent", defaultcontent);
    f.setString(u"recommendedtext", recommendedtext);
    f.setString(u"detaillinktext", detaillinktext);
    f.setString(u"detaillinkcontext", detaillinkcontext);
    f.setString(u"appid", appid);
    f.setString(u"plugin", plugin);
    f.setString(u"alertmarketdescription", alertmarketdescription);
    f.setString(u"typedescription", typedescription);
    f.setString(u"telemetry", telemetry);
    f.setBool(u"legacy", legacy);
    f.setUInt(u"width", width);
    f.setUInt(u"detaillinktype", detaillinktype);
    f.setUInt(u"status", status);
    f.setBool(u"SuppressAlertByDefault", SuppressAlertByDefault);
    // Arrays are appended element by element, so an empty list writes no member.
    for (const auto& m : timeoutactions) f.appendObject(u"timeoutactions", message_json(m));
    for (const auto& m : dismissalactions) f.appendObject(u"dismissalactions", message_json(m));
    for (const auto& o : options) {
        Orvik::JSONFormatter e;
        e.setString(u"id", o.id);
        e.setString(u"text", o.text);
        e.setBool(u"selected", o.selected);
        f.appendObject(u"options", e);
    }
    for (const auto& a : actions) {
        Orvik::JSONFormatter e;
        e.setString(u"id", a.id);
        e.setString(u"text", a.text);
        // The message carries the answer topic and the action's number, which is how a choice
        // finds its way back to the request.
        e.setObject(u"defaultmessage", message_json(a.defaultmessage));
        e.setBool(u"default", a.isDefault);
        for (const auto& o : a.options) {
            Orvik::JSONFormatter oe;
            oe.setStringArray(u"idList", o.idList);
            // An option's message is the action's own.
            oe.setObject(u"message", message_json(a.defaultmessage));
            e.appendObject(u"options", oe);
        }
        f.appendObject(u"actions", e);
    }
    return f.toString();
}

}  // namespace Hkp

namespace halvo::detail {

namespace {

std::u16string decimal(std::int64_t v) { return host::text::to_utf16(std::to_string(v)); }

// 128 random bits as 32 lower-case hex digits.
std::u16string random_part() {
    const GUID g = host::win::new_guid();
    const auto* p = reinterpret_cast<const unsigned char*>(&g);
    static constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string out;
    // Walks the GUID's 16 bytes as they lie in memory, high half first: a byte 0xa3 adds "a3". Two
    // digits per byte give the 32.
    for (std::size_t i = 0; i < sizeof g; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

// ---- alert_handle ------------------------------------------------------------------

alert_handle::alert_handle(Orvik::MessageBus& bus, std::shared_ptr<Hkp::Alert> alert, std::u16string response_alias,
                           Orvik::Message::Ptr_t deletion_msg)
    : m_alert(std::move(alert)),
      m_mbus(bus),
      m_deletion_msg(std::move(deletion_msg)),
      m_response_alias(std::move(response_alias)) {
    // Done in the body, once the members are set, because an answer may arrive on another thread
    // as soon as the subscription exists. The callback keeps a bare pointer to this handle, so the
    // handle must stay where it is until it unsubscribes.
    const Orvik::MODULE_STATUS st =
        m_mbus.subscribe(m_response_alias, [this](const Orvik::Message::Ptr_t& msg) { return alert_callback(msg); });
    if (st != Orvik::MODULE_STATUS_SUCCESS) {
        const std::error_code code(static_cast<int>(st), module_category());
        KOL_REPORT(code, u"m_mbus.subscribe( m_response_alias, [this](auto const& msg) { return alert_callback(msg); })");
        // Throwing here means the destructor will not run, which fits, as there is no subscription
        // to remove.
        throw std::system_error(code);
    }
}

alert_handle::~alert_handle() {
    // A failure is reported but not thrown, since an exception leaving a destructor would end the
    // process.
    const Orvik::MODULE_STATUS st = m_mbus.unsubscribe(m_response_alias);
    if (st != Orvik::MODULE_STATUS_SUCCESS)
        KOL_REPORT(std::error_code(static_cast<int>(st), module_category()), u"m_mbus.unsubscribe(m_response_alias)");
}

Orvik::MODULE_STATUS alert_handle::alert_callback(const Orvik::Message::Ptr_t& msg) {
    // Only the manager answers, and it names the alert it answers for as the sender.
    if (!Hkp::fromAlertManager(msg) || !m_alert || msg->getSender() != m_alert->instanceId()) {
        KOL_LOG(2, u"Ignoring an answer on '%s' that is not the alert manager's for this alert.", m_response_alias);
        return Orvik::MODULE_STATUS_SUCCESS;
    }
    std::function<void(const std::u16string&)> then;
    const std::u16string text = msg->getUserData();
    {
        std::lock_guard lock(m_answer_mutex);
        // A promise can be fulfilled only once; a second set_value() would throw, so later answers
        // stop here.
        if (m_answered) {
            KOL_LOG(2, u"Ignoring a second answer on '%s'.", m_response_alias);
            return Orvik::MODULE_STATUS_SUCCESS;
        }
        m_answered = true;
        m_answer_text = text;
        // Taken out under the lock but called after it is released, so the function may itself
        // call on_answer() or take_answer() without deadlocking.
        then = std::move(m_on_answer);
    }
    if (then) then(text);
    // Last: whoever waits for the answer may end this handle at once.
    m_answer.set_value(text);
    return Orvik::MODULE_STATUS_SUCCESS;
}

// Before the answer, the function is stored, and a later call replaces an earlier one. After the
// answer, it runs at once on the caller's thread. Checking the flag under the lock ensures that an
// answer arriving meanwhile is neither lost nor delivered twice to the same function.
void alert_handle::on_answer(std::function<void(const std::u16string&)> f) {
    {
        std::lock_guard lock(m_answer_mutex);
        if (!m_answered) {
            m_on_answer = std::move(f);
            return;
        }
    }
    // The text can be read without the lock because it is written once, before m_answered is seen
    // as true.
    if (f) f(m_answer_text);
}

Hkp::AlertState alert_handle::poll_for(std::uint32_t ms) {
    // With Queued as the floor, the wait ends on Shown or any higher state, including Failed. A
    // handle without an alert reports Failed without waiting.
    const Hkp::AlertState state = m_alert ? m_alert->waitBeyond(Hkp::AlertState::Queued, ms) : Hkp::AlertState::Failed;
    KOL_LOG(3, u"Alert manager returning state '%s'", Hkp::alertStateName(state));
    return state;
}

// Publishes the message prepared by show_async(). A failure is reported and not returned, so the
// caller cannot tell whether the withdrawal went out.
void alert_handle::dismiss() {
    const Orvik::MODULE_STATUS st = m_mbus.publish(m_deletion_msg);
    const std::error_code code(static_cast<int>(st), module_category());
    if (st != Orvik::MODULE_STATUS_SUCCESS) KOL_REPORT(code, u"m_mbus.publish(m_deletion_msg)");
    KOL_LOG(3, u"published message (%s:%s) to delete alert %s, result:%hs", m_deletion_msg->getName(),
            m_deletion_msg->getUserData(), m_deletion_msg->getSender(), code.message());
}

std::future<std::u16string> alert_handle::take_answer() {
    std::lock_guard lock(m_answer_mutex);
    return m_answer.get_future();
}

// ---- alert_request -----------------------------------------------------------------

alert_request::alert_request(std::u16string_view request_id, std::u16string default_content, std::u16string title,
                             std::u16string type_id, std::u16string type_description, std::uint64_t timeout_seconds,
                             const numbered_texts& actions, const numbered_texts& options)
    : m_message_name(generate_message_name(request_id)),
      m_default_content(std::move(default_content)),
      m_title(std::move(title)),
      m_type_id(std::move(type_id)),
      m_type_description(std::move(type_description)),
      m_timeout(timeout_seconds) {
    // The number serves as both id and payload. For {{1, q}, {2, t}} the actions get ids "1" and
    // "2" with payloads "1" and "2", and wait_for_user_action_impl() later reads that payload as
    // the answer.
    for (const auto& [n, text] : actions) {
        Hkp::AlertAction a;
        a.id = decimal(n);
        a.text = text;
        a.defaultmessage = {m_message_name, decimal(n)};
        // Evaluated before the push below, so the first action in the list becomes the default and
        // the others do not.
        a.isDefault = m_actions.empty();
        m_actions.push_back(std::move(a));
    }
    for (const auto& [n, text] : options) m_options.push_back({decimal(n), text, false});
}

std::u16string alert_request::generate_message_name(std::u16string_view request_id) {
    // Shared by every request in the process, and atomic so that threads creating requests
    // together get different numbers. The first request with id "xrg" gets a name starting
    // "kol.alert.xrg.0.".
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1);
    std::u16string name = u"kol.alert." + std::u16string(request_id) + u"." + decimal(static_cast<std::int64_t>(n)) +
                          u"." + random_part();
    KOL_LOG(1, u"Created message name '%s'", name);
    return name;
}

std::u16string alert_request::to_alert_content() const {
    Hkp::AlertContent c;
    c.title = m_title;
    c.appid = u"Orq";
    c.legacy = true;
    c.status = 2;
    c.typedescription = m_type_description;
    c.defaultcontent = m_default_content;
    c.width = 400;
    // The content counts in milliseconds, the request in seconds: 900 becomes 900000.
    c.timeout = static_cast<std::uint32_t>(m_timeout * 1000);
    // wait_for_user_action_impl() compares the answer with this exact word, so the two must change
    // together. The "dismissal" payload has no such branch and goes to the number conversion
    // there.
    c.timeoutactions = {{m_message_name, u"timeout"}};
    c.dismissalactions = {{m_message_name, u"dismissal"}};
    c.actions = m_actions;
    c.options = m_options;
    std::u16string text = c.toJson();
    KOL_LOG(1, u"to_alert_content() -> '%s'", text);
    return text;
}

Hkp::AlertInfo alert_request::to_alert_info() const {
    KOL_LOG(1, u"type id: '%s'", m_type_id);
    // The content travels as the info's context. The timeout here stays in seconds, unlike the one
    // inside the content.
    Hkp::AlertInfo info(m_type_id, u"Yss", {u"Legacy"}, to_alert_content(), static_cast<std::int32_t>(m_timeout));
    info.priority = m_priority;
    return info;
}

// Success means that an alert object came back and its answer topic is subscribed. The alert may
// still be in the Failed state, so callers should look at poll_for(). A refused subscription
// leaves as an exception from the handle, not as an error code.
std::error_code alert_request::show_async(Hkp::AlertManagerClient& client, Orvik::MessageBus& bus) {
    Hkp::AlertInfo info = to_alert_info();
    KOL_LOG(1, u"Showing alert '%s'", info.toJson());
    std::shared_ptr<Hkp::Alert> alert = client.requestAndShowAlert(info, 30000);
    if (!alert) {
        KOL_LOG(4, u"Alert manager failed to show alert with nullptr returned");
        return std::make_error_code(std::errc::not_connected);
    }
    // The client filled in the id on its own copy, so it is set here again for the payload of the
    // deletion message.
    info.instanceId = alert->instanceId();
    auto deletion = Orvik::Message::create(u"AlertManager.Alert.Delete." + info.instanceId, m_message_name, info.toJson());
    // Both handles would use the same alias; if the old one were destroyed after the new one
    // subscribed, its unsubscribe would hit that shared alias.
    m_handle.reset();  // the old one stops listening first
    m_handle = std::make_unique<alert_handle>(bus, alert, m_message_name, deletion);
    return std::error_code(0, std::system_category());
}

result<std::int32_t> alert_request::wait_for_user_action_impl() {
    if (!m_handle) return make_error_result<std::int32_t>(std::make_error_code(std::errc::not_connected));
    std::future<std::u16string> answer = m_handle->take_answer();
    // Capped at 2147483647 seconds, so that the wait still fits 64 bits when counted in
    // nanoseconds (about 2.1e18 of 9.2e18). A timeout of 900 is unaffected, and 0 only checks
    // whether an answer is already there.
    const auto limit = std::chrono::seconds(
        std::min<std::uint64_t>(m_timeout, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    if (answer.wait_for(limit) != std::future_status::ready) {
        KOL_LOG(3, u"alert %s timed out without callback", m_message_name);
        m_handle->dismiss();
        return make_error_result<std::int32_t>(std::make_error_code(std::errc::timed_out));
    }
    const std::u16string text = answer.get();
    // The viewer's own timeout gives the same error as no answer at all, so callers handle a
    // single case.
    if (text == u"timeout") {
        KOL_LOG(3, u"alert %s timed out with callback", m_message_name);
        m_handle->dismiss();
        return make_error_result<std::int32_t>(std::make_error_code(std::errc::timed_out));
    }
    return make_success_result(to_numeric<std::int32_t>(text, 0, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

}  // namespace halvo::detail
