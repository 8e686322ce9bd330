/*
 * Runs the registry key and value readers against a private registry, so the values they meet are
 * known to the byte. A test writes values with the plain Windows calls or the registry tool, opens
 * the key with CQvRegKey and hands its handle to CQvRegValue, which holds the data of its latest
 * query. The checks cover where that data lives, how it is terminated and which exceptions
 * failures raise. The PrivateRoot has to be in place before the first registry call.
 */
#include <cstring>

#include "host/win/errors.h"
#include "reputation/utils/qv_registry.h"
#include "testing/testing.h"

namespace registry_readers_test {

using halvo::testing::PrivateRoot;

const std::u16string kKey = u"SOFTWARE\\Tarvex\\Kernix";

// A private registry with the values the readers are checked against.
struct Store {
    // Declared as a member so that it is constructed before the constructor body writes the key,
    // and lives as long as the Store.
    PrivateRoot root;
    Store() {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        set(key, u"text100", REG_SZ, wide_bytes(std::u16string(49, u'a')));  // 98 bytes + terminator
        set(key, u"text300", REG_SZ, wide_bytes(std::u16string(149, u'b')));
        set(key, u"binary4", REG_BINARY, {1, 2, 3, 4});
        set(key, u"binary3", REG_BINARY, {1, 2, 3});
        set(key, u"empty", REG_BINARY, {});
        RegCloseKey(key);
    }
    // Counts the terminator in the stored size, as REG_SZ data should: 49 characters become (49 +
    // 1) * 2 = 100 bytes.
    static std::vector<BYTE> wide_bytes(const std::u16string& s) {
        std::vector<BYTE> b((s.size() + 1) * 2);
        std::memcpy(b.data(), s.c_str(), b.size());
        return b;
    }
    // Static so that tests which create their own key can use it without the Store's values.
    static void set(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
        EXPECT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    }
};

TEST(RvnRegistryReaders, ValuesFitInlineOrGrowOnce) {
    Store store;
    Rvn::CQvRegKey key;
    // Signals failure by throwing, not by a return value; the handle check below only guards the
    // queries.
    key.open_for_read(kKey, false);
    ASSERT_NE(key.handle(), nullptr);

    Rvn::CQvRegValue value;
    EXPECT_EQ(value.capacity(), 0u);
    // 100 bytes fit the 128 byte inline buffer, so nothing is allocated.
    value.query(key.handle(), u"text100");
    EXPECT_FALSE(value.on_heap());
    EXPECT_EQ(value.capacity(), 128u);
    EXPECT_EQ(value.size(), 100u);
    EXPECT_EQ(std::u16string(value.text()), std::u16string(49, u'a'));

    // The same object is queried again on purpose: 300 bytes exceed the inline buffer, so it has
    // to move to the heap and replace the earlier text.
    value.query(key.handle(), u"text300");
    EXPECT_TRUE(value.on_heap());
    EXPECT_EQ(value.capacity(), 302u);  // the reported size and room for a terminator
    EXPECT_EQ(value.size(), 300u);
    EXPECT_EQ(std::u16string(value.text()), std::u16string(149, u'b'));
}

TEST(RvnRegistryReaders, BinaryValuesGetATerminatorBehindThem) {
    Store store;
    Rvn::CQvRegKey key;
    key.open_for_read(kKey, true);
    Rvn::CQvRegValue value;

    value.query(key.handle(), u"binary4");
    EXPECT_EQ(value.size(), 4u);
    const BYTE four[] = {1, 2, 3, 4, 0, 0};
    // Compares two bytes beyond size(): the terminator must be there though it is not counted.
    EXPECT_EQ(std::memcmp(value.data(), four, 6), 0);

    // Odd size: the zero wide character goes at index size / 2 and covers the last byte.
    value.query(key.handle(), u"binary3");
    EXPECT_EQ(value.size(), 3u);
    // 3 / 2 = 1, so the zero wide character fills bytes 2 and 3, and the stored 3 is lost from the
    // buffer while size() still says 3.
    const BYTE three[] = {1, 2, 0, 0};
    EXPECT_EQ(std::memcmp(value.data(), three, 4), 0);

    value.query(key.handle(), u"empty");
    EXPECT_EQ(value.size(), 0u);
    EXPECT_EQ(value.text()[0], u'\0');
}

// Values of any size, odd and shorter than one wide character included, end in a zero
// wide character that lies within the buffer, and the text stops at whole characters.
TEST(RvnRegistryReaders, ShortAndOddValuesAreTerminatedInside) {
    PrivateRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The text is what remains after the zero is placed at index size / 2. Five bytes
    // 'a',0,'b',0,'c' put it at index 2, over the stray 'c', leaving "ab". With seven bytes the
    // embedded zero at index 2 already ends the text before the one at index 3.
    struct Case {
        DWORD type;
        std::vector<BYTE> data;
        std::u16string text;
    } cases[] = {
        {REG_BINARY, {}, u""},
        {REG_BINARY, {'x'}, u""},
        {REG_BINARY, {'x', 0}, u"x"},
        {REG_BINARY, {'x', 0, 'y'}, u"x"},
        {REG_BINARY, {'x', 0, 'y', 0}, u"xy"},
        {REG_SZ, {'a', 0, 'b', 0, 'c'}, u"ab"},
        {REG_SZ, {'a', 0, 'b', 0, 0, 0, 'c'}, u"ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        // Each case overwrites the same value name, so a size or text left over from the case
        // before would show.
        Store::set(key, u"v", c.type, c.data);
        Rvn::CQvRegValue value;
        value.query(key, u"v");
        // The size stays the stored byte count, odd or not, whatever the terminator covered.
        EXPECT_EQ(value.size(), c.data.size());
        EXPECT_EQ(std::u16string(value.text()), c.text);
    }
    RegCloseKey(key);
}

TEST(RvnRegistryReaders, FailuresThrowWithTheirCodes) {
    Store store;
    Rvn::CQvRegKey key;
    try {
        key.open_for_read(u"SOFTWARE\\Tarvex\\Missing", false);
        FAIL() << "no exception";
    } catch (const Rvn::CQvRegKeyException& e) {
        // The code is the Windows error itself. Line, source and category are pinned as well, so
        // changing them in the readers breaks this test.
        EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(e.line, 21);
        EXPECT_STREQ(e.source, "QvRegKey");
        EXPECT_STREQ(e.category, "RegKey");
    }
    // A failed open leaves the handle null, which is why close() can follow it and why the same
    // object can be opened again below.
    EXPECT_EQ(key.handle(), nullptr);
    key.close();  // nothing to close

    key.open_for_read(kKey, false);
    Rvn::CQvRegValue value;
    try {
        value.query(key.handle(), u"missing");
        FAIL() << "no exception";
    } catch (const Rvn::CQvException& e) {  // caught as the base
        EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(e.line, 72);
        EXPECT_STREQ(e.category, "RegValue");
    }
    // The status outlives the exception, so a caller that catches it can still ask the value what
    // went wrong.
    EXPECT_EQ(value.status(), ERROR_FILE_NOT_FOUND);
}

// One store for both views: the 32-bit view reads what was written without it, also
// through the "Wow6432Node" spelling.
TEST(RvnRegistryReaders, BothViewsReadTheOneStore) {
    Store store;
    // Four combinations of path and view. A lookup that missed the data would throw from
    // open_for_read or query and fail the test.
    for (const std::u16string& path : {kKey, std::u16string(u"SOFTWARE\\Wow6432Node\\Tarvex\\Kernix")}) {
        for (bool view32 : {true, false}) {
            Rvn::CQvRegKey key;
            key.open_for_read(path, view32);
            Rvn::CQvRegValue value;
            value.query(key.handle(), u"binary4");
            EXPECT_EQ(value.size(), 4u);
        }
    }
}

// What the registry tool writes is what the readers read.
TEST(RvnRegistryReadersIntegration, ReadsWhatTheRegistryToolWrote) {
    // Has to stay alive across both the tool's run and the read, as the two must meet in the same
    // private registry.
    PrivateRoot root;
    const auto tool = (halvo::testing::staging_install_dir() / "halvo-reg").string();
    // The last character goes in as two UTF-8 bytes and must come back as the single wide
    // character U+00E9.
    auto r = halvo::testing::run({tool, "add", "HKLM\\SOFTWARE\\Tarvex\\Kernix", "/v", "system_core_version", "/t",
                                  "REG_SZ", "/d", "4.2.\xc3\xa9", "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    Rvn::CQvRegKey key;
    key.open_for_read(kKey, true);
    Rvn::CQvRegValue value;
    value.query(key.handle(), u"system_core_version");
    EXPECT_EQ(std::u16string(value.text()), u"4.2.\u00e9");
    EXPECT_EQ(value.size(), 12u);  // five characters and the terminator, as stored
}

}  // namespace registry_readers_test
