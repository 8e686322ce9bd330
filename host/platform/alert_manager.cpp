/*
 * Queues alerts that programs send over the bus and shows one at a time. A sender first asks for
 * an instance id, which goes into issued_, and spends it to show an alert; the alert waits in
 * queue_, moves to shown_ and leaves by an answer, a deletion or its time-out. handle() is the
 * entry for messages and passes them on by topic, while a thread in run_timer() watches the
 * deadline of the shown alert. Both work on the same state under mu_, which the functions ending
 * in _locked expect to be held, and cv_ wakes the thread when the shown alert changes or the
 * manager stops.
 */
#include "host/platform/alert_manager.h"

#include <algorithm>

#include "host/log/log.h"
#include "host/platform/internal.h"
#include "host/process/sessions.h"
#include "host/text/utf.h"
#include "host/win/guid.h"

namespace host::platform {

using namespace detail;

namespace {

constexpr std::string_view kLog = "alert manager";

constexpr std::u16string_view kGetId = u"AlertManager.Alert.GetId";
constexpr std::u16string_view kQueueStatus = u"AlertManager.Queue.GetStatus";
constexpr std::u16string_view kList = u"AlertManager.Alert.List";
constexpr std::u16string_view kAnswer = u"AlertManager.Alert.Answer";
constexpr std::u16string_view kShowPrefix = u"AlertManager.Alert.Show.";
constexpr std::u16string_view kDeletePrefix = u"AlertManager.Alert.Delete.";
// Notices begin with this, and so do requests: an alert of type "Show" with instance X is
// announced as AlertManager.Alert.Show.Queued.X, which looks like a Show request. handle() tells
// them apart by the sender.
constexpr std::u16string_view kStatusPrefix = u"AlertManager.Alert.";

// Ids handed out and not yet shown, per uid (root's services, everyone else); beyond
// it a uid's oldest id is forgotten, never another uid's.
constexpr std::size_t kMaxIssuedRoot = 4096;
constexpr std::size_t kMaxIssuedPerUser = 64;
// Alerts waiting: all of them, those of users other than root (the rest is root's),
// and those of one such user.
constexpr std::size_t kMaxQueued = 1024;
// Leaves 1024 - 768 = 256 places that users cannot fill, however many of them send alerts.
constexpr std::size_t kMaxQueuedUsers = 768;
// One user cannot use up the users' share: it takes 768 / 32 = 24 of them to fill it.
constexpr std::size_t kMaxQueuedPerUser = 32;
// An alert's texts are bounded (alert_manager.h) so that any alert fits one page of the list.
constexpr std::size_t kMaxActions = 32;
constexpr std::size_t kMaxMessages = 32;  // per list (time-out, dismissal)
// A page of the list, in UTF-16 units: with JSON's escapes (6 units at most for one)
// the largest alert fits, and a page stays well inside the bus's 1 MiB message.
constexpr std::size_t kListPageUnits = 256 * 1024;
// How long a user's alert may stay shown: its own time-out when shorter. A user's alert
// without one would hold the only shown slot for good.
constexpr std::uint32_t kDefaultUserAlertSeconds = 300;
constexpr std::uint32_t kMaxUserAlertSeconds = 24 * 3600;

// Read again for each user's alert, so a changed setting counts from the next one. Text that is no
// number, 0 and anything above 86400 give the default of 300; "-1" does too, as stoul wraps it to
// a huge value.
std::chrono::seconds user_alert_time() {
    if (auto t = read_text(kAlertManagerKey, kUserAlertTimeoutValue)) {
        try {
            const unsigned long v = std::stoul(host::text::to_utf8(*t));
            if (v >= 1 && v <= kMaxUserAlertSeconds) return std::chrono::seconds(v);
        } catch (const std::exception&) {
        }
    }
    return std::chrono::seconds(kDefaultUserAlertSeconds);
}

std::string who(const host::bus::SenderIdentity& id) {
    return "uid " + std::to_string(id.uid) + " (pid " + std::to_string(id.pid) + ")";
}

std::u16string new_instance_id() {
    std::u16string g = host::win::format_guid(host::win::new_guid());
    // "{...}" with 38 characters becomes 36. What is left has hyphens but no dot, and show()
    // relies on that when it splits a topic at its last dot.
    return g.substr(1, g.size() - 2);  // without braces
}

// An object member's array of {"messagename","payload"} objects; false when malformed.
bool read_messages(const JsonValue& object, const char16_t* name, std::vector<std::pair<std::u16string, std::u16string>>& out) {
    // FindMember needs a JSON object; show() checks that before it calls here.
    auto it = object.FindMember(name);
    // A missing list counts as an empty one; only a member that is there and is no array is
    // malformed.
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsArray()) return false;
    for (const auto& m : it->value.GetArray()) {
        auto topic = string_member(m, u"messagename");
        auto payload = string_member(m, u"payload");
        // `out` may already hold the entries before the bad one, so a caller must drop it on
        // false, as show() does by refusing the whole alert.
        if (!topic || !payload) return false;
        out.emplace_back(std::move(*topic), std::move(*payload));
    }
    return true;
}

// The sender of an alert picks these topics but the manager publishes on them, so they are held to
// one prefix. The prefix alone is not enough: at least one character has to follow it.
bool answer_topic_allowed(std::u16string_view topic) {
    return topic.size() > kAlertAnswerPrefix.size() && topic.substr(0, kAlertAnswerPrefix.size()) == kAlertAnswerPrefix;
}

std::u16string answer_body(std::u16string_view instance, bool status) {
    JsonBuffer b;
    JsonWriter w(b);
    w.StartObject();
    write_key(w, u"instanceId");
    write_string(w, instance);
    write_key(w, u"status");
    w.Bool(status);
    w.EndObject();
    return text_of(b);
}

}  // namespace

// Who may see and answer which alert. An alert is for the user of its target session:
// the session its info names, or the active console session when it names none (0).
// Administrators see every alert; anyone else only from inside that session, as the
// user the session belongs to. Taken once per request, before the manager's lock.
class AlertManager::Viewer {
public:
    explicit Viewer(const host::bus::SenderIdentity& id) : admin_(id.is_admin()), uid_(id.uid), session_(id.session_id) {
        // Administrators need no session list. For anyone else in session 0 own_session_ stays
        // false, so they see no alert at all.
        if (admin_ || session_ == 0) return;
        for (const auto& s : host::process::session_source()->sessions()) {
            if (s.id == 0) continue;
            // The uid has to match as well as the session id; being in a session that belongs to
            // someone else gives no view of its alerts.
            if (s.id == session_ && s.uid == uid_) own_session_ = true;
            // The first active session that is not remote counts as the console; later ones do not
            // replace it.
            if (active_ == host::process::kNoSession && s.state == WTSActive && !s.remote) active_ = s.id;
        }
    }
    bool may_see(std::uint32_t target_session) const {
        if (admin_) return true;
        if (!own_session_) return false;
        // With session 2 active, an alert for session 0 is seen from session 2, and one for
        // session 3 only from session 3. With no active session, active_ stays kNoSession and
        // alerts that name no session are left to administrators.
        return (target_session != 0 ? target_session : active_) == session_;
    }

private:
    bool admin_;
    std::uint32_t uid_, session_;
    bool own_session_ = false;  // the sender is in a listed session of its own
    std::uint32_t active_ = host::process::kNoSession;
};

AlertManager::AlertManager(Publish publish) : publish_(std::move(publish)) {
    // Started in the body and not in the initializer list, so that the members run_timer() uses
    // exist before the thread runs.
    timer_ = std::thread([this] { run_timer(); });
}

// The thread uses the members and must have ended before they go; destroying a std::thread that is
// still joinable would also end the process.
AlertManager::~AlertManager() { stop(); }

// Topics that are matched as a whole. Those that carry an id after them cannot be listed and are
// covered by pattern().
const std::vector<std::u16string>& AlertManager::topics() {
    static const std::vector<std::u16string> t{std::u16string(kGetId), std::u16string(kQueueStatus),
                                               std::u16string(kList), std::u16string(kAnswer)};
    return t;
}

const std::u16string& AlertManager::pattern() {
    static const std::u16string p = u"^AlertManager\\.Alert\\.(Show|Delete)\\.";
    return p;
}

void AlertManager::stop() {
    {
        // The flag is set under the lock so that the timer thread cannot test it, miss the change
        // and then wait with nobody left to wake it.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // The lock is released by now, since the thread needs it to leave its wait. A second call,
    // such as the destructor's after an explicit stop, finds nothing to join.
    if (timer_.joinable()) timer_.join();
}

std::optional<AlertManager::Answer> AlertManager::handle(std::u16string_view topic, std::u16string_view body,
                                                         bool is_request,
                                                         const std::optional<host::bus::SenderIdentity>& sender) {
    if (!sender) {
        host::log::warning(kLog, "ignored \"" + host::text::to_utf8(topic) + "\" from an unverified sender");
        return std::nullopt;
    }
    // Our own notices can match the pattern (an alert type id "Show"); they are not requests.
    if (sender->is_root() && sender->service() == kAlertServiceName) return std::nullopt;

    if (topic.starts_with(kDeletePrefix)) {
        // A deletion is carried out even when it is only told and not asked; is_request decides
        // just whether a reply goes back.
        Answer a = erase(topic.substr(kDeletePrefix.size()), *sender);
        return is_request ? std::optional<Answer>(std::move(a)) : std::nullopt;
    }
    if (!is_request) return std::nullopt;  // everything else is asked, not told
    if (topic.starts_with(kShowPrefix)) return show(topic.substr(kShowPrefix.size()), body, *sender);
    if (topic == kGetId) {
        std::u16string id = new_instance_id();
        std::lock_guard lock(mu_);
        auto& mine = issued_[sender->uid];
        mine.push_back(id);
        // A user's 65th id pushes out the first, and an alert sent with that one is then refused.
        if (mine.size() > (sender->uid == 0 ? kMaxIssuedRoot : kMaxIssuedPerUser)) mine.pop_front();
        return Answer{std::u16string(topic), id};
    }
    if (topic == kQueueStatus) {
        std::lock_guard lock(mu_);
        // Counts the waiting alerts only; the one being shown is not among them.
        return Answer{std::u16string(topic), host::text::to_utf16(std::to_string(queue_.size()))};
    }
    if (topic == kList) return Answer{std::u16string(topic), list(Viewer(*sender), body)};
    if (topic == kAnswer) return answer(body, *sender);
    return std::nullopt;
}

// Works in two halves: the body is parsed and measured without the lock, then the id is spent and
// the queue changed under it. A refusal in the first half leaves the instance id usable; later
// ones, once the id has been found, have used it up.
AlertManager::Answer AlertManager::show(std::u16string_view rest, std::u16string_view body,
                                        const host::bus::SenderIdentity& sender) {
    // "<id>.<instance>": instance ids hold no dot, type ids may.
    const auto dot = rest.rfind(u'.');
    // "a.b.X" gives the type id "a.b" and the instance "X". Without a dot the instance stays empty
    // and the alert is refused below.
    const std::u16string id(dot == std::u16string_view::npos ? rest : rest.substr(0, dot));
    const std::u16string instance(dot == std::u16string_view::npos ? u"" : rest.substr(dot + 1));
    auto reply = [&](std::u16string_view status) {
        return Answer{std::u16string(kStatusPrefix) + id + u"." + std::u16string(status) + u"." + instance, u""};
    };
    auto fail = [&](const std::string& why) {
        host::log::warning(kLog, "refused the alert \"" + host::text::to_utf8(id) + "\" of " + who(sender) + ": " + why);
        return reply(u"Failed");
    };

    Entry e;
    e.id = id;
    e.instance = instance;
    e.owner = sender.uid;
    JsonDocument doc;
    if (id.empty() || instance.empty() || !parse_object(body, doc)) return fail("not an alert");
    if (string_member(doc, u"id").value_or(u"") != id) return fail("its id differs from its topic");
    // The body may leave the instance id out or empty, but may not contradict the topic.
    if (auto inst = string_member(doc, u"instanceId"); inst && !inst->empty() && *inst != instance)
        return fail("its instance id differs from its topic");
    e.product = string_member(doc, u"product").value_or(u"");
    // Only root's "P0" to "P9" count. Any other text, "P10" for one, and any user's priority are
    // passed over without an error, and the entry keeps its default.
    if (auto p = string_member(doc, u"priority"); p && e.owner == 0 && p->size() == 2 && (*p)[0] == u'P' &&
                                                  (*p)[1] >= u'0' && (*p)[1] <= u'9')
        e.priority = static_cast<std::uint32_t>((*p)[1] - u'0');
    if (auto t = doc.FindMember(u"sessionId"); t != doc.MemberEnd() && t->value.IsUint()) e.session = t->value.GetUint();
    if (auto t = doc.FindMember(u"timeout"); t != doc.MemberEnd() && t->value.IsUint()) {
        const std::uint32_t s = t->value.GetUint();
        // 0 and 0xFFFFFFFF both mean no time-out. For a user's alert the limit below then sets
        // one.
        if (s != 0 && s != 0xFFFFFFFFu) e.timeout = std::chrono::seconds(s);
    }
    if (auto c = doc.FindMember(u"context"); c != doc.MemberEnd()) {
        if (!c->value.IsObject()) return fail("its context is not an object");
        const JsonValue& ctx = c->value;
        e.title = string_member(ctx, u"title").value_or(u"");
        e.content = string_member(ctx, u"defaultcontent").value_or(u"");
        std::vector<std::pair<std::u16string, std::u16string>> timeouts, dismissals;
        if (!read_messages(ctx, u"timeoutactions", timeouts) || !read_messages(ctx, u"dismissalactions", dismissals))
            return fail("malformed messages");
        for (auto& [t, p] : timeouts) e.timeout_messages.push_back({t, p});
        for (auto& [t, p] : dismissals) e.dismissal_messages.push_back({t, p});
        if (auto a = ctx.FindMember(u"actions"); a != ctx.MemberEnd()) {
            if (!a->value.IsArray()) return fail("malformed actions");
            for (const auto& v : a->value.GetArray()) {
                auto aid = string_member(v, u"id");
                auto dm = v.IsObject() ? v.FindMember(u"defaultmessage") : v.MemberEnd();
                // One action without an id or a complete message refuses the whole alert; only its
                // text may be missing.
                if (!aid || dm == v.MemberEnd()) return fail("malformed actions");
                auto topic = string_member(dm->value, u"messagename");
                auto payload = string_member(dm->value, u"payload");
                if (!topic || !payload) return fail("malformed actions");
                e.actions.push_back({*aid, string_member(v, u"text").value_or(u""), {*topic, *payload}});
            }
        }
    }
    if (e.owner != 0) {
        const auto most = user_alert_time();
        // With the limit at 300 seconds, a user's 60 stays 60, while 600 and no time-out at all
        // both become 300. Root's alerts may stay without one.
        if (!e.timeout || *e.timeout > most) e.timeout = most;
    }
    if (auto why = too_large(e)) return fail(*why);
    auto topics_ok = [](const std::vector<Message>& ms) {
        return std::all_of(ms.begin(), ms.end(), [](const Message& m) { return answer_topic_allowed(m.topic); });
    };
    if (!topics_ok(e.timeout_messages) || !topics_ok(e.dismissal_messages) ||
        !std::all_of(e.actions.begin(), e.actions.end(), [](const Action& a) { return answer_topic_allowed(a.message.topic); }))
        return fail("it names a message topic outside \"kol.alert.\"");

    std::lock_guard lock(mu_);
    // Only the uid an id was handed to may use it.
    auto mine = issued_.find(sender.uid);
    // The empty iterator only fills the other branch; the test below looks at `mine` first and so
    // never compares it.
    auto it = mine == issued_.end() ? std::deque<std::u16string>::iterator{}
                                    : std::find(mine->second.begin(), mine->second.end(), instance);
    if (mine == issued_.end() || it == mine->second.end())
        return fail("its instance id was not handed out to it, or is in use");
    // Makes the id good for one alert: a second Show with it is refused, even when this alert is
    // then suppressed or finds no room.
    mine->second.erase(it);
    // Without this the map would keep an empty entry for each uid that ever asked for an id.
    if (mine->second.empty()) issued_.erase(mine);
    // It is enough that the value exists, whatever its text: one named after the type id
    // suppresses that type, one named "*" every type.
    const bool suppressed = read_text(kAlertSuppressedKey, id).has_value() || read_text(kAlertSuppressedKey, u"*").has_value();
    if (suppressed) {
        host::log::info(kLog, "suppressed the alert \"" + host::text::to_utf8(id) + "\"");
        status_locked(e, u"Suppressed");
        return reply(u"Suppressed");
    }
    if (auto why = no_room_locked(sender.uid)) return fail(*why);
    // Root's alerts wait ahead of everyone else's, the lower priority number first.
    auto at = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& q) { return ahead(e, q); });
    // Goes in before the first entry it is ahead of, so equals keep their order of arrival: P2
    // lands between root's P1 and P3, and a user's alert at the end. `e` is moved from here, so
    // the code below reads the entry through `at`.
    at = queue_.insert(at, std::move(e));
    status_locked(*at, u"Queued");
    // Nor does it wait behind a shown one it goes ahead of (a user's, a higher number):
    // that goes back to wait first among its peers (its time starts again when it is
    // shown again).
    if (shown_ && ahead(*at, *shown_)) {
        // Skips only the entries that go ahead of the alert taken back: with root's new alert and
        // then a user's alert waiting, a user's alert taken back lands between the two.
        auto back = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& q) { return !ahead(q, *shown_); });
        back = queue_.insert(back, std::move(*shown_));
        shown_.reset();
        status_locked(*back, u"Queued");
        // The timer thread may be waiting for the deadline of the alert just taken back and has to
        // look again.
        cv_.notify_all();
    }
    show_next_locked();
    return reply(u"Queued");
}

// Only the alert's owner or an administrator may delete it; being the user it is shown to is not
// enough. None of the alert's own messages are published, unlike when it is answered or times out.
AlertManager::Answer AlertManager::erase(std::u16string_view instance, const host::bus::SenderIdentity& who_) {
    const std::u16string inst(instance);
    auto reply = [&](std::u16string_view what) { return Answer{std::u16string(kStatusPrefix) + u"." + std::u16string(what) + u"." + inst, u""}; };
    std::lock_guard lock(mu_);
    auto allowed = [&](const Entry& e) { return who_.is_admin() || e.owner == who_.uid; };
    if (shown_ && shown_->instance == inst) {
        if (!allowed(*shown_)) {
            host::log::warning(kLog, "refused to delete an alert of uid " + std::to_string(shown_->owner) + " for " + who(who_));
            return reply(u"Refused");
        }
        shown_.reset();
        // Ends the timer's wait for the deadline of the deleted alert, also when the queue is
        // empty and no other alert takes its place.
        cv_.notify_all();
        show_next_locked();
        return reply(u"Deleted");
    }
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.instance == inst; });
    if (it == queue_.end()) return reply(u"NotFound");
    if (!allowed(*it)) {
        host::log::warning(kLog, "refused to delete an alert of uid " + std::to_string(it->owner) + " for " + who(who_));
        return reply(u"Refused");
    }
    queue_.erase(it);
    return reply(u"Deleted");
}

AlertManager::Answer AlertManager::answer(std::u16string_view body, const host::bus::SenderIdentity& sender) {
    JsonDocument doc;
    // Each step runs only if the one before gave a value, so malformed JSON, a missing instance id
    // and a missing action all end in a reply with status false.
    auto instance = parse_object(body, doc) ? string_member(doc, u"instanceId") : std::nullopt;
    auto action = instance ? string_member(doc, u"action") : std::nullopt;
    const std::u16string inst = instance.value_or(u"");
    auto done = [&](bool ok) { return Answer{std::u16string(kAnswer) + u".Response", answer_body(inst, ok)}; };
    if (!action) return done(false);
    const Viewer viewer(sender);
    std::lock_guard lock(mu_);
    // Only the alert on show can be answered; one that is still waiting gets status false and
    // stays in the queue.
    if (!shown_ || shown_->instance != inst) return done(false);
    if (!viewer.may_see(shown_->session)) {
        host::log::warning(kLog, "refused an answer to an alert from " + who(sender) + ": not its user");
        return done(false);
    }
    // Tested before the actions, so an action whose own id is "dismissal" can never be chosen.
    if (*action == u"dismissal") {
        close_shown_locked(shown_->dismissal_messages);
        return done(true);
    }
    for (const auto& a : shown_->actions)
        if (a.id == *action) {
            // Logged before the close, because `a` lies inside shown_ and is gone once that is
            // reset. The call below gets a copy of the message for the same reason.
            host::log::info(kLog, "alert \"" + host::text::to_utf8(shown_->id) + "\" answered with action " +
                                      host::text::to_utf8(a.id) + " by " + who(sender));
            close_shown_locked({a.message});
            return done(true);
        }
    // An unknown action leaves the alert on show, so it can still be answered.
    return done(false);
}

// Gives the reason for a refusal, worded to follow "its sender: " in the log, or nothing when the
// alert fits.
std::optional<std::string> AlertManager::too_large(const Entry& e) {
    if (e.title.size() > kAlertMaxTitle)
        return "its title is longer than " + std::to_string(kAlertMaxTitle) + " characters";
    if (e.content.size() > kAlertMaxContent)
        return "its content is longer than " + std::to_string(kAlertMaxContent) + " characters";
    if (e.actions.size() > kMaxActions) return "it has more than " + std::to_string(kMaxActions) + " actions";
    if (e.timeout_messages.size() > kMaxMessages || e.dismissal_messages.size() > kMaxMessages)
        return "it names more than " + std::to_string(kMaxMessages) + " messages in one list";
    // The separate limits do not cover ids, action texts, topics or payloads; this sum bounds
    // those, and also many parts that would each pass alone.
    std::size_t units = e.id.size() + e.instance.size() + e.product.size() + e.title.size() + e.content.size();
    for (const auto& a : e.actions)
        units += a.id.size() + a.text.size() + a.message.topic.size() + a.message.payload.size();
    for (const auto* list : {&e.timeout_messages, &e.dismissal_messages})
        for (const auto& m : *list) units += m.topic.size() + m.payload.size();
    if (units > kAlertMaxUnits) return "it holds more than " + std::to_string(kAlertMaxUnits) + " characters of text";
    return std::nullopt;
}

std::optional<std::string> AlertManager::no_room_locked(std::uint32_t uid) const {
    if (queue_.size() >= kMaxQueued) return "too many alerts are waiting";
    // Root is held only by the total above, never by the users' share.
    if (uid == 0) return std::nullopt;
    std::size_t users = 0, mine = 0;
    for (const auto& e : queue_) {
        // The comparison adds 1 or 0. The alert on show is not in queue_ and so does not count
        // against its owner.
        users += e.owner != 0;
        mine += e.owner == uid;
    }
    if (mine >= kMaxQueuedPerUser) return "too many of its alerts are waiting";
    if (users >= kMaxQueuedUsers) return "too many alerts of users are waiting";
    return std::nullopt;
}

std::u16string AlertManager::list(const Viewer& viewer, std::u16string_view request) {
    // "" (or anything without "start") asks for the first page; {"start":N} for the
    // page from the viewer's Nth alert on. A page that stops short says where to go on.
    std::size_t start = 0;
    JsonDocument doc;
    if (!request.empty() && parse_object(request, doc))
        if (auto it = doc.FindMember(u"start"); it != doc.MemberEnd() && it->value.IsUint())
            start = it->value.GetUint();
    // Writes only what a viewer needs to show the alert and choose; message topics, payloads and
    // the owner are left out.
    auto one = [](const Entry& e, std::u16string_view state) {
        JsonBuffer b;
        JsonWriter w(b);
        w.StartObject();
        write_key(w, u"instanceId");
        write_string(w, e.instance);
        write_key(w, u"id");
        write_string(w, e.id);
        write_key(w, u"product");
        write_string(w, e.product);
        write_key(w, u"state");
        write_string(w, state);
        write_key(w, u"title");
        write_string(w, e.title);
        write_key(w, u"content");
        write_string(w, e.content);
        write_key(w, u"actions");
        w.StartArray();
        for (const auto& a : e.actions) {
            w.StartObject();
            write_key(w, u"id");
            write_string(w, a.id);
            write_key(w, u"text");
            write_string(w, a.text);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        return text_of(b);
    };
    std::u16string page;
    std::size_t index = 0;
    std::optional<std::size_t> next;
    std::lock_guard lock(mu_);
    auto add = [&](const Entry& e, std::u16string_view state) {
        // Alerts the viewer may not see are skipped before they are counted, so positions and
        // "next" tell nothing about them.
        if (next || !viewer.may_see(e.session)) return;
        if (index++ < start) return;
        std::u16string text = one(e, state);
        // The 1 is for the comma. The first alert of a page goes in whatever its size, so each
        // page moves on and a client following "next" cannot get stuck on one alert.
        if (!page.empty() && page.size() + 1 + text.size() > kListPageUnits) {
            // index has already moved past this alert: when three fit and the fourth does not,
            // index is 4 and next becomes 3, where the following page starts.
            next = index - 1;
            return;
        }
        if (!page.empty()) page += u',';
        page += text;
    };
    if (shown_) add(*shown_, u"Shown");
    // Positions are counted afresh for each request, so when the queue changes between two pages
    // an alert may appear twice or be missed.
    for (const auto& e : queue_) add(e, u"Queued");
    std::u16string out = u"{\"alerts\":[" + page + u"]";
    if (next) out += u",\"next\":" + host::text::to_utf16(std::to_string(*next));
    return out + u"}";
}

// Equal priorities are ahead of each other in neither direction, which keeps arrival order and
// stops a newcomer from replacing its equal on show. A user's alert is ahead of nothing, not even
// of another user's.
bool AlertManager::ahead(const Entry& a, const Entry& b) {
    if (a.owner != 0) return false;
    return b.owner != 0 || a.priority < b.priority;
}

// publish_ runs with mu_ held here, so the callback must not wait for another thread that calls
// the manager.
void AlertManager::status_locked(const Entry& e, std::u16string_view status) {
    publish_(std::u16string(kStatusPrefix) + e.id + u"." + std::u16string(status) + u"." + e.instance, u"", u"");
}

void AlertManager::show_next_locked() {
    // After stop() nothing new is put on show, as no thread would be left to time it out.
    if (shown_ || queue_.empty() || stopping_) return;
    shown_ = std::move(queue_.front());
    queue_.pop_front();
    // The time runs from the moment of showing, not from when the alert was queued, and on a clock
    // that changes to the system time do not move.
    if (shown_->timeout) shown_->deadline = std::chrono::steady_clock::now() + *shown_->timeout;
    status_locked(*shown_, u"Shown");
    // Wakes the timer thread, which may be waiting without a limit or for an earlier deadline.
    cv_.notify_all();
}

// Needs an alert on show. `messages` may be a list inside shown_, so everything is published
// before the reset. An alert that timed out comes through here too and is also announced as
// "Dismissed".
void AlertManager::close_shown_locked(const std::vector<Message>& messages) {
    // The instance id as sender tells the asker which alert the answer belongs to.
    for (const auto& m : messages) publish_(m.topic, m.payload, shown_->instance);
    status_locked(*shown_, u"Dismissed");
    shown_.reset();
    show_next_locked();
}

void AlertManager::run_timer() {
    // Held for the whole loop and let go only inside the waits, so each pass sees a state that
    // does not change under it.
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (shown_ && shown_->timeout) {
            // Checked against the current alert after each wake-up, so a wake-up without cause or
            // one for a replaced alert closes nothing too early.
            if (std::chrono::steady_clock::now() >= shown_->deadline) {
                host::log::info(kLog, "alert \"" + host::text::to_utf8(shown_->id) + "\" timed out");
                close_shown_locked(shown_->timeout_messages);
                // Closing may have put the next alert on show, so its own time-out has to be
                // looked at before waiting again.
                continue;
            }
            cv_.wait_until(lock, shown_->deadline);
        } else {
            // With nothing on show, or an alert without a time-out, there is no deadline; only a
            // notify through cv_ brings the loop on.
            cv_.wait(lock);
        }
    }
}

}  // namespace host::platform
