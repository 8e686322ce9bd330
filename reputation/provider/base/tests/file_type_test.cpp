// The file type mask of real files and of hand-made heads, and the small utilities.
#include <fstream>
#include <iterator>

#include "reputation/provider/base/file_type.h"
#include "reputation/utils/tests/pe_memory_stream.h"
#include "testing/testing.h"

namespace file_type_test {

namespace fs = std::filesystem;
using namespace Rvn;

std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t mask_of(std::vector<unsigned char> bytes) {
    PeMemoryStream stream(std::move(bytes));
    std::uint64_t mask = 0;
    EXPECT_TRUE(determine_file_type_mask(&mask, &stream));
    EXPECT_EQ(stream.closes, 1u);
    return mask;
}

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Offsets of the PE fixtures' headers, read the way a loader does.
std::uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(FileTypeMask, RealFiles) {
    const fs::path pe = RVN_PE_FIXTURE_DIR, other = RVN_FILE_TYPE_FIXTURES;
    struct {
        fs::path file;
        std::uint64_t want;
    } cases[] = {
        {pe / "pe32.exe", kFileTypePe | kFileTypeProgram},
        {pe / "pe64.exe", kFileTypePe | kFileTypeProgram},
        {pe / "pe32.dll", kFileTypePe | kFileTypeDll},
        {pe / "pe64.dll", kFileTypePe | kFileTypeDll},
        {other / "sample.zip", kFileTypeZip},
        {other / "sample.docx", kFileTypeZip | kFileTypeOfficeXml},
        {other / "head.pdf", kFileTypePdf},
        {other / "head.html", kFileTypeText | kFileTypeHtml},
        {other / "package.msi", kFileTypeCompound},
    };
    for (const auto& c : cases) {
        auto content = read_file(c.file);
        ASSERT_FALSE(content.empty()) << c.file;
        EXPECT_EQ(mask_of(content), c.want) << c.file;
    }
}

// A program turned into a native image (subsystem 1), and one whose optional-header size
// is neither 224 nor 240, which is not examined for the subsystem.
TEST(FileTypeMask, NativeImagesAndOddOptionalHeaders) {
    for (const char* name : {"pe32.exe", "pe64.exe"}) {
        SCOPED_TRACE(name);
        auto image = read_file(fs::path(RVN_PE_FIXTURE_DIR) / name);
        ASSERT_GT(image.size(), 512u);
        const size_t header = le32(image, 60) + 4, optional = header + 20;
        image[optional + 68] = 1;
        image[optional + 69] = 0;
        EXPECT_EQ(mask_of(image), kFileTypePe | kFileTypeNative);
        image[header + 16] = 0xE1;  // size 225
        EXPECT_EQ(mask_of(image), kFileTypePe | kFileTypeProgram);
    }
}

// ELF images count as executable images: a program (fixed, or position-independent with
// an interpreter) or a library; never as PE images. Odd heads are no image.
TEST(FileTypeMask, ElfImages) {
    const auto program = read_file("/proc/self/exe");
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(mask_of(program), kFileTypeProgram);
    // A shared object: position-independent without a program interpreter.
    auto library = program;
    library[16] = 3;
    const std::uint64_t phoff = le32(library, 32);
    const std::uint16_t phentsize = static_cast<std::uint16_t>(library[54] | library[55] << 8);
    const std::uint16_t phnum = static_cast<std::uint16_t>(library[56] | library[57] << 8);
    for (std::uint16_t i = 0; i < phnum; ++i)
        if (le32(library, phoff + i * phentsize) == 3) library[phoff + i * phentsize] = 1;  // PT_INTERP -> PT_LOAD
    EXPECT_EQ(mask_of(library), kFileTypeDll);
    auto fixed = program;
    fixed[16] = 2;
    EXPECT_EQ(mask_of(fixed), kFileTypeProgram);
    // A relocatable object, a 32-bit class, headers past the end: no image.
    auto object = program;
    object[16] = 1;
    EXPECT_EQ(mask_of(object) & (kFileTypeProgram | kFileTypeDll), 0u);
    auto narrow = program;
    narrow[4] = 1;
    EXPECT_EQ(mask_of(narrow) & (kFileTypeProgram | kFileTypeDll), 0u);
    std::vector<unsigned char> head(program.begin(), program.begin() + 64);
    head[32] = 0xF0;  // program headers far beyond the 64 bytes
    head[16] = 3;
    EXPECT_EQ(mask_of(head), kFileTypeDll);
}

TEST(FileTypeMask, Heads) {
    std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    std::string fifty_nine(59, 'a');
    struct {
        std::string content;
        std::uint64_t want;
    } cases[] = {
        {"", kFileTypeText},
        {fifty_nine, kFileTypeText},
        {"%PDF-1.4 only text\n", kFileTypeText},
        {"%PDF-1.4\n\x01", kFileTypePdf},
        {"hello <HTML> there", kFileTypeText | kFileTypeHtml},
        {"<Html> mixed case", kFileTypeText},
        {std::string("Rar!\x1a\x07\x00", 7), kFileTypeRar},
        {std::string("PK\x03\x04\x14\x00", 6) + "[Content_Types].xml", kFileTypeZip | kFileTypeOfficeXml},
        {compound, kFileTypeCompound},
        {compound + "\x01", kFileTypeCompound},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_of(bytes(c.content)), c.want) << c.content;
    // "<html>" past the first 1024 bytes is not looked for.
    EXPECT_EQ(mask_of(bytes(std::string(1024, ' ') + "<html>")), kFileTypeText);
}

// A stream that answers like a file but records how far it was asked to go.
class RecordingStream final : public PeMemoryStream {
public:
    using PeMemoryStream::PeMemoryStream;
    bool Seek(std::uint64_t position) override {
        furthest = std::max(furthest, position);
        return PeMemoryStream::Seek(position);
    }
    std::uint64_t furthest = 0;
};

// The PE header's offset near 4 GiB: plus 4 it must not wrap in 32 bits and pass the size
// check, so the header is never looked for past the end of the file.
TEST(FileTypeMask, HeaderOffsetNearFourGiBDoesNotWrap) {
    for (std::uint32_t offset : {0xFFFFFFFCu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        std::vector<unsigned char> image(200, 0);
        image[0] = 'M';
        image[1] = 'Z';
        std::memcpy(&image[60], &offset, 4);
        RecordingStream stream(image);
        std::uint64_t mask = 0;
        ASSERT_TRUE(determine_file_type_mask(&mask, &stream));
        EXPECT_LT(stream.furthest, image.size()) << std::hex << offset;
        EXPECT_EQ(mask & kFileTypePe, 0u);
    }
}

TEST(FileTypeMask, NoStreamOrNoRewind) {
    std::uint64_t mask = 0x1;
    EXPECT_FALSE(determine_file_type_mask(&mask, nullptr));
    class Unseekable final : public PeMemoryStream {
    public:
        using PeMemoryStream::PeMemoryStream;
        bool Seek(std::uint64_t) override { return false; }
    } stream(bytes("text"));
    EXPECT_FALSE(determine_file_type_mask(&mask, &stream));
    EXPECT_FALSE(rewind_stream(&stream));
    EXPECT_FALSE(rewind_stream(nullptr));
    EXPECT_EQ(mask, 0x1u);
    PeMemoryStream ok(bytes("abc"));
    EXPECT_TRUE(rewind_stream(&ok));
    // Bits only add to what the mask held.
    EXPECT_TRUE(determine_file_type_mask(&mask, &ok));
    EXPECT_EQ(mask, 0x1u | kFileTypeText);
}

TEST(SmallUtilities, BytesToHexAndCounters) {
    const unsigned char data[] = {0x00, 0xAB, 0xFF};
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(bytes_to_hex(data, 3, buffer, 7), 7u);
    EXPECT_STREQ(buffer, "00abff");
    char small[6] = "yyyyy";
    EXPECT_EQ(bytes_to_hex(data, 3, small, 6), 0xFFFFFFFFu);
    EXPECT_STREQ(small, "yyyyy");
    EXPECT_EQ(bytes_to_hex(data, 0, small, 1), 1u);
    EXPECT_STREQ(small, "");

    Metrics::CCounters counters(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counters.Increment(0x10002);  // only the low 16 bits count
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counters.Get(2), 4000u);
    EXPECT_EQ(counters.Increment(2), 4000u);
    EXPECT_EQ(counters.Get(0x20002), 4001u);
    EXPECT_EQ(counters.Increment(9), 0u);  // past the counters: nothing
    EXPECT_EQ(counters.Get(9), 0u);
}

}  // namespace file_type_test
