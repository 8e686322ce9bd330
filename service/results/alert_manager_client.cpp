/*
 * Talks to the alert manager over the message bus: fetches an instance id, sends show and delete
 * requests with an AlertInfo as JSON, and reads the queue's status. Requests go through ask(),
 * which drops a reply that fromAlertManager() does not accept; the caller then checks the reply's
 * name or payload. Showing an alert first creates an Alert, whose subscriptions feed setState()
 * from bus callbacks while other threads may block in waitFor() or waitBeyond(). The state sits
 * behind the alert's mutex and moves only upward, so the direct reply and the status notices may
 * arrive in either order. The instance id must be known before showing, because it is part of the
 * topics.
 */
#include "service/results/alert_manager_client.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "host/bus/identity.h"
#include "host/text/format.h"
#include "host/text/number.h"
#include "host/text/utf.h"
#include "platform/messaging/analytics_transport.h"
#include "platform/messaging/json_formatter.h"
#include "platform/messaging/message_bus_client.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/service_folders.h"

namespace Hkp {

namespace {

using Orvik::Message;
using Orvik::MODULE_STATUS;
using Orvik::MODULE_STATUS_SUCCESS;

constexpr std::u16string_view kStatusPrefix = u"AlertManager.Alert.";
constexpr std::string_view kAlertManagerService = "alert manager";

// Pairs the word used in a status topic with the state it stands for. The Alert constructor makes
// one subscription per row, so a new row adds a notice that alerts listen to.
struct StatusTopic {
    const char16_t* name;
    AlertState state;
};
constexpr StatusTopic kStatusTopics[] = {{u"Queued", AlertState::Queued},
                                         {u"Shown", AlertState::Shown},
                                         {u"Suppressed", AlertState::Suppressed},
                                         {u"Dismissed", AlertState::Dismissed},
                                         {u"Failed", AlertState::Failed}};

std::u16string decimal(std::uint64_t v) { return host::text::to_utf16(std::to_string(v)); }

// Keeps a bus that was passed in and asks for a client only when the pointer is empty. The result
// may still be empty, which is why Alert's constructor and ask() test for it.
std::shared_ptr<Orvik::MessageBus> own_bus(std::shared_ptr<Orvik::MessageBus> bus) {
    if (bus) return bus;
    return std::shared_ptr<Orvik::MessageBus>(Orvik::MessageBusClient::getInstance());
}

// Text for log lines about rejected messages. A null message and one without sender details read
// the same, so callers may pass whatever they received.
std::u16string describe(const Message::Ptr_t& m) {
    const auto who = m ? host::bus::sender_of(m->getHeader()) : std::nullopt;
    if (!who) return u"an unverified sender";
    return host::text::format(u"uid=%lu pid=%lu service=\"%hs\"", who->uid, who->pid, std::string(who->service()));
}

// The manager's reply, or why there is none.
struct Asked {
    MODULE_STATUS request = MODULE_STATUS_SUCCESS;  // not success: the request was refused
    Orvik::Reply::Status reply = Orvik::Reply::PENDING;
    Message::Ptr_t message;                         // set only with a reply of the manager
};

// Sends one request and blocks for up to the timeout. Callers see three outcomes: request is not
// success (nothing was sent or the bus refused); request is success but message is empty (no
// usable reply, with the reason in reply); or message is set and comes from the manager. Test
// request first, then message.
Asked ask(Orvik::MessageBus* bus, const std::u16string& topic, const std::u16string& payload,
          std::chrono::milliseconds timeout) {
    Asked a;
    Message::Ptr_t m = Message::create(topic, u"", payload);
    if (!bus || !m) {
        // A missing bus or a message that could not be created is reported like a refused request,
        // so callers need no separate check.
        a.request = Orvik::MODULE_STATUS_INVALID_STATE;
        return a;
    }
    std::shared_ptr<Orvik::Reply> reply;
    a.request = bus->request(m, reply, timeout);
    if (a.request != MODULE_STATUS_SUCCESS || !reply) {
        // Success without a reply object would leave nothing to read, so it is turned into a
        // failure and callers can rely on request alone.
        if (a.request == MODULE_STATUS_SUCCESS) a.request = Orvik::MODULE_STATUS_UNSUCCESSFUL;
        return a;
    }
    a.reply = reply->getStatus();
    // Any status but READY returns with message empty while request stays success; showAlert()
    // depends on this to go on waiting for a status notice.
    if (a.reply != Orvik::Reply::READY) return a;
    Message::Ptr_t got = reply->getMessage();
    if (!fromAlertManager(got)) {
        // Someone else answered first: as good as no answer.
        KOL_LOG(2, u"Ignoring an answer to '%s' from an unexpected sender (%s).", topic, describe(got));
        a.reply = Orvik::Reply::DATA_ERROR;
        return a;
    }
    a.message = std::move(got);
    return a;
}

}  // namespace

const char16_t* alertStateName(AlertState state) {
    switch (state) {
        case AlertState::Pending: return u"Pending";
        case AlertState::Queued: return u"Queued";
        case AlertState::Shown: return u"Shown";
        case AlertState::Suppressed: return u"Suppressed";
        case AlertState::Dismissed: return u"Dismissed";
        case AlertState::Failed: return u"Failed";
        default: return u"Unknown";
    }
}

// Deleted and NotFound do not count as final here although their numbers are higher, so waitFor()
// does not end on them.
bool isFinalState(AlertState state) {
    return state == AlertState::Suppressed || state == AlertState::Dismissed || state == AlertState::Failed;
}

// The sender must be root, carry the service flag and have exactly the expected service name. The
// details come from the message header through the bus identity helper, not from the message's
// name or payload. A message without sender details is refused.
bool fromAlertManager(const Message::Ptr_t& message) {
    if (!message) return false;
    const auto who = host::bus::sender_of(message->getHeader());
    return who && who->is_root() && (who->flags & host::bus::kSenderService) != 0 &&
           who->service() == kAlertManagerService;
}

// ---- AlertInfo -----------------------------------------------------------------------

AlertInfo::AlertInfo() {
    // Nanoseconds divided by 100 give units of 100 ns, so one second counts 10,000,000.
    created = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() / 100;
}

// Delegates to the default constructor so that created is set here too. Fields without a parameter
// keep their defaults: instanceId stays empty and priority stays 2.
AlertInfo::AlertInfo(std::u16string id_, std::u16string product_, std::vector<std::u16string> viewers,
                     std::u16string context_, std::int32_t timeout_)
    : AlertInfo() {
    id = std::move(id_);
    product = std::move(product_);
    preferredViewer = std::move(viewers);
    context = std::move(context_);
    timeout = timeout_;
}

AlertInfo::~AlertInfo() = default;

std::u16string AlertInfo::toJson() const {
    Orvik::JSONFormatter f;
    f.setString(u"id", id);
    f.setString(u"instanceId", instanceId);
    // The priority travels as text with a leading P, so 2 becomes "P2".
    f.setString(u"priority", u"P" + host::text::to_utf16(std::to_string(priority)));
    f.setString(u"product", product);
    f.setString(u"content", content);
    f.setUInt(u"timeout", static_cast<std::uint32_t>(timeout));
    // Written as unsigned, like the timeout: a session id of -1 appears as 4294967295.
    f.setUInt(u"sessionId", static_cast<std::uint32_t>(sessionId));
    f.setString(u"source", source == 0 ? u"client" : source == 1 ? u"web" : u"unknown");
    f.setBool(u"forcePreferredViewer", forcePreferredViewer);
    for (const auto& v : preferredViewer) f.appendString(u"preferredViewer", v);
    Orvik::JSONFormatter ctx;
    ctx.parse(context);  // not an object: an empty one
    f.setObject(u"context", ctx);
    return f.toString();
}

// ---- Alert ----------------------------------------------------------------------------

Alert::Alert(std::shared_ptr<Orvik::MessageBus> bus, std::u16string instanceId, AlertInfo info)
    : bus_(own_bus(std::move(bus))), instance_id_(std::move(instanceId)), info_(std::move(info)) {
    // Without a bus the alert still works as a plain state holder: setState() and the waits
    // function, but no notice will change it.
    if (!bus_) return;
    for (const auto& s : kStatusTopics) {
        // The type id comes before the state word and the instance id after it. With id "disk" and
        // instance "42", the Shown row gives "AlertManager.Alert.disk.Shown.42".
        std::u16string topic = std::u16string(kStatusPrefix) + info_.id + u"." + s.name + u"." + instance_id_;
        const AlertState state = s.state;
        // The callback keeps copies of state and topic because it outlives this loop pass, but it
        // holds a bare pointer to the alert. The destructor therefore has to remove the
        // subscription, and the class cannot be copied.
        MODULE_STATUS st = bus_->subscribe(topic, topic, [this, state, topic](Message::Ptr_t m) {
            if (!fromAlertManager(m)) {
                KOL_LOG(2, u"Ignoring alert status '%s' from an unexpected sender (%s).", topic, describe(m));
                return MODULE_STATUS_SUCCESS;
            }
            setState(state);
            return MODULE_STATUS_SUCCESS;
        });
        // Only accepted subscriptions are remembered for the destructor. A refused one is logged
        // and the alert lives on, without notices for that one state.
        if (st == MODULE_STATUS_SUCCESS)
            aliases_.push_back(std::move(topic));
        else
            KOL_LOG(4, u"Failed to subscribe to '%s'. Status: %ls.", topic, Orvik::moduleStatusName(st));
    }
}

Alert::~Alert() {
    // With no bus the constructor returned before adding an alias, so this loop is then empty and
    // the null pointer is not touched.
    for (const auto& alias : aliases_) bus_->unsubscribe(alias);
}

// Called both from bus callbacks and by AlertManagerClient, so the check and the write happen
// under one lock.
void Alert::setState(AlertState state) {
    {
        std::lock_guard lock(mutex_);
        // Skipping ahead is allowed, going back or repeating is not: Pending (0) to Shown (2)
        // passes, Shown to Queued (1) is dropped, and Suppressed (3) to Dismissed (4) is dropped
        // because Suppressed is final.
        if (isFinalState(state_) || static_cast<std::int32_t>(state) <= static_cast<std::int32_t>(state_)) {
            KOL_LOG(2, u"Attempt to make invalid state transition was ignored.");
            return;
        }
        state_ = state;
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex straight away.
    // Waiters may have different conditions, hence all of them are woken.
    cv_.notify_all();
}

AlertState Alert::waitFor(std::uint32_t milliseconds) {
    // The steady clock: a change of the wall clock neither ends nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(mutex_);
    // The condition is checked again at each wake-up, so a change to Queued or Shown does not end
    // the wait. On a timeout the returned state may be any non-final one.
    cv_.wait_until(lock, deadline, [&] { return isFinalState(state_); });
    return state_;
}

// Unlike waitFor(), this can end on a state that is not final: with floor Queued it returns as
// soon as the alert is Shown, or at once if it already is.
AlertState Alert::waitBeyond(AlertState floor, std::uint32_t milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline,
                   [&] { return static_cast<std::int32_t>(state_) > static_cast<std::int32_t>(floor); });
    return state_;
}

AlertState Alert::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// ---- AlertManagerClient ----------------------------------------------------------------

AlertManagerClient::AlertManagerClient(std::shared_ptr<Orvik::MessageBus> bus, std::chrono::milliseconds request_timeout)
    : bus_(own_bus(std::move(bus))), request_timeout_(request_timeout) {}

AlertManagerClient::~AlertManagerClient() = default;

// Writes instanceId only on success; after a failure the caller's string is unchanged.
bool AlertManagerClient::requestInstance(std::u16string& instanceId) {
    Asked a = ask(bus_.get(), u"AlertManager.Alert.GetId", u"", request_timeout_);
    if (a.request != MODULE_STATUS_SUCCESS) {
        KOL_LOG(4, u"Failed to request an instance id for the alert.");
        return false;
    }
    if (!a.message) {
        KOL_LOG(4, u"Failed to get response to get instance id request.");
        return false;
    }
    instanceId = a.message->getUserData();
    return true;
}

std::shared_ptr<Alert> AlertManagerClient::requestAndShowAlert(AlertInfo info, std::uint32_t timeout_ms) {
    std::u16string instance;
    if (!requestInstance(instance)) return nullptr;
    // info is this method's own copy, so the caller's object does not receive the id. It must be
    // set before showAlert(), which serialises it into the payload.
    info.instanceId = instance;
    return showAlert(instance, info, timeout_ms);
}

std::shared_ptr<Alert> AlertManagerClient::showAlert(const std::u16string& instanceId, const AlertInfo& info,
                                                     std::uint32_t timeout_ms) {
    Orvik::Analytics::v2::CEvent hit(u"AlertManager.SDK.Request");
    hit.SetCategory(u"Hkp").SetAction(u"AlertSDK received the Alert request");
    hit.Add(u"Interactive", u"false")
        .Add(u"UserInitiated", u"false")
        .Add(u"Sub.Category", u"AlertManager")
        .Add(u"Tertiary.Category", u"Request")
        .Add(std::u16string(u"Hit.GUID"), info.id);
    hit.SetLabel(info.product);
    hit.Add(std::u16string(u"Hit.Result"), decimal(static_cast<std::uint32_t>(info.sessionId)));
    if (halvo::shared::IsTelemetryEnabled()) hit.Send();  // usage data only with the user's consent

    // Created, and thereby subscribed, before the request goes out, so that a notice sent right
    // after the manager accepts the alert is not missed.
    auto alert = std::make_shared<Alert>(bus_, instanceId, info);
    const std::u16string topic = u"AlertManager.Alert.Show." + info.id + u"." + instanceId;
    Asked a = ask(bus_.get(), topic, info.toJson(), std::chrono::milliseconds(timeout_ms));
    if (a.request != MODULE_STATUS_SUCCESS) {
        KOL_LOG(4, u"Failed to publish the request for showAlertMessage. Status: %ls.", Orvik::moduleStatusName(a.request));
        alert->setState(AlertState::Failed);
        return alert;
    }
    KOL_LOG(1, u"showAlertMessage requested with status: %s", u"Success");
    if (a.message) {
        // The reply must name this very alert, instance id included.
        const std::u16string& t = a.message->getName();
        const std::u16string base = std::u16string(kStatusPrefix) + info.id;
        if (t == base + u".Queued." + instanceId) {
            // If a Shown notice has already arrived, this is ignored as a step back and the alert
            // stays Shown.
            alert->setState(AlertState::Queued);
        } else if (t == base + u".Suppressed." + instanceId) {
            alert->setState(AlertState::Suppressed);
        } else {
            KOL_LOG(4, u"Invalid message name received.");
            alert->setState(AlertState::Failed);
        }
        return alert;
    }
    KOL_LOG(2, u"Failed to retrieve a reply from showAlertStatus. Reply status: %d. Will try to wait for alert status change",
            static_cast<std::int32_t>(a.reply));
    // No usable reply came, so the notices decide. This second wait has the full timeout again, so
    // the call can block for about twice timeout_ms, and an alert that is merely Queued or Shown
    // does not end it early.
    alert->waitFor(timeout_ms);
    // Still Pending means neither a reply nor a notice arrived. A state reached through a notice
    // is kept.
    if (alert->state() == AlertState::Pending) {
        KOL_LOG(4, u"Failed to recieve alert status change. Returning an error. Alert id: %s", info.id);
        alert->setState(AlertState::Failed);
    }
    return alert;
}

bool AlertManagerClient::deleteAlert(const std::shared_ptr<Alert>& alert) {
    if (!alert) {
        KOL_LOG(4, u"Invalid alert pointer passed to delete the alert");
        return false;
    }
    const AlertInfo& info = alert->info();
    Asked a = ask(bus_.get(), u"AlertManager.Alert.Delete." + alert->instanceId(), info.toJson(), request_timeout_);
    if (a.request != MODULE_STATUS_SUCCESS) {
        KOL_LOG(4, u"Failed to publish the request for DeleteAlertMessage. Status: %ls.",
                Orvik::moduleStatusName(a.request));
        // A refused request marks the alert Failed, unless it is already in a final state, which
        // setState() keeps. The missing-reply case below leaves the state alone.
        alert->setState(AlertState::Failed);
        return false;
    }
    KOL_LOG(1, u"deleteAlert requested with status: %s", u"Success");
    if (!a.message) {
        KOL_LOG(2, u"Failed to retrieve a reply from deleteAlert. Reply status: %d.", static_cast<std::int32_t>(a.reply));
        return false;
    }
    const std::u16string& t = a.message->getName();
    const std::u16string base(kStatusPrefix);
    if (t == base + u".Deleted." + info.instanceId || t == base + u".NotFound." + info.instanceId) return true;
    KOL_LOG(4, u"Invalid message name received.");
    return false;
}

// A failed request returns 0 as well, so callers cannot tell it from a manager that answered 0;
// the log does.
std::int32_t AlertManagerClient::queueStatus() {
    Asked a = ask(bus_.get(), u"AlertManager.Queue.GetStatus", u"", request_timeout_);
    if (a.request != MODULE_STATUS_SUCCESS) {
        KOL_LOG(4, u"Failed to request an QueueStatus from AM.");
        return 0;
    }
    if (!a.message) {
        KOL_LOG(4, u"Failed to get response from AM for QueueStatus.");
        return 0;
    }
    // std::stoi's rules: leading white space and a sign, then digits; the rest ignored.
    const std::u16string& text = a.message->getUserData();
    const host::text::leading_integer n = host::text::read_leading_integer(text);
    // Text that does not start with a number throws, while " -7 items" gives -7.
    if (!n.converted) throw std::invalid_argument("invalid stoi argument");
    const auto value = n.in_range(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    // For example, "2147483648" is one above the 32-bit maximum and ends up here.
    if (!value) throw std::out_of_range("stoi argument out of range");
    return static_cast<std::int32_t>(*value);
}

}  // namespace Hkp
