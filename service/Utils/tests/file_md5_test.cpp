#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "host/fs/stat.h"
#include "host/win/errors.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/file_classification.h"
#include "platform/core/md5.h"
#include "service/Utils/file_md5.h"
#include "service/Utils/tests/utils_test_support.h"
#include "testing/testing.h"

namespace file_md5_test {

using utils_test_support::LogCapture;
using utils_test_support::win_of;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A file of `size` bytes whose PE-header offset (at 60) is `header`, with `sig` there.
std::string pe_image(std::size_t size, std::uint32_t header, std::string_view sig = std::string_view("PE\0\0", 4)) {
    std::string s(size, '\0');
    s[0] = 'M', s[1] = 'Z';
    if (size >= 64) std::memcpy(s.data() + 60, &header, 4);
    if (std::uint64_t(header) + sig.size() <= size) std::memcpy(s.data() + header, sig.data(), sig.size());
    return s;
}

// Installs a trust-library answer while it lives.
struct TrustSource {
    explicit TrustSource(halvo::md5::trust_digest_source s) { previous = halvo::md5::set_trust_digest_source(std::move(s)); }
    ~TrustSource() { halvo::md5::set_trust_digest_source(previous); }
    halvo::md5::trust_digest_source previous;
};

}  // namespace file_md5_test

TEST(FileMd5, ComputedDigests) {
    using namespace file_md5_test;
    halvo::testing::TempDir dir("halvo-utils-md5");
    struct Case {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {std::string("a\r\nb\n\x1A" "c", 7), nullptr},  // bytes unchanged: no text-mode translation
        {std::string(10000, 'x'), nullptr},             // several chunks
    };
    for (auto& c : cases) {
        halvo::testing::write_file(dir / "f", c.content);
        auto r = halvo::md5::calculate_md5_using_keelbase(win_of(dir / "f"));
        ASSERT_FALSE(r.code) << r.code.message();
        ASSERT_EQ(r.value.size(), 16u);
        std::uint8_t expected[16];
        ASSERT_EQ(Keelbase::md5_digest(c.content.data(), (std::uint32_t)c.content.size(), expected, 16),
                  c.content.empty() ? -1 : 0);
        if (c.digest)
            EXPECT_EQ(halvo::md5::vector_to_hex_string(r.value), c.digest);
        else
            EXPECT_EQ(r.value, std::vector<std::uint8_t>(expected, expected + 16));
        // No trust library here: the combined call computes the same digest.
        EXPECT_EQ(halvo::md5::calculate_md5(win_of(dir / "f")).value, r.value);
    }
}

TEST(FileMd5, TrustLibraryFirstThenTheComputedDigest) {
    using namespace file_md5_test;
    halvo::testing::TempDir dir("halvo-utils-md5");
    halvo::testing::write_file(dir / "f", "abc");
    std::vector<std::uint8_t> known(16, 0xAB);
    int asked = 0;
    {
        TrustSource trust([&](std::u16string_view) {
            ++asked;
            return halvo::make_success_result(known);
        });
        EXPECT_EQ(halvo::md5::calculate_md5(win_of(dir / "f")).value, known);
        EXPECT_EQ(asked, 1);
    }
    {
        // The trust library fails (a locked file, say): reported, then computed.
        TrustSource trust([&](std::u16string_view) {
            return halvo::make_error_result<std::vector<std::uint8_t>>(
                std::error_code(ERROR_SHARING_VIOLATION, halvo::kernix_category()));
        });
        LogCapture log;
        auto r = halvo::md5::calculate_md5(win_of(dir / "f"));
        ASSERT_FALSE(r.code);
        EXPECT_EQ(halvo::md5::vector_to_hex_string(r.value), "900150983CD24FB0D6963F7D28E17F72");
        EXPECT_EQ(log.count(u"[KOL][error_code: 0x20] 'GetFileImageHash' failed"), 1);
        // A trust answer of the wrong size is refused, never handed on.
        TrustSource odd([&](std::u16string_view) { return halvo::make_success_result(std::vector<std::uint8_t>(15)); });
        EXPECT_EQ(halvo::md5::calculate_md5_using_dwt(win_of(dir / "f")).code,
                  std::error_code(ERROR_INVALID_DATA, halvo::kernix_category()));
    }
}

TEST(FileMd5, FilesThatCannotBeReadFailWithoutWaiting) {
    using namespace file_md5_test;
    halvo::testing::TempDir dir("halvo-utils-md5");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* name;
        DWORD code;
    } cases[] = {{"fifo", ERROR_NOT_SUPPORTED}, {"folder", ERROR_ACCESS_DENIED}, {"missing", ERROR_FILE_NOT_FOUND}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto r = halvo::md5::calculate_md5(win_of(dir / c.name));
        EXPECT_EQ(r.code, host::win::make_win32_error(c.code));
        EXPECT_TRUE(r.value.empty());
        EXPECT_EQ(log.count(u"'_wfsopen failed to open target file' failed"), 1);
        EXPECT_EQ(log.count(u"Unable to get MD5 hash via Dwt or by explicitly calculating it."), 1);
    }
}

// A caller that holds the file it judged gets that file's digest, whatever its path names
// by then; a path alone is opened under the rules for users' paths (never through a /proc
// magic link, which would hand a user's request another process's files).
TEST(FileMd5, TheHeldDescriptorIsHashedAndAPathNeverGoesThroughAMagicLink) {
    using namespace file_md5_test;
    halvo::testing::TempDir dir("halvo-utils-md5");
    halvo::testing::write_file(dir / "judged", "abc");
    const int fd = ::open((dir / "judged").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    halvo::testing::write_file(dir / "other", "other");
    std::filesystem::rename(dir / "other", dir / "judged");
    int asked = 0;
    TrustSource trust([&](std::u16string_view) {
        ++asked;
        return halvo::make_success_result(std::vector<std::uint8_t>(16, 0xAB));
    });
    auto held = halvo::md5::calculate_md5(win_of(dir / "judged"), fd);
    ASSERT_FALSE(held.code) << held.code.message();
    EXPECT_EQ(halvo::md5::vector_to_hex_string(held.value), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(asked, 0) << "the trust library knows files by their path only";
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2) << "the holder's offset stays";

    const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto magic = win_of("/proc/self/fd/" + std::to_string(folder) + "/judged");
    LogCapture log;
    EXPECT_EQ(halvo::md5::calculate_md5_using_keelbase(magic).code,
              host::win::make_win32_error(ERROR_CANT_RESOLVE_FILENAME));
    ::close(folder);
    ::close(fd);
}

// A program started again and again has its image's digest asked for at every start: an
// unchanged file (the same identity, under any of its names and through any readable
// descriptor) is read once, and every change, a same-size rewrite included, is read again.
TEST(FileMd5, AnUnchangedFileIsReadOnceAndEveryChangeAgain) {
    using namespace file_md5_test;
    halvo::testing::TempDir dir("halvo-utils-md5");
    const auto file = dir / "program";
    // Past the change time's clock tick, so that a later change shows in the identity.
    const auto settle = [&] {
        return halvo::testing::eventually([&] {
            host::fs::FileIdentity id;
            std::error_code ec;
            return host::fs::identity_of(host::LinuxPath(file), true, id, ec) && id.settled();
        });
    };
    const auto digest_of = [](const std::string& content) {
        std::uint8_t d[16];
        Keelbase::md5_digest(content.data(), static_cast<std::uint32_t>(content.size()), d, 16);
        return halvo::md5::vector_to_hex_string(std::vector<std::uint8_t>(d, d + 16));
    };
    struct Step {
        const char* what;
        std::string write;  // written over the file first, when not empty
        bool by_link;       // asked under a second name of the same file
        bool by_descriptor;
        std::uint64_t read;  // bytes read for it
    } steps[] = {
        {"first ask", "", false, false, 10000},
        {"the same file again", "", false, false, 0},
        {"under another name", "", true, false, 0},
        {"through a descriptor", "", false, true, 0},
        {"appended to", std::string(10001, 'x'), false, false, 10001},
        {"asked again after the change", "", false, true, 0},
        {"rewritten at the same size", std::string(10001, 'y'), false, false, 10001},
    };
    // A second name changes the file's change time: made before the first ask.
    std::string content(10000, 'x');
    halvo::testing::write_file(file, content);
    std::filesystem::create_hard_link(file, dir / "link");
    ASSERT_TRUE(settle());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.write.empty()) {
            content = step.write;
            halvo::testing::write_file(file, content);  // in place: the inode stays
            ASSERT_TRUE(settle());
        }
        const std::uint64_t before = halvo::md5::bytes_hashed();
        halvo::bytes_result r;
        if (step.by_descriptor) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            r = halvo::md5::calculate_md5(win_of(file), fd);
            ::close(fd);
        } else {
            r = halvo::md5::calculate_md5_using_keelbase(win_of(step.by_link ? dir / "link" : file));
        }
        ASSERT_FALSE(r.code) << r.code.message();
        EXPECT_EQ(halvo::md5::vector_to_hex_string(r.value), digest_of(content));
        EXPECT_EQ(halvo::md5::bytes_hashed() - before, step.read);
    }
    // A descriptor that cannot read the file gets no digest kept for it.
    const int path_only = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(path_only, 0);
    EXPECT_TRUE(halvo::md5::calculate_md5_of_descriptor(path_only).code);
    ::close(path_only);
}

TEST(FileMd5, HexTexts) {
    std::array<std::uint8_t, 16> d{};
    for (int i = 0; i < 16; ++i) d[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(halvo::md5::to_hex_string(d), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(halvo::md5::digest_to_wide_hex_string(d), u"00112233445566778899AABBCCDDEEFF");
    for (std::size_t n : {0u, 15u, 17u, 20u}) {
        std::vector<std::uint8_t> v(n, 1);
        EXPECT_EQ(halvo::md5::vector_to_hex_string(v), "");
        EXPECT_EQ(halvo::md5::to_wide_hex_string(v), u"");
    }
    EXPECT_EQ(halvo::md5::to_wide_hex_string(std::vector<std::uint8_t>(d.begin(), d.end())),
              u"00112233445566778899AABBCCDDEEFF");
}

TEST(FileClassification, PeEicarAndOtherFiles) {
    using namespace file_md5_test;
    halvo::testing::TempDir dir("halvo-utils-pe");
    struct Case {
        const char* name;
        std::string content;
        int answer;
        int with_elf = -1;  // the answer when an ELF image counts as an image, when it differs
    } cases[] = {
        {"eicar", kEicar, 0},
        {"eicar_crlf", kEicar + "\r\n", 0},
        {"eicar_128", kEicar + std::string(60, ' '), 0},
        {"eicar_in_200", kEicar + std::string(132, ' '), 2},  // too large: checked as PE only
        {"eicar_cut", kEicar.substr(0, 67) + "\n", 2},
        {"eicar_line_break", kEicar.substr(0, 30) + "\n" + kEicar.substr(30), 2},
        {"size_59", std::string(59, 'M'), 2},
        // From 60 bytes the header offset is read; below 64 it cannot be read whole.
        {"size_60", std::string(60, 'M'), 3},
        {"size_62", pe_image(62, 0), 3},
        {"size_63", std::string(63, 'M'), 3},
        {"size_64", std::string(64, 'M'), 2},
        {"pe", pe_image(200, 64), 1},
        {"pe_at_end", pe_image(200, 196), 2},      // offset + 4 is not below the size
        {"pe_last_fit", pe_image(200, 195), 1},
        {"pe_far", pe_image(200, 0xFFFFFFFFu), 2},  // no overflow of offset + 4
        {"pe_wrong_sig", pe_image(200, 64, std::string_view("PE\0\1", 4)), 2},
        {"elf", "\x7f" "ELF" + std::string(200, '\0'), 2, 1},
        {"elf_62", "\x7f" "ELF" + std::string(58, '\0'), 3, 1},
        {"empty", "", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::testing::write_file(dir / c.name, c.content);
        const std::u16string path = win_of(dir / c.name);
        const int with_elf = c.with_elf >= 0 ? c.with_elf : c.answer;
        EXPECT_EQ(halvo::shared::IsPEOrEicarFile(path.c_str()), c.answer);
        EXPECT_EQ(halvo::shared::IsPEOrEicarFile(path.c_str(), true), with_elf);
        // The descriptor form answers the same as the path form.
        const int fd = ::open((dir / c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(halvo::shared::IsPEOrEicarDescriptor(fd), c.answer);
        EXPECT_EQ(halvo::shared::IsPEOrEicarDescriptor(fd, true), with_elf);
        ::close(fd);
    }
    EXPECT_EQ(halvo::shared::IsPEOrEicarDescriptor(-1), 3);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(halvo::shared::IsPEOrEicarDescriptor(folder), 3);
    ::close(folder);
}

TEST(FileClassification, FilesThatCannotBeOpened) {
    using namespace file_md5_test;
    halvo::testing::TempDir dir("halvo-utils-pe");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    LogCapture log;
    EXPECT_EQ(halvo::shared::IsPEOrEicarFile(nullptr), 3);
    EXPECT_EQ(halvo::shared::IsPEOrEicarFile(win_of(dir / "gone.exe").c_str()), 4);
    EXPECT_EQ(log.count(u"doesn't exist any more"), 1);
    EXPECT_EQ(halvo::shared::IsPEOrEicarFile(win_of(dir / "fifo").c_str()), 3);  // never waits for a writer
    EXPECT_EQ(log.count(u"Unable to open file for PE-check"), 1);
    EXPECT_EQ(halvo::shared::IsPEOrEicarFile(win_of(dir / "folder").c_str()), 3);
    EXPECT_EQ(log.count(u"access denied when opening file"), 1);
    if (::geteuid() != 0) {
        halvo::testing::write_file(dir / "locked", kEicar);
        ::chmod((dir / "locked").c_str(), 0);
        EXPECT_EQ(halvo::shared::IsPEOrEicarFile(win_of(dir / "locked").c_str()), 3);
    }
}
