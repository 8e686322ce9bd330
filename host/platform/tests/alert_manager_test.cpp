/*
 * Drives an AlertManager inside the test process by handing topics and JSON bodies to handle()
 * under made-up sender identities. What the manager publishes is recorded by the fixture's
 * callback, while what it answers comes back from handle() itself, so each test can check both
 * channels. The usual path is to get an instance id, show an alert under it, then answer, delete
 * or list it. An id must be fetched by the same uid that shows it, and serves for one accepted
 * show. A session source with two known logins stands in for the machine's, since who may see or
 * answer an alert depends on it.
 */
#include "host/platform/alert_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "host/bus/wire.h"
#include "host/process/sessions.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace alert_manager_test {

using host::platform::AlertManager;
using namespace std::chrono_literals;

// With `flags` 0 the sender is a plain user, and the default session 0 means one without a login
// session.
host::bus::SenderIdentity identity(std::uint16_t flags, std::uint32_t uid, std::uint32_t session = 0) {
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.flags = flags;
    id.uid = uid;
    id.session_id = session;
    return id;
}
// Uid 0 with the root, admin and service flags all set; the default sender in the helpers below.
const auto kService = identity(host::bus::kSenderRoot | host::bus::kSenderAdmin | host::bus::kSenderService, 0);
// Session 3 is uid 1000's, at the console; session 4 is uid 1001's, over the network.
const auto kUserAtMachine = identity(0, 1000, 3);
// Shares uid 1001 with the next identity but has no session, so the two differ only in the session
// they claim.
const auto kUserAway = identity(0, 1001, 0);
const auto kOtherSessionUser = identity(0, 1001, 4);
const auto kOtherUserInSession3 = identity(0, 1001, 3);  // e.g. after su inside session 3

std::string utf8(std::u16string_view s) { return host::text::to_utf8(s); }

// One call of the manager's publish callback, copied so that it can be examined after the call has
// returned.
struct Published {
    std::u16string topic, body, sender;
};

// An alert with two actions answering on `answer_topic`; title and content as JSON text.
std::u16string alert_json(std::u16string_view id, std::u16string_view instance, std::u16string_view answer_topic,
                          unsigned timeout = 900, unsigned session = 0, std::u16string_view title = u"Title",
                          std::u16string_view content = u"Body") {
    // The same topic goes into the time-out, dismissal and action messages, so a test tells which
    // one was sent by its payload: "timeout", "dismissal", "1" or "2".
    const std::u16string t(answer_topic);
    return u"{\"id\":\"" + std::u16string(id) + u"\",\"instanceId\":\"" + std::u16string(instance) +
           u"\",\"product\":\"Yss\",\"timeout\":" + host::text::to_utf16(std::to_string(timeout)) +
           u",\"sessionId\":" + host::text::to_utf16(std::to_string(session)) + u",\"context\":{\"title\":\"" +
           std::u16string(title) + u"\",\"defaultcontent\":\"" + std::u16string(content) + u"\","
           u"\"timeoutactions\":[{\"messagename\":\"" + t + u"\",\"payload\":\"timeout\"}],"
           u"\"dismissalactions\":[{\"messagename\":\"" + t + u"\",\"payload\":\"dismissal\"}],"
           u"\"actions\":[{\"id\":\"1\",\"text\":\"Q\",\"defaultmessage\":{\"messagename\":\"" + t +
           u"\",\"payload\":\"1\"},\"default\":true},"
           u"{\"id\":\"2\",\"text\":\"T\",\"defaultmessage\":{\"messagename\":\"" + t + u"\",\"payload\":\"2\"},\"default\":false}]}}";
}

// The machine's sessions, as the alert manager sees them while it lives.
struct SessionsScope {
    // The logins are entered before the source is installed. `sessions` is declared further down
    // but already exists here, because default member initialisers run before the constructor's
    // body.
    SessionsScope() {
        sessions->logon(3, 1000);
        sessions->logon(4, 1001, "pts/1", true);
        previous = host::process::set_session_source(sessions);
    }
    // Puts back the source that was in force before, so that one test's logins do not reach the
    // next.
    ~SessionsScope() { host::process::set_session_source(previous); }
    std::shared_ptr<host::process::ManualSessionSource> sessions = std::make_shared<host::process::ManualSessionSource>();
    std::shared_ptr<host::process::SessionSource> previous;
};

// Gives each test a manager of its own with a record of its publishes. The member order matters:
// members are destroyed in reverse, so `am_` goes first, while the mutex and vector its callback
// uses, and the session source, are still there.
class AlertManagerTest : public ::testing::Test {
protected:
    halvo::testing::PrivateRoot root_;
    SessionsScope sessions_;
    std::mutex mu_;
    std::vector<Published> published_;
    // The lock is needed because time-outs are published while the test thread is merely waiting,
    // hence from another thread.
    AlertManager am_{[this](const std::u16string& t, const std::u16string& b, const std::u16string& s) {
        std::lock_guard lock(mu_);
        published_.push_back({t, b, s});
    }};

    // Returns a copy taken under the lock, so a test can index it while the manager goes on
    // publishing.
    std::vector<Published> published() {
        std::lock_guard lock(mu_);
        return published_;
    }
    std::vector<std::u16string> topics() {
        std::vector<std::u16string> out;
        for (auto& p : published()) out.push_back(p.topic);
        return out;
    }
    // Sends a request that wants an answer. A missing answer fails the test but yields an empty
    // Answer, so the caller's comparisons still run instead of reading an empty optional.
    AlertManager::Answer ask(std::u16string_view topic, std::u16string_view body,
                             const host::bus::SenderIdentity& who = kService) {
        auto a = am_.handle(topic, body, true, who);
        EXPECT_TRUE(a) << utf8(topic);
        return a.value_or(AlertManager::Answer{});
    }
    // The id is bound to the uid of `who`: pass the same identity to show(), or the show fails.
    std::u16string new_id(const host::bus::SenderIdentity& who = kService) {
        return ask(u"AlertManager.Alert.GetId", u"", who).body;
    }
    // Shows an alert of type {T}; the reply's topic.
    std::u16string show(const std::u16string& instance, std::u16string_view answer = u"kol.alert.t.0.x",
                        unsigned timeout = 900, const host::bus::SenderIdentity& who = kService, unsigned session = 0) {
        return ask(u"AlertManager.Alert.Show.{T}." + instance, alert_json(u"{T}", instance, answer, timeout, session), who)
            .name;
    }
    // The body of the reply, which holds the instance id and a status of true or false. The
    // message of the chosen action is not here; it goes out through the publish callback.
    std::string answer(const std::u16string& inst, std::u16string_view action, const host::bus::SenderIdentity& who) {
        return utf8(ask(u"AlertManager.Alert.Answer",
                        u"{\"instanceId\":\"" + inst + u"\",\"action\":\"" + std::u16string(action) + u"\"}", who)
                        .body);
    }
    // The instance ids `who` finds in the list.
    std::vector<std::string> listed(const host::bus::SenderIdentity& who) {
        std::vector<std::string> ids;
        const std::string l = utf8(ask(u"AlertManager.Alert.List", u"", who).body);
        // Scans the text instead of parsing it: the key with its quotes and colon is 14 characters
        // long, and the id after it is 36. Only the first page of the list is read, as the request
        // has no body.
        for (std::size_t at = l.find("\"instanceId\":\""); at != std::string::npos; at = l.find("\"instanceId\":\"", at + 1))
            ids.push_back(l.substr(at + 14, 36));
        return ids;
    }
    // The topic of a status message for type {T}. The same form serves for the reply to a show and
    // for the published notices.
    std::u16string status(std::u16string_view s, const std::u16string& instance) {
        return u"AlertManager.Alert.{T}." + std::u16string(s) + u"." + instance;
    }
};

TEST_F(AlertManagerTest, AlertsAreShownOneAtATimeAndAnAnswerPublishesTheChosenMessage) {
    const std::u16string a = new_id(), b = new_id();
    EXPECT_NE(a, b);
    // listed() cuts ids out of the list by this length.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(show(a), status(u"Queued", a));
    EXPECT_EQ(show(b), status(u"Queued", b));
    // The reply to show(a) says Queued although `a` is on screen at once; that it was shown is
    // told only by the publish. `b` gets no Shown while `a` holds the place.
    EXPECT_EQ(topics(), (std::vector<std::u16string>{status(u"Queued", a), status(u"Shown", a), status(u"Queued", b)}));
    // Counts the waiting alerts only: `b`, not the shown `a`.
    EXPECT_EQ(ask(u"AlertManager.Queue.GetStatus", u"").body, u"1");
    const std::string list = utf8(ask(u"AlertManager.Alert.List", u"", kUserAtMachine).body);
    EXPECT_NE(list.find("\"state\":\"Shown\",\"title\":\"Title\",\"content\":\"Body\""), std::string::npos) << list;

    // Only the shown alert can be answered, with one of its actions.
    EXPECT_EQ(answer(b, u"1", kUserAtMachine), "{\"instanceId\":\"" + utf8(b) + "\",\"status\":false}");
    // alert_json() offers the actions 1 and 2, so 7 names none of them.
    EXPECT_EQ(answer(a, u"7", kUserAtMachine), "{\"instanceId\":\"" + utf8(a) + "\",\"status\":false}");
    // Someone who is not at the machine (no login session) and is no administrator cannot.
    EXPECT_EQ(answer(a, u"2", kUserAway), "{\"instanceId\":\"" + utf8(a) + "\",\"status\":false}");
    EXPECT_EQ(ask(u"AlertManager.Alert.List", u"", kUserAway).body, u"{\"alerts\":[]}");
    const std::size_t before = published().size();
    EXPECT_EQ(answer(a, u"2", kUserAtMachine), "{\"instanceId\":\"" + utf8(a) + "\",\"status\":true}");
    auto after = published();
    ASSERT_EQ(after.size(), before + 3);
    // The answer names the alert it belongs to as its sender; then the next alert shows.
    EXPECT_EQ(after[before].topic, u"kol.alert.t.0.x");
    EXPECT_EQ(after[before].body, u"2");
    EXPECT_EQ(after[before].sender, a);
    EXPECT_EQ(after[before + 1].topic, status(u"Dismissed", a));
    EXPECT_EQ(after[before + 2].topic, status(u"Shown", b));
    // The admin flag is enough without a session. "dismissal" is not among the alert's actions
    // either, but selects its dismissal messages.
    EXPECT_EQ(answer(b, u"dismissal", identity(host::bus::kSenderAdmin, 1002)),
              "{\"instanceId\":\"" + utf8(b) + "\",\"status\":true}");
    // Three messages followed `before` when `a` was answered, so index before + 3 is the first one
    // that answering `b` caused.
    EXPECT_EQ(published()[before + 3].body, u"dismissal");
}

TEST_F(AlertManagerTest, OnlyAnAdministratorAndTheUserOfTheTargetSessionSeeAndAnswerAnAlert) {
    // No session named: the active console session's (3, uid 1000).
    const std::u16string a = new_id();
    EXPECT_EQ(show(a), status(u"Queued", a));
    const std::string refused = "{\"instanceId\":\"" + utf8(a) + "\",\"status\":false}";
    // The three fail for different reasons: another session and uid, the right session with the
    // wrong uid, and no session at all. The second shows that a matching session number does not
    // suffice.
    for (const auto& who : {kOtherSessionUser, kOtherUserInSession3, kUserAway}) {
        EXPECT_TRUE(listed(who).empty()) << who.uid << " in " << who.session_id;
        EXPECT_EQ(answer(a, u"1", who), refused) << who.uid << " in " << who.session_id;
    }
    EXPECT_EQ(listed(kUserAtMachine), std::vector<std::string>{utf8(a)});
    EXPECT_EQ(listed(identity(host::bus::kSenderAdmin, 1002)), std::vector<std::string>{utf8(a)});

    // Session 4 named: its user sees and answers it; the console's user does not.
    const std::u16string b = new_id();
    EXPECT_EQ(show(b, u"kol.alert.t.1.x", 900, kService, 4), status(u"Queued", b));
    EXPECT_EQ(listed(kOtherSessionUser), std::vector<std::string>{utf8(b)});
    EXPECT_EQ(listed(kUserAtMachine), std::vector<std::string>{utf8(a)});
    // Dismissing `a` brings `b` on screen. Without this step both answers to `b` below would be
    // refused merely because it was still waiting.
    EXPECT_EQ(answer(a, u"dismissal", kUserAtMachine), "{\"instanceId\":\"" + utf8(a) + "\",\"status\":true}");
    EXPECT_EQ(answer(b, u"2", kUserAtMachine), "{\"instanceId\":\"" + utf8(b) + "\",\"status\":false}");
    EXPECT_EQ(answer(b, u"2", kOtherSessionUser), "{\"instanceId\":\"" + utf8(b) + "\",\"status\":true}");

    // Once its user logs off, a session's number is nobody's.
    const std::u16string c = new_id();
    // Nothing else is left, so `c` is shown at once and the refusal below comes from the logoff
    // alone.
    EXPECT_EQ(show(c, u"kol.alert.t.1.x", 900, kService, 4), status(u"Queued", c));
    // The identity used afterwards still claims session 4 and uid 1001. The manager has to look up
    // the session's user at the time of the request, not when the alert was shown.
    sessions_.sessions->logoff(4);
    EXPECT_TRUE(listed(kOtherSessionUser).empty());
    EXPECT_EQ(answer(c, u"2", kOtherSessionUser), "{\"instanceId\":\"" + utf8(c) + "\",\"status\":false}");
}

TEST_F(AlertManagerTest, ShowRequestsThatCannotBeTrustedFail) {
    const std::u16string a = new_id();
    struct Case {
        const char* why;
        std::u16string topic, body;
    };
    // The last three cases use the valid id `a`, so each has just one fault; the first fails on
    // its id.
    const std::vector<Case> cases = {
        {"instance never handed out", u"AlertManager.Alert.Show.{T}.nope", alert_json(u"{T}", u"nope", u"kol.alert.t.0.x")},
        {"id differs from the topic", u"AlertManager.Alert.Show.{T}." + a, alert_json(u"{U}", a, u"kol.alert.t.0.x")},
        {"answers on a foreign topic", u"AlertManager.Alert.Show.{T}." + a, alert_json(u"{T}", a, u"kol.enable_trv3")},
        {"not JSON", u"AlertManager.Alert.Show.{T}." + a, u"{"},
    };
    // The type in the reply comes from the topic, {T}, even where the body says {U}. The expected
    // instance is what follows the topic's last dot, such as "nope" in the first case.
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.topic, c.body).name, u"AlertManager.Alert.{T}.Failed." + c.topic.substr(c.topic.rfind(u'.') + 1))
            << c.why;
    // The id is still unused after those refusals; once shown it cannot be shown again.
    EXPECT_EQ(show(a), status(u"Queued", a));
    EXPECT_EQ(show(a), status(u"Failed", a));
    // Plain publishes of requests get nothing.
    EXPECT_FALSE(am_.handle(u"AlertManager.Alert.GetId", u"", false, kService));
    // This one does ask for an answer, but a request without a sender identity gets none.
    EXPECT_FALSE(am_.handle(u"AlertManager.Alert.GetId", u"", true, std::nullopt));
}

TEST_F(AlertManagerTest, SuppressedTypesAreAnsweredSuppressed) {
    // The value is named after the alert type. Its 4 bytes are the three written ones and the
    // literal's own NUL, which make a UTF-16 "1" with its terminator.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, host::platform::kAlertSuppressedKey, u"{T}", REG_SZ, "1\0\0", 4),
              ERROR_SUCCESS);
    const std::u16string a = new_id();
    EXPECT_EQ(show(a), status(u"Suppressed", a));
    // Suppressed is the sole notice: the alert never passes through Queued or Shown.
    EXPECT_EQ(topics(), std::vector<std::u16string>{status(u"Suppressed", a)});
    EXPECT_EQ(ask(u"AlertManager.Queue.GetStatus", u"").body, u"0");
}

TEST_F(AlertManagerTest, OnlyTheOwnerOrAnAdministratorDeletes) {
    // Both ids are fetched by the user, who thereby can show the alerts and becomes their owner.
    // `a` takes the screen and `b` waits.
    const std::u16string a = new_id(kUserAtMachine), b = new_id(kUserAtMachine);
    show(a, u"kol.alert.t.0.x", 900, kUserAtMachine);
    show(b, u"kol.alert.t.1.x", 900, kUserAtMachine);
    // The delete topic carries an instance but no type, so the type's place in the reply is empty,
    // hence the two dots in a row.
    EXPECT_EQ(ask(u"AlertManager.Alert.Delete." + b, u"", kUserAway).name, u"AlertManager.Alert..Refused." + b);
    EXPECT_EQ(ask(u"AlertManager.Alert.Delete." + b, u"", kUserAtMachine).name, u"AlertManager.Alert..Deleted." + b);
    // The same request again: a deleted alert is gone, and its former owner is told NotFound
    // rather than Refused.
    EXPECT_EQ(ask(u"AlertManager.Alert.Delete." + b, u"", kUserAtMachine).name, u"AlertManager.Alert..NotFound." + b);
    // A plain publish deletes too (the shown one here), without an answer.
    EXPECT_FALSE(am_.handle(u"AlertManager.Alert.Delete." + a, u"", false, kService));
    EXPECT_EQ(ask(u"AlertManager.Alert.List", u"", kService).body, u"{\"alerts\":[]}");
}

TEST_F(AlertManagerTest, AnAlertNobodyAnswersPublishesItsTimeOutMessages) {
    const std::u16string a = new_id();
    show(a, u"kol.alert.t.0.x", 1);
    // The four messages are Queued, Shown, the time-out message and Dismissed. This is an ASSERT
    // because the lines below index up to 3.
    ASSERT_TRUE(halvo::testing::eventually([&] { return published().size() >= 4; }, 10s));
    auto p = published();
    EXPECT_EQ(p[2].topic, u"kol.alert.t.0.x");
    EXPECT_EQ(p[2].body, u"timeout");
    EXPECT_EQ(p[3].topic, status(u"Dismissed", a));
}

TEST_F(AlertManagerTest, AUsersAlertHasABoundedTimeAndNeverHoldsRootsAlertBack) {
    // A user's alert without a time-out, or a longer one than the setting allows, ends
    // once that time has passed; root's alert keeps its own.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, host::platform::kAlertManagerKey,
                              host::platform::kUserAlertTimeoutValue, REG_SZ, "1\0\0", 4),
              ERROR_SUCCESS);
    const std::u16string user = new_id(kUserAtMachine);
    // Time-out 0 means none of its own, so the setting's limit of 1 applies to this user.
    EXPECT_EQ(show(user, u"kol.alert.t.0.x", 0, kUserAtMachine), status(u"Queued", user));
    EXPECT_EQ(topics(), (std::vector<std::u16string>{status(u"Queued", user), status(u"Shown", user)}));

    // Root's alert does not wait behind it: it is shown at once and the user's waits again.
    const std::u16string root_alert = new_id();
    // Also without a time-out, but root's alert is not limited: it stays on screen until it is
    // answered below.
    EXPECT_EQ(show(root_alert, u"kol.alert.t.1.x", 0), status(u"Queued", root_alert));
    // The displaced alert is announced as Queued a second time, after the newcomer's Queued and
    // before its Shown.
    EXPECT_EQ(topics(), (std::vector<std::u16string>{status(u"Queued", user), status(u"Shown", user),
                                                     status(u"Queued", root_alert), status(u"Queued", user),
                                                     status(u"Shown", root_alert)}));
    EXPECT_EQ(listed(kService), (std::vector<std::string>{utf8(root_alert), utf8(user)}));
    // Answering frees the screen, which lets the user's alert be shown again and its time run out.
    EXPECT_EQ(answer(root_alert, u"1", kService), "{\"instanceId\":\"" + utf8(root_alert) + "\",\"status\":true}");

    // Shown again, the user's alert times out by itself.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            auto t = topics();
            return std::find(t.begin(), t.end(), status(u"Dismissed", user)) != t.end();
        },
        10s));
    auto p = published();
    // Guards the subtractions below, which would wrap around on a shorter list.
    ASSERT_GE(p.size(), 3u);
    // Counted from the end, so the messages caused by answering root's alert need not be counted.
    EXPECT_EQ(p[p.size() - 3].topic, status(u"Shown", user));
    EXPECT_EQ(p[p.size() - 2].topic, u"kol.alert.t.0.x");
    EXPECT_EQ(p[p.size() - 2].body, u"timeout");
    EXPECT_EQ(ask(u"AlertManager.Alert.List", u"", kService).body, u"{\"alerts\":[]}");
}

// Among root's alerts a lower priority number goes first: it waits ahead of higher ones and
// takes the place of a shown one (which waits again, first among its peers); equal numbers
// keep their order. A user's priority counts for nothing.
TEST_F(AlertManagerTest, AmongRootsAlertsALowerPriorityNumberGoesFirst) {
    // Like show(), but with a priority, which alert_json() does not offer.
    auto show_p = [&](const std::u16string& instance, std::u16string_view priority,
                      const host::bus::SenderIdentity& who = kService) {
        std::u16string body = alert_json(u"{T}", instance, u"kol.alert.t.0.x");
        // Replacing zero characters inserts: the priority field lands just before "product".
        body.replace(body.find(u"\"product\""), 0, u"\"priority\":\"" + std::u16string(priority) + u"\",");
        return ask(u"AlertManager.Alert.Show.{T}." + instance, body, who).name;
    };
    const std::u16string low1 = new_id(), low2 = new_id(), normal = new_id(), user = new_id(kUserAtMachine);
    EXPECT_EQ(show_p(low1, u"P3"), status(u"Queued", low1));
    EXPECT_EQ(show_p(low2, u"P3"), status(u"Queued", low2));
    // P0 would beat the P3 alerts if it counted, yet the list below has this one last.
    EXPECT_EQ(show_p(user, u"P0", kUserAtMachine), status(u"Queued", user));
    EXPECT_EQ(listed(kService), (std::vector<std::string>{utf8(low1), utf8(low2), utf8(user)}));
    EXPECT_EQ(show(normal), status(u"Queued", normal));  // no priority: P2
    // P2 is lower than P3, so `normal` takes the screen from `low1`. That one returns to the head
    // of the P3 alerts, ahead of `low2`, rather than to their end.
    EXPECT_EQ(listed(kService), (std::vector<std::string>{utf8(normal), utf8(low1), utf8(low2), utf8(user)}));
    auto t = topics();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], status(u"Queued", low1));
    EXPECT_EQ(t.back(), status(u"Shown", normal));
    EXPECT_EQ(answer(normal, u"1", kService), "{\"instanceId\":\"" + utf8(normal) + "\",\"status\":true}");
    // `low1` comes back before `low2`, which has been waiting all along.
    EXPECT_EQ(topics().back(), status(u"Shown", low1));
}

TEST_F(AlertManagerTest, AnInstanceIdServesOnlyTheUidItWasHandedTo) {
    const auto kUser = kUserAtMachine;
    // Both are handed out before the flood, so they would be the first to go if all uids shared
    // one store of ids.
    const std::u16string roots = new_id(), roots_too = new_id();
    const std::u16string users_first = new_id(kUser);
    std::u16string users_last;
    // Together with `users_first` the uid has fetched 4101 ids, more than are remembered for it.
    for (int i = 0; i < 4100; ++i) users_last = new_id(kUser);  // a flood of requests from one uid
    struct Case {
        const char* what;
        std::u16string instance;
        host::bus::SenderIdentity shower;
        const char16_t* status;
    };
    // The order counts: `roots_too` is tried by the wrong uid first and by its owner next, which
    // shows that a refused attempt does not use up the id.
    const Case cases[] = {
        {"root's id outlives another uid's flood", roots, kService, u"Queued"},
        {"another uid's id is refused", roots_too, kUser, u"Failed"},
        {"and stays its owner's", roots_too, kService, u"Queued"},
        {"the flood forgot the flooder's own oldest id", users_first, kUser, u"Failed"},
        {"the flooder's newest id serves it", users_last, kUser, u"Queued"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(c.instance, u"kol.alert.t.0.x", 900, c.shower), status(c.status, c.instance)) << c.what;
}

TEST_F(AlertManagerTest, WaitingAlertsHaveAShareForEachUserAndRootAlwaysHasRoom) {
    // Shows `n` alerts as `who`; how many were queued.
    auto flood = [&](const host::bus::SenderIdentity& who, int n) {
        // Each alert needs a fresh id, as an id serves for one show. Comparing with Queued adds 1
        // or 0.
        int queued = 0;
        for (int i = 0; i < n; ++i) {
            const std::u16string id = new_id(who);
            queued += show(id, u"kol.alert.t.0.x", 900, who) == status(u"Queued", id);
        }
        return queued;
    };
    struct Case {
        const char* what;
        std::uint32_t uid;
        int shows, queued;
    };
    // The first user gets 33 because one alert is shown and 32 wait; the second finds the screen
    // taken and gets 32.
    std::vector<Case> cases = {
        {"one is shown and a user's share waits", 1000, 40, 33},
        {"another user has a share of its own", 1001, 40, 32},
    };
    // These 22 uids add 22 * 32 = 704 waiting alerts to the 64 of the first two users, 768 in all.
    // The next user is then refused even its first alert.
    for (std::uint32_t uid = 2000; uid < 2022; ++uid) cases.push_back({"more users", uid, 32, 32});
    cases.push_back({"the users' part of the queue is full", 3000, 1, 0});
    cases.push_back({"root's part is not", 0, 10, 10});
    // Uid 0 selects the service identity; other uids become plain users without a session.
    for (const auto& c : cases)
        EXPECT_EQ(flood(c.uid ? identity(0, c.uid) : kService, c.shows), c.queued)
            << c.what << " (uid " << c.uid << ")";
    // 768 users' alerts waited. Root's first alert sent the shown one back to wait, making 769,
    // and root's other nine wait as well: 778. A displaced alert is thus kept although the users'
    // part is full.
    EXPECT_EQ(ask(u"AlertManager.Queue.GetStatus", u"").body, u"778");

    // Root's alerts wait ahead of the users' (root's first took the shown slot from the
    // user's alert, which waits again).
    ASSERT_EQ(listed(kService).size(), 779u);
    const std::u16string root_alert = new_id();
    EXPECT_EQ(show(root_alert), status(u"Queued", root_alert));
    // Index 0 is the shown alert and 1 to 9 are root's waiting ones, so the newest of root's is at
    // 10, ahead of the users' 769.
    EXPECT_EQ(listed(kService).at(10), utf8(root_alert));  // behind root's shown one and its nine
}

TEST_F(AlertManagerTest, AlertTextsAreBoundedAndTheListComesInPagesThatFitAMessage) {
    const std::u16string at_limit(host::platform::kAlertMaxContent, u'x');
    struct Case {
        const char* what;
        std::u16string title, content;
        const char16_t* status;
    };
    // Two cases go past a limit and two sit exactly on one. The accepted two stay in the queue and
    // count in the total at the end.
    const Case cases[] = {
        {"a title of 350K characters", std::u16string(350000, u'T'), u"Body", u"Failed"},
        {"content past its limit", u"Title", at_limit + u"x", u"Failed"},
        {"a title at its limit", std::u16string(host::platform::kAlertMaxTitle, u'T'), u"Body", u"Queued"},
        {"content at its limit, every character escaped when listed", u"Title",
         [] {
             std::u16string s;
             // Each character is written as six, so the JSON text is six times the limit and is
             // still accepted: the limit applies to the decoded content.
             for (std::size_t i = 0; i < host::platform::kAlertMaxContent; ++i) s += u"\\u0001";
             return s;
         }(),
         u"Queued"},
    };
    for (const auto& c : cases) {
        const std::u16string id = new_id();
        const auto body = alert_json(u"{T}", id, u"kol.alert.t.0.x", 900, 0, c.title, c.content);
        EXPECT_EQ(ask(u"AlertManager.Alert.Show.{T}." + id, body).name, status(c.status, id))
            << c.what;
    }
    // 100 more alerts at both limits make the list far too long for one message.
    for (int i = 0; i < 100; ++i) {
        const std::u16string id = new_id();
        const auto body = alert_json(u"{T}", id, u"kol.alert.t.0.x", 900, 0,
                                     std::u16string(host::platform::kAlertMaxTitle, u'T'), at_limit);
        ASSERT_EQ(ask(u"AlertManager.Alert.Show.{T}." + id, body).name, status(u"Queued", id));
    }

    // Page by page, every alert once, each page a message the bus carries.
    const std::string first = utf8(ask(u"AlertManager.Alert.List", u"").body);
    std::vector<std::string> ids;
    std::size_t start = 0;
    // The loop ends at the page without a "next". The bound of 200 stops a list that never ends;
    // 102 alerts need at most 102 pages, as no page may be empty.
    for (int pages = 0;; ++pages) {
        ASSERT_LT(pages, 200);
        const std::u16string request =
            start ? u"{\"start\":" + host::text::to_utf16(std::to_string(start)) + u"}" : u"";
        const auto page = ask(u"AlertManager.Alert.List", request);
        // Name and body are UTF-16, two bytes a unit, and the header is added to them.
        EXPECT_LE(host::bus::abi::kHeaderSize + 2 * (page.name.size() + page.body.size()),
                  host::bus::wire::kDefaultMaxMessage);
        const std::string text = utf8(page.body);
        if (!start) {
            EXPECT_EQ(text, first);  // the request without a body is the first page
        }
        std::size_t on_page = 0;
        for (std::size_t at = text.find("\"instanceId\":\""); at != std::string::npos;
             at = text.find("\"instanceId\":\"", at + 1)) {
            ids.push_back(text.substr(at + 14, 36));
            ++on_page;
        }
        // An empty page would bring the loop no further.
        ASSERT_GT(on_page, 0u);
        const auto next = text.find("\"next\":");
        if (next == std::string::npos) break;
        // Skips the 7 characters of the key; stoul stops at the first character that is not a
        // digit.
        start = std::stoul(text.substr(next + 7));
        // "next" is the count of alerts delivered so far: after a first page of 5 it would be 5,
        // so pages neither overlap nor leave gaps.
        EXPECT_EQ(start, ids.size());
    }
    EXPECT_EQ(ids.size(), 102u);
    // The set drops duplicates, so equal sizes mean that no alert came twice.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace alert_manager_test
