/*
 * Checks the two ELF readers, read_elf_deps and loaded_extent, against a prebuilt shared library
 * and against damaged copies of it. The tests take true offsets from the fixture's own headers and
 * overwrite fields in a fresh copy of the bytes for each case, so no damage carries over to the
 * next. The first reader reports trouble in an error string that is empty on success; the second
 * fetches bytes through a callback and answers with an optional extent.
 */
#include <elf.h>

#include <cstring>
#include <random>

#include "host/loader/elf.h"
#include "testing/testing.h"

namespace elf_test {

std::vector<std::uint8_t> fixture() {
    std::string s = halvo::testing::read_file(std::filesystem::path(HALVO_LOADER_FIXTURES) / "libLoaderFixture.so");
    return {s.begin(), s.end()};
}

// Copies the header out because a byte vector promises no alignment for Elf64_Ehdr. Nothing checks
// the size here, so b must hold at least sizeof h bytes.
Elf64_Ehdr header(const std::vector<std::uint8_t>& b) {
    Elf64_Ehdr h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

}  // namespace elf_test

TEST(HostLoaderElf, ReadsTheNeededLibrariesOfOurImages) {
    auto deps = host::loader::read_elf_deps(elf_test::fixture());
    ASSERT_EQ(deps.error, "");
    EXPECT_EQ(deps.soname, "libLoaderFixture.so");
    EXPECT_THAT(deps.needed, testing::Contains("libLoaderFixtureDep.so"));
}

TEST(HostLoaderElf, DamagedImagesGiveErrorsNotReadsOutsideThem) {
    const auto image = elf_test::fixture();
    const auto eh = elf_test::header(image);
    auto patched = [&](std::size_t offset, const void* v, std::size_t n) {
        auto b = image;
        std::memcpy(b.data() + offset, v, n);
        return b;
    };
    // This is 2^64 - 9. Adding one 56-byte program header wraps to 47, so a bounds check that adds
    // before it compares would accept the offset.
    std::uint64_t huge = ~std::uint64_t{0} - 8;
    // Chosen to differ from the fixture's own machine, so the case works for x86-64 and AArch64
    // builds alike.
    std::uint16_t machine = eh.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    // 65535 entries of 56 bytes would span 3,669,960 bytes, which the test expects to be refused
    // like a far-off table.
    std::uint16_t exec = ET_EXEC, many = 0xFFFF;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "too short for an ELF header"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, "too short for an ELF header"},
        {"program headers far away", patched(offsetof(Elf64_Ehdr, e_phoff), &huge, 8), "program headers outside the file"},
        {"too many program headers", patched(offsetof(Elf64_Ehdr, e_phnum), &many, 2), "program headers outside the file"},
        {"another machine", patched(offsetof(Elf64_Ehdr, e_machine), &machine, 2), "built for another machine"},
        {"a program", patched(offsetof(Elf64_Ehdr, e_type), &exec, 2), "not a shared object"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::loader::read_elf_deps(c.bytes).error, c.error) << c.name;

    // Every prefix, and random damage to the headers and the dynamic segment: an answer
    // each time, never a read outside the bytes (the sanitizer build checks that).
    for (std::size_t n = 0; n < image.size(); n += 7)
        (void)host::loader::read_elf_deps(std::span(image.data(), n));
    // Found from the undamaged headers, so that the random writes below can be aimed at the
    // dynamic segment.
    std::size_t dyn_at = 0, dyn_size = 0;
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_DYNAMIC) dyn_at = ph.p_offset, dyn_size = ph.p_filesz;
    }
    ASSERT_GT(dyn_size, 0u);
    // The fixed seed repeats the same damage on each run, which makes a failure reproducible.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        auto b = image;
        for (int k = 0; k < 4; ++k) {
            // Odd k hits the first 512 bytes, where the ELF header lies, and even k the dynamic
            // segment: two writes to each per round.
            std::size_t at = k % 2 ? rng() % 512 : dyn_at + rng() % dyn_size;
            b[at] = static_cast<std::uint8_t>(rng());
        }
        auto deps = host::loader::read_elf_deps(b);
        // Some damage leaves a readable image; then the names it lists must still not be empty.
        if (!deps.error.empty()) continue;
        for (const auto& name : deps.needed) EXPECT_FALSE(name.empty());
    }
}

// The loaded extent ends behind every segment of our image and before its section headers;
// damaged headers give nothing or an extent past the file, never a wrapped small one.
TEST(HostLoaderElf, TheLoadedExtentCoversEverySegmentAndNoSectionHeaders) {
    const auto image = elf_test::fixture();
    const auto eh = elf_test::header(image);
    auto extent_of = [](const std::vector<std::uint8_t>& b) {
        return host::loader::loaded_extent([&](std::uint64_t at, void* out, std::size_t n) {
            // Compares at first and subtracts afterwards, so a huge offset cannot wrap into range.
            if (at > b.size() || b.size() - at < n) return false;
            std::memcpy(out, b.data() + at, n);
            return true;
        });
    };
    const auto extent = extent_of(image);
    ASSERT_TRUE(extent);
    // Relies on the fixture's section header table lying behind its segments.
    EXPECT_LE(*extent, eh.e_shoff);
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        EXPECT_LE(ph.p_offset + ph.p_filesz, *extent) << "program header " << i;
    }

    auto patched = [&](std::size_t offset, const void* v, std::size_t n) {
        auto b = image;
        std::memcpy(b.data() + offset, v, n);
        return b;
    };
    const std::uint64_t near_end = ~std::uint64_t{0} - 16, size = 64;
    // An Elf64_Phdr takes 56 bytes, so a stride of 32 must give no extent, not a misread table.
    const std::uint16_t phentsize = 32;
    const std::size_t first_ph = eh.e_phoff;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint64_t> extent;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"not ELF", {'h', 'e', 'l', 'l', 'o'}, std::nullopt},
        {"odd program header size", patched(offsetof(Elf64_Ehdr, e_phentsize), &phentsize, 2), std::nullopt},
        {"program headers far away", patched(offsetof(Elf64_Ehdr, e_phoff), &near_end, 8), std::nullopt},
        {"a segment at the end of the address range",
         [&] {
             // Offset 2^64 - 17 plus size 64 would wrap to 47; the expected answer is the largest
             // 64-bit value instead.
             auto b = patched(first_ph + offsetof(Elf64_Phdr, p_offset), &near_end, 8);
             std::memcpy(b.data() + first_ph + offsetof(Elf64_Phdr, p_filesz), &size, 8);
             return b;
         }(),
         ~std::uint64_t{0}},
    };
    for (const Case& c : cases) EXPECT_EQ(extent_of(c.bytes), c.extent) << c.name;
}
