/*
 * Checks version resources end to end: the system-style calls GetFileVersionInfoSizeW,
 * GetFileVersionInfoW and VerQueryValueW/A, and the host::resources readers. Tests fetch a buffer
 * through version_buffer and look values up through query, which copies each answer out so that
 * answers from different buffers compare by content. The running program, a PE fixture and a test
 * library supply the data; the program and the fixture are expected to carry identical version
 * blocks. Further tests cover the buffer's layout, a truncated buffer, narrow text, error codes
 * and path translation. The path translator is shared state, so the test that replaces it puts the
 * old one back.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/resources/resources.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace version_test {

std::u16string wide(const std::filesystem::path& p) { return host::text::to_utf16(p.string()); }
// The running program's own file, found through the /proc link.
std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }

// The version buffer of a file as the system reads it: size, then the block.
std::vector<std::byte> version_buffer(const std::u16string& file) {
    // Starts non-zero so that the check below proves the call wrote a zero.
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (!size) return {};
    // Zero-filled, so bytes the call leaves alone are equal in two buffers and whole buffers can
    // be compared.
    std::vector<std::byte> buf(size);
    EXPECT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, buf.data()));
    return buf;
}

// A lookup result detached from its buffer. The defaulted comparison covers found, length and
// bytes; a failed lookup leaves bytes empty.
struct Answer {
    bool found = false;
    UINT length = 0;
    std::vector<std::byte> bytes;  // the value's bytes (2 per character for text)
    bool operator==(const Answer&) const = default;
};

// The caller says whether the value is text, because the reported length counts characters for
// text and bytes otherwise: 8 characters are 16 bytes, while a binary length of 8 stays 8.
Answer query(const std::vector<std::byte>& buf, const std::u16string& sub, bool text) {
    Answer a;
    LPVOID p = nullptr;
    a.found = VerQueryValueW(buf.data(), sub.c_str(), &p, &a.length);
    if (a.found) {
        auto* b = static_cast<const std::byte*>(p);
        // The answer must point into the buffer itself, and its end may touch the buffer's end but
        // not pass it.
        EXPECT_GE(b, buf.data());
        const std::size_t n = text ? a.length * 2u : a.length;
        EXPECT_LE(b + n, buf.data() + buf.size());
        a.bytes.assign(b, b + n);
    }
    return a;
}

// Keeps the terminating zero that the value's length includes, so expected strings must carry one
// too. Copying with memcpy avoids any alignment demand on the byte vector.
std::u16string text_of(const Answer& a) {
    std::u16string s(a.bytes.size() / 2, u'\0');
    std::memcpy(s.data(), a.bytes.data(), s.size() * 2);
    return s;
}

}  // namespace version_test

using namespace version_test;

TEST(VersionInfo, ProgramAndPeFixtureReadTheSame) {
    auto elf = version_buffer(wide(self()));
    auto pe = version_buffer(wide(HALVO_RESOURCES_PE_FIXTURE));
    ASSERT_FALSE(elf.empty());
    // Stops the test on a difference, since the later checks on the fixed values query the
    // program's buffer alone.
    ASSERT_EQ(elf, pe);  // same block, same signature behind it

    // Besides plain lookups, the list has a lower-case table name, a value that does not exist,
    // and a path with doubled and trailing backslashes. Both buffers must agree on failures as
    // well as on hits.
    struct Case {
        const char16_t* sub;
        bool text;
    } cases[] = {
        {u"\\", false},
        {u"\\VarFileInfo\\Translation", false},
        {u"\\StringFileInfo\\040904B0\\CompanyName", true},
        {u"\\StringFileInfo\\040904B0\\FileDescription", true},
        {u"\\StringFileInfo\\040904b0\\FileVersion", true},
        {u"\\StringFileInfo\\040904B0\\ProductVersion", true},
        {u"\\StringFileInfo\\040904B0\\Comments", true},
        {u"\\StringFileInfo\\040704E4\\FileDescription", true},
        {u"\\StringFileInfo\\040704E4\\FileVersion", true},
        {u"\\StringFileInfo\\040904B0\\NoSuchValue", true},
        {u"\\\\StringFileInfo\\\\040904B0\\FILEVERSION\\", true},
    };
    for (const auto& c : cases) EXPECT_EQ(query(elf, c.sub, c.text), query(pe, c.sub, c.text)) << host::text::to_utf8(c.sub);

    Answer fixed = query(elf, u"\\", false);
    ASSERT_TRUE(fixed.found);
    ASSERT_EQ(fixed.length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO ffi;
    // Copied into a real struct, so the fields can be read whatever the alignment of the bytes.
    std::memcpy(&ffi, fixed.bytes.data(), sizeof ffi);
    EXPECT_EQ(ffi.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(ffi.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(ffi.dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(ffi.dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(ffi.dwProductVersionLS, 0u);
    EXPECT_EQ(ffi.dwFileFlagsMask, VS_FFI_FILEFLAGSMASK);
    EXPECT_EQ(ffi.dwFileFlags, VS_FF_PRERELEASE);
    EXPECT_EQ(ffi.dwFileOS, VOS_NT_WINDOWS32);
    EXPECT_EQ(ffi.dwFileType, VFT_APP);

    Answer translation = query(elf, u"\\VarFileInfo\\Translation", false);
    // Little-endian words: 09 04 B0 04 reads as 0x0409, 0x04B0 and 07 04 E4 04 as 0x0407, 0x04E4.
    // These are the pairs that name the string tables 040904B0 and 040704E4.
    const std::vector<std::byte> pairs = {std::byte{0x09}, std::byte{0x04}, std::byte{0xB0}, std::byte{0x04},
                                          std::byte{0x07}, std::byte{0x04}, std::byte{0xE4}, std::byte{0x04}};
    EXPECT_EQ(translation.bytes, pairs);

    // Text lengths count the terminating zero.
    Answer version = query(elf, u"\\StringFileInfo\\040904B0\\FileVersion", true);
    EXPECT_EQ(version.length, 8u);
    // The explicit count of 8 keeps the zero; built from the literal alone, the string would stop
    // before it.
    EXPECT_EQ(text_of(version), std::u16string(u"1.2.3.4\0", 8));
    EXPECT_EQ(text_of(query(elf, u"\\StringFileInfo\\040904B0\\FileDescription", true)),
              std::u16string(u"Résumé of resources ☺ 😀") + u'\0');
    // A length of 1 is an empty text: nothing but its terminating zero.
    EXPECT_EQ(query(elf, u"\\StringFileInfo\\040904B0\\Comments", true).length, 1u);
    EXPECT_EQ(text_of(query(elf, u"\\StringFileInfo\\040704E4\\FileDescription", true)), std::u16string(u"Beschreibung\0", 13));
    // Cleared first, so the error read afterwards must come from the failed lookup.
    SetLastError(0);
    EXPECT_FALSE(query(elf, u"\\StringFileInfo\\040904B0\\NoSuchValue", true).found);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// Reads one block along three routes: the sections mapped in the running process, the program's
// file on disk, and the PE fixture.
TEST(VersionInfo, MemoryOfTheProgramMatchesItsFile) {
    host::resources::ResourceSection own;
    // A null module stands for the program itself.
    ASSERT_EQ(host::resources::open_loaded_module_resources(nullptr, own), 0u);
    std::vector<std::byte> in_memory, on_disk, in_pe;
    ASSERT_EQ(host::resources::read_version_resource(own, in_memory), 0u);
    ASSERT_EQ(host::resources::read_version_resource(self(), on_disk), 0u);
    ASSERT_EQ(host::resources::read_version_resource(HALVO_RESOURCES_PE_FIXTURE, in_pe), 0u);
    EXPECT_EQ(in_memory, on_disk);
    EXPECT_EQ(in_memory, in_pe);
    WORD own_length;
    std::memcpy(&own_length, in_memory.data(), 2);
    // read_version_resource trims its result to the block's own length word, so the two must match
    // exactly.
    EXPECT_EQ(own_length, in_memory.size());
}

TEST(VersionInfo, BufferLayoutAndTruncation) {
    auto buf = version_buffer(wide(HALVO_RESOURCES_PE_FIXTURE));
    ASSERT_FALSE(buf.empty());
    WORD length;
    // The block's first word is its total length in bytes. A block of 100 bytes would give a
    // buffer of 100 * 2 + 4 = 204.
    std::memcpy(&length, buf.data(), 2);
    EXPECT_EQ(buf.size(), length * 2u + 4);  // the block, "FE2X", scratch space of the block's size
    EXPECT_EQ(std::memcmp(buf.data() + length, "FE2X", 4), 0);

    // A short buffer holds a block whose own length is the buffer's: queries stay inside.
    const DWORD half = length / 2;
    std::vector<std::byte> part(half);
    const auto file = wide(HALVO_RESOURCES_PE_FIXTURE);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, half, part.data()));
    WORD part_length;
    std::memcpy(&part_length, part.data(), 2);
    // The length word in the copy has been lowered to the buffer's size; with the full length left
    // in it, a reader trusting that word would run past the end.
    EXPECT_EQ(part_length, half);
    // The fixed information sits at the front of the root, before its children, so it survives the
    // cut. The translation lies among the children and is lost.
    EXPECT_TRUE(query(part, u"\\", false).found);
    EXPECT_FALSE(query(part, u"\\VarFileInfo\\Translation", false).found);
}

TEST(VersionInfo, AnsiQueries) {
    auto buf = version_buffer(wide(HALVO_RESOURCES_PE_FIXTURE));
    ASSERT_FALSE(buf.empty());
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(buf.data(), "\\VarFileInfo\\Translation", &p, &len));
    EXPECT_EQ(len, 8u);
    ASSERT_TRUE(VerQueryValueA(buf.data(), "\\StringFileInfo\\040904B0\\FileVersion", &p, &len));
    EXPECT_STREQ(static_cast<const char*>(p), "1.2.3.4");
    // Counts the terminating zero here too: seven characters and one zero byte.
    EXPECT_EQ(len, 8u);
    ASSERT_TRUE(VerQueryValueA(buf.data(), "\\StringFileInfo\\040904B0\\FileDescription", &p, &len));
    // Kept apart from p, which the wide query below overwrites, so the converted text can be
    // checked again afterwards.
    const char* desc = static_cast<const char*>(p);
    EXPECT_STREQ(desc, "Résumé of resources ☺ 😀");
    // The text went into the scratch space, and the wide value is untouched.
    EXPECT_GE(static_cast<const std::byte*>(p), buf.data() + buf.size() / 2);
    ASSERT_TRUE(VerQueryValueW(buf.data(), u"\\StringFileInfo\\040904B0\\FileDescription", &p, &len));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(p)), u"Résumé of resources ☺ 😀");
    EXPECT_STREQ(desc, "Résumé of resources ☺ 😀");

    // Without the signature (a block copied by hand) text cannot be converted.
    std::vector<std::byte> bare(buf);
    WORD length;
    std::memcpy(&length, bare.data(), 2);
    // Wipes everything after the block, the signature included, and leaves the block intact.
    std::memset(bare.data() + length, 0, bare.size() - length);
    EXPECT_FALSE(VerQueryValueA(bare.data(), "\\StringFileInfo\\040904B0\\FileVersion", &p, &len));
    // A binary value needs no conversion, so it is still found.
    EXPECT_TRUE(VerQueryValueA(bare.data(), "\\VarFileInfo\\Translation", &p, &len));
}

// A library must report its own version and the DLL file type. Inputs that have no version to give
// must return size 0 with an error that tells the causes apart: not an image, no such file, a
// directory.
TEST(VersionInfo, LibraryAndFilesWithoutVersion) {
    auto lib = version_buffer(wide(HALVO_RESOURCES_TESTLIB));
    ASSERT_FALSE(lib.empty());
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(lib.data(), u"\\StringFileInfo\\040904B0\\FileVersion", &p, &len));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(p)), u"5.6.7.8");
    ASSERT_TRUE(VerQueryValueW(lib.data(), u"\\", &p, &len));
    EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(p)->dwFileType, VFT_DLL);

    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "notes.txt", "just text");
    struct Case {
        std::filesystem::path path;
        DWORD error;
    } cases[] = {
        {dir / "notes.txt", ERROR_BAD_EXE_FORMAT},
        {dir / "missing.dll", ERROR_FILE_NOT_FOUND},
        {dir.path(), ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        // Reset on each round so that one case cannot pass on the error left by the case before.
        SetLastError(0);
        DWORD handle = 0;
        EXPECT_EQ(GetFileVersionInfoSizeW(wide(c.path).c_str(), &handle), 0u) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    SetLastError(0);
    // The handle argument may be null. A relative Windows path is refused with the path error, not
    // the file error.
    EXPECT_EQ(GetFileVersionInfoSizeW(u"relative\\name.dll", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(VersionInfo, SystemPathsGoThroughTheTranslator) {
    // The default translation: drive C: is "/".
    std::u16string system = u"C:" + wide(HALVO_RESOURCES_PE_FIXTURE);
    for (auto& c : system)
        if (c == u'/') c = u'\\';
    EXPECT_NE(GetFileVersionInfoSizeW(system.c_str(), nullptr), 0u);
    // The long-path prefix in front of the same name must lead to the same file.
    EXPECT_NE(GetFileVersionInfoSizeW((u"\\\\?\\" + system).c_str(), nullptr), 0u);

    // This replacement knows a single name. The D: path now resolves, and the C: path that worked
    // above fails, which shows that the default mapping is replaced, not extended.
    auto old = host::resources::set_path_translator([](std::u16string_view p) -> std::optional<std::filesystem::path> {
        if (p == u"D:\\fixture.exe") return std::filesystem::path(HALVO_RESOURCES_PE_FIXTURE);
        return std::nullopt;
    });
    EXPECT_NE(GetFileVersionInfoSizeW(u"D:\\fixture.exe", nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeW(system.c_str(), nullptr), 0u);
    // The expectations above do not end the test when they fail, so the old translator is restored
    // even then.
    host::resources::set_path_translator(old);
    EXPECT_NE(GetFileVersionInfoSizeW(system.c_str(), nullptr), 0u);
}
