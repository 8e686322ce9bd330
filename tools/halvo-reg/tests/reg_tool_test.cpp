// halvo-reg: commands, error handling, and an exact export/import round trip.
#include <map>
#include <sstream>

#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/text/utf.h"
#include "testing/testing.h"
#include "tools/halvo-reg/reg_tool.h"

namespace reg_tool_test {

// What one in-process command run left behind: its exit code and the full text of both streams.
struct Result {
    int code;
    std::string out, err;
};

// Calls the command function directly, without starting a process. Both streams are new for each
// call, so err holds only what this command printed.
Result reg(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = halvo::reg_tool::run(args, out, err);
    return {code, out.str(), err.str()};
}

// The data is kept as raw bytes, terminators included, so a lost terminator or a changed odd
// length makes two snapshots differ.
struct ValueSnap {
    DWORD type;
    std::string data;
    bool operator==(const ValueSnap&) const = default;
};
// One key without its children. The map orders values by name, so a different enumeration order
// after import does not count as a difference, while a change of case in a name does.
struct KeySnap {
    std::u16string klass;
    bool is_volatile = false;
    std::map<std::u16string, ValueSnap> values;
    bool operator==(const KeySnap&) const = default;
};

// Everything under a key, by path (names as enumerated, so case is compared too).
void snapshot(HKEY root, const std::u16string& path, std::map<std::u16string, KeySnap>& out) {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    KeySnap& k = out[path];
    char16_t klass[256];
    // In and out: the capacity in characters going in, the class length without its terminator
    // coming out, which is why the assign below takes exactly cch characters.
    DWORD cch = 256;
    ASSERT_EQ(RegQueryInfoKeyW(h, klass, &cch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    k.klass.assign(klass, cch);
    // RegQueryInfoKeyW does not report whether a key is volatile, so that comes from the
    // registry's own attribute call.
    host::registry::KeyAttributes attr;
    ASSERT_EQ(host::registry::get_key_attributes(h, &attr), ERROR_SUCCESS);
    k.is_volatile = attr.is_volatile;
    for (DWORD i = 0;; ++i) {
        char16_t name[1024];
        DWORD n = 1024, type = 0, size = 0;
        // The first call passes no data buffer and only learns the type and size; the second
        // fetches the bytes into a string of that size.
        if (RegEnumValueW(h, i, name, &n, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::string data(size, '\0');
        // The first call replaced n with the length of the name it found. Without this reset the
        // second call would take that length as the buffer's capacity, which leaves no room for
        // the terminator.
        n = 1024;
        ASSERT_EQ(RegEnumValueW(h, i, name, &n, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size), ERROR_SUCCESS);
        k.values[std::u16string(name, n)] = {type, data};
    }
    // Child names are collected first and the handle is closed before the recursion, so a deep
    // tree keeps one key open at a time, not one per level.
    std::vector<std::u16string> kids;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD n = 256;
        if (RegEnumKeyExW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        kids.emplace_back(name, n);
    }
    RegCloseKey(h);
    for (auto& kid : kids) snapshot(root, path + u"\\" + kid, out);
}

// Stores exactly the bytes given and adds no terminator, which is what lets the tests write
// malformed strings. A plain literal converted to string_view ends at its first zero byte, so data
// with zeros inside has to come as a std::string with an explicit length.
void set(HKEY k, std::u16string name, DWORD type, std::string_view data) {
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
}

// Adds no terminator: u"abc" gives 6 bytes. The units keep the machine's byte order, as the
// registry calls expect.
std::string utf16_bytes(std::u16string_view s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }
// The text with its terminator.
std::string sz(std::u16string_view s) { return utf16_bytes(std::u16string(s) + u'\0'); }

class RegTool : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so each test gets its own
    // root. The tests also put their export files in its directory.
    halvo::testing::PrivateRoot root_;
};

TEST_F(RegTool, EveryTypeRoundTripsThroughExportAndImport) {
    HKEY k = nullptr, sub = nullptr, vol = nullptr, deep = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RoundTrip", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The class parameter of RegCreateKeyExW is a pointer to non-const text, so a literal cannot
    // be passed and a writable string is used.
    std::u16string klass = u"KlassName";
    ASSERT_EQ(RegCreateKeyExW(k, u"WithClass", 0, klass.data(), 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(k, u"Volatile", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &vol, nullptr),
              ERROR_SUCCESS);
    // Creates A, A\B and A\B\C in one call. Only the last gets a handle and a value, so the two
    // keys above it test that empty keys survive the trip.
    ASSERT_EQ(RegCreateKeyExW(k, u"A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep, nullptr), ERROR_SUCCESS);
    std::string binary;
    // 37 is odd, so the products modulo 256 take every byte value once in the first 256 steps (i =
    // 7 gives 259, stored as 3). The last 44 bytes repeat the start.
    for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i * 37));
    set(k, u"sz", REG_SZ, sz(u"text with ünïcode and \"quotes\"\\"));
    set(k, u"", REG_SZ, sz(u"default"));
    set(k, u"empty sz", REG_SZ, std::string(2, '\0'));
    set(k, u"no data sz", REG_SZ, "");
    set(k, u"unterminated", REG_SZ, utf16_bytes(u"abc"));
    set(k, u"odd", REG_SZ, "abcde");
    set(k, u"inner nul", REG_SZ, utf16_bytes(std::u16string_view(u"a\0b\0", 4)));
    set(k, u"lone surrogate", REG_SZ, utf16_bytes(std::u16string_view(u"x\xD800y\0", 4)));
    set(k, u"expand", REG_EXPAND_SZ, sz(u"%PATH%;/x"));
    set(k, u"multi", REG_MULTI_SZ, utf16_bytes(std::u16string_view(u"a\0bc\0\0", 6)));
    set(k, u"empty multi", REG_MULTI_SZ, std::string(2, '\0'));
    set(k, u"odd multi", REG_MULTI_SZ, utf16_bytes(std::u16string_view(u"a\0\0b", 4)));
    set(k, u"dword", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4));
    set(k, u"short dword", REG_DWORD, std::string("\x01\x02\x03", 3));
    set(k, u"big endian", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x00", 4));
    set(k, u"qword", REG_QWORD, std::string(8, '\xFF'));
    set(k, u"qword zero", REG_QWORD, std::string(8, '\0'));
    set(k, u"binary", REG_BINARY, binary);
    set(k, u"empty binary", REG_BINARY, "");
    set(k, u"none", REG_NONE, "\x01\x02");
    set(k, u"custom type", 0x12345, "\xAB");
    set(k, u"Name\\With\\Backslashes", REG_DWORD, std::string(4, '\x07'));
    set(k, std::u16string(u"name\xDC00"), REG_BINARY, "z");
    set(sub, u"inside", REG_SZ, sz(u"x"));
    set(deep, u"deep", REG_QWORD, std::string("\x01\x00\x00\x00\x00\x00\x00\x80", 8));
    for (HKEY h : {k, sub, vol, deep}) RegCloseKey(h);

    std::map<std::u16string, KeySnap> before, after;
    snapshot(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RoundTrip", before);
    // RoundTrip, WithClass, Volatile, A, A\B and A\B\C. This check and the next keep the later
    // comparison from passing on two snapshots that are both incomplete.
    ASSERT_EQ(before.size(), 6u);
    ASSERT_EQ(before[u"SOFTWARE\\RoundTrip"].values.size(), 23u);

    auto file = (root_.root() / "export.json").string();
    auto r = reg({"export", "HKLM\\SOFTWARE\\RoundTrip", file});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string first = halvo::testing::read_file(file);
    // This is the value "qword", eight FF bytes, or 2^64 - 1. As a JSON number, a reader that uses
    // doubles would round it to 18446744073709551616. The search text also fixes the spaces around
    // the colon.
    EXPECT_NE(first.find("\"data\" : \"18446744073709551615\""), std::string::npos) << first;  // 64 bits as a string
    // The tree has to be gone before the import, or values left from the setup would satisfy the
    // comparison. The long root name is used here and the short one for the export, so both must
    // lead to the same key.
    ASSERT_EQ(reg({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\RoundTrip", "/f"}).code, 0);
    HKEY gone = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RoundTrip", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);

    r = reg({"import", file});
    ASSERT_EQ(r.code, 0) << r.err;
    snapshot(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RoundTrip", after);
    // This is the check that also catches extra keys or values after the import; the loop below
    // walks only what was there before. It must come before that loop, whose after[path] lookups
    // insert empty entries for missing keys.
    EXPECT_TRUE(before == after);
    // Repeats the comparison piece by piece so that a failure names the key and value. A missing
    // entry shows up as a mismatch with an empty one.
    for (auto& [path, snap] : before) {
        SCOPED_TRACE(host::text::to_utf8(path));
        EXPECT_EQ(snap.klass, after[path].klass);
        EXPECT_EQ(snap.is_volatile, after[path].is_volatile);
        for (auto& [name, v] : snap.values) {
            SCOPED_TRACE(host::text::to_utf8(name));
            EXPECT_EQ(v.type, after[path].values[name].type);
            EXPECT_EQ(v.data, after[path].values[name].data);
        }
    }
    // The file exists from the first export, hence /y. Equal text shows that the export is
    // repeatable and that the import lost nothing the document records.
    ASSERT_EQ(reg({"export", "HKLM\\SOFTWARE\\RoundTrip", file, "/y"}).code, 0);
    EXPECT_EQ(halvo::testing::read_file(file), first);
}

TEST_F(RegTool, CommandsWorkLikeReg) {
    auto r = reg({"add", "HKLM\\SOFTWARE\\Tarvex", "/v", "Count", "/t", "REG_DWORD", "/d", "0x10"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
    // Asked for as "count" but printed as "Count": the lookup ignores case and the output uses the
    // stored name.
    r = reg({"query", "HKLM\\SOFTWARE\\Tarvex", "/v", "count"});
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\n    Count    REG_DWORD    0x10\n");
    // Without /f an existing value is refused. The same command with /f then succeeds, also with
    // the type in lower case, and the listing further down shows the new 17 as 0x11.
    r = reg({"add", "HKLM\\SOFTWARE\\Tarvex", "/v", "Count", "/t", "REG_DWORD", "/d", "17"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("exists already"), std::string::npos);
    EXPECT_EQ(reg({"add", "HKLM\\SOFTWARE\\Tarvex", "/v", "Count", "/t", "reg_dword", "/d", "17", "/f"}).code, 0);
    EXPECT_EQ(reg({"add", "HKLM\\SOFTWARE\\Tarvex", "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a;b", "/s", ";"}).code, 0);
    // Creates the key Sub along with its default value. No /t is given, and the query below shows
    // the type became REG_SZ.
    EXPECT_EQ(reg({"add", "HKLM\\SOFTWARE\\Tarvex\\Sub", "/ve", "/d", "dflt"}).code, 0);
    EXPECT_EQ(reg({"add", "HKLM\\SOFTWARE\\Tarvex", "/v", "Blob", "/t", "REG_BINARY", "/d", "00ff10"}).code, 0);
    // Without /s the listing gives this key's values, then the paths of its direct subkeys without
    // their values. Blob was added last but is expected first, so the order is not that of
    // creation.
    r = reg({"query", "HKLM\\SOFTWARE\\Tarvex"});
    EXPECT_EQ(r.out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\n"
              "    Blob    REG_BINARY    00FF10\n"
              "    Count    REG_DWORD    0x11\n"
              "    List    REG_MULTI_SZ    a\\0b\n"
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Sub\n");
    r = reg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Sub", "/s"});
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Sub\n    (Default)    REG_SZ    dflt\n");
    // An unset default value of an existing key is printed as "(value not set)", whereas a named
    // value that is missing is an error, as checked below.
    r = reg({"query", "HKLM\\SOFTWARE\\Tarvex", "/ve"});
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\n    (Default)    REG_SZ    (value not set)\n");
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\Tarvex", "/v", "Count", "/f"}).code, 0);
    r = reg({"query", "HKLM\\SOFTWARE\\Tarvex", "/v", "Count"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");
    // /va removes the values but leaves the key, so the delete of the key itself two steps later
    // still finds it. That delete succeeds although Sub is still below the key.
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\Tarvex", "/va"}).code, 0);
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\Tarvex", "/v", "List"}).code, 1);
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\Tarvex"}).code, 0);
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\Tarvex"}).code, 1);
    EXPECT_EQ(reg({"/?"}).code, 0);
}

TEST_F(RegTool, BadCommandsFailClearlyAndChangeNothing) {
    // Most of the bad add commands aim at this value with /f, so one that wrote before it failed
    // would change "kept" and be caught at the end.
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/d", "kept"}).code, 0);
    std::string never = (root_.root() / "never-written.json").string();
    // The numeric cases sit just past a limit: 0x1FFFFFFFF needs 33 bits, and 18446744073709551616
    // is 2^64, one more than a REG_QWORD holds. "abc" has an odd number of hex digits, and a\0\0b
    // has an empty string inside the list. /scrambled is refused without /v or /ve, and a root
    // such as HKLM cannot be deleted.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate", "HKLM\\SOFTWARE\\Keep"},
        {"query"},
        {"query", "HKXX\\SOFTWARE"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/d", "x", "/f", "/t", "REG_WORD"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/t", "REG_DWORD", "/d", "0x1FFFFFFFF", "/f"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/t", "REG_DWORD", "/d", "12ab", "/f"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/t", "REG_QWORD", "/d", "18446744073709551616", "/f"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/t", "REG_BINARY", "/d", "abc", "/f"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b", "/f"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v"},
        {"add", "HKLM\\SOFTWARE\\Keep", "/v", "v", "/ve", "/d", "x", "/f"},
        {"delete", "HKLM"},
        {"delete", "HKLM\\SOFTWARE\\Keep", "/v", "missing"},
        {"export", "HKLM\\SOFTWARE\\Keep"},
        {"export", "HKLM\\SOFTWARE\\Missing", never},
        {"import", "/nonexistent/file.json"},
        {"query", "HKLM\\SOFTWARE\\Keep", "/scrambled"},
    };
    for (const auto& args : bad) {
        auto r = reg(args);
        std::string line;
        for (auto& a : args) line += a + " ";
        EXPECT_EQ(r.code, 1) << line;
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the prefix.
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << line << r.err;
    }
    // An export of a missing key must fail without leaving even an empty file.
    EXPECT_FALSE(std::filesystem::exists(never));
    auto r = reg({"query", "HKLM\\SOFTWARE\\Keep", "/v", "v"});
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Keep\n    v    REG_SZ    kept\n");
}

TEST_F(RegTool, ImportChecksTheWholeDocumentFirst) {
    // The value under test goes into the second key, after a valid first one. An importer that
    // wrote while reading would have created First before it met the fault, and the check for that
    // key would show it.
    auto doc = [](const std::string& second_value) {
        return std::string("{\"halvo-reg\": 1, \"keys\": [") +
               "{\"path\": \"HKLM\\\\SOFTWARE\\\\First\", \"values\": [{\"name\": \"ok\", \"type\": \"REG_SZ\", \"data\": \"x\"}]}," +
               "{\"path\": \"HKLM\\\\SOFTWARE\\\\Second\", \"values\": [" + second_value + "]}]}";
    };
    // 4294967296 is 2^32, one more than a REG_DWORD holds. A REG_QWORD must be a string of decimal
    // digits, so both 5 and "0x5" are refused. Binary data belongs in "hex" with two digits per
    // byte, and a value may not have both "data" and "hex". Unknown fields are errors too.
    const std::vector<std::string> bad = {
        R"({"name": "v", "type": "REG_DWORD", "data": 4294967296})",
        R"({"name": "v", "type": "REG_DWORD", "data": -1})",
        R"({"name": "v", "type": "REG_DWORD", "data": 1.5})",
        R"({"name": "v", "type": "REG_QWORD", "data": 5})",
        R"({"name": "v", "type": "REG_QWORD", "data": "0x5"})",
        R"({"name": "v", "type": "REG_MULTI_SZ", "data": ["a", ""]})",
        R"({"name": "v", "type": "REG_SZ", "data": "a\u0000b"})",
        R"({"name": "v", "type": "REG_BINARY", "data": "00"})",
        R"({"name": "v", "type": "REG_BINARY", "hex": "0"})",
        R"({"name": "v", "type": "REG_BINARY", "hex": "zz"})",
        R"({"name": "v", "type": "REG_SZ", "data": "x", "hex": "00"})",
        R"({"name": "v", "type": "REG_FOO", "data": "x"})",
        R"({"type": "REG_SZ", "data": "x"})",
        R"({"name": "v", "type": "REG_SZ", "data": "x", "extra": 1})",
        R"("not an object")",
    };
    for (const auto& v : bad) {
        std::string error;
        EXPECT_FALSE(halvo::reg_tool::import_json(doc(v), &error)) << v;
        EXPECT_FALSE(error.empty());
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\First", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND) << v;
    }
    // Faults outside the values: text that is empty, cut short or followed by more, the wrong
    // outer type, a format number other than 1, and bad keys. After both levels of escaping, the
    // last path reads HKLM\a\\b, which has an empty key name in the middle.
    for (const std::string text : {"", "{", "[]", "{\"halvo-reg\": 2, \"keys\": []}", "{\"halvo-reg\": 1, \"keys\": [1]}",
                                   "{\"halvo-reg\": 1, \"keys\": [{\"path\": \"HKXX\\\\a\"}]}",
                                   "{\"halvo-reg\": 1, \"keys\": [{\"path\": \"HKLM\\\\a\\\\\\\\b\"}]}",
                                   "{\"halvo-reg\": 1, \"keys\": []} trailing"}) {
        std::string error;
        EXPECT_FALSE(halvo::reg_tool::import_json(text, &error)) << text;
    }
    std::string error;
    // The same template with a valid value is accepted, so the refusals above come from the values
    // and not from the template. It also shows that a type may be a plain number and that empty
    // hex is allowed.
    EXPECT_TRUE(halvo::reg_tool::import_json(doc(R"({"name": "v", "type": 77, "hex": ""})"), &error)) << error;
}

TEST(RegToolIntegration, TheProgramRunsFromTheStagingTree) {
    // Has to exist before the program starts: the value the child process writes is read back from
    // this process, and the error text below must name this root.
    halvo::testing::PrivateRoot root;
    auto prog = (halvo::testing::staging_install_dir() / "halvo-reg").string();
    auto r = halvo::testing::run({prog, "add", "HKLM\\SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", "/v", "Install Dir",
                                  "/d", "/opt/halvo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    char16_t text[64];
    // RegGetValueW counts in bytes, so this is 128 for the 64 characters. It also makes sure the
    // string is terminated, which the conversion below relies on.
    DWORD size = sizeof text;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", RRF_RT_REG_SZ,
                           nullptr, text, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"/opt/halvo");
    r = halvo::testing::run({prog, "query", "HKLM\\SOFTWARE\\Missing"});
    EXPECT_EQ(r.exit_code, 1);
    // The failure, then the root the tool looked in.
    EXPECT_EQ(r.err.rfind("ERROR: The system was unable to find the specified registry key or value.\n"
                          "halvo-reg: looked in the root " + root.root().string() + " ",
                          0),
              0u)
        << r.err;
    // A usage error, or a value that is there already, is no sign of the wrong root.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{prog, "frobnicate"}, {prog, "add", "HKXX\\a"},
          {prog, "add", "HKLM\\SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", "/v", "Install Dir", "/d", "x"}}) {
        r = halvo::testing::run(args);
        // args[0] is the program's path, so args[1], the command, is what labels a failure.
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.err.find("looked in the root"), std::string::npos) << r.err;
    }
}

}  // namespace reg_tool_test
