/*
 * These tests check what a user other than root can do to the registry and the daemons once the
 * broker and the platform daemon run. The fixture seeds a machine key and another user's key as
 * root, then as_nobody runs a child program as nobody and hands back its result lines to compare
 * with an exact list. Root's own direct access to the store, through put and text_at, prepares
 * state and afterwards shows what really landed. Each test asks for root first, then starts the
 * broker before the platform daemon, and only then launches the child whose answers it judges.
 */
#include "host/platform/tests/platform_fixture.h"
#include "host/registry/store.h"

namespace root_other_user_test {

using namespace platform_fixture;
namespace abi = host::bus::abi;  // not the C++ runtime's ::abi

// The text is stored as UTF-16 bytes plus a two-byte terminator that counts towards the size, so
// "hello" takes 5 * 2 + 2 = 12 bytes. RegSetKeyValueW creates the path if it is absent, so callers
// need not make keys first.
LSTATUS put(HKEY root, const char16_t* path, const char16_t* name, std::u16string_view text) {
    std::string data = host::registry::utf16_bytes(text);
    data.append(2, '\0');
    return RegSetKeyValueW(root, path, name, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// Two of the 512 buffer bytes are held back, so the zeroed last unit ends the string whatever was
// stored. A missing value, another type than REG_SZ and a text too long for the buffer all come
// back as nullopt.
std::optional<std::u16string> text_at(HKEY root, const char16_t* path, const char16_t* name) {
    char16_t buf[256] = {};
    DWORD size = sizeof buf - 2;
    if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buf, &size)) return std::nullopt;
    return std::u16string(buf);
}

class RootOtherUserIntegration : public PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        // Without root the seeding below is left out; each test body then meets HALVO_REQUIRE_ROOT
        // before it touches any of this state.
        if (!halvo::testing::is_root()) return;
        open_root_to_everyone();
        ASSERT_EQ(put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvo\\Test", u"Greeting", u"hello"), ERROR_SUCCESS);
        ASSERT_EQ(put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvo\\Test\\Sub", u"V", u"v"), ERROR_SUCCESS);
        // Another user's own key, as that user would have made it.
        HKEY users = nullptr;
        // The caller is made up from a bare id, 4242, and its HKEY_CURRENT_USER is opened on its
        // behalf. The tests later name the same key from outside as HKU\S-1-22-1-4242.
        host::registry::Caller other = host::registry::Caller::make(4242, {4242});
        ASSERT_EQ(host::registry::open_key_as(host::registry::default_store(), other, HKEY_CURRENT_USER, u"",
                                              KEY_ALL_ACCESS, &users),
                  ERROR_SUCCESS);
        ASSERT_EQ(put(users, u"Software", u"Secret", u"s"), ERROR_SUCCESS);
        RegCloseKey(users);
    }
    // Runs the registry test program as nobody with the commands given.
    std::vector<std::string> as_nobody(std::vector<std::string> commands) {
        // The program path goes in front because the list is the whole command line, its first
        // entry being the program to run.
        commands.insert(commands.begin(), (halvo::testing::test_binary_dir() / "platform_test_child").string());
        AsUser child(kNobody, kNogroup, commands);
        std::vector<std::string> results;
        // Log lines are dropped and the others keep their order, so the result can be compared
        // with a literal list.
        for (auto& l : child.rest())
            if (l.rfind("log: ", 0) != 0) results.push_back(l);
        // A refused command is still a normal result with its status in the line, so exit status 0
        // is expected even when the answers are errors.
        EXPECT_EQ(child.wait(), 0) << child.seen();
        return results;
    }
};

TEST_F(RootOtherUserIntegration, AUserReadsTheMachineAndWritesOnlyItsOwnKey) {
    HALVO_REQUIRE_ROOT();
    // Without the service the store stays closed to the user, as before.
    EXPECT_EQ(as_nobody({"get", "HKLM", "SOFTWARE\\Halvo\\Test", "Greeting"}),
              std::vector<std::string>{"get 5 "});

    start_broker();
    start_platform();
    // Commands run in the order given and each yields one line, so 18 commands match the 18
    // expected lines by position. Later ones build on earlier ones: the first "get HKCU" reads the
    // "on" that the "set" before it wrote.
    auto lines = as_nobody({
        "get", "HKLM", "SOFTWARE\\Halvo\\Test", "Greeting",                   // HKLM reads
        "enum", "HKLM", "SOFTWARE\\Halvo\\Test",                              //
        "info", "HKLM", "SOFTWARE\\Halvo\\Test",                              //
        "set", "HKLM", "SOFTWARE\\Halvo\\Test", "Greeting", "defaced",        // but is not written
        "deletekey", "HKLM", "SOFTWARE\\Halvo\\Test\\Sub",                    //
        "set", "HKCU", "Software\\Halvo", "Pref", "on",                       // the user's own key is
        "get", "HKCU", "Software\\Halvo", "Pref",                             //
        "set", "HKU", "S-1-22-1-65534\\Software\\Halvo", "Pref", "again",     //   by either name
        "delete", "HKCU", "Software\\Halvo", "Gone",                          //
        "get", "HKU", "S-1-22-1-4242\\Software", "Secret",                    // another user's is closed
        "set", "HKU", "S-1-22-1-4242\\Software", "Secret", "x",               //
        "set", "HKU", "S-1-22-1-4243\\Software", "New", "x",                  //
        "get", "HKLM", "SOFTWARE\\Halvo\\Missing", "X",                       //
        "setpair", "HKCU", "Software\\Halvo", "A", "1", "B", "2",             // both in one transaction
        "get", "HKCU", "Software\\Halvo", "B",                                //
        "setpair", "HKCU", "Software\\Halvo", "C", "3", "c", "4",             // a name twice: neither
        "get", "HKCU", "Software\\Halvo", "C",                                //
        "setpair", "HKLM", "SOFTWARE\\Halvo\\Test", "Greeting", "x", "Y", "y", // not the machine's
    });
    // The number after each command is a Win32 status: 0 success, 2 not found, 5 access denied, 87
    // invalid parameter. The 12 in the "info" line agrees with the bytes stored for "hello". "C"
    // and "c" are the same value name, hence 87, and the "get" of C that follows answers 2, which
    // shows that the first half of that pair was not kept either.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "get 0 hello",
                         "enum 0 Sub Greeting",
                         "info 0 1 1 12",
                         "set 5",
                         "deletekey 5",
                         "set 0",
                         "get 0 on",
                         "set 0",
                         "delete 2",
                         "get 5 ",
                         "set 5",
                         "set 5",
                         "get 2 ",
                         "setpair 0",
                         "get 0 2",
                         "setpair 87",
                         "get 2 ",
                         "setpair 5",
                     }));
    // What the user wrote landed in its own key, as the user; the machine's is untouched.
    EXPECT_EQ(text_at(HKEY_USERS, u"S-1-22-1-65534\\Software\\Halvo", u"Pref"), u"again");
    EXPECT_EQ(text_at(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvo\\Test", u"Greeting"), u"hello");
    EXPECT_EQ(text_at(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvo\\Test\\Sub", u"V"), u"v");
    // The owner recorded on the key tells on whose behalf it was made: it has to be nobody,
    // although a daemon did the work.
    HKEY own = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-22-1-65534", 0, KEY_READ, &own), ERROR_SUCCESS);
    host::registry::KeyAttributes attrs;
    ASSERT_EQ(host::registry::get_key_attributes(own, &attrs), ERROR_SUCCESS);
    EXPECT_EQ(attrs.rules.owner, kNobody);
    RegCloseKey(own);
}

TEST_F(RootOtherUserIntegration, AnyUserMaySendTelemetryEvents) {
    HALVO_REQUIRE_ROOT();
    start_broker();
    start_platform();
    EXPECT_EQ(as_nobody({"telemetry", "-", "-", R"({"UniqueIdentifier":"from_a_user"})"}),
              std::vector<std::string>{"telemetry 0x00000000"});
    // The whole file is compared, so the event must be there once, unchanged, with one newline and
    // nothing else around it.
    EXPECT_EQ(halvo::testing::read_file(root_.data() / "telemetry/events.jsonl"),
              "{\"UniqueIdentifier\":\"from_a_user\"}\n");
}

TEST_F(RootOtherUserIntegration, AUsersNotificationFiresThroughTheEndpoint) {
    HALVO_REQUIRE_ROOT();
    start_broker();
    start_platform();
    // as_nobody reads the child's output to its end, which would not do here: the test has to act
    // between two of the child's lines, while it is still running.
    AsUser child(kNobody, kNogroup,
                 {(halvo::testing::test_binary_dir() / "platform_test_child").string(), "set", "HKCU", "Software\\Halvo",
                  "Pref", "on", "notify", "HKCU", "Software\\Halvo", "20000"});
    // Gives the next line that is not a log line, or nothing once the output has ended.
    auto next = [&] {
        auto l = child.line();
        while (l && l->rfind("log: ", 0) == 0) l = child.line();
        return l;
    };
    EXPECT_EQ(next(), "set 0");
    // The change below must not be made before this line is seen. A write that came before the
    // wait was armed would not be what the wait is there to catch.
    ASSERT_EQ(next(), "armed 0") << child.seen();
    // A change by someone else (root, straight into the store) reaches the user's wait.
    ASSERT_EQ(put(HKEY_USERS, u"S-1-22-1-65534\\Software\\Halvo", u"Pref", u"changed"), ERROR_SUCCESS);
    EXPECT_EQ(next(), "notify signalled") << child.seen();
    EXPECT_EQ(child.wait(), 0);
}

// The registry tool walking a tree as a user lists every key the user may read, names on
// standard error the one it may not, goes on with the keys after it, and then fails.
TEST_F(RootOtherUserIntegration, AUsersTreeQueryListsWhatItMayReadAndNamesWhatItMayNot) {
    HALVO_REQUIRE_ROOT();
    // Closed sits between A and Z, so finding Z in the output shows that the walk went on after
    // the refusal. Inner is made before its parent is closed.
    for (auto [path, value] : {std::pair{u"SOFTWARE\\Halvo\\Tree\\A", u"a"}, {u"SOFTWARE\\Halvo\\Tree\\Closed", u"c"},
                               {u"SOFTWARE\\Halvo\\Tree\\Closed\\Inner", u"i"}, {u"SOFTWARE\\Halvo\\Tree\\Z", u"z"}})
        ASSERT_EQ(put(HKEY_LOCAL_MACHINE, path, u"V", value), ERROR_SUCCESS);
    HKEY closed = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvo\\Tree\\Closed", 0, KEY_ALL_ACCESS, &closed), ERROR_SUCCESS);
    // Root (0) owns the key, and both access rules admit just the owner and administrators, which
    // leaves nobody out.
    EXPECT_EQ(host::registry::set_key_rules(closed, {0, host::registry::Access::OwnerAndAdmins,
                                                     host::registry::Access::OwnerAndAdmins},
                                            true),
              ERROR_SUCCESS);
    RegCloseKey(closed);
    start_broker();
    start_platform();
    AsUser child(kNobody, kNogroup, {stage("halvo-reg").string(), "query", "HKLM\\SOFTWARE\\Halvo\\Tree", "/s"});
    const auto lines = child.rest();
    // One unreadable key makes the tool's exit status 1, even though the rest of the tree was
    // listed.
    EXPECT_EQ(child.wait(), 1) << child.seen();
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    for (const char* seen : {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvo\\Tree", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvo\\Tree\\A",
                             "    V    REG_SZ    a", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvo\\Tree\\Z", "    V    REG_SZ    z",
                             "ERROR: HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvo\\Tree\\Closed: Access is denied."})
        EXPECT_TRUE(has(seen)) << seen << "\n" << child.seen();
    // Neither the closed key's value nor the name of its subkey may leak into the output; the
    // error line names Closed itself and nothing below it.
    EXPECT_EQ(child.seen().find("REG_SZ    c"), std::string::npos) << child.seen();
    EXPECT_EQ(child.seen().find("Inner"), std::string::npos) << child.seen();
}

}  // namespace root_other_user_test

namespace root_other_user_test {

// 0x80070005 is Win32 error 5, access denied, in HRESULT form. The child still ends normally,
// which as_nobody checks.
TEST_F(RootOtherUserIntegration, TheSurrogateHostServesAdministratorsOnly) {
    HALVO_REQUIRE_ROOT();
    start_broker();
    start_platform();
    EXPECT_EQ(as_nobody({"surrogate"}), std::vector<std::string>{"surrogate 0x80070005"});
}

}  // namespace root_other_user_test
