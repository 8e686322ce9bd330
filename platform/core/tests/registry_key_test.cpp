#include "platform/core/registry_key.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/registry/store.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace registry_key_test {

// The scrambled tests reopen this same path, which is why raw_get on key_ sees what the second
// wrapper wrote.
constexpr const char16_t* kPath = u"SOFTWARE\\Tarvex\\CoreTest";

// Writes two lowercase digits per byte, high half first, so 0x5a gives "5a". The loop variable
// must be unsigned: a byte from 0x80 up would otherwise index the digit table with a negative
// number.
std::string hex(const std::string& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

// Each test has its own root, hence its own registry store.
class RegKey : public ::testing::Test {
protected:
    // Declared before key_, so it is built first and destroyed last: key_ closes while its private
    // root still exists.
    halvo::testing::PrivateRoot root_;
    Keelbase::CRegKey key_;

    void SetUp() override { ASSERT_EQ(key_.Create(HKEY_LOCAL_MACHINE, kPath), ERROR_SUCCESS); }

    // Stores exactly the type and byte count given, with no check by the wrapper. That is how the
    // tests create strings of odd length or without a terminating zero.
    LSTATUS raw_set(const char16_t* name, DWORD type, const void* data, DWORD bytes) {
        return RegSetValueExW(key_.GetHandle(), name, 0, type, static_cast<const BYTE*>(data), bytes);
    }
    // The raw stored value.
    std::string raw_get(const char16_t* name, DWORD* type) {
        std::string data(4096, '\0');
        // Goes in as the buffer's capacity and comes back as the stored length, to which the
        // string is then cut. A value above 4096 bytes fails the query and yields "<error>".
        DWORD size = static_cast<DWORD>(data.size());
        if (RegQueryValueExW(key_.GetHandle(), name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size))
            return "<error>";
        data.resize(size);
        return data;
    }
    // Opens a fresh handle and closes it at once, so the check itself never holds the key open.
    // Any failure to open counts as absent, not just a missing key.
    bool key_exists(const char16_t* path) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
        RegCloseKey(h);
        return true;
    }
};

}  // namespace registry_key_test

using registry_key_test::RegKey;

TEST_F(RegKey, DwordReadsCheckTheType) {
    DWORD v = 7;
    ASSERT_EQ(key_.SetDWORDValue(u"d", 42), ERROR_SUCCESS);
    ASSERT_EQ(key_.SetStringValue(u"short", u"a"), ERROR_SUCCESS);   // 4 bytes
    ASSERT_EQ(key_.SetStringValue(u"long", u"abcd"), ERROR_SUCCESS);  // 10 bytes
    ASSERT_EQ(key_.SetBinaryValue(u"bin", "wxyz", 4), ERROR_SUCCESS);
    ASSERT_EQ(key_.SetQWORDValue(u"q", 1ull << 40), ERROR_SUCCESS);
    // "short" and "bin" are exactly four bytes long, so they fit a DWORD and only their type gives
    // them away. "long" with 10 bytes and "q" with 8 already fail on size.
    struct Case {
        const char16_t* name;
        LSTATUS expected;
    } cases[] = {
        {u"d", ERROR_SUCCESS},
        {u"short", ERROR_INVALID_DATA},
        {u"long", ERROR_MORE_DATA},  // the 4-byte buffer is too small before the type is looked at
        {u"bin", ERROR_INVALID_DATA},
        {u"q", ERROR_MORE_DATA},
        {u"missing", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) EXPECT_EQ(key_.QueryDWORDValue(c.name, v), c.expected) << host::text::to_utf8(c.name);
    ASSERT_EQ(key_.QueryDWORDValue(u"d", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 42u);
    // 1 << 40 does not fit in 32 bits, so a read that passed through a DWORD would come back as 0.
    ULONGLONG q = 0;
    ASSERT_EQ(key_.QueryQWORDValue(u"q", q), ERROR_SUCCESS);
    EXPECT_EQ(q, 1ull << 40);

    // Pointer and length must agree: a length without data and data without a length are both
    // refused. A null string has a different error code, ERROR_INVALID_DATA.
    EXPECT_EQ(key_.SetValue(u"x", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key_.SetValue(u"x", REG_BINARY, "a", 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key_.SetStringValue(u"x", nullptr), ERROR_INVALID_DATA);

    ASSERT_EQ(key_.Close(), ERROR_SUCCESS);
    // On a closed key the typed read answers ERROR_INVALID_PARAMETER, while QueryValue below gives
    // the registry's own ERROR_INVALID_HANDLE. Callers that compare codes must know which of the
    // two they called.
    EXPECT_EQ(key_.QueryDWORDValue(u"d", v), ERROR_INVALID_PARAMETER);
    DWORD type = 0, size = 4;
    EXPECT_EQ(key_.QueryValue(u"d", &type, &v, &size), ERROR_INVALID_HANDLE);  // straight to the registry
    // Closing a key that is already closed succeeds, so Close may be repeated.
    EXPECT_EQ(key_.Close(), ERROR_SUCCESS);
}

TEST_F(RegKey, StringReads) {
    // Five bytes cannot be whole UTF-16 units, and the six bytes of the next value are three
    // letters with no zero after them. A value of no bytes at all is accepted as the empty string.
    ASSERT_EQ(raw_set(u"odd", REG_SZ, "abcde", 5), ERROR_SUCCESS);
    ASSERT_EQ(raw_set(u"unterminated", REG_SZ, u"abc", 6), ERROR_SUCCESS);
    ASSERT_EQ(raw_set(u"empty", REG_SZ, "", 0), ERROR_SUCCESS);
    ASSERT_EQ(key_.SetStringValue(u"text", u"Grüße"), ERROR_SUCCESS);
    ASSERT_EQ(key_.SetStringValue(u"expand", u"%HOME%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(key_.SetDWORDValue(u"dword", 1), ERROR_SUCCESS);
    // The character count includes the terminating zero: "Grüße" is 5 + 1 = 6 and "%HOME%\x" is 8
    // + 1 = 9. The value stored with zero bytes has no terminator to count and reports 0.
    struct Case {
        const char16_t* name;
        LSTATUS expected;
        const char16_t* text;
        ULONG chars;
    } cases[] = {
        {u"odd", ERROR_INVALID_DATA, u"", 0},
        {u"unterminated", ERROR_INVALID_DATA, u"", 0},
        {u"empty", ERROR_SUCCESS, u"", 0},
        {u"text", ERROR_SUCCESS, u"Grüße", 6},
        {u"expand", ERROR_SUCCESS, u"%HOME%\\x", 9},  // not expanded
        {u"dword", ERROR_INVALID_DATA, u"", 0},
        {u"missing", ERROR_FILE_NOT_FOUND, u"", 0},
    };
    for (const auto& c : cases) {
        // The mark shows whether the reader terminates the buffer: if it left the buffer alone for
        // "empty", the text would read "#" instead of nothing.
        char16_t buf[32] = {u'#'};
        ULONG chars = 32;
        EXPECT_EQ(key_.QueryStringValue(c.name, buf, &chars), c.expected) << host::text::to_utf8(c.name);
        if (c.expected != ERROR_SUCCESS) continue;
        EXPECT_EQ(chars, c.chars);
        EXPECT_EQ(std::u16string(buf), c.text);
        // Old content must be replaced even when the stored value is empty, so the string starts
        // out non-empty.
        std::u16string s = u"old";
        EXPECT_EQ(key_.QueryStringValue(c.name, s), ERROR_SUCCESS);
        EXPECT_EQ(s, c.text);
    }
    char16_t small[3];
    ULONG chars = 3;
    // Six characters do not fit in three. The count then drops to 0 and does not give the length
    // needed; a caller gets that from a separate call with a null buffer, as below.
    EXPECT_EQ(key_.QueryStringValue(u"text", small, &chars), ERROR_MORE_DATA);
    EXPECT_EQ(chars, 0u);
    chars = 0;
    EXPECT_EQ(key_.QueryStringValue(u"text", nullptr, &chars), ERROR_SUCCESS);  // the length only
    EXPECT_EQ(chars, 6u);
}

TEST_F(RegKey, GuidsAndMultiStrings) {
    GUID g = host::win::make_guid("E16CA450-55CC-11E0-B8AF-0800200C9A66"), back{};
    ASSERT_EQ(key_.SetGUIDValue(u"g", g), ERROR_SUCCESS);
    ASSERT_EQ(key_.QueryGUIDValue(u"g", back), ERROR_SUCCESS);
    EXPECT_EQ(back, g);
    // An all-zero GUID is a legitimate value. A failed read leaves GUID_NULL too, so only the
    // status tells the two apart.
    ASSERT_EQ(key_.SetStringValue(u"zero", u"{00000000-0000-0000-0000-000000000000}"), ERROR_SUCCESS);
    EXPECT_EQ(key_.QueryGUIDValue(u"zero", back), ERROR_SUCCESS);
    EXPECT_EQ(back, GUID_NULL);
    ASSERT_EQ(key_.SetStringValue(u"bare", u"E16CA450-55CC-11E0-B8AF-0800200C9A66"), ERROR_SUCCESS);
    // Loaded with a real GUID first, so that GUID_NULL afterwards proves the failed read cleared
    // its output. The text is refused because it lacks the braces.
    back = g;
    EXPECT_EQ(key_.QueryGUIDValue(u"bare", back), ERROR_INVALID_DATA);
    EXPECT_EQ(back, GUID_NULL);

    // The literal holds ten units: "one" and its zero, "two" and its zero, the written empty
    // string's zero, and the zero the compiler appends. Only the first nine belong to the list, so
    // 18 of its 20 bytes are stored.
    const char16_t list[] = u"one\0two\0\0";
    ASSERT_EQ(key_.SetMultiStringValue(u"m", list), ERROR_SUCCESS);
    DWORD type = 0;
    EXPECT_EQ(raw_get(u"m", &type).size(), sizeof list - 2);  // up to the empty string's zero
    char16_t buf[16];
    ULONG chars = 16;
    ASSERT_EQ(key_.QueryMultiStringValue(u"m", buf, &chars), ERROR_SUCCESS);
    // Compared by length rather than as zero-terminated text, since the zeros between and after
    // the strings are part of the value.
    EXPECT_EQ(std::u16string(buf, chars), std::u16string(list, 9));
    chars = 1;
    // A short buffer gives ERROR_INSUFFICIENT_BUFFER here, whereas QueryStringValue reports
    // ERROR_MORE_DATA for the same situation.
    EXPECT_EQ(key_.QueryMultiStringValue(u"m", buf, &chars), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(raw_set(u"bad", REG_MULTI_SZ, u"ab", 4), ERROR_SUCCESS);  // "ab" without any zero
    chars = 16;
    EXPECT_EQ(key_.QueryMultiStringValue(u"bad", buf, &chars), ERROR_INVALID_DATA);
    ASSERT_EQ(raw_set(u"one_zero", REG_MULTI_SZ, u"a", 4), ERROR_SUCCESS);  // "a\0": no empty string after it
    chars = 16;
    EXPECT_EQ(key_.QueryMultiStringValue(u"one_zero", buf, &chars), ERROR_INVALID_DATA);
}

TEST_F(RegKey, FailedOpenKeepsTheOpenKey) {
    ASSERT_EQ(key_.SetDWORDValue(u"d", 5), ERROR_SUCCESS);
    // The new key has to be opened before the old handle is given up; otherwise this failure would
    // leave key_ closed and the read below would fail.
    EXPECT_EQ(key_.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\NoSuchKey", KEY_READ), ERROR_FILE_NOT_FOUND);
    DWORD v = 0;
    EXPECT_EQ(key_.QueryDWORDValue(u"d", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 5u);
    // Opening another key closes this one.
    ASSERT_EQ(key_.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
    // Only the registry view flag is kept from the access mask; the KEY_READ bits are not part of
    // view_bits().
    EXPECT_EQ(key_.impl()->view_bits(), KEY_WOW64_64KEY);
    // "d" exists only under the test key, so its absence shows that reads now go to SOFTWARE.
    EXPECT_EQ(key_.QueryDWORDValue(u"d", v), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegKey, DeleteOnClose) {
    {
        Keelbase::CRegKey k;
        ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Temp\\Deep"), ERROR_SUCCESS);
        // Create made Temp on the way to Deep. Reopening at Temp means the marked key still has a
        // subkey when it closes, so the deletion has to take the whole subtree.
        ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Temp"), ERROR_SUCCESS);
        k.SetDeleteOnClose(true);
        EXPECT_TRUE(k.impl()->GetDeleteOnClose());
        ASSERT_EQ(k.Close(), ERROR_SUCCESS);
    }
    EXPECT_FALSE(key_exists(u"SOFTWARE\\Tarvex\\Temp"));

    // Detach clears the mark: closing the reattached handle deletes nothing.
    Keelbase::CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Kept"), ERROR_SUCCESS);
    k.SetDeleteOnClose(true);
    HKEY h = k.impl()->Detach();
    EXPECT_FALSE(k.impl()->GetDeleteOnClose());
    // Detach handed the handle over to the test, so it must go back into a wrapper for Close to
    // release it.
    k.Attach(h);
    ASSERT_EQ(k.Close(), ERROR_SUCCESS);
    EXPECT_TRUE(key_exists(u"SOFTWARE\\Tarvex\\Kept"));
}

// Dropping one holder of a shared key leaves the key open for the others; the last one
// closes it (and deletes it when so marked).
TEST_F(RegKey, SharedKeyClosesWithItsLastHolder) {
    ASSERT_EQ(key_.SetDWORDValue(u"d", 9), ERROR_SUCCESS);
    {
        // One holder is built from the implementation and one by copying the wrapper; both end up
        // on the same handle. Both are gone at the end of the block, and the read after it shows
        // that neither closed the key.
        Keelbase::CRegKey other(key_.impl());
        Keelbase::CRegKey copy = key_;
        EXPECT_EQ(other.GetHandle(), key_.GetHandle());
        EXPECT_EQ(copy.GetHandle(), key_.GetHandle());
    }
    DWORD v = 0;
    EXPECT_EQ(key_.QueryDWORDValue(u"d", v), ERROR_SUCCESS);
    EXPECT_EQ(v, 9u);

    // Held by pointer so that the test can drop the holders in a chosen order.
    auto holder = std::make_unique<Keelbase::CRegKey>();
    ASSERT_EQ(holder->Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\SharedTemp"), ERROR_SUCCESS);
    holder->SetDeleteOnClose(true);
    auto second = std::make_unique<Keelbase::CRegKey>(holder->impl());
    // The holder that set the mark goes first. The mark lives in the shared implementation, not in
    // the wrapper, so it stays in force and takes effect when second is dropped.
    holder.reset();
    EXPECT_TRUE(key_exists(u"SOFTWARE\\Tarvex\\SharedTemp"));
    EXPECT_EQ(second->SetDWORDValue(u"still", 1), ERROR_SUCCESS);
    second.reset();
    EXPECT_FALSE(key_exists(u"SOFTWARE\\Tarvex\\SharedTemp"));

    Keelbase::CRegKey empty(nullptr);  // an empty implementation gets a new plain one
    EXPECT_EQ(empty.Open(HKEY_LOCAL_MACHINE, registry_key_test::kPath, KEY_READ), ERROR_SUCCESS);
}

TEST_F(RegKey, RecurseDeleteKey) {
    // Creating a deep path also creates the keys above it, so these three paths give a tree with
    // branches of different depth. Each k closes its handle at the end of the pass, before the
    // deletion starts.
    for (auto p : {u"SOFTWARE\\Tarvex\\CoreTest\\Tree\\A\\A1\\A11", u"SOFTWARE\\Tarvex\\CoreTest\\Tree\\A\\A2",
                   u"SOFTWARE\\Tarvex\\CoreTest\\Tree\\B"}) {
        Keelbase::CRegKey k;
        ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, p), ERROR_SUCCESS);
        ASSERT_EQ(k.SetDWORDValue(u"v", 1), ERROR_SUCCESS);
    }
    EXPECT_EQ(key_.DeleteSubKey(u"Tree"), ERROR_ACCESS_DENIED);  // has subkeys
    ASSERT_EQ(key_.RecurseDeleteKey(u"Tree"), ERROR_SUCCESS);
    EXPECT_FALSE(key_exists(u"SOFTWARE\\Tarvex\\CoreTest\\Tree"));
    EXPECT_TRUE(key_exists(registry_key_test::kPath));
    // Deleting a tree that is already gone is reported, not treated as success.
    EXPECT_EQ(key_.RecurseDeleteKey(u"Tree"), ERROR_FILE_NOT_FOUND);

    // A wrapper that was never opened refuses these calls with ERROR_INVALID_PARAMETER. For
    // GetKeySecurity that check comes first: on an open key the same call gives
    // ERROR_NOT_SUPPORTED.
    Keelbase::CRegKey closed;
    EXPECT_EQ(closed.RecurseDeleteKey(u"Tree"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(closed.DeleteSubKey(u"Tree"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(closed.DeleteValue(u"v"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(closed.Flush(), ERROR_INVALID_PARAMETER);
    DWORD bytes = 0;
    EXPECT_EQ(closed.GetKeySecurity(4, nullptr, &bytes), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key_.GetKeySecurity(4, nullptr, &bytes), ERROR_NOT_SUPPORTED);
}

// Only reading is ever granted, and a key whose rules cannot be changed is an error.
TEST_F(RegKey, GrantGivesReadingOnly) {
    using host::registry::Access;
    Keelbase::CRegKey child;
    ASSERT_EQ(child.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\CoreTest\\Child"), ERROR_SUCCESS);
    // Starts with reading and writing both limited to the owner and administrators, so a grant
    // shows up as a change in the read rule alone.
    const host::registry::KeyRules closed_rules{0, Access::OwnerAndAdmins, Access::OwnerAndAdmins};
    ASSERT_EQ(host::registry::set_key_rules(key_.GetHandle(), closed_rules, true), ERROR_SUCCESS);

    ASSERT_EQ(key_.GrantEveryoneFullAccess(false), ERROR_SUCCESS);
    host::registry::KeyAttributes a;
    ASSERT_EQ(host::registry::get_key_attributes(key_.GetHandle(), &a), ERROR_SUCCESS);
    EXPECT_EQ(a.rules.read, Access::Everyone);
    EXPECT_EQ(a.rules.write, Access::OwnerAndAdmins);
    ASSERT_EQ(host::registry::get_key_attributes(child.GetHandle(), &a), ERROR_SUCCESS);
    // Passing false stops at the key itself and leaves its subkeys as they were; true, below,
    // reaches the child as well.
    EXPECT_EQ(a.rules.read, Access::OwnerAndAdmins);

    ASSERT_EQ(key_.GrantEveryoneFullAccess(true), ERROR_SUCCESS);
    ASSERT_EQ(host::registry::get_key_attributes(child.GetHandle(), &a), ERROR_SUCCESS);
    EXPECT_EQ(a.rules.read, Access::Everyone);
    EXPECT_EQ(a.rules.write, Access::OwnerAndAdmins);

    // Somebody who neither owns the keys nor administers: whatever cannot be granted is
    // reported, never passed over.
    ASSERT_EQ(host::registry::set_key_rules(key_.GetHandle(), {0, Access::Everyone, Access::OwnerAndAdmins}, false),
              ERROR_SUCCESS);
    // The parent is now readable by everyone and the child is closed, so the two calls below
    // differ only in whether they need the child.
    ASSERT_EQ(host::registry::set_key_rules(child.GetHandle(), closed_rules, false), ERROR_SUCCESS);
    auto store = host::registry::default_store();
    HKEY as_other = nullptr;
    ASSERT_EQ(host::registry::open_key_as(store, host::registry::Caller::make(54321, {54321}), HKEY_LOCAL_MACHINE,
                                          registry_key_test::kPath, KEY_READ, &as_other),
              ERROR_SUCCESS);
    Keelbase::CRegKey other;
    // Attach gives the wrapper the handle opened for the other caller, so the grants below are
    // attempted with that caller's rights.
    other.Attach(as_other);
    EXPECT_EQ(other.GrantEveryoneFullAccess(false), ERROR_SUCCESS);  // readable already
    EXPECT_EQ(other.GrantEveryoneFullAccess(true), ERROR_ACCESS_DENIED);  // the child cannot be reached
    // With the parent closed too, there is something to change, and this caller may not change it.
    // The handle opened earlier does not help, and the rules read back afterwards are untouched.
    ASSERT_EQ(host::registry::set_key_rules(key_.GetHandle(), closed_rules, false), ERROR_SUCCESS);
    EXPECT_EQ(other.GrantEveryoneFullAccess(false), ERROR_ACCESS_DENIED);
    ASSERT_EQ(host::registry::get_key_attributes(key_.GetHandle(), &a), ERROR_SUCCESS);
    EXPECT_EQ(a.rules.read, Access::OwnerAndAdmins);

    Keelbase::CRegKey none;
    EXPECT_EQ(none.GrantEveryoneFullAccess(true), ERROR_INVALID_PARAMETER);
}

// ---- Scrambled values ------------------------------------------------------------------

TEST_F(RegKey, ScrambledBlockFormat) {
    Keelbase::CObfuscatedRegKey s;
    ASSERT_EQ(s.Open(HKEY_LOCAL_MACHINE, registry_key_test::kPath), ERROR_SUCCESS);
    ASSERT_EQ(s.SetStringValue(u"abc", u"abc"), ERROR_SUCCESS);
    DWORD type = 0;
    std::string raw = raw_get(u"abc", &type);
    EXPECT_EQ(type, REG_BINARY);
    // A 32-byte header and four payload bytes. The tag is at offset 0, the version at 4, the
    // payload length at 8, the value's own type at 12, the digest at 16 and the payload at 32; the
    // numbers are stored low byte first. The registry itself only sees REG_BINARY.
    ASSERT_EQ(raw.size(), 36u);
    // "QVRG", version 1, 4 payload bytes, REG_SZ, the MD5, "abc\0" scrambled with the registry key.
    EXPECT_EQ(registry_key_test::hex(raw),
              "51565247010000000400000001000000a361fb7187d97ae641de68a8659aca21b336552d");
    std::u16string text;
    ASSERT_EQ(s.QueryStringValue(u"abc", text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"abc");
}

TEST_F(RegKey, ScrambledTypedValuesRoundTrip) {
    Keelbase::CObfuscatedRegKey s;
    ASSERT_EQ(s.Open(HKEY_LOCAL_MACHINE, registry_key_test::kPath), ERROR_SUCCESS);
    GUID g = host::win::make_guid("81142A23-5C95-473A-B1E3-6025FCB6023F"), g2{};
    const char16_t list[] = u"eins\0zwei ✓\0\0";
    ASSERT_EQ(s.SetDWORDValue(u"Logging Mechanism", 1), ERROR_SUCCESS);
    ASSERT_EQ(s.SetQWORDValue(u"q", 0x0102030405060708ull), ERROR_SUCCESS);
    ASSERT_EQ(s.SetBinaryValue(u"b", "\0\1\2", 3), ERROR_SUCCESS);
    ASSERT_EQ(s.SetGUIDValue(u"g", g), ERROR_SUCCESS);
    ASSERT_EQ(s.SetStringValue(u"t", u"Grüße 日本"), ERROR_SUCCESS);
    ASSERT_EQ(s.SetStringValue(u"e", u"%TEMP%", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(s.SetMultiStringValue(u"m", list), ERROR_SUCCESS);

    DWORD d = 0, type = 0;
    ASSERT_EQ(s.QueryDWORDValue(u"Logging Mechanism", d), ERROR_SUCCESS);
    EXPECT_EQ(d, 1u);
    ULONGLONG q = 0;
    ASSERT_EQ(s.QueryQWORDValue(u"q", q), ERROR_SUCCESS);
    EXPECT_EQ(q, 0x0102030405060708ull);
    char b[8];
    DWORD bytes = sizeof b;
    ASSERT_EQ(s.QueryBinaryValue(u"b", b, &bytes), ERROR_SUCCESS);
    // The data starts with a zero byte, so both sides are built with an explicit length; as
    // zero-terminated text they would be empty.
    EXPECT_EQ(std::string(b, bytes), std::string("\0\1\2", 3));
    ASSERT_EQ(s.QueryGUIDValue(u"g", g2), ERROR_SUCCESS);
    EXPECT_EQ(g2, g);
    std::u16string t;
    ASSERT_EQ(s.QueryStringValue(u"t", t), ERROR_SUCCESS);
    EXPECT_EQ(t, u"Grüße 日本");
    ASSERT_EQ(s.QueryStringValue(u"e", t), ERROR_SUCCESS);
    EXPECT_EQ(t, u"%TEMP%");
    char16_t mbuf[32];
    ULONG chars = 32;
    ASSERT_EQ(s.QueryMultiStringValue(u"m", mbuf, &chars), ERROR_SUCCESS);
    // The array has 14 units, the last one appended by the compiler, so 13 make up the list.
    EXPECT_EQ(std::u16string(mbuf, chars), std::u16string(list, sizeof list / 2 - 1));

    // The stored type without descrambling; the payload of a REG_SZ is UTF-8.
    ASSERT_EQ(s.QueryValue(u"m", &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // In UTF-8 the text takes 14 bytes, plus its zero, which makes 32 + 15 = 47 bytes stored.
    EXPECT_EQ(raw_get(u"t", &type).size(), 32u + host::text::to_utf8(u"Grüße 日本").size() + 1);
    EXPECT_EQ(raw_get(u"e", &type).size(), 32u + 14u);  // REG_EXPAND_SZ keeps its UTF-16 bytes
    // With no place for type, data or size there is nothing to answer, so the call is refused.
    EXPECT_EQ(s.QueryValue(u"m", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);

    // Buffers that are too small report the length needed.
    char16_t small[4] = {u'#', u'#', u'#', u'#'};
    bytes = sizeof small;
    EXPECT_EQ(s.QueryValue(u"m", &type, small, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, sizeof list - 2);
    EXPECT_EQ(small[0], 0);  // cleared
    bytes = 4;
    EXPECT_EQ(s.QueryValue(u"t", &type, small, &bytes), ERROR_MORE_DATA);
    // The size needed is that of the UTF-16 text handed to the caller, 9 units of two bytes, not
    // that of the 15 UTF-8 bytes stored.
    EXPECT_EQ(bytes, 18u);
    bytes = 2;
    EXPECT_EQ(s.QueryValue(u"b", &type, b, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 3u);
    bytes = 0;
    // A null buffer with a size of 0 asks for the length only and succeeds, unlike the short
    // buffer above.
    EXPECT_EQ(s.QueryValue(u"b", &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 3u);
}

// Any changed byte of a block, and anything that is not a block, reads as ERROR_INVALID_DATA.
TEST_F(RegKey, DamagedBlocksAreRefused) {
    Keelbase::CObfuscatedRegKey s;
    ASSERT_EQ(s.Open(HKEY_LOCAL_MACHINE, registry_key_test::kPath), ERROR_SUCCESS);
    ASSERT_EQ(s.SetStringValue(u"v", u"abc"), ERROR_SUCCESS);
    DWORD type = 0;
    const std::string good = raw_get(u"v", &type);
    // Each pass starts again from the good block, so exactly one byte is wrong at a time.
    for (size_t i = 0; i < good.size(); ++i) {
        if (i >= 4 && i < 8) continue;  // the version is not checked
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x20);
        ASSERT_EQ(raw_set(u"v", REG_BINARY, bad.data(), static_cast<DWORD>(bad.size())), ERROR_SUCCESS);
        std::u16string text;
        EXPECT_EQ(s.QueryStringValue(u"v", text), ERROR_INVALID_DATA) << "byte " << i;
        // Asking for the type alone also validates the block: even a changed payload byte makes it
        // fail.
        EXPECT_EQ(s.QueryValue(u"v", &type, nullptr, nullptr), ERROR_INVALID_DATA) << "byte " << i;
    }
    // 31 bytes are one short of the header, 35 cut off the last payload byte, and the added "x"
    // leaves one byte more than the length field states. Plain values are refused as well; there
    // is no fallback to reading them unscrambled.
    struct Case {
        const char* what;
        DWORD type;
        std::string data;
    } cases[] = {
        {"plain DWORD", REG_DWORD, std::string("\1\0\0\0", 4)},
        {"short binary", REG_BINARY, good.substr(0, 31)},
        {"truncated block", REG_BINARY, good.substr(0, 35)},
        {"longer block", REG_BINARY, good + "x"},
        {"plain string", REG_SZ, std::string("a\0b\0\0\0", 6)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(raw_set(u"v", c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS);
        DWORD d = 0;
        EXPECT_EQ(s.QueryDWORDValue(u"v", d), ERROR_INVALID_DATA) << c.what;
    }
    EXPECT_EQ(s.QueryDWORDValue(u"missing", type), ERROR_FILE_NOT_FOUND);
}

TEST(ProtectedValue, EncodeAndDecode) {
    std::string block, payload;
    ASSERT_EQ(Keelbase::encode_protected_value(REG_DWORD, std::string("\5\0\0\0", 4), block), ERROR_SUCCESS);
    ASSERT_EQ(block.size(), 36u);
    DWORD type = 0;
    ASSERT_EQ(Keelbase::decode_protected_value(block.data(), block.size(), &type, &payload), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(payload, std::string("\5\0\0\0", 4));
    EXPECT_EQ(Keelbase::encode_protected_value(REG_DWORD, "", block), ERROR_INVALID_PARAMETER);
    // Byte 20 lies inside the digest. This step relies on the refused encode above having left the
    // earlier block in place.
    block[20] ^= 1;
    EXPECT_EQ(Keelbase::decode_protected_value(block.data(), block.size(), &type, &payload), ERROR_INVALID_DATA);
    EXPECT_EQ(Keelbase::decode_protected_value(block.data(), 0, &type, &payload), ERROR_INVALID_DATA);
}
