/*
 * Checks how version strings and version numbers are read, both from a file's resource and from a
 * block in memory. For the memory cases, Node lays out the nested records, version_block combines
 * them into a full block, and with_scratch adds the working room behind it. The expected texts are
 * chosen so that an answer shows which string table it came from. The info objects are created
 * with new or by NewFileVersionInfo and given up through Release, while the memory buffers stay
 * with the tests and must outlive them.
 */
#include <cstring>

#include "host/loader/loader.h"
#include "host/resources/resources.h"
#include "host/text/format.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "reputation/utils/file_version_info.h"
#include "testing/testing.h"

namespace file_version_info_test {

namespace fs = std::filesystem;

// The system's path of this test program, which carries tests/data/utils_version.rc.
std::u16string own_path() {
    char16_t buf[4096];
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    // Built from the returned length, which does not count the terminator.
    return std::u16string(buf, n);
}

// Builds VS_VERSIONINFO nodes: { length, value length, type, key, pad, value, pad, children }.
struct Node {
    std::u16string key;
    std::vector<std::uint8_t> value;
    bool text = false;
    std::vector<Node> children;

    // Serialises the node and its children recursively. The six header bytes are reserved first
    // and filled in last, because the length is known only once all children are appended.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out(6);
        // Rounds up to a multiple of 4: the key Translation takes 6 + 24 = 30 bytes with the
        // header, so its value starts at 32. Offsets count from the node's own start, which still
        // aligns inside a parent because the parent pads before each child.
        auto pad = [&] { out.resize((out.size() + 3) & ~std::size_t(3)); };
        const auto* k = reinterpret_cast<const std::uint8_t*>(key.c_str());
        out.insert(out.end(), k, k + (key.size() + 1) * 2);
        pad();
        out.insert(out.end(), value.begin(), value.end());
        for (const Node& c : children) {
            pad();
            auto b = c.bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        // The value length counts 16-bit units for text and bytes for binary data, so an
        // eight-letter text with its terminator is 18 bytes but is recorded as 9.
        const std::uint16_t header[3] = {std::uint16_t(out.size()),
                                          std::uint16_t(text ? value.size() / 2 : value.size()), std::uint16_t(text)};
        std::memcpy(out.data(), header, 6);
        return out;
    }
};

Node text_value(const std::u16string& key, const std::u16string& text) {
    Node n{key, {}, true, {}};
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.c_str());
    // The terminator is part of the value, hence the one extra character.
    n.value.assign(p, p + (text.size() + 1) * 2);
    return n;
}

struct Translation {
    std::uint16_t language, code_page;
};

// A version block with one string table per translation, whose "FileDescription" names
// the translation, and the given translation table bytes.
std::vector<std::uint8_t> version_block(const std::vector<Translation>& translations,
                                        std::vector<std::uint8_t> table = {}) {
    Node strings{u"StringFileInfo", {}, true, {}};
    for (auto t : translations) {
        // Eight hex digits and the terminator: language 0x0409 with code page 1200 gives 040904b0.
        char16_t name[9];
        host::text::snformat(name, u"%04x%04x", t.language, t.code_page);
        strings.children.push_back({name, {}, true, {text_value(u"FileDescription", name)}});
    }
    // An empty table is derived from the translations, low byte first: 0x0409 and 1200 become 09
    // 04 b0 04. Passing bytes instead lets a test supply a malformed table; with no translations
    // either, the table stays empty.
    if (table.empty())
        for (auto t : translations)
            for (std::uint16_t w : {t.language, t.code_page}) table.insert(table.end(), {std::uint8_t(w), std::uint8_t(w >> 8)});
    Node vars{u"VarFileInfo", {}, true, {Node{u"Translation", table, false, {}}}};
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    std::vector<std::uint8_t> value(sizeof fixed);
    std::memcpy(value.data(), &fixed, sizeof fixed);
    return Node{u"VS_VERSION_INFO", value, false, {strings, vars}}.bytes();
}

// Room behind the block as the in-memory form requires: 2 * L + 4 bytes in all.
std::vector<std::uint8_t> with_scratch(std::vector<std::uint8_t> block) {
    // The filler is not zero, so a test can tell whether the room behind the block was really
    // cleared.
    block.resize(block.size() * 2 + 4, 0xEE);
    return block;
}

TEST(RvnFileVersionInfo, FileAnswersUnderTheChosenTranslation) {
    Rvn::FileVersionInfo* info = nullptr;
    ASSERT_EQ(NewFileVersionInfo(own_path().c_str(), &info), 0u);
    ASSERT_NE(info, nullptr);
    std::u16string out;
    ASSERT_TRUE(info->GetString(out, u"FileDescription"));
    EXPECT_EQ(out, u"Reputation utilities test program");  // 0x0409 wins over 0x0407
    EXPECT_TRUE(info->GetString(out, u"FileVersion"));
    EXPECT_EQ(out, u"11.4.2.907");
    // A failed lookup must leave the caller's string as it was.
    out = u"unchanged";
    EXPECT_FALSE(info->GetString(out, u"CompanyName"));
    EXPECT_EQ(out, u"unchanged");
    EXPECT_NE(info->GetBlock(), nullptr);
    info->Release();

    // The same four numbers as in the FileVersion text, now read as integers without an info
    // object.
    std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
    ASSERT_TRUE(Rvn::GetFileVersionNumbers(own_path(), major, minor, build, revision));
    EXPECT_EQ(major, 11);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(build, 2);
    EXPECT_EQ(revision, 907);
}

TEST(RvnFileVersionInfo, FileWithoutResourceReportsTheSizeError) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "plain.txt", "no resources here");
    const std::u16string path = host::trust::system_path_from_linux(dir / "plain.txt").value();

    SetLastError(0);
    ASSERT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
    // The expected error is taken from the system call itself, so the test fixes no particular
    // code, only that the same one is passed on.
    const DWORD expected = GetLastError();
    ASSERT_NE(expected, 0u);

    Rvn::FileVersionInfo* info = nullptr;
    EXPECT_EQ(NewFileVersionInfo(path.c_str(), &info), expected);
    EXPECT_EQ(info, nullptr);
    // Values that are neither 0 nor likely results, to show that a failure does not write to the
    // outputs.
    std::uint16_t a = 7, b = 7, c = 7, d = 7;
    EXPECT_FALSE(Rvn::GetFileVersionNumbers(path, a, b, c, d));
    EXPECT_EQ(a, 7);
}

TEST(RvnFileVersionInfo, TranslationChoice) {
    struct Case {
        std::vector<Translation> translations;
        std::u16string expected;
    } cases[] = {
        {{{0x0407, 1252}, {0x0409, 1200}}, u"040904b0"},
        {{{0x0407, 1252}, {0x0000, 1200}}, u"000004b0"},
        {{{0x0409, 1252}, {0x0000, 1200}}, u"000004b0"},  // neutral before 0x0409
        {{{0x0407, 1252}}, u"040704e4"},
        {{{0x0407, 1252}, {0x040C, 1252}}, u"040704e4"},  // neither: the first
    };
    for (const auto& c : cases) {
        // Kept in a local variable because the object works on this buffer and does not own it.
        // Each description is the name of its own table, so the text that comes back tells which
        // translation was chosen.
        auto block = with_scratch(version_block(c.translations));
        auto* info = new Rvn::FileVersionInfoImpl(block.data(), static_cast<std::uint32_t>(block.size()));
        ASSERT_EQ(info->status(), 0u) << std::string(c.expected.begin(), c.expected.end());
        std::u16string out;
        EXPECT_TRUE(info->GetString(out, u"FileDescription"));
        EXPECT_EQ(out, c.expected);
        info->Release();
    }
}

TEST(RvnFileVersionInfo, MemoryBlockChecks) {
    // Takes the block by value, so each check starts from unused bytes. The size is passed
    // separately, so a check can claim less than the buffer really holds.
    auto status_of = [](std::vector<std::uint8_t> block, std::size_t size) {
        auto* info = new Rvn::FileVersionInfoImpl(block.data(), static_cast<std::uint32_t>(size));
        DWORD s = info->status();
        info->Release();
        return s;
    };
    const auto good = version_block({{0x0409, 1200}});
    // The smallest size accepted for a block of L bytes, 2 * L + 4. One byte less is reported as
    // too little memory, while a size of 1 counts as a bad parameter.
    const std::size_t exact = good.size() * 2 + 4;
    EXPECT_EQ(status_of(with_scratch(good), exact), 0u);
    EXPECT_EQ(status_of(with_scratch(good), exact - 1), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(status_of(with_scratch(good), 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto* null_block = new Rvn::FileVersionInfoImpl(nullptr, 100);
    EXPECT_EQ(null_block->status(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    null_block->Release();

    // A translation table of 6 bytes is malformed; an empty one has no entry.
    auto six = with_scratch(version_block({}, {0x09, 0x04, 0xb0, 0x04, 0x07, 0x04}));
    // Entries are 4 bytes each, so 6 bytes make one and a half.
    EXPECT_EQ(status_of(six, six.size()), static_cast<DWORD>(ERROR_INVALID_DATA));
    auto empty_table = with_scratch(version_block({}));
    EXPECT_EQ(status_of(empty_table, empty_table.size()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(RvnFileVersionInfo, MemoryFormZeroesTheScratchSpace) {
    const auto block = version_block({{0x0409, 1200}});
    auto buffer = with_scratch(block);
    auto* info = new Rvn::FileVersionInfoImpl(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    ASSERT_EQ(info->status(), 0u);
    // The object hands back the caller's own buffer, not a copy.
    EXPECT_EQ(info->GetBlock(), buffer.data());
    info->Release();
    // Checked after Release, which is possible because the buffer belongs to the test: the block
    // itself is unchanged and the 0xEE filler behind it is now zero.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + block.size(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace file_version_info_test
