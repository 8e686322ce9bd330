// The alert manager: shows alerts to the people at the machine, one at a time, and
// turns their answers into the messages each alert asked for.
//
// Requests (bus requests; the service name "alert manager" is stamped on every answer):
//   "AlertManager.Alert.GetId"                    → payload: a new instance id
//   "AlertManager.Alert.Show.<id>.<instance>"     AlertInfo JSON → reply topic
//        "AlertManager.Alert.<id>.Queued.<instance>", ".Suppressed." or ".Failed."
//   "AlertManager.Alert.Delete.<instance>"        → "AlertManager.Alert..Deleted.<instance>",
//        "..NotFound.", or "..Refused." (a plain publish deletes too, without an answer)
//   "AlertManager.Queue.GetStatus"                → payload: alerts waiting, in decimal
//   "AlertManager.Alert.List" ("" or {"start":N})  → {"alerts":[{"instanceId","id","product",
//        "state","title","content","actions":[{"id","text"}]}][,"next":N]}: one page, from the
//        asker's Nth alert on (the shown one first); "next" where the following page starts
//   "AlertManager.Alert.Answer" {"instanceId","action"} → {"instanceId","status"}
//        ("action": an action id of the shown alert, or "dismissal")
// Status notices "AlertManager.Alert.<id>.<Queued|Shown|Suppressed|Dismissed|Failed>.<instance>"
// follow each alert. An answer publishes the chosen action's message (or the alert's
// dismissal messages), with the instance id as the message's sender, then Dismissed; an
// alert whose time-out passes publishes its time-out messages, then Dismissed.
//
// Who: anyone may show an alert and delete their own; administrators delete any. An
// instance id serves only the uid it was handed to. A user other than root has a share of
// the ids and of the waiting alerts; root's alerts wait ahead of the others', and a
// root alert that comes while a user's is shown is shown at once (the user's waits
// again). Among root's alerts the info's "priority" ("P0" to "P9", P2 when absent or
// other) orders the same way: a lower number waits ahead, and takes the place of a shown
// alert of a higher one. A user's priority counts for nothing. A user's alert stays shown at most UserAlertTimeout seconds (below). An
// alert is for the user of its target session (the info's "sessionId"; 0: the active
// console session): only administrators and that user, from inside that session, see it
// in the list and may answer it. The messages an alert names must be "kol.alert." topics, so an alert cannot
// make the manager speak on any other topic.
//
// Suppression: a value named by the alert type id (or "*", for all) under
// HKLM\SOFTWARE\Halvo\Platform\AlertManager\Suppressed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/bus/identity.h"

namespace host::platform {

inline constexpr const char* kAlertServiceName = "alert manager";
inline constexpr const char16_t* kAlertSuppressedKey = u"SOFTWARE\\Halvo\\Platform\\AlertManager\\Suppressed";
// The longest a user's alert stays shown, in seconds (REG_DWORD or text, 1 to 86400;
// else 300), under HKLM\<kAlertManagerKey>; read at each show.
inline constexpr const char16_t* kAlertManagerKey = u"SOFTWARE\\Halvo\\Platform\\AlertManager";
inline constexpr const char16_t* kUserAlertTimeoutValue = u"UserAlertTimeout";
// Every alert message the manager publishes for an alert begins with this.
inline constexpr std::u16string_view kAlertAnswerPrefix = u"kol.alert.";

// What one alert may hold, in UTF-16 units as decoded: its title, its content, and all
// its texts together (ids, product, actions, messages and their payloads).
inline constexpr std::size_t kAlertMaxTitle = 1024;
inline constexpr std::size_t kAlertMaxContent = 16384;
inline constexpr std::size_t kAlertMaxUnits = 32768;

class AlertManager {
public:
    // Publishes one message: topic, payload, sender text.
    using Publish = std::function<void(const std::u16string& topic, const std::u16string& body,
                                       const std::u16string& sender)>;
    struct Answer {
        std::u16string name;  // the reply's topic
        std::u16string body;
    };

    explicit AlertManager(Publish publish);
    ~AlertManager();  // stop()
    AlertManager(const AlertManager&) = delete;
    AlertManager& operator=(const AlertManager&) = delete;

    // The exact request topics, and the pattern that takes the Show and Delete topics.
    static const std::vector<std::u16string>& topics();
    static const std::u16string& pattern();

    // One message. A reply is due only for a request (`is_request`); none when the
    // message is not for the manager or is refused without an answer.
    std::optional<Answer> handle(std::u16string_view topic, std::u16string_view body, bool is_request,
                                 const std::optional<host::bus::SenderIdentity>& sender);

    // Ends the time-out thread; nothing is published after it returns.
    void stop();

private:
    class Viewer;  // who asks, and which alerts they may see
    struct Message {
        std::u16string topic, payload;
    };
    struct Action {
        std::u16string id, text;
        Message message;
    };
    struct Entry {
        std::u16string id, instance, product, title, content;
        std::vector<Action> actions;
        std::vector<Message> timeout_messages, dismissal_messages;
        std::uint32_t owner = 0;
        std::uint32_t priority = 2;  // root's only: "P0" (first) to "P9"
        std::uint32_t session = 0;  // the target session; 0: the active console session
        std::optional<std::chrono::seconds> timeout;
        std::chrono::steady_clock::time_point deadline{};
    };

    Answer show(std::u16string_view rest, std::u16string_view body, const host::bus::SenderIdentity& who);
    Answer erase(std::u16string_view instance, const host::bus::SenderIdentity& who);
    Answer answer(std::u16string_view body, const host::bus::SenderIdentity& who);
    // A page of the alerts `viewer` may see.
    std::u16string list(const Viewer& viewer, std::u16string_view request);
    // Why an alert holds too much to be kept, none when it does not.
    static std::optional<std::string> too_large(const Entry& e);
    // Under mu_: why no alert of `uid` may wait now, none when one may.
    std::optional<std::string> no_room_locked(std::uint32_t uid) const;
    // Under mu_: shows the next queued alert when none is shown.
    void show_next_locked();
    // Under mu_: closes the shown alert, publishing `messages` then Dismissed.
    void close_shown_locked(const std::vector<Message>& messages);
    void status_locked(const Entry& e, std::u16string_view status);
    // Whether `a` waits ahead of `b`: root's ahead of users', and among root's the lower
    // priority number; otherwise in the order they came.
    static bool ahead(const Entry& a, const Entry& b);
    void run_timer();

    Publish publish_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::uint32_t, std::deque<std::u16string>> issued_;  // per uid: ids handed out, not yet shown
    std::deque<Entry> queue_;
    std::optional<Entry> shown_;
    std::thread timer_;
};

}  // namespace host::platform
