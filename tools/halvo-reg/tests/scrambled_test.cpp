// halvo-reg /scrambled: values kept as scrambled blocks, written and shown in the same
// format the core library's scrambled key uses.
#include <sstream>

#include "host/crypto/scrambler.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "platform/core/registry_key.h"
#include "testing/testing.h"
#include "tools/halvo-reg/reg_tool.h"

namespace scrambled_test {

// What one run of the tool leaves behind: its exit code and the text it put on each stream.
struct Result {
    int code;
    std::string out, err;
};

// Calls the tool's entry point inside the test process and captures both streams as strings, so a
// test can compare the output byte for byte and make its own registry calls between two runs.
Result reg(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = halvo::reg_tool::run(args, out, err);
    return {code, out.str(), err.str()};
}

// One key in two spellings that have to change together: kKey carries the hive in its text, as the
// tool takes it, while kSub goes with a separate HKEY_LOCAL_MACHINE argument.
constexpr const char* kKey = "HKLM\\SOFTWARE\\Tarvex\\Logging";
constexpr const char16_t* kSub = u"SOFTWARE\\Tarvex\\Logging";

class RegToolScrambled : public ::testing::Test {
protected:
    halvo::testing::PrivateRoot root_;
};

}  // namespace scrambled_test

using scrambled_test::RegToolScrambled;

// A scrambled value shows exactly as the same value written plainly would.
TEST_F(RegToolScrambled, AddThenQueryShowsWhatTheValueHolds) {
    using scrambled_test::reg;
    // One row per registry type. In the REG_MULTI_SZ row the doubled backslash hands the tool the
    // two characters \0, its separator between eins and zwei, not a real zero byte.
    struct Case {
        const char* type;
        const char* data;
    } cases[] = {
        {"REG_DWORD", "1"},          {"REG_QWORD", "0x1122334455667788"}, {"REG_SZ", "Grüße ✓"},
        {"REG_EXPAND_SZ", "%TEMP%"}, {"REG_MULTI_SZ", "eins\\0zwei"},     {"REG_BINARY", "00FF10"},
    };
    for (const auto& c : cases) {
        // The value s is reused in each turn, so the adds carry /f to replace what the last turn
        // left, even when the type differs.
        ASSERT_EQ(reg({"add", scrambled_test::kKey, "/v", "s", "/t", c.type, "/d", c.data, "/scrambled", "/f"}).code, 0)
            << c.type;
        ASSERT_EQ(reg({"add", scrambled_test::kKey, "/v", "s", "/t", c.type, "/d", c.data, "/f"}).code, 0);
        // The output of the plain value is the expectation for the scrambled one, so no display
        // format is written out here.
        auto plain = reg({"query", scrambled_test::kKey, "/v", "s"});
        ASSERT_EQ(reg({"add", scrambled_test::kKey, "/v", "s", "/t", c.type, "/d", c.data, "/scrambled", "/f"}).code, 0);
        auto raw = reg({"query", scrambled_test::kKey, "/v", "s"});
        // Without /scrambled the query shows the stored block itself: the outer type is REG_BINARY
        // whatever c.type was, and the data begins with the same four bytes.
        EXPECT_NE(raw.out.find("REG_BINARY    51565247"), std::string::npos) << raw.out;
        // Asked for as S though stored as s. Equality with plain.out therefore also requires that
        // names match in either case and that the stored spelling is printed.
        auto shown = reg({"query", scrambled_test::kKey, "/v", "S", "/scrambled"});
        EXPECT_EQ(shown.code, 0) << shown.err;
        EXPECT_EQ(shown.out, plain.out) << c.type;
    }
}

TEST_F(RegToolScrambled, ToolAndCoreShareTheFormat) {
    using scrambled_test::reg;
    auto r = reg({"add", scrambled_test::kKey, "/v", "Logging Mechanism", "/t", "REG_DWORD", "/d", "1", "/scrambled"});
    ASSERT_EQ(r.code, 0) << r.err;
    Keelbase::CObfuscatedRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, scrambled_test::kSub), ERROR_SUCCESS);
    // Starts at 0, so the 1 expected below can only come from the stored value.
    DWORD v = 0;
    ASSERT_EQ(key.QueryDWORDValue(u"Logging Mechanism", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    // Without /f an existing value stays.
    EXPECT_EQ(reg({"add", scrambled_test::kKey, "/v", "Logging Mechanism", "/t", "REG_DWORD", "/d", "0", "/scrambled"}).code,
              1);

    // Now the other direction: the library writes through the key it still holds open, and the
    // tool reads.
    ASSERT_EQ(key.SetStringValue(u"From Core", u"written by the library"), ERROR_SUCCESS);
    r = reg({"query", scrambled_test::kKey, "/v", "From Core", "/scrambled"});
    // The whole output is compared: a blank line first, the hive spelled out although the command
    // said HKLM, and four spaces between the columns.
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Logging\n    From Core    REG_SZ    written by the library\n");
}

// The platform's task records are scrambled under the platform's key, as its scheduler
// reads them, whatever the case of the path.
TEST_F(RegToolScrambled, TaskRecordsUseThePlatformKey) {
    using scrambled_test::reg;
    // Lower case here, mixed case in the RegOpenKeyExW call below. Both must reach one key, and
    // the tool must still pick the platform's key for it, or the decoding below fails.
    const char* task = "HKLM\\software\\tarvex\\platform\\scheduler\\job";
    struct Case {
        const char* name;
        const char* type;
        const char* data;
        DWORD stored_type;
        // A std::string because the bytes include zeros. Text is stored one byte per character
        // with a closing zero; the number 0x01020304 is stored lowest byte first, as 4 3 2 1, and
        // is shown without its leading zero as 0x1020304.
        std::string payload;
        const char* shown;
    } cases[] = {
        {"TaskTrigger", "REG_SZ", "C:\\opt\\halvo\\VyrAVSvc", REG_SZ, std::string("C:\\opt\\halvo\\VyrAVSvc") + '\0',
         "REG_SZ    C:\\opt\\halvo\\VyrAVSvc"},
        {"NextRun", "REG_DWORD", "0x01020304", REG_DWORD, std::string("\4\3\2\1", 4), "REG_DWORD    0x1020304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reg({"add", task, "/v", c.name, "/t", c.type, "/d", c.data, "/scrambled", "/f"});
        ASSERT_EQ(r.code, 0) << r.err;
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\job", 0, KEY_READ, &h),
                  ERROR_SUCCESS);
        std::string block(256, '\0');
        // Goes in as the room in block and comes back as the length of the value; the decoder gets
        // this length, not the 256 bytes of the buffer.
        DWORD type = 0, size = static_cast<DWORD>(block.size());
        std::u16string name = host::text::to_utf16(c.name);
        ASSERT_EQ(RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(block.data()), &size),
                  ERROR_SUCCESS);
        RegCloseKey(h);
        EXPECT_EQ(type, DWORD(REG_BINARY));
        DWORD inner = 0;
        std::string payload;
        // The outer type is just REG_BINARY, so the type given to the tool has to come back out of
        // the block, through inner.
        ASSERT_EQ(host::crypto::decode_protected_value(host::crypto::platform_value_key(), block.data(), size, &inner,
                                                       &payload),
                  ERROR_SUCCESS);
        EXPECT_EQ(inner, c.stored_type);
        EXPECT_EQ(payload, c.payload);
        r = reg({"query", task, "/v", c.name, "/scrambled"});
        EXPECT_NE(r.out.find(std::string(c.name) + "    " + c.shown + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(RegToolScrambled, RefusesWhatIsNotAScrambledValue) {
    using scrambled_test::reg;
    ASSERT_EQ(reg({"add", scrambled_test::kKey, "/v", "plain", "/t", "REG_DWORD", "/d", "1"}).code, 0);
    ASSERT_EQ(reg({"add", scrambled_test::kKey, "/v", "damaged", "/t", "REG_DWORD", "/d", "1", "/scrambled"}).code, 0);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, scrambled_test::kSub, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    char block[64];
    DWORD type = 0, size = sizeof block;
    ASSERT_EQ(RegQueryValueExW(h, u"damaged", nullptr, &type, reinterpret_cast<BYTE*>(block), &size), ERROR_SUCCESS);
    // Flips one bit in the last byte and stores the block at its old length, so neither the size
    // nor the beginning gives the damage away.
    block[size - 1] ^= 1;
    ASSERT_EQ(RegSetValueExW(h, u"damaged", 0, REG_BINARY, reinterpret_cast<BYTE*>(block), size), ERROR_SUCCESS);
    RegCloseKey(h);

    // Three queries name a value that is plain, damaged or absent; a query and an add lack /v; one
    // add has empty data; delete and export do not take the switch at all.
    const std::vector<std::vector<std::string>> bad = {
        {"query", scrambled_test::kKey, "/v", "plain", "/scrambled"},
        {"query", scrambled_test::kKey, "/v", "damaged", "/scrambled"},
        {"query", scrambled_test::kKey, "/v", "missing", "/scrambled"},
        {"query", scrambled_test::kKey, "/scrambled"},
        {"add", scrambled_test::kKey, "/scrambled"},
        {"add", scrambled_test::kKey, "/v", "empty", "/t", "REG_BINARY", "/d", "", "/scrambled"},
        {"delete", scrambled_test::kKey, "/v", "plain", "/scrambled"},
        {"export", scrambled_test::kKey, "/tmp/x.json", "/scrambled"},
    };
    for (const auto& args : bad) {
        auto r = reg(args);
        std::string line;
        for (auto& a : args) line += a + " ";
        EXPECT_EQ(r.code, 1) << line;
        // rfind from position 0 can match only at the start, so this asks for a prefix.
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << line << r.err;
    }
    EXPECT_EQ(reg({"query", scrambled_test::kKey, "/v", "damaged", "/scrambled"}).err,
              "ERROR: The value damaged is not a scrambled value, or it is damaged.\n");
    EXPECT_EQ(reg({"query", scrambled_test::kKey, "/v", "plain"}).code, 0);  // still there
}

// Switching text logs on by hand: the program writes, the library reads.
TEST(RegToolScrambledIntegration, TheProgramWritesTheLoggingSwitch) {
    // There is no fixture here, so the test makes its own root, before the program starts, for the
    // child process and the library calls to share.
    halvo::testing::PrivateRoot root;
    auto prog = (halvo::testing::staging_install_dir() / "halvo-reg").string();
    auto r = halvo::testing::run({prog, "add", scrambled_test::kKey, "/v", "Logging Mechanism", "/t", "REG_DWORD", "/d",
                                  "1", "/scrambled", "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Keelbase::CObfuscatedRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, scrambled_test::kSub, KEY_READ), ERROR_SUCCESS);
    DWORD v = 0;
    ASSERT_EQ(key.QueryDWORDValue(u"Logging Mechanism", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    r = halvo::testing::run({prog, "query", scrambled_test::kKey, "/v", "Logging Mechanism", "/scrambled"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Logging\n    Logging Mechanism    REG_DWORD    0x1\n");
}
