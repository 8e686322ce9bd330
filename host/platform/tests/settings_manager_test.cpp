/*
 * These tests send requests to a SettingsManager by calling its handle method with a topic, a JSON
 * body and a sender identity, and compare the reply text and the published notices exactly. No bus
 * is involved: ask passes a callback that collects notices in the fixture, and stored looks past
 * the manager into the private registry. Together they fix the reply shapes for single and list
 * requests, who may change a property, which of two keys holds it, and how malformed input is
 * answered.
 */
#include "host/platform/settings_manager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/registry/store.h"
#include "testing/testing.h"

namespace settings_manager_test {

using host::platform::SettingsManager;

host::bus::SenderIdentity identity(std::uint16_t flags, std::uint32_t uid) {
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.flags = flags;
    id.uid = uid;
    return id;
}
// The flags, not the uid, tell the senders apart: kAdmin has an ordinary uid but the administrator
// flag, and kUser lacks that flag.
const auto kAdmin = identity(host::bus::kSenderAdmin | host::bus::kMessageRequest, 1000);
const auto kRoot = identity(host::bus::kSenderRoot | host::bus::kSenderAdmin | host::bus::kSenderService, 0);
const auto kUser = identity(host::bus::kMessageRequest, 1001);

struct Notice {
    std::u16string topic, body;
    bool operator==(const Notice&) const = default;
};

// Lets a failed comparison print readable notices. Each UTF-16 unit is cut to one byte, which is
// enough for the ASCII texts compared here.
std::ostream& operator<<(std::ostream& os, const Notice& n) {
    return os << "{" << std::string(n.topic.begin(), n.topic.end()) << ": " << std::string(n.body.begin(), n.body.end())
              << "}";
}

class SettingsManagerTest : public ::testing::Test {
protected:
    // The reply body of one request; the notices it caused land in `notices`.
    std::u16string ask(std::u16string_view topic, std::u16string_view body,
                       const std::optional<host::bus::SenderIdentity>& who = kAdmin) {
        // Notices are appended in the order they are published, and they pile up over several
        // requests until a test clears them.
        auto a = sm_.handle(topic, body, who, [this](const std::u16string& t, const std::u16string& b) {
            notices.push_back({t, b});
        });
        last_name = a.name;
        return a.body;
    }
    // The raw registry value of a property in one of the two keys.
    std::optional<std::u16string> stored(const char16_t* key, const char16_t* name) {
        // Two bytes are held back from the size, so the zeroed last unit ends the string. A value
        // that is missing or is not text gives nullopt.
        char16_t buf[256] = {};
        DWORD size = sizeof buf - 2;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size)) return std::nullopt;
        return std::u16string(buf);
    }

    // Declared before sm_, so the private registry is in place before the manager is built and
    // goes away after it.
    halvo::testing::PrivateRoot root_;
    SettingsManager sm_;
    std::vector<Notice> notices;
    std::u16string last_name;
};

TEST_F(SettingsManagerTest, SingleRequestsRoundTripWithTheShapesCallersRead) {
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Alpha","value":"42","volatile":false})"),
              uR"({"name":"Alpha","status":true})");
    EXPECT_EQ(last_name, u"SETTINGS_MANAGER_SET_PROPERTY");
    // A set publishes two notices in this order: a general one with just the name, then one whose
    // topic ends in the property's name and which also carries the value.
    EXPECT_EQ(notices, (std::vector<Notice>{
                           {u"SETTINGS_MANAGER_PROPERTY_SET", uR"({"name":"Alpha"})"},
                           {u"SettingsManager.Notify.Set.Alpha", uR"({"name":"Alpha","value":"42"})"},
                       }));
    EXPECT_EQ(stored(host::platform::kSettingsKey, u"Alpha"), u"42");

    // Reading needs no administrator: kUser gets the value.
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Alpha"})", kUser),
              uR"({"name":"Alpha","status":true,"value":"42"})");
    // A missing property answers under its own name, without a value.
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Beta"})", kUser), uR"({"name":"Beta","status":false})");

    notices.clear();
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_REMOVE_PROPERTY", uR"({"name":"Alpha"})"), uR"({"name":"Alpha","status":true})");
    EXPECT_EQ(notices, (std::vector<Notice>{
                           {u"SETTINGS_MANAGER_PROPERTY_REMOVED", uR"({"name":"Alpha"})"},
                           {u"SettingsManager.Notify.Delete.Alpha", uR"({"name":"Alpha"})"},
                       }));
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Alpha"})"), uR"({"name":"Alpha","status":false})");

    // Removing what is not there leaves it absent: success, and nothing to announce.
    notices.clear();
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_REMOVE_PROPERTY", uR"({"name":"Alpha"})"), uR"({"name":"Alpha","status":true})");
    EXPECT_TRUE(notices.empty());
}

TEST_F(SettingsManagerTest, ValuesKeepTheirTextExactly) {
    // Escapes, non-ASCII text and an empty value survive the store and come back as sent.
    const std::u16string values[] = {u"", u"a \\\"quoted\\\" line\\nnext", u"\u00e9\u4e2d\U0001F600", u"0.100000"};
    // Each text is pasted between JSON quotes as it stands, so it is already in escaped form; the
    // second one means real quotes and a line break. The reply must escape it the same way to
    // compare equal.
    for (const auto& v : values) {
        EXPECT_EQ(ask(u"SETTINGS_MANAGER_SET_PROPERTY", u"{\"name\":\"Text\",\"value\":\"" + v + u"\"}"),
                  uR"({"name":"Text","status":true})");
        EXPECT_EQ(ask(u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Text"})"),
                  u"{\"name\":\"Text\",\"status\":true,\"value\":\"" + v + u"\"}");
    }
}

TEST_F(SettingsManagerTest, OnlyAdministratorsChangeProperties) {
    ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Alpha","value":"1"})", kRoot);
    notices.clear();
    // A sender without the administrator flag and a request with no identity at all are refused
    // alike.
    const std::optional<host::bus::SenderIdentity> outsiders[] = {kUser, std::nullopt};
    for (const auto& who : outsiders) {
        EXPECT_EQ(ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Alpha","value":"2"})", who),
                  uR"({"name":"Alpha","status":false})");
        EXPECT_EQ(ask(u"SETTINGS_MANAGER_REMOVE_PROPERTY", uR"({"name":"Alpha"})", who),
                  uR"({"name":"Alpha","status":false})");
        EXPECT_EQ(ask(u"SettingsManager.SetProperties.Request", uR"({"properties":[{"name":"Alpha","value":"3"}]})", who),
                  uR"({"responses":[{"name":"Alpha","status":false}]})");
        // A refused prefix is answered under the prefix itself and not expanded, so the answer
        // does not reveal that "A" matches Alpha.
        EXPECT_EQ(ask(u"SettingsManager.RemoveProperties.Request",
                      uR"({"properties":[{"name":"A","isPrefix":true},{"name":"Alpha"}]})", who),
                  uR"({"responses":[{"name":"A","status":false},{"name":"Alpha","status":false}]})");
    }
    EXPECT_TRUE(notices.empty());
    // Read straight from the manager: after all the refused requests the value is still the one
    // root set.
    EXPECT_EQ(sm_.get(u"Alpha"), u"1");
}

TEST_F(SettingsManagerTest, VolatileAndPersistentSetsMoveThePropertyBetweenKeys) {
    ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Mode","value":"p","volatile":false})");
    // The second set has to remove the value from the persistent key as well as write the volatile
    // one, or the property would exist twice with two values.
    ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Mode","value":"v","volatile":true})");
    EXPECT_EQ(stored(host::platform::kVolatileSettingsKey, u"Mode"), u"v");
    EXPECT_EQ(stored(host::platform::kSettingsKey, u"Mode"), std::nullopt);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, host::platform::kVolatileSettingsKey, 0, KEY_READ, &k), ERROR_SUCCESS);
    host::registry::KeyAttributes attrs;
    ASSERT_EQ(host::registry::get_key_attributes(k, &attrs), ERROR_SUCCESS);
    // The key itself is volatile, which is what keeps such properties from outliving a restart.
    EXPECT_TRUE(attrs.is_volatile);
    RegCloseKey(k);
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Mode"})"), uR"({"name":"Mode","status":true,"value":"v"})");

    // Without a "volatile" member the set counts as persistent, and the property moves back.
    ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Mode","value":"p2"})");
    EXPECT_EQ(stored(host::platform::kSettingsKey, u"Mode"), u"p2");
    EXPECT_EQ(stored(host::platform::kVolatileSettingsKey, u"Mode"), std::nullopt);
}

TEST_F(SettingsManagerTest, ListRequestsAnswerEachEntryAndPrefixesByFullName) {
    // Five entries give four answers. "Bad" has a number where text belongs and fails under its
    // name, while the last entry has no name to answer under and is left out.
    EXPECT_EQ(ask(u"SettingsManager.SetProperties.Request",
                  uR"({"properties":[{"name":"Scan.A","value":"1","volatile":false},)"
                  uR"({"name":"Scan.B","value":"2","volatile":true},)"
                  uR"({"name":"Other","value":"3"},)"
                  uR"({"name":"Bad","value":7},)"
                  uR"({"value":"no name"}]})"),
              uR"({"responses":[{"name":"Scan.A","status":true},{"name":"Scan.B","status":true},)"
              uR"({"name":"Other","status":true},{"name":"Bad","status":false}]})");
    EXPECT_EQ(last_name, u"SettingsManager.SetProperties.Response");
    // Three properties were set with two notices each; the failed entries add none.
    EXPECT_EQ(notices.size(), 6u);

    // The prefix "scan." finds Scan.A and Scan.B, so case does not matter, and it finds them in
    // both keys, as A is persistent and B volatile. The prefix gets no answer of its own here.
    EXPECT_EQ(ask(u"SettingsManager.GetProperties.Request",
                  uR"({"properties":[{"name":"Other"},{"name":"Missing"},{"name":"scan.","isPrefix":true}]})", kUser),
              uR"({"responses":[{"name":"Other","status":true,"value":"3"},{"name":"Missing","status":false},)"
              uR"({"name":"Scan.A","status":true,"value":"1"},{"name":"Scan.B","status":true,"value":"2"}]})");

    notices.clear();
    // Unlike reading, removing by prefix also answers for the prefix itself, after the properties
    // it matched, so two entries give four answers.
    EXPECT_EQ(ask(u"SettingsManager.RemoveProperties.Request",
                  uR"({"properties":[{"name":"Scan.","isPrefix":true},{"name":"Other"}]})"),
              uR"({"responses":[{"name":"Scan.A","status":true},{"name":"Scan.B","status":true},)"
              uR"({"name":"Scan.","status":true},{"name":"Other","status":true}]})");
    EXPECT_EQ(last_name, u"SettingsManager.RemoveProperties.Response");
    // Three removed properties make two notices each; the answer for the prefix has none.
    EXPECT_EQ(notices.size(), 6u);
    EXPECT_TRUE(sm_.list(u"").empty());

    // No "properties" member is an empty list, and so is an empty array.
    EXPECT_EQ(ask(u"SettingsManager.GetProperties.Request", u"{}"), uR"({"responses":[]})");
    EXPECT_EQ(ask(u"SettingsManager.RemoveProperties.Request", uR"({"properties":[]})"), uR"({"responses":[]})");
}

TEST_F(SettingsManagerTest, MalformedRequestsGetAFailureAnswerNeverACrash) {
    // None of these yields a usable name, so the reply holds a status alone. They include text
    // after the closing brace, a name that is not a string, and an escape for half of a surrogate
    // pair.
    const std::u16string singles[] = {u"", u"not json", u"[]", uR"({"name":5})", uR"({"name":"A"} trailing)",
                                      u"{\"name\":\"\\uD800\"}"};
    for (const auto& body : singles)
        for (auto topic : {u"SETTINGS_MANAGER_GET_PROPERTY", u"SETTINGS_MANAGER_SET_PROPERTY"})
            EXPECT_EQ(ask(topic, body), uR"({"status":false})") << std::string(body.begin(), body.end());
    // Names the store cannot hold fail under their own name.
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"","value":"x"})"), uR"({"name":"","status":false})");
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"a\u0000b","value":"x"})"),
              u"{\"name\":\"a\\u0000b\",\"status\":false}");
    // A "volatile" that is not a boolean fails the request; it is not taken as the default.
    EXPECT_EQ(ask(u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"A","value":"x","volatile":"yes"})"),
              uR"({"name":"A","status":false})");
    EXPECT_EQ(ask(u"SettingsManager.GetProperties.Request", uR"({"properties":3})"), uR"({"responses":[]})");
    // List entries that are not objects, or whose name is not a string, are skipped without an
    // answer.
    EXPECT_EQ(ask(u"SettingsManager.GetProperties.Request", uR"({"properties":[1,"x",null,{"name":1}]})"),
              uR"({"responses":[]})");
    // Deep nesting is refused without recursion.
    std::u16string deep = u"{\"properties\":" + std::u16string(200000, u'[') + std::u16string(200000, u']') + u"}";
    EXPECT_EQ(ask(u"SettingsManager.GetProperties.Request", deep), uR"({"responses":[]})");
    // Several requests above were sets, and none of them may have announced a change.
    EXPECT_TRUE(notices.empty());
}

}  // namespace settings_manager_test
