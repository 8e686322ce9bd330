// Win32 semantics of the registry calls, access rules, volatile keys, the merged
// classes view and change notification.
#include <lmdb.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace registry_test {

using host::registry::Access;
using host::registry::Caller;

// Closes the key when it goes.
struct Key {
    // Null means there is nothing to close. Tests that close the handle themselves set this back
    // to null so that the destructor does not close it a second time.
    HKEY h = nullptr;
    Key() = default;
    // A copy would hold the same handle, and both destructors would close it.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    // Gives the address of the handle, not of the Key, so that &key can be passed as the result
    // argument of the Win32 calls.
    HKEY* operator&() { return &h; }
    operator HKEY() const { return h; }
};

// Creates what is missing on the path or opens the key that is there; the options matter for a new
// key only, as the volatile key test shows.
LSTATUS create(HKEY parent, const char16_t* path, Key& out, DWORD options = 0) {
    return RegCreateKeyExW(parent, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &out, nullptr);
}

LSTATUS set_sz(HKEY k, const char16_t* name, std::u16string_view text, DWORD type = REG_SZ) {
    // A view need not end in a terminator, so the text is copied into a string that has one. The
    // size passed counts it in bytes: "hello" is stored as (5 + 1) * 2 = 12.
    std::u16string t(text);
    return RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(t.c_str()),
                          static_cast<DWORD>((t.size() + 1) * 2));
}

LSTATUS set_dword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// REG_SZ text (without its terminator), empty on failure.
std::u16string get_sz(HKEY k, const char16_t* subkey, const char16_t* name) {
    char16_t buf[512] = {};
    DWORD size = sizeof buf;
    // A failure comes back as the text "<error>", which no test stores. A comparison with the
    // expected text then fails by itself, and a test that expects the read to fail can compare
    // with it. An empty result means that the value really is empty text.
    if (RegGetValueW(k, subkey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return u"<error>";
    return buf;
}

// Collects the names in the order of their index, which the tests compare as a whole. The loop
// ends at the first status other than success, so a name that does not fit 255 units and a
// terminator would end the list early as well.
std::vector<std::u16string> subkeys(HKEY k) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // Capacity on the way in, length without the terminator on the way out, so it has to be
        // set again for each index.
        DWORD cch = 256;
        if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, cch);
    }
    return out;
}

// Works like subkeys(), for the values of a key. The unnamed value appears as an empty string.
std::vector<std::u16string> value_names(HKEY k) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD cch = 256;
        if (RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, cch);
    }
    return out;
}

// Each test has its own root, hence its own store.
class Registry : public ::testing::Test {
protected:
    halvo::testing::PrivateRoot root_;
};

// A store in a folder of its own, opened for explicit callers.
class RegistryAs : public ::testing::Test {
protected:

    HKEY open_as(const Caller& c, HKEY root, const std::u16string& sub, REGSAM sam, LSTATUS* st = nullptr) {
        HKEY h = nullptr;
        // The rights checked are those of the caller passed in, not of the user running the test,
        // so one process can play root and several users on the same store.
        LSTATUS r = host::registry::open_key_as(store_, c, root, sub, sam, &h);
        // Tests that expect a refusal ask for the status; the others can go by the null handle.
        // The handle returned is not owned by anything until it is closed or put into a Key.
        if (st) *st = r;
        return h;
    }
    // Neither root, nor in halvo-admin, nor the owner of the store's files.
    static std::uint32_t stranger(int n) { return 40000 + static_cast<std::uint32_t>(n) + geteuid() % 7; }

    // Declared before the store, which lives in it: members go in reverse order, so the fixture
    // lets go of the store first.
    halvo::testing::TempDir dir_;
    std::shared_ptr<host::registry::Store> store_ = host::registry::open_store(dir_.path() / "registry");
    Caller admin_ = Caller::make(0, {0});
    // The remainder is the same in every call of one run, so different arguments give different
    // users: with effective uid 1000 it is 6, and strangers 1 and 2 are 40007 and 40008.
    Caller user_ = Caller::make(stranger(1), {stranger(1)});
    Caller other_ = Caller::make(stranger(2), {stranger(2)});
};

TEST_F(Registry, MissingKeysValuesAndItems) {
    Key k, none;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Missing", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
    // A failed open must leave null here; the destructor would otherwise pass a stray handle to
    // RegCloseKey.
    EXPECT_EQ(none.h, nullptr);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex", k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(k, u"Nope", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, u"Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(k, u"Nope"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(set_sz(k, u"Greeting", u"hello"), ERROR_SUCCESS);
    BYTE small[4];
    DWORD type = 0, size = sizeof small;
    // The value takes 12 bytes, (5 + 1) * 2, and the buffer has 4. The call fails but still
    // reports the type and the size needed, so a caller can allocate and ask again.
    EXPECT_EQ(RegQueryValueExW(k, u"Greeting", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    size = 0;
    // With no buffer the call is a question about the size and succeeds, even though the size
    // passed in is 0.
    EXPECT_EQ(RegQueryValueExW(k, u"Greeting", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    // Six units are exactly the 12 bytes reported: a buffer of just the needed size has to be
    // enough.
    char16_t text[6];
    size = sizeof text;
    ASSERT_EQ(RegQueryValueExW(k, u"Greeting", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"hello");

    char16_t name[16];
    DWORD cch = 16;
    // The key holds one value, so index 1 is already past the end.
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    cch = 16;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    cch = 8;  // "Greeting" needs 9 with its terminator
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // Now the name fits but its 12 bytes of data do not fit in 2. The status is the same as for a
    // short name, yet the name is filled in and the size needed is reported.
    cch = 9;
    size = 2;
    BYTE data[2];
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(std::u16string(name), u"Greeting");
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
    Key k, again, umlaut;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\MixedCase", k), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\TARVEX\\mixedCASE", 0, KEY_ALL_ACCESS, &again), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(k, u"InstallDir", u"/opt/halvo"), ERROR_SUCCESS);
    // Written through a second handle and in another spelling, this replaces the value set above.
    // The list below still has one entry, in the spelling it was first given.
    ASSERT_EQ(set_sz(again, u"INSTALLDIR", u"/srv/halvo"), ERROR_SUCCESS);
    EXPECT_EQ(get_sz(k, nullptr, u"installdir"), u"/srv/halvo");
    EXPECT_EQ(value_names(k), std::vector<std::u16string>{u"InstallDir"});

    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Ärger", 0, nullptr, 0, KEY_READ, nullptr, &umlaut, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    Key same;
    // Only the case differs, including that of the non-ASCII letter, so the existing key is
    // opened. The disposition tells this apart from a second key being made.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TARVEX\\äRGER", 0, nullptr, 0, KEY_READ, nullptr, &same, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    Key tarvex;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\tarvex", 0, KEY_READ, &tarvex), ERROR_SUCCESS);
    // The order is that of the upper-cased names in UTF-8 form, where M (0x4D) comes before Ä
    // (0xC3 0x84).
    EXPECT_EQ(subkeys(tarvex), (std::vector<std::u16string>{u"MixedCase", u"Ärger"}));
    Key bad;
    // A leading backslash makes the path malformed, as does a doubled one in the next call.
    // Neither is skipped over, and the status differs from that of a missing key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &bad), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Tarvex", 0, KEY_READ, &bad), ERROR_BAD_PATHNAME);
}

TEST_F(Registry, SeveralValuesAreSetTogetherOrNotAtAll) {
    Key k, readonly;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Batch", k), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(k, u"Value", u"old"), ERROR_SUCCESS);
    DWORD one = 1;
    std::u16string text = u"new";
    // Builds one entry of a batch. It points into the buffer of text and copies nothing, so text
    // has to outlive the call that uses the entry.
    auto sz = [&](const char16_t* name) {
        return REG_VALUE_WRITE{name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * 2)};
    };
    // "VALUE" names the existing "Value" in another case and so replaces it; "Value_type" is new
    // and of another type. Both must be there after the one call.
    REG_VALUE_WRITE pair[] = {sz(u"VALUE"), {u"Value_type", REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4}};
    ASSERT_EQ(RegSetValuesW(k, 2, pair), ERROR_SUCCESS);
    EXPECT_EQ(get_sz(k, nullptr, u"Value"), u"new");
    EXPECT_EQ(value_names(k), (std::vector<std::u16string>{u"Value", u"Value_type"}));  // first spelling kept

    // A batch the store refuses part of stores none of it.
    std::u16string too_long(MAX_REG_VALUE_NAME + 1, u'x');
    // A text different from the stored "new", so that any part of a refused batch that got through
    // would show up in the checks of the loop.
    text = u"lost";
    struct Case {
        const char* what;
        std::vector<REG_VALUE_WRITE> writes;
        LSTATUS expected;
    };
    // Each batch starts with a valid write of "Value" and goes wrong in a later entry. A store
    // that applied entries one by one would already have replaced "new" by then. "Other" and
    // "OTHER" count as the same name.
    const Case cases[] = {
        {"a name too long", {sz(u"Value"), sz(too_long.c_str())}, ERROR_INVALID_PARAMETER},
        {"a name twice", {sz(u"Value"), sz(u"Other"), sz(u"OTHER")}, ERROR_INVALID_PARAMETER},
        {"data missing", {sz(u"Value"), {u"Other", REG_SZ, nullptr, 4}}, ERROR_NOACCESS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegSetValuesW(k, static_cast<DWORD>(c.writes.size()), c.writes.data()), c.expected) << c.what;
        // The old text and the count of two names together show that neither a replacement nor an
        // addition was kept.
        EXPECT_EQ(get_sz(k, nullptr, u"Value"), u"new") << c.what;
        EXPECT_EQ(value_names(k).size(), 2u) << c.what;
    }
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Batch", 0, KEY_READ, &readonly), ERROR_SUCCESS);
    // The right to set values is missing from a handle opened with KEY_READ, whatever the caller
    // could have had by asking for more.
    EXPECT_EQ(RegSetValuesW(readonly, 1, pair), ERROR_ACCESS_DENIED);
    // An empty batch is valid, and its array may then be null.
    EXPECT_EQ(RegSetValuesW(k, 0, nullptr), ERROR_SUCCESS);
}

TEST_F(Registry, Wow6432NodeIsTheSameKey) {
    Key k, plain, software, cls, cls_plain;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Tarvex", k), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"Build", 7), ERROR_SUCCESS);
    // The key was made with Wow6432Node in its path and is opened without it. The 32-bit view flag
    // is accepted and leads to the same key, so the value written above is found.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex", 0, KEY_READ | KEY_WOW64_32KEY, &plain), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegGetValueW(plain, nullptr, u"Build", RRF_RT_DWORD, nullptr, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
    // Wow6432Node must not appear beside Tarvex: it is another spelling of the path, not a key
    // that is stored.
    EXPECT_EQ(subkeys(software), std::vector<std::u16string>{u"Tarvex"});
    // Under the classes, in both spellings.
    ASSERT_EQ(create(HKEY_CLASSES_ROOT, u"Wow6432Node\\CLSID\\{X}", cls), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{X}", 0, KEY_READ, &cls_plain), ERROR_SUCCESS);
}

TEST_F(Registry, DeletingKeysAndTrees) {
    Key leaf, a;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a\\b\\c", leaf), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(leaf, u"x", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);                // a root
    // The leaf can be deleted although it holds a value; subkeys are what stands in the way, as
    // the refusal for its ancestor above shows.
    ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a\\b\\c", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    // The open handle now names a deleted key.
    EXPECT_EQ(set_dword(leaf, u"x", 2), ERROR_KEY_DELETED);
    // A read says that the key is deleted too, so a caller can tell this from a value that is
    // merely missing.
    EXPECT_EQ(RegQueryValueExW(leaf, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);

    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a\\b\\c", leaf), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a", a), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(a, u"kept?", 1), ERROR_SUCCESS);
    // Without a subkey the tree goes, the key stays.
    ASSERT_EQ(RegDeleteTreeW(a, nullptr), ERROR_SUCCESS);
    // Both the subkeys and the values are gone, and the write that follows proves that the handle
    // still names a living key.
    EXPECT_TRUE(subkeys(a).empty());
    EXPECT_TRUE(value_names(a).empty());
    EXPECT_EQ(set_dword(a, u"still", 1), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a\\b\\c", leaf), ERROR_SUCCESS);
    // With a subkey given, the named key goes along with its tree, unlike the call with null
    // above.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a"), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\a", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // SHDeleteKey with an empty subkey takes the key itself.
    Key t;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\x\\y", leaf), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\x", 0, KEY_ALL_ACCESS, &t), ERROR_SUCCESS);
    ASSERT_EQ(SHDeleteKeyW(t, u""), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\x", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // Deleting has to remove links, values and records together; a leftover of one without the
    // others would be reported here.
    EXPECT_TRUE(host::registry::verify_store(*host::registry::default_store()).empty());
}

TEST_F(Registry, GetValueTypeRules) {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Types", k), ERROR_SUCCESS);
    // The variable is set in upper case and named in lower case by the value below, so the
    // expansion has to ignore case.
    halvo::testing::set_env("HALVO_REG_TEST_DIR", "/opt/test");
    ASSERT_EQ(set_sz(k, u"sz", u"text"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(k, u"expand", u"%halvo_reg_test_dir%\\bin;%UNKNOWN_HALVO_VAR%", REG_EXPAND_SZ), ERROR_SUCCESS);
    // Six units, counting the terminator the compiler adds: a, 0, b, c, 0, 0. That makes the 12
    // bytes passed and gives the list its closing empty string.
    ASSERT_EQ(RegSetValueExW(k, u"multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(u"a\0bc\0"), 12), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(k, u"dword", 5), ERROR_SUCCESS);
    ULONGLONG q = 0x1122334455667788ull;
    ASSERT_EQ(RegSetValueExW(k, u"qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"bin4", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\1\2\3\4"), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"bin3", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\1\2\3"), 3), ERROR_SUCCESS);
    // Three units and no terminator, 6 bytes in all. The checks further down rely on this being
    // stored as given.
    ASSERT_EQ(RegSetValueExW(k, u"raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6), ERROR_SUCCESS);

    // Each case pairs a stored value with the types the caller accepts. RRF_RT_DWORD also takes
    // binary data, but only of 4 bytes, which separates bin4 from bin3. An expandable text counts
    // as REG_SZ unless RRF_NOEXPAND is set; asking for REG_EXPAND_SZ without that flag is an
    // invalid argument.
    struct Case {
        const char16_t* value;
        DWORD flags;
        LSTATUS status;
        DWORD type;
    } cases[] = {
        {u"sz", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ},
        {u"sz", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, REG_SZ},
        {u"dword", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD},
        {u"dword", RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, ERROR_UNSUPPORTED_TYPE, REG_DWORD},
        {u"bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY},
        {u"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, REG_BINARY},
        {u"bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY},
        {u"qword", RRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD},
        {u"qword", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE, REG_QWORD},
        {u"expand", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ},
        {u"expand", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0},
        {u"expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ},
        {u"expand", RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, REG_EXPAND_SZ},
        {u"multi", RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ},
        {u"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0},
        {u"sz", 0, ERROR_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value))
                                        << " flags " << std::hex << c.flags);
        alignas(8) BYTE buf[256];
        DWORD type = 0, size = sizeof buf;
        EXPECT_EQ(RegGetValueW(k, nullptr, c.value, c.flags, &type, buf, &size), c.status);
        // Type 0 marks the cases where no value was looked at: a bad argument or a missing name.
        // In the other failures the stored type is still reported, and so it is checked.
        if (c.type) {
            EXPECT_EQ(type, c.type);
        }
    }

    char16_t text[64];
    DWORD size = sizeof text;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Types", u"expand", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
    // The known variable is replaced and the unknown one stays in the text with its percent signs.
    EXPECT_EQ(std::u16string(text), u"/opt/test\\bin;%UNKNOWN_HALVO_VAR%");
    // The size is that of the expanded text, not of the stored one: 33 units and the terminator,
    // 68 bytes.
    EXPECT_EQ(size, (std::u16string(text).size() + 1) * 2);
    // Stored without a terminator: RegQueryValueEx gives the bytes, RegGetValue ends the text.
    size = 0;
    EXPECT_EQ(RegQueryValueExW(k, u"raw", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(RegGetValueW(k, nullptr, u"raw", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
    // The 6 bytes stored plus the 2 of the terminator that RegGetValue adds. A caller that sized
    // its buffer by RegQueryValueEx would be one unit short.
    EXPECT_EQ(size, 8u);
    // Too small: the needed size, and zeros on request.
    char16_t small[3] = {u'x', u'x', u'x'};
    size = sizeof small;
    EXPECT_EQ(RegGetValueW(k, nullptr, u"sz", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, small, &size), ERROR_MORE_DATA);
    // "text" needs (4 + 1) * 2 = 10 bytes and the buffer has 6.
    EXPECT_EQ(size, 10u);
    // The buffer was filled with x, so zeros at both ends show that it was cleared and not just
    // left alone.
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[2], 0);
    // SHGetValue expands, and reports REG_SZ.
    DWORD type = 0;
    size = sizeof text;
    ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Types", u"expand", &type, text, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::u16string(text).substr(0, 9), u"/opt/test");
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // run after this one.
    halvo::testing::set_env("HALVO_REG_TEST_DIR", std::nullopt);
}

TEST_F(Registry, HandlesAreOpaque) {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\H", k), ERROR_SUCCESS);
    // Keeps the bare number of the handle, to be used after the key is closed.
    HKEY copy = k.h;
    ASSERT_EQ(RegCloseKey(k.h), ERROR_SUCCESS);
    // Closed by hand above; without this the destructor would pass on a handle that is no longer
    // valid.
    k.h = nullptr;
    EXPECT_EQ(RegCloseKey(copy), ERROR_INVALID_HANDLE);
    EXPECT_EQ(set_dword(copy, u"v", 1), ERROR_INVALID_HANDLE);
    Key reused;  // takes the freed slot: the stale handle must not reach it
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\H", reused), ERROR_SUCCESS);
    // Had the stale handle been matched by its slot alone, this would write through the handle of
    // the newer key.
    EXPECT_EQ(set_dword(copy, u"v", 1), ERROR_INVALID_HANDLE);
    // Numbers that no call handed out, among them zero, small ones and all bits set. They must be
    // looked up and refused, not followed as if they were pointers; closing one has to fail in the
    // same way as reading through it.
    for (std::uintptr_t garbage : {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{0x10}, std::uintptr_t{0x12345678},
                                   std::uintptr_t{0xDEADBEEF00000010ull}, std::uintptr_t{0x0000000180000010ull},
                                   ~std::uintptr_t{0}}) {
        HKEY h = reinterpret_cast<HKEY>(garbage);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE) << garbage;
        EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE) << garbage;
    }
    // Closing a predefined key succeeds without ending it: the open under the same root at the end
    // of this test still works.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // Predefined in Win32 but not served by this store, so such a key is answered like a handle
    // that does not exist.
    EXPECT_EQ(RegQueryValueExW(HKEY_DYN_DATA, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(HKEY_PERFORMANCE_DATA, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    // The zero-extended forms of the predefined keys are accepted too.
    Key viaShort;
    // On a 64-bit platform the constant is sign-extended, with its upper half all ones. Code that
    // went through a 32-bit integer passes this shorter form.
    EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u}), u"SOFTWARE\\H", 0, KEY_READ, &viaShort),
              ERROR_SUCCESS);
}

TEST_F(Registry, QueryInfoAndEnumerationByIndex) {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Info", k), ERROR_SUCCESS);
    // Made out of order and in mixed case, so that the sorted list checked below cannot come from
    // the order of creation.
    for (auto name : {u"Charlie", u"alpha", u"Bravo"}) {
        Key sub;
        std::u16string klass = u"class-of-" + std::u16string(name);
        ASSERT_EQ(RegCreateKeyExW(k, name, 0, klass.data(), 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
    }
    ASSERT_EQ(set_sz(k, u"LongestValueName", u"0123456789"), ERROR_SUCCESS);
    // The empty name is the key's default value. It counts as a value like the others and sorts
    // first.
    ASSERT_EQ(set_dword(k, u"", 1), ERROR_SUCCESS);
    DWORD nkeys = 0, maxkey = 0, maxclass = 0, nvalues = 0, maxname = 0, maxdata = 0;
    FILETIME ft{};
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &nkeys, &maxkey, &maxclass, &nvalues, &maxname, &maxdata,
                               nullptr, &ft),
              ERROR_SUCCESS);
    EXPECT_EQ(nkeys, 3u);
    // Lengths of names and classes are in units without the terminator: "Charlie" is 7,
    // "class-of-Charlie" 9 + 7 = 16 and "LongestValueName" 16. A buffer sized by them needs one
    // more.
    EXPECT_EQ(maxkey, 7u);
    EXPECT_EQ(maxclass, 16u);
    EXPECT_EQ(nvalues, 2u);
    EXPECT_EQ(maxname, 16u);
    // Data is counted in bytes as stored, with the terminator: (10 + 1) * 2 = 22.
    EXPECT_EQ(maxdata, 22u);
    EXPECT_GT(host::win::to_u64(ft), 0u);
    // Sorted without regard to case. By plain code units, "alpha" would come after both
    // capitalised names.
    EXPECT_EQ(subkeys(k), (std::vector<std::u16string>{u"alpha", u"Bravo", u"Charlie"}));
    // Asking again after ERROR_MORE_DATA, then going on, then jumping back.
    char16_t name[16];
    // "Charlie" has 7 units and needs 8 with its terminator. The failed call must not move the
    // enumeration on: the next one asks for index 2 again and has to get the same key.
    DWORD cch = 7;
    EXPECT_EQ(RegEnumKeyExW(k, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = 8;
    char16_t klass[32];
    DWORD cchClass = 32;
    ASSERT_EQ(RegEnumKeyExW(k, 2, name, &cch, nullptr, klass, &cchClass, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Charlie");
    EXPECT_EQ(std::u16string(klass, cchClass), u"class-of-Charlie");
    cch = 16;
    // Index 3 is past the last of the three keys. Going back to index 0 afterwards has to work,
    // since the index alone decides which key is returned.
    EXPECT_EQ(RegEnumKeyExW(k, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    cch = 16;
    ASSERT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"alpha");
    EXPECT_EQ(value_names(k), (std::vector<std::u16string>{u"", u"LongestValueName"}));
}

TEST_F(Registry, NarrowFormsConvertStringsOnly) {
    Key k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Narrow\\Zürich", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    const char text[] = "h\xC3\xA9llo";  // "héllo", 6 bytes + terminator
    // Text data is converted along with the name: 7 bytes of UTF-8 go in, and the wide read below
    // sees "héllo". The size passed includes the terminator.
    ASSERT_EQ(RegSetValueExA(k, "Größe", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    // These two bytes would be a letter in UTF-8, but the type is binary, so they are stored as
    // they are.
    ASSERT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\xC3\xA9"), 2), ERROR_SUCCESS);
    EXPECT_EQ(get_sz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Narrow\\Zürich", u"GRÖSSE"), u"<error>");  // no full folding
    // Ö and ö match while ß stays a single letter, so this spelling finds the value and the one
    // with SS above does not.
    EXPECT_EQ(get_sz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Narrow\\Zürich", u"GRÖßE"), u"héllo");
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"Blob", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);
    char back[16];
    size = sizeof back;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(k, "größe", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_SUCCESS);
    // The size is counted in the caller's encoding: 7 bytes of UTF-8, although the stored text
    // takes 6 units, or 12 bytes.
    EXPECT_EQ(size, sizeof text);
    EXPECT_STREQ(back, text);
    size = sizeof back;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Narrow\\Zürich", "Größe", RRF_RT_REG_SZ, nullptr, back, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(back, text);
    Key parent;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Narrow", 0, KEY_READ, &parent), ERROR_SUCCESS);
    char name[16];
    DWORD cch = 7;  // "Zürich" is 7 bytes in UTF-8
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // One byte more than the attempt above makes room for the terminator. The narrow form counts
    // bytes, not letters: the name has 6 letters and 7 bytes.
    cch = 8;
    ASSERT_EQ(RegEnumKeyExA(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Z\xC3\xBCrich");
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Narrow"), ERROR_SUCCESS);
}

TEST_F(Registry, CurrentUserIsTheCallersKeyUnderUsers) {
    Key cu, users;
    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Tarvex", cu), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(cu, u"Who", u"me"), ERROR_SUCCESS);
    // Builds the same path by way of HKEY_USERS from the effective uid, which is the identity that
    // calls on predefined keys use.
    std::u16string path = host::registry::user_sid(static_cast<std::uint32_t>(geteuid())) + u"\\Software\\Tarvex";
    EXPECT_EQ(get_sz(HKEY_USERS, path.c_str(), u"Who"), u"me");
    EXPECT_EQ(host::registry::user_sid(0), u"S-1-5-18");
    EXPECT_EQ(host::registry::user_sid(1000), u"S-1-22-1-1000");
    // The prefix is accepted in lower case, as key names are.
    EXPECT_EQ(host::registry::uid_from_sid(u"s-1-22-1-1000"), 1000u);
    // A leading zero is refused, so a uid has one way to be written; "01" and "1" would otherwise
    // be two keys for one user. The next two lines refuse a missing number and another prefix.
    EXPECT_FALSE(host::registry::uid_from_sid(u"S-1-22-1-01"));
    EXPECT_FALSE(host::registry::uid_from_sid(u"S-1-22-1-"));
    EXPECT_FALSE(host::registry::uid_from_sid(u"S-1-22-2-5"));
}

TEST_F(RegistryAs, VolatileKeysLastOneBoot) {
    store_.reset();
    auto path = dir_.path() / "volatile";
    {
        // A made-up boot id stands in for the system's, so that a reboot can be played within one
        // process. The 0 asks for the default map size.
        auto store = host::registry::open_store(path, {0, "boot-one"});
        HKEY hklm = nullptr;
        ASSERT_EQ(host::registry::open_key_as(store, admin_, HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS, &hklm), ERROR_SUCCESS);
        Key vol, child, stable, stable_under;
        // The option applies to the last key of the path. The keys made on the way to it are
        // stable, which is why the second boot below still finds "Volatile" but nothing in it.
        ASSERT_EQ(create(hklm, u"SOFTWARE\\Tarvex\\Volatile\\ZeroBoot", vol, REG_OPTION_VOLATILE), ERROR_SUCCESS);
        // A stable key here would outlive the parent it hangs from, so it is refused; the same
        // parent takes a volatile child in the next step.
        EXPECT_EQ(create(vol, u"Stable", child), ERROR_CHILD_MUST_BE_VOLATILE);
        ASSERT_EQ(create(vol, u"AlsoVolatile", child, REG_OPTION_VOLATILE), ERROR_SUCCESS);
        ASSERT_EQ(create(hklm, u"SOFTWARE\\Tarvex\\Stable", stable), ERROR_SUCCESS);
        ASSERT_EQ(set_dword(vol, u"v", 1), ERROR_SUCCESS);
        host::registry::KeyAttributes attr;
        ASSERT_EQ(host::registry::get_key_attributes(vol, &attr), ERROR_SUCCESS);
        EXPECT_TRUE(attr.is_volatile);
        // Options are for new keys only: opening an existing stable key volatile changes nothing.
        ASSERT_EQ(create(hklm, u"SOFTWARE\\Tarvex\\Stable", stable_under, REG_OPTION_VOLATILE), ERROR_SUCCESS);
        ASSERT_EQ(host::registry::get_key_attributes(stable_under, &attr), ERROR_SUCCESS);
        EXPECT_FALSE(attr.is_volatile);
        RegCloseKey(hklm);
    }
    {
        // This works only because the block above has let go of its store. While a store object is
        // alive, open_store() returns it for the same folder, and the new boot id would be
        // ignored.
        auto store = host::registry::open_store(path, {0, "boot-two"});
        HKEY hklm = nullptr;
        ASSERT_EQ(host::registry::open_key_as(store, admin_, HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS, &hklm), ERROR_SUCCESS);
        Key gone, stable;
        EXPECT_EQ(RegOpenKeyExW(hklm, u"SOFTWARE\\Tarvex\\Volatile\\ZeroBoot", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegOpenKeyExW(hklm, u"SOFTWARE\\Tarvex\\Volatile", 0, KEY_READ, &stable), ERROR_SUCCESS);
        // The volatile key must be missing from the list as well, not just fail to open.
        EXPECT_TRUE(subkeys(stable).empty());
        EXPECT_TRUE(host::registry::verify_store(*store).empty());
        RegCloseKey(hklm);
    }
}

TEST_F(RegistryAs, AccessFollowsOwnerAndRules) {
    LSTATUS st;
    Key admin_hklm;
    // Opened as root, whoever runs the test. The keys made below through this handle belong to
    // root.
    admin_hklm.h = open_as(admin_, HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS);
    Key tarvex, shared;
    ASSERT_EQ(create(admin_hklm, u"SOFTWARE\\Tarvex", tarvex), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(tarvex, u"Install Dir", u"/opt/halvo"), ERROR_SUCCESS);
    ASSERT_EQ(create(admin_hklm, u"SOFTWARE\\Tarvex\\Shared", shared), ERROR_SUCCESS);

    // HKLM: readable by all, writable by administrators only.
    Key ro;
    ro.h = open_as(user_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex", KEY_READ, &st);
    ASSERT_EQ(st, ERROR_SUCCESS);
    EXPECT_EQ(get_sz(ro, nullptr, u"Install Dir"), u"/opt/halvo");
    EXPECT_EQ(set_sz(ro, u"Install Dir", u"/tmp/evil"), ERROR_ACCESS_DENIED);
    // Asking for write access is refused at the open, so no handle comes back; the handle above
    // opened for reading and was refused at the write.
    EXPECT_EQ(open_as(user_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex", KEY_WRITE, &st), nullptr);
    EXPECT_EQ(st, ERROR_ACCESS_DENIED);
    Key user_hklm, sub;
    // MAXIMUM_ALLOWED asks for whatever the rules grant, so this open succeeds where
    // KEY_ALL_ACCESS would not. The refusals below then come from the operations themselves.
    user_hklm.h = open_as(user_, HKEY_LOCAL_MACHINE, u"", MAXIMUM_ALLOWED);
    ASSERT_NE(user_hklm.h, nullptr);
    EXPECT_EQ(create(user_hklm, u"SOFTWARE\\Tarvex\\Mine", sub), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(user_hklm, u"SOFTWARE\\Tarvex"), ERROR_ACCESS_DENIED);
    // Refused calls must leave no trace: the text and its key are still as root wrote them.
    EXPECT_EQ(get_sz(admin_hklm, u"SOFTWARE\\Tarvex", u"Install Dir"), u"/opt/halvo");

    // Their own key under HKEY_USERS is theirs; another user's is closed to them.
    Key cu, mine;
    // HKEY_CURRENT_USER follows the caller given to open_key_as(), so this is the key of user_ and
    // not of the user running the test.
    cu.h = open_as(user_, HKEY_CURRENT_USER, u"", KEY_ALL_ACCESS, &st);
    ASSERT_EQ(st, ERROR_SUCCESS);
    ASSERT_EQ(create(cu, u"Software\\Tarvex", mine), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(mine, u"Setting", 3), ERROR_SUCCESS);
    host::registry::KeyAttributes attr;
    ASSERT_EQ(host::registry::get_key_attributes(mine, &attr), ERROR_SUCCESS);
    EXPECT_EQ(attr.rules.owner, user_.uid);
    // Under HKEY_LOCAL_MACHINE everyone reads; a user's own tree starts closed to other users,
    // which the next open relies on.
    EXPECT_EQ(attr.rules.read, Access::OwnerAndAdmins);
    std::u16string theirs = host::registry::user_sid(user_.uid) + u"\\Software\\Tarvex";
    EXPECT_EQ(open_as(other_, HKEY_USERS, theirs, KEY_READ, &st), nullptr);
    EXPECT_EQ(st, ERROR_ACCESS_DENIED);
    Key by_admin;
    by_admin.h = open_as(admin_, HKEY_USERS, theirs, KEY_ALL_ACCESS, &st);
    EXPECT_EQ(st, ERROR_SUCCESS);
    Key other_root;  // nobody but its owner (and administrators) makes a user's key
    other_root.h = open_as(other_, HKEY_USERS, u"", MAXIMUM_ALLOWED);
    EXPECT_EQ(create(other_root, (host::registry::user_sid(user_.uid) + u"\\x").c_str(), sub), ERROR_ACCESS_DENIED);

    // Rules change by owner or administrator only, and new keys inherit them.
    HKEY shared_user = open_as(user_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Shared", KEY_READ);
    ASSERT_NE(shared_user, nullptr);
    // The braces give owner, read rule and write rule in that order. Having read access to a key
    // is not enough to change them.
    EXPECT_EQ(host::registry::set_key_rules(shared_user, {0, Access::Everyone, Access::Everyone}, false), ERROR_ACCESS_DENIED);
    RegCloseKey(shared_user);
    ASSERT_EQ(host::registry::set_key_rules(shared, {0, Access::Everyone, Access::Everyone}, true), ERROR_SUCCESS);
    Key writable, inherited;
    // Opened anew after the change; the same user was limited to reading this tree before.
    writable.h = open_as(user_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Shared", KEY_ALL_ACCESS, &st);
    ASSERT_EQ(st, ERROR_SUCCESS);
    ASSERT_EQ(create(writable, u"Child", inherited), ERROR_SUCCESS);
    EXPECT_EQ(set_dword(inherited, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(host::registry::get_key_attributes(inherited, &attr), ERROR_SUCCESS);
    EXPECT_EQ(attr.rules.write, Access::Everyone);
    // The new key takes the owner of its parent, root, and not the user who made it. What a user
    // adds to a shared tree does not become theirs.
    EXPECT_EQ(attr.rules.owner, 0u);
    // A user cannot give a key away, even their own.
    EXPECT_EQ(host::registry::set_key_rules(mine, {other_.uid, Access::Everyone, Access::Everyone}, false),
              ERROR_ACCESS_DENIED);
}

// Keys whose values name what root runs or loads are root's alone: a "halvo-admin" member
// (an administrator, not root) reads them and changes nothing in them, however made.
TEST_F(RegistryAs, KeysNamingWhatRootRunsAreRootsAlone) {
    // Caller::make() works out admin from the ids, and this made-up uid is in no group. The flag
    // is therefore set by hand on the next line.
    Caller member = Caller::make(stranger(3), {stranger(3)});
    member.admin = true;  // as the endpoint serves a member of the group
    struct Case {
        HKEY root;
        const char16_t* key;
        const char16_t* value;
        bool roots;  // only root may change it
    } cases[] = {
        {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\vyrcore", u"ImagePath", true},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{7323885B-407F-4839-9695-96F545FF6286}\\InprocServer32", u"",
         true},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Tarvex\\Qsc", u"Agent Dir", true},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\UPDMGR\\InstallSettings", u"Install Dir", true},
        {HKEY_LOCAL_MACHINE, u"Software\\TarvexFreeAV", u"InstallDir", true},
        {HKEY_USERS, u"S-1-5-18\\Software\\Classes\\CLSID\\{1}\\LocalServer32", u"", true},
        {HKEY_LOCAL_MACHINE, u"SOFTWARE\Tarvex\VyrAV", u"InstallerPID", false},  // the product's settings
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(host::text::to_utf8(c.key));
        // What a change by the member has to return: refused for a key that is root's, accepted
        // for the one that is not.
        const DWORD expected = c.roots ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        // Made by the member where it is missing: still root's.
        Key member_root, made;
        member_root.h = open_as(member, c.root, u"", MAXIMUM_ALLOWED);
        ASSERT_NE(member_root.h, nullptr);
        LSTATUS st = create(member_root, c.key, made);
        // For root's keys either step may refuse. If the member is let make the key, writing its
        // value has to fail; if not, the creation itself has to.
        if (st == ERROR_SUCCESS) EXPECT_EQ(set_sz(made, c.value, u"/home/member/prog"), expected);
        else EXPECT_EQ(st, expected);
        // Written by root.
        Key root_root, by_root;
        root_root.h = open_as(admin_, c.root, u"", KEY_ALL_ACCESS);
        // Makes the key if the member could not, or opens it, so the rest of the loop has a key
        // with root's value in it.
        ASSERT_EQ(create(root_root, c.key, by_root), ERROR_SUCCESS);
        ASSERT_EQ(set_sz(by_root, c.value, u"/opt/halvo/prog"), ERROR_SUCCESS);
        // The member reads it, and changes neither it nor what is under it nor its rules.
        Key read;
        read.h = open_as(member, c.root, c.key, KEY_READ, &st);
        ASSERT_EQ(st, ERROR_SUCCESS);
        EXPECT_EQ(set_sz(read, c.value, u"/home/member/prog"), ERROR_ACCESS_DENIED);  // not asked at open
        Key write;
        write.h = open_as(member, c.root, c.key, KEY_ALL_ACCESS, &st);
        EXPECT_EQ(st, expected);
        // A handle comes back only for the case that is not root's. There the member must be able
        // to set a value and add a subkey, and the checks after this do not apply.
        if (write.h) {
            Key sub;
            EXPECT_EQ(set_sz(write, c.value, u"/home/member/prog"), ERROR_SUCCESS);
            EXPECT_EQ(create(write, u"Sub", sub), ERROR_SUCCESS);
            continue;
        }
        Key parent_of;
        // The path is split at its last backslash: for the first case the parent ends in
        // "Services" and the key to delete is "vyrcore".
        std::u16string path(c.key);
        parent_of.h = open_as(member, c.root, path.substr(0, path.rfind(u'\\')), MAXIMUM_ALLOWED);
        // Deletion is tried from above, through the parent. The parent may refuse to open, which
        // is as good, and the status is left open because different refusals are possible.
        if (parent_of.h) EXPECT_NE(RegDeleteTreeW(parent_of, path.substr(path.rfind(u'\\') + 1).c_str()), ERROR_SUCCESS);
        // Tries to make the member owner of the whole subtree, which would open every other way
        // in. The handle was opened for reading, and rules are not changed through it.
        EXPECT_EQ(host::registry::set_key_rules(read, {member.uid, Access::Everyone, Access::Everyone}, true),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(get_sz(by_root, nullptr, c.value), u"/opt/halvo/prog");
        // Root relaxing the rules of a tree above leaves the key root's.
        ASSERT_EQ(host::registry::set_key_rules(root_root, {0, Access::Everyone, Access::Everyone}, true),
                  ERROR_SUCCESS);
        // The rules just set on the root of the tree would let everyone write, yet this key has to
        // keep its own.
        EXPECT_EQ(open_as(member, c.root, c.key, KEY_SET_VALUE, &st), nullptr);
        EXPECT_EQ(st, ERROR_ACCESS_DENIED);
        // Puts the tree back to reading for everyone and writing for owner and administrators, so
        // the next case does not start in a tree open to all.
        ASSERT_EQ(host::registry::set_key_rules(root_root, {0, Access::Everyone, Access::OwnerAndAdmins}, true),
                  ERROR_SUCCESS);
    }
}

TEST_F(RegistryAs, ClassesRootMergesMachineAndUser) {
    Key admin_cr, txt;
    admin_cr.h = open_as(admin_, HKEY_CLASSES_ROOT, u"", KEY_ALL_ACCESS);
    // Root creates this through the merged view; the check below finds it under SOFTWARE\Classes
    // of the machine.
    ASSERT_EQ(create(admin_cr, u".txt", txt), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(txt, u"", u"txtfile"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(txt, u"Machine", u"yes"), ERROR_SUCCESS);
    EXPECT_EQ(get_sz(open_as(admin_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.txt", KEY_READ), nullptr, u""), u"txtfile");

    LSTATUS st;
    Key user_txt;
    // Full access is granted to a user although the key behind the view is the machine's, because
    // writes go to the user's own classes.
    user_txt.h = open_as(user_, HKEY_CLASSES_ROOT, u".TXT", KEY_ALL_ACCESS, &st);
    ASSERT_EQ(st, ERROR_SUCCESS);
    // Nothing is set for the user yet, so the read falls through to the machine's value.
    EXPECT_EQ(get_sz(user_txt, nullptr, u""), u"txtfile");
    ASSERT_EQ(set_sz(user_txt, u"", u"userfile"), ERROR_SUCCESS);  // lands in the user's classes
    EXPECT_EQ(get_sz(user_txt, nullptr, u""), u"userfile");
    // The user's write hides the machine's value from that user and leaves it unchanged for
    // others.
    EXPECT_EQ(get_sz(admin_cr, u".txt", u""), u"txtfile");
    std::u16string user_path = host::registry::user_sid(user_.uid) + u"\\Software\\Classes\\.txt";
    EXPECT_EQ(get_sz(open_as(admin_, HKEY_USERS, user_path, KEY_READ), nullptr, u""), u"userfile");
    // A name present on both sides is listed once, and the value that only the machine has is
    // listed too.
    EXPECT_EQ(value_names(user_txt), (std::vector<std::u16string>{u"", u"Machine"}));
    Key user_cr, only_user;
    user_cr.h = open_as(user_, HKEY_CLASSES_ROOT, u"", KEY_ALL_ACCESS);
    ASSERT_EQ(create(user_cr, u".zzz", only_user), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(user_cr), (std::vector<std::u16string>{u".txt", u".zzz"}));
    // The key made by the user went to the user's classes, so root's view, which merges root's
    // own, does not show it.
    EXPECT_EQ(subkeys(admin_cr), std::vector<std::u16string>{u".txt"});
}

namespace notify {

struct Flag {
    // Set on the store's watcher thread and read on the test's, hence atomic.
    std::atomic<bool> set{false};
    std::function<void()> fn() {
        // The callback keeps a pointer to this object, so a registration has to fire before the
        // Flag goes. The test below waits for each of its flags for that reason as well.
        return [this] { set = true; };
    }
    bool wait() {
        return halvo::testing::eventually([&] { return set.load(); }, std::chrono::seconds(10));
    }
};

}  // namespace notify

TEST_F(Registry, NotificationWakesOnChange) {
    Key k, sub, elsewhere;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched", k), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watched\\Sub", sub), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Elsewhere", elsewhere), ERROR_SUCCESS);

    notify::Flag direct_values, subtree_values, names, other;
    // Three registrations on one key that differ in scope and kind: its own values, values
    // anywhere below it, and names of its subkeys. One change under Sub must wake the second and
    // neither of the others.
    ASSERT_EQ(host::registry::notify_change(k, false, REG_NOTIFY_CHANGE_LAST_SET, direct_values.fn()), ERROR_SUCCESS);
    ASSERT_EQ(host::registry::notify_change(k, true, REG_NOTIFY_CHANGE_LAST_SET, subtree_values.fn()), ERROR_SUCCESS);
    ASSERT_EQ(host::registry::notify_change(k, false, REG_NOTIFY_CHANGE_NAME, names.fn()), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(sub, u"v", 1), ERROR_SUCCESS);
    EXPECT_TRUE(subtree_values.wait());
    // One more pass of the watcher: what was due has fired by the time this does.
    ASSERT_EQ(host::registry::notify_change(elsewhere, false, REG_NOTIFY_CHANGE_LAST_SET, other.fn()), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(elsewhere, u"v", 1), ERROR_SUCCESS);
    EXPECT_TRUE(other.wait());
    // Checked only after the later change to another key was reported. Straight after the write, a
    // wrong callback might not have run yet and would be missed.
    EXPECT_FALSE(direct_values.set);
    EXPECT_FALSE(names.set);
    Key added;
    ASSERT_EQ(create(k, u"Added", added), ERROR_SUCCESS);
    EXPECT_TRUE(names.wait());
    // The registration is still waiting after the changes below the key, and a value of the key
    // itself now sets it off.
    ASSERT_EQ(set_dword(k, u"own", 1), ERROR_SUCCESS);
    EXPECT_TRUE(direct_values.wait());

    // Synchronous: blocks until another thread changes the key.
    std::thread writer([&] {
        // Gives the main thread time to be waiting before the change is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        set_dword(k, u"later", 2);
    });
    EXPECT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_SUCCESS);
    writer.join();

    // Asynchronous: the event is signalled, even after the caller closed its own handle to it.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE),
              ERROR_SUCCESS);
    ASSERT_EQ(set_dword(sub, u"again", 1), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    CloseHandle(ev);
    // An asynchronous request needs an event to signal, and the next one fails because its filter
    // names no kind of change.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0, nullptr, FALSE), ERROR_INVALID_PARAMETER);

    // Closing the handle ends the registration; so does deleting the key.
    notify::Flag closed, deleted;
    // Nothing is ever written to this key afterwards, so closing its handle is what has to run the
    // callback.
    ASSERT_EQ(host::registry::notify_change(added, false, REG_NOTIFY_CHANGE_LAST_SET, closed.fn()), ERROR_SUCCESS);
    ASSERT_EQ(host::registry::notify_change(sub, false, REG_NOTIFY_CHANGE_LAST_SET, deleted.fn()), ERROR_SUCCESS);
    RegCloseKey(added.h);
    added.h = nullptr;
    EXPECT_TRUE(closed.wait());
    // Deletes the watched key through its parent while the handle to it is still open; the
    // deletion has to run the callback.
    ASSERT_EQ(RegDeleteTreeW(k, u"Sub"), ERROR_SUCCESS);
    EXPECT_TRUE(deleted.wait());
}

TEST_F(RegistryAs, MapGrowsAsNeeded) {
    store_.reset();
    // The map starts at 64 KiB and the first value alone takes 256 KiB, so even one write has to
    // grow it, more than once if need be, and run again. The eight values come to 2 MiB.
    auto store = host::registry::open_store(dir_.path() / "small", {64 * 1024, ""});
    Key hklm, k;
    ASSERT_EQ(host::registry::open_key_as(store, admin_, HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS, &hklm), ERROR_SUCCESS);
    ASSERT_EQ(create(hklm, u"SOFTWARE\\Big", k), ERROR_SUCCESS);
    std::vector<BYTE> blob(256 * 1024);
    for (int i = 0; i < 8; ++i) {
        // Each value is filled with its own number, so v3 reads back as threes and one value
        // cannot pass for another.
        std::fill(blob.begin(), blob.end(), static_cast<BYTE>(i));
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())), ERROR_SUCCESS);
    }
    std::vector<BYTE> back(blob.size());
    DWORD size = static_cast<DWORD>(back.size());
    ASSERT_EQ(RegQueryValueExW(k, u"v3", nullptr, nullptr, back.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(back[1000], 3);
    EXPECT_TRUE(host::registry::verify_store(*store).empty());
    EXPECT_EQ(RegFlushKey(k), ERROR_SUCCESS);
}

// Writes `kib` KiB under `path` of `root` as `who`.
LSTATUS put_kib(const std::shared_ptr<host::registry::Store>& store, const Caller& who, HKEY root, const char16_t* path,
                const char16_t* name, std::size_t kib) {
    Key k;
    LSTATUS st = host::registry::open_key_as(store, who, root, u"", KEY_ALL_ACCESS, &k);
    if (st) return st;
    std::vector<BYTE> blob(kib * 1024, 0x5A);
    // Names the key by path from the root of the tree and makes it when missing, so callers need
    // not prepare it. Writing the same name again replaces the value, which the quota steps use to
    // free room.
    return RegSetKeyValueW(k, path, name, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
}

TEST_F(RegistryAs, UsersWritesStopAtTheirQuotaAndTheSharedPartRootsNever) {
    host::registry::StoreOptions options;
    // One user may hold 1 MiB, while the shared limit is 1280 KiB. That is less than two full
    // quotas, so both limits can be reached with a few writes.
    options.limits.owner_bytes = 1 << 20;
    options.limits.shared_bytes = 1280 << 10;
    auto store = host::registry::open_store(dir_.path() / "quota", options);
    struct Step {
        const char* what;
        const Caller& who;
        HKEY root;
        const char16_t* name;
        std::size_t kib;
        LSTATUS expected;
    };
    // Counting data alone, user_ reaches 768 KiB and a fourth 256 would make 1024, past the quota
    // once names and keys are added. Shrinking v2 to 1 KiB leaves 513, and 200 more make 713. With
    // root's 256 and the 256 of other_ the store holds 1225, so another 256 exceeds 1280 although
    // other_ is within its own quota. Root's 512 still goes in.
    const Step steps[] = {
        {"a user's values", user_, HKEY_CURRENT_USER, u"v0", 256, ERROR_SUCCESS},
        {"a user's values", user_, HKEY_CURRENT_USER, u"v1", 256, ERROR_SUCCESS},
        {"a user's values", user_, HKEY_CURRENT_USER, u"v2", 256, ERROR_SUCCESS},
        {"past the user's quota", user_, HKEY_CURRENT_USER, u"v3", 256, ERROR_NOT_ENOUGH_QUOTA},
        {"root writes meanwhile", admin_, HKEY_LOCAL_MACHINE, u"r0", 256, ERROR_SUCCESS},
        {"a smaller value in place of a larger one", user_, HKEY_CURRENT_USER, u"v2", 1, ERROR_SUCCESS},
        {"within the room that made", user_, HKEY_CURRENT_USER, u"v3", 200, ERROR_SUCCESS},
        {"another user, within its own quota", other_, HKEY_CURRENT_USER, u"v0", 256, ERROR_SUCCESS},
        {"past the store's shared part", other_, HKEY_CURRENT_USER, u"v1", 256, ERROR_NOT_ENOUGH_QUOTA},
        {"root writes past the shared part", admin_, HKEY_LOCAL_MACHINE, u"r1", 512, ERROR_SUCCESS},
    };
    for (const auto& s : steps) {
        const char16_t* path = s.root == HKEY_LOCAL_MACHINE ? u"SOFTWARE\\Halvo" : u"Software\\Big";
        EXPECT_EQ(put_kib(store, s.who, s.root, path, s.name, s.kib), s.expected) << s.what;
        // What is counted is what the records hold, after every step.
        EXPECT_EQ(host::registry::verify_store(*store), std::vector<std::string>{}) << s.what;
    }
    EXPECT_LE(host::registry::owner_usage(*store, user_.uid).bytes, options.limits.owner_bytes);
    // Root's last write took the store past the shared limit, which binds other users and not
    // root.
    EXPECT_GT(host::registry::total_usage(*store).bytes, options.limits.shared_bytes);

    // Keys count too; deleting gives the room back.
    Key cu;
    ASSERT_EQ(host::registry::open_key_as(store, other_, HKEY_CURRENT_USER, u"", KEY_ALL_ACCESS, &cu), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(cu, u"Software"), ERROR_SUCCESS);
    EXPECT_EQ(host::registry::owner_usage(*store, other_.uid).keys, 1u);  // its own key stays
    host::registry::StoreOptions few;
    few.limits.owner_keys = 8;
    auto small = host::registry::open_store(dir_.path() / "keys", few);
    Key mine;
    ASSERT_EQ(host::registry::open_key_as(small, user_, HKEY_CURRENT_USER, u"", KEY_ALL_ACCESS, &mine), ERROR_SUCCESS);
    int made = 0;
    LSTATUS st = ERROR_SUCCESS;
    // The first round makes Software as well as K0, so with the user's own key three are counted;
    // K5 brings the count to eight and K6 is refused. The break skips the increment, which leaves
    // made at 6. The bound of 20 ends the loop should the limit not hold.
    for (; made < 20; ++made) {
        Key k;
        std::u16string name = u"Software\\K" + host::text::to_utf16(std::to_string(made));
        if ((st = create(mine, name.c_str(), k)) != ERROR_SUCCESS) break;
    }
    EXPECT_EQ(st, ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(host::registry::owner_usage(*small, user_.uid).keys, 8u);  // its root, Software and six
    EXPECT_EQ(made, 6);
    EXPECT_EQ(host::registry::verify_store(*small), std::vector<std::string>{});
}

TEST_F(RegistryAs, TheMapStopsAtItsLimitAndUsageSurvivesAReopen) {
    store_.reset();
    auto path = dir_.path() / "capped";
    host::registry::StoreOptions options;
    options.initial_map_size = 256 * 1024;
    // The map may grow from 256 KiB to 2 MiB and no further. The loop offers up to 32 * 256 KiB =
    // 8 MiB, so it has to be stopped by the limit.
    options.limits.max_map_size = 2 << 20;
    host::registry::StoreUsage before;
    {
        auto store = host::registry::open_store(path, options);
        LSTATUS st = ERROR_SUCCESS;
        int i = 0;
        for (; i < 32 && st == ERROR_SUCCESS; ++i) {
            const std::u16string name = u"v" + host::text::to_utf16(std::to_string(i));
            st = put_kib(store, admin_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Big", name.c_str(), 256);
        }
        // Root has no quota, but the size of the map binds root too and is reported with the same
        // status.
        EXPECT_EQ(st, ERROR_NOT_ENOUGH_QUOTA) << "after " << i << " values";
        // The refused write left nothing behind and the store is still usable: a small value fits
        // in what remains.
        ASSERT_EQ(put_kib(store, user_, HKEY_CURRENT_USER, u"Software", u"v", 4), ERROR_SUCCESS);
        before = host::registry::owner_usage(*store, user_.uid);
        // More than the 4 KiB of data, because names and key records are counted with it.
        EXPECT_GT(before.bytes, 4096u);
    }
    EXPECT_LE(std::filesystem::file_size(path / "data.mdb"), options.limits.max_map_size);

    // A store whose counts were never kept (made before they were) is counted at open.
    {
        // LMDB does not allow one process to have the same environment open twice, so the store's
        // block above has to end before the files are opened directly here.
        MDB_env* env = nullptr;
        ASSERT_EQ(mdb_env_create(&env), 0);
        mdb_env_set_maxdbs(env, 8);
        ASSERT_EQ(mdb_env_open(env, path.c_str(), 0, 0644), 0);
        MDB_txn* txn = nullptr;
        ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
        MDB_dbi meta = 0, usage = 0;
        ASSERT_EQ(mdb_dbi_open(txn, "meta", 0, &meta), 0);
        ASSERT_EQ(mdb_dbi_open(txn, "usage", 0, &usage), 0);
        // The key is the five letters without a terminator; LMDB compares by length and bytes.
        MDB_val k{5, const_cast<char*>("usage")};
        ASSERT_EQ(mdb_del(txn, meta, &k, nullptr), 0);
        // The last argument deletes the database itself and does not merely empty it, so the
        // reopened store finds neither counts nor the entry removed above.
        ASSERT_EQ(mdb_drop(txn, usage, 1), 0);
        ASSERT_EQ(mdb_txn_commit(txn), 0);
        mdb_env_close(env);
    }
    auto store = host::registry::open_store(path, options);
    auto after = host::registry::owner_usage(*store, user_.uid);
    // The count made from the records has to equal the one kept write by write, in bytes and in
    // keys.
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.keys, before.keys);
    EXPECT_EQ(host::registry::verify_store(*store), std::vector<std::string>{});
}

TEST_F(Registry, ThreadsShareKeysWithoutLoss) {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads", k), ERROR_SUCCESS);
    constexpr int kThreads = 4, kEach = 100;
    // The threads count failures here and the main thread checks the sum after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            Key mine;
            // Any status other than ERROR_SUCCESS, which is 0, counts as a failure.
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads", 0, KEY_ALL_ACCESS, &mine)) ++failures;
            for (int i = 0; i < kEach; ++i) {
                // The thread number is part of the name, as in "t2-17", so no two threads write
                // the same value and none may be missing at the end.
                std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"-" +
                                      host::text::to_utf16(std::to_string(i));
                if (set_dword(mine, name.c_str(), static_cast<DWORD>(i))) ++failures;
                // The handle k is shared by the threads here, while each writes through its own.
                // Nobody makes subkeys, so a name in this list would be wrong.
                if (subkeys(k).size() > 0) ++failures;
                // The result is not used; the point is to enumerate while other threads are adding
                // values.
                value_names(mine);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures, 0);
    // Four threads with 100 names each must leave 400 values.
    EXPECT_EQ(value_names(k).size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace registry_test
