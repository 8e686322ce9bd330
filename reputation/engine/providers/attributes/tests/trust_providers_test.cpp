/*
 * Checks which trust library versions are accepted, how file digests are computed and shared, and
 * how validation results become attributes. Fakes of the library's interfaces are handed in
 * through a binder, and counting read functions are injected into the real calculator to show how
 * much of a file was read. Some state outlives a single object: the validation gate remembers a
 * bound control or a refusal until it is reset, and digests are remembered across calculators.
 * Tests therefore reset the gate, use new files or compare counters before and after a call. The
 * digest tests use real files, whose identity decides whether remembered digests still hold.
 */
#include "reputation/engine/providers/attributes/trust_providers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <cstring>
#include <openssl/evp.h>
#include <unistd.h>

#include "host/fs/lent.h"
#include "host/fs/open.h"
#include "host/process/impersonation.h"
#include "host/fs/stat.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "testing/testing.h"

#include "reputation/engine/providers/attributes/tests/doubles.h"

namespace providers_test {
namespace {

// Lives on the test's stack, so Release frees nothing: it counts, which lets a test see that a
// refused control was given back.
class FakeControl final : public IDwtValidationControl {
public:
    // Keeps the pointer without copying, so the text must outlive the control; the tests pass
    // literals.
    explicit FakeControl(const char16_t* version) : version_(version) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return ++releases; }
    const WCHAR* GetVersion() override { return reinterpret_cast<const WCHAR*>(version_); }
    DWORD Reserved3() override { return 0; }
    DWORD Reserved4() override { return 0; }
    DWORD ValidateFile(LPCWSTR, DWORD flags, DwtValidationResult* result) override {
        // Recorded before the failure check, so a failing call leaves its flags in the list too.
        seen_flags.push_back(flags);
        if (fail) return 2;
        *result = {kDwtStateValid, kDwtTrustMaker};
        return 0;
    }
    DWORD ValidateDescriptor(int, LPCWSTR, DWORD, DwtValidationResult*) override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved7() override { return 0; }
    DWORD GetSignatureInfo(LPCWSTR, DWORD, IDwtSignatureResult**) override { return 1; }
    int releases = 0;
    bool fail = false;
    std::vector<DWORD> seen_flags;

private:
    const char16_t* version_;
};

// Records digest requests instead of hashing, and like FakeControl counts releases without freeing
// itself.
class FakeUtils final : public IDwtUtils {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return ++releases; }
    DWORD GetDescriptorImageHash(int, DWORD, DWORD, BYTE*, DWORD) override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved3() override { return 0; }
    DWORD Reserved4() override { return 0; }
    DWORD Reserved5() override { return 0; }
    DWORD Reserved6() override { return 0; }
    DWORD Reserved7() override { return 0; }
    DWORD GetFileImageHash(LPCWSTR path, DWORD algorithm, DWORD size, BYTE* digest, DWORD flags) override {
        calls.push_back({reinterpret_cast<const char16_t*>(path), algorithm, size, flags});
        if (algorithm == fail_algorithm) return 5;
        // Fills the digest with its own length, so a SHA-1 request yields twenty bytes of value
        // 20.
        std::memset(digest, static_cast<int>(size), size);
        return 0;
    }
    // The path is held as a string of its own, so it can be checked after the caller's buffer is
    // gone.
    struct Call {
        std::u16string path;
        DWORD algorithm, size, flags;
    };
    std::vector<Call> calls;
    DWORD fail_algorithm = 0;
    int releases = 0;
};

// Builds a binder that offers up to two interfaces; null for either means the library lacks it.
// The lambda copies the pointers, not the objects, so the fakes and the counter must outlive the
// binder.
TrustInterfaceBinder binder_of(void* control, void* utils, int* asked = nullptr) {
    return [=](const char* name, void** out) -> DWORD {
        if (asked) ++*asked;
        // The match is exact, so a request for DwtValidationControl2 is refused and the control is
        // reached by its plain name.
        void* p = std::string(name) == "DwtUtils" ? utils : std::string(name) == "DwtValidationControl" ? control : nullptr;
        // A refused name returns the "no such interface" code and leaves out unwritten.
        if (!p) return 0x80004002;
        *out = p;
        return 0;
    };
}

TEST(TrustLibraryGate, VersionTexts) {
    struct Case {
        const char16_t* text;
        bool accepted;
    };
    // Failures are named by position, counted from 1, since the text may be null and char16_t
    // strings don't print.
    int index = 0;
    for (const Case c : {Case{u"a.16.0.0.0", true}, Case{u"1.15.3.0.437", true}, Case{u"1.15.3.0.436", false},
                         Case{u"1.15.2.9.999", false}, Case{u"15.3", false}, Case{u"1..16..0", true},
                         Case{u"1.15.4", true}, Case{u"1.15.3", false}, Case{u"1.15.3.9", false},
                         Case{u"1.15x.3.0.500", true}, Case{u"", false}, Case{nullptr, false}}) {
        ++index;
        EXPECT_EQ(validation_version_accepted(c.text), c.accepted) << index;
    }
}

TEST(TrustLibraryGate, ARefusedLibraryIsNeverBoundAgainAndAMissingOneIsRetried) {
    // The gate's state belongs to the process, so the test starts by clearing it.
    reset_validation_control();
    int asked = 0;
    // Finding no interface isn't remembered, which is why the next call still reaches the old
    // control and judges its version.
    EXPECT_EQ(acquire_validation_control(binder_of(nullptr, nullptr, &asked)), nullptr);
    EXPECT_EQ(asked, 2) << "both names";
    FakeControl old(u"1.15.3.0.436");
    EXPECT_EQ(acquire_validation_control(binder_of(&old, nullptr)), nullptr);
    // A control refused for its version is given back at once.
    EXPECT_EQ(old.releases, 1);
    FakeControl recent(u"1.16.0.0.0");
    // The counter restarts so that 0 afterwards proves the binder wasn't consulted, even though it
    // now offers an acceptable version.
    asked = 0;
    EXPECT_EQ(acquire_validation_control(binder_of(&recent, nullptr, &asked)), nullptr);
    EXPECT_EQ(asked, 0) << "refused for the rest of the process";

    reset_validation_control();
    EXPECT_EQ(acquire_validation_control(binder_of(&recent, nullptr)), &recent);
    // This binder offers nothing, so the control returned must be the one kept from the call
    // before.
    EXPECT_EQ(acquire_validation_control(binder_of(nullptr, nullptr)), &recent);
    // Clears the gate before recent goes out of scope; otherwise it would keep a pointer to a dead
    // stack object.
    reset_validation_control();
}

TEST(HashProvider, DigestPathsAndFlags) {
    struct Case {
        const char16_t* path;
        const char16_t* hashed;
    };
    for (const Case c : {Case{u"\\\\?\\UNC\\srv\\share\\a.exe", u"\\??\\UNC\\srv\\share\\a.exe"},
                         Case{u"\\\\srv\\share\\x.dll", u"\\??\\UNC\\srv\\share\\x.dll"},
                         Case{u"\\\\?\\D:\\a.exe", u"D:\\a.exe"}, Case{u"D:\\x.dll", u"D:\\x.dll"}})
        EXPECT_EQ(normalise_digest_path(c.path), c.hashed) << int(c.hashed[0]);

    FakeUtils utils;
    {
        // The inner scope destroys the calculator before the checks, so its release of the
        // interface can be counted. The three calls share one binding, hence a single release.
        DwtHashCalculator calculator(binder_of(nullptr, &utils));
        std::uint8_t out[32];
        calculator.ComputeMD5(u"C:\\a", out, false);
        calculator.ComputeSHA1(u"C:\\a", out, true);
        calculator.ComputeSHA256(u"C:\\a", out, false);
        DwtHashCalculator unbound(binder_of(nullptr, nullptr));
        // With no interface to bind, the call fails with 5 instead of falling back to another way
        // of hashing.
        EXPECT_EQ(unbound.ComputeSHA1(u"C:\\a", out, true), 5u);
    }
    ASSERT_EQ(utils.calls.size(), 3u);
    EXPECT_EQ(utils.calls[0].algorithm, 1u);
    EXPECT_EQ(utils.calls[0].flags, 0u);
    EXPECT_EQ(utils.calls[1].size, 20u);
    EXPECT_EQ(utils.calls[1].flags, 0x10200u);
    // The flags depend on the algorithm as well as the bool: MD5 and SHA-256 were both asked with
    // false, yet got 0 and 0x20000.
    EXPECT_EQ(utils.calls[2].flags, 0x20000u);
    EXPECT_EQ(utils.releases, 1);
}

// The provider's one call for all three digests.
class FakeCalculator final : public IRvnHashCalculator {
public:
    // The single-digest methods fail, so a provider that used them instead of ComputeDigests would
    // fail the test.
    std::uint32_t ComputeMD5(const char16_t*, std::uint8_t*, bool) override { return 1; }
    std::uint32_t ComputeSHA1(const char16_t*, std::uint8_t*, bool) override { return 1; }
    std::uint32_t ComputeSHA256(const char16_t*, std::uint8_t*, bool) override { return 1; }
    std::uint32_t ComputeDigests(const char16_t* path, FileDigests& out) override {
        paths.push_back(path);
        // Written even when the call is about to fail, so the test can tell that a failed call's
        // digest isn't passed on.
        std::memset(out.sha1, 20, sizeof out.sha1);
        return fail ? 5 : 0;
    }
    std::vector<std::u16string> paths;
    bool fail = false;
};

TEST(HashProvider, AllFourAttributesOrNoneAndEveryCallCounted) {
    auto host = std::make_shared<TestHost>();
    auto io = std::make_shared<BytesIoManager>();
    io->files[u"\\\\srv\\share\\a.exe"] = std::vector<std::uint8_t>(1234, 1);
    auto owned = std::make_unique<FakeCalculator>();
    // The reference is taken before ownership moves to the provider, and is valid for as long as
    // the provider lives.
    FakeCalculator& calculator = *owned;
    RecordingStatistics statistics;
    CHashDataProvider provider(host, &statistics, std::move(owned));
    ASSERT_TRUE(provider.Register());
    EXPECT_EQ(host->served_by(RVN_ITEM_ID_FILE_SIZE_BYTES), 1u);

    auto object = file_object(io, u"\\\\srv\\share\\a.exe");
    RvnItem sha1 = typed(RVN_ITEM_ID_FILE_SHA1);
    ASSERT_EQ(host->Collect(nullptr, object.get(), &sha1, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(sha1.value.length, 20u);
    RvnItem size = typed(RVN_ITEM_ID_FILE_SIZE_BYTES), sha256 = typed(RVN_ITEM_ID_FILE_SHA256);
    // Size and SHA-256 come from the object without another Collect: the request for SHA-1 stored
    // them as well.
    ASSERT_EQ(object->GetAttribute(size), 0u);
    EXPECT_EQ(size.value.get_uint64(), 1234u);
    EXPECT_EQ(object->GetAttribute(sha256), 0u);
    // The calculator receives the normalised path, not the one the object was opened with.
    EXPECT_EQ(calculator.paths, std::vector<std::u16string>{u"\\??\\UNC\\srv\\share\\a.exe"}) << "one call";

    calculator.fail = true;
    // A new object, since the first already holds the four attributes and could answer without the
    // calculator.
    auto failing = file_object(io, u"\\\\srv\\share\\a.exe");
    RvnItem md5 = typed(RVN_ITEM_ID_FILE_MD5);
    EXPECT_EQ(host->Collect(nullptr, failing.get(), &md5, 1, nullptr, 0, 0), 6u);
    EXPECT_NE(failing->GetAttribute(md5), 0u) << "no digest delivered alone";

    RvnProviderDetails details;
    std::uint32_t count = 0;
    RvnItem* items = nullptr;
    EXPECT_EQ(provider.Provide(nullptr, RvnItem{}, kObjectFile, nullptr, nullptr, &details, &count, &items), 1u);
    EXPECT_EQ(details.value, 2u);
    // Two collects and one direct call make three: the timing covers the failed digest and the
    // call without an object or stream as well.
    EXPECT_EQ(statistics.timed["ComputeFileHash"], 3u);
}

// One pass over the file for all three digests, in bounded chunks; an unchanged file is
// not read again, a changed one is.
TEST(HashCalculator, OnePassBoundedChunksAndAnUnchangedFileIsNotReadAgain) {
    halvo::testing::TempDir dir;
    const auto file = dir / "big.bin";
    constexpr std::uint64_t kSize = 64ull << 20;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: the file's size costs no memory here
        // Puts three non-zero bytes at the 32 MiB mark, so a pass that skipped or reordered chunks
        // would give other digests.
        ASSERT_EQ(::pwrite(fd, "abc", 3, kSize / 2), 3);
        ::close(fd);
    }
    std::uint64_t bytes = 0;
    std::size_t largest = 0;
    DwtHashCalculator calculator(binder_of(nullptr, nullptr), [&](int fd, void* buffer, std::size_t size, off_t offset) {
        largest = std::max(largest, size);
        const ssize_t n = ::pread(fd, buffer, size, offset);
        // Only positive results are added: pread returns -1 on error, which as an unsigned 64-bit
        // number would wreck the total.
        if (n > 0) bytes += static_cast<std::uint64_t>(n);
        return n;
    });
    const std::u16string path = *host::trust::system_path_from_linux(file);

    FileDigests first;
    ASSERT_EQ(calculator.ComputeDigests(path.c_str(), first), 0u);
    EXPECT_EQ(bytes, kSize) << "one pass";
    EXPECT_EQ(first.bytes_read, kSize);
    EXPECT_LE(largest, std::size_t{1} << 20) << "chunks, never the whole file";
    // The digests of the same bytes computed apart.
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    for (auto [md, digest, size] : {std::tuple{EVP_md5(), first.md5, 16}, std::tuple{EVP_sha1(), first.sha1, 20},
                                    std::tuple{EVP_sha256(), first.sha256, 32}}) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(c, md, nullptr), 1);
        for (std::uint64_t at = 0; at < kSize; at += zeros.size()) {
            std::vector<std::uint8_t> chunk = zeros;
            // The loop advances by 1 MiB, so it lands exactly on the 32 MiB mark in its 33rd
            // round, and the expected bytes match the file.
            if (at == kSize / 2) std::memcpy(chunk.data(), "abc", 3);
            EVP_DigestUpdate(c, chunk.data(), chunk.size());
        }
        std::uint8_t expected[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(c, expected, &n);
        EVP_MD_CTX_free(c);
        EXPECT_EQ(std::memcmp(digest, expected, static_cast<std::size_t>(size)), 0) << size;
    }

    FileDigests again;
    // The count of opens is taken just before the second call, so any difference is due to that
    // call.
    const std::uint64_t opens = host::fs::opens_by_name();
    ASSERT_EQ(calculator.ComputeDigests(path.c_str(), again), 0u);
    EXPECT_EQ(bytes, kSize) << "an unchanged file is not read again";
    EXPECT_EQ(host::fs::opens_by_name(), opens) << "nor opened";
    // A bytes_read of 0 marks an answer given from memory, while its digests are still filled in.
    EXPECT_EQ(again.bytes_read, 0u);
    EXPECT_EQ(std::memcmp(again.sha256, first.sha256, 32), 0);

    halvo::testing::write_file(file, "changed");
    FileDigests changed;
    ASSERT_EQ(calculator.ComputeDigests(path.c_str(), changed), 0u);
    // The new content is 7 bytes long, so exactly that much is added to the running total.
    EXPECT_EQ(bytes, kSize + 7) << "a changed file is hashed again";
    EXPECT_NE(std::memcmp(changed.sha256, first.sha256, 32), 0);

    EXPECT_NE(calculator.ComputeDigests((path + u".missing").c_str(), changed), 0u);
}

// The digests of `bytes` computed apart, in one call each.
FileDigests separate_digests(const std::string& bytes) {
    FileDigests d;
    EVP_Digest(bytes.data(), bytes.size(), d.md5, nullptr, EVP_md5(), nullptr);
    EVP_Digest(bytes.data(), bytes.size(), d.sha1, nullptr, EVP_sha1(), nullptr);
    EVP_Digest(bytes.data(), bytes.size(), d.sha256, nullptr, EVP_sha256(), nullptr);
    return d;
}

// Uses EXPECT because ASSERT can't return from a function with a result; on failure the caller
// gets a default identity.
host::fs::FileIdentity identity_of(const std::filesystem::path& file) {
    host::fs::FileIdentity id;
    std::error_code ec;
    EXPECT_TRUE(host::fs::identity_of(host::LinuxPath(file), false, id, ec)) << ec.message();
    return id;
}

// The coarse clock moves every few milliseconds.
void wait_until_settled(const std::filesystem::path& file) {
    // Reads the identity afresh each round and sleeps 1 ms between rounds, giving up after 1000 so
    // that a stuck clock fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !identity_of(file).settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(identity_of(file).settled());
}

// Leaves out bytes_read on purpose: it differs between a file just read and the same digests
// recalled from memory.
bool same_digests(const FileDigests& a, const FileDigests& b) {
    return std::memcmp(a.md5, b.md5, 16) == 0 && std::memcmp(a.sha1, b.sha1, 20) == 0 &&
           std::memcmp(a.sha256, b.sha256, 32) == 0;
}

// Every consumer holds its own calculator (the rules, the signature checks, the engine
// host): a file one of them read is not read again by another while it is unchanged, the
// shared digests are those of the bytes, and a changed file (same size) is read again.
TEST(HashCalculator, DigestsOfAFileAreSharedByEveryCalculatorUntilItChanges) {
    halvo::testing::TempDir dir;
    std::string mixed(35 * 1024 + 7, '\0');
    // Gives a varied but repeatable pattern: byte 1 is 131, and byte 7 is 917 + 1 = 918, which
    // keeps 150.
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {{"empty", ""},
                 {"one byte", "a"},
                 {"a small program's size", mixed},
                 {"one chunk and a byte", std::string(DwtHashCalculator::kDigestChunk + 1, 'z')}};
    std::uint64_t read_first = 0, read_second = 0;
    std::size_t largest = 0;
    // Makes a read function tied to one calculator's counter, while largest is shared by both. The
    // captures are references, so these variables must outlive the calculators.
    const auto counting = [&largest](std::uint64_t& bytes) {
        return [&bytes, &largest](int fd, void* buffer, std::size_t size, off_t offset) {
            largest = std::max(largest, size);
            const ssize_t n = ::pread(fd, buffer, size, offset);
            if (n > 0) bytes += static_cast<std::uint64_t>(n);
            return n;
        };
    };
    DwtHashCalculator rules(binder_of(nullptr, nullptr), counting(read_first));
    DwtHashCalculator other(binder_of(nullptr, nullptr), counting(read_second));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        halvo::testing::write_file(file, c.bytes);
        const std::u16string path = *host::trust::system_path_from_linux(file);
        // Digests of an unsettled file aren't kept, so without this wait the second calculator
        // would have to read the file again.
        wait_until_settled(file);
        // The counters run on from the previous case and are cleared once the file is settled.
        read_first = read_second = 0;
        largest = 0;

        FileDigests first, shared;
        ASSERT_EQ(rules.ComputeDigests(path.c_str(), first), 0u);
        EXPECT_EQ(read_first, c.bytes.size());
        // A small file is read through a buffer of about its size, a large one in chunks.
        EXPECT_LE(largest, std::clamp<std::size_t>(c.bytes.size() + 1, 4096, DwtHashCalculator::kDigestChunk));
        EXPECT_TRUE(same_digests(first, separate_digests(c.bytes)));
        ASSERT_EQ(other.ComputeDigests(path.c_str(), shared), 0u);
        EXPECT_EQ(read_second, 0u) << "read once for every calculator";
        EXPECT_TRUE(same_digests(shared, first));

        std::string changed = c.bytes;
        // An empty file has no byte to flip, so its case ends here.
        if (changed.empty()) continue;
        // Flips the lowest bit of the middle byte and keeps the length, so the change can't be
        // noticed by size.
        changed[changed.size() / 2] ^= 1;
        halvo::testing::write_file(file, changed);
        FileDigests again;
        ASSERT_EQ(other.ComputeDigests(path.c_str(), again), 0u);
        // The counter was still 0 after the shared answer, so it now equals this one reading.
        EXPECT_EQ(read_second, changed.size()) << "a changed file is read again";
        EXPECT_TRUE(same_digests(again, separate_digests(changed)));
        // Changed in the clock's current tick, a same-size write could follow with the same
        // identity: its digests are not kept until the clock moved on.
        if (!identity_of(file).settled()) {
            read_first = 0;
            ASSERT_EQ(rules.ComputeDigests(path.c_str(), again), 0u);
            EXPECT_EQ(read_first, changed.size()) << "an unsettled file's digests were kept";
        }
    }
}

// A name is resolved under the rules for users' paths, for the memo's look as for the
// read: a /proc magic link (another process's folders, say) leads to no digest, whether
// the file behind it was hashed lately or never.
TEST(HashCalculator, APathThroughAMagicLinkGetsNoDigest) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "hashed", "abc");
    halvo::testing::write_file(dir / "fresh", "def");
    DwtHashCalculator calculator(binder_of(nullptr, nullptr));
    FileDigests digests;
    // Puts this file's digests in memory, so the loop covers a name that could be answered without
    // reading and one that couldn't.
    ASSERT_EQ(calculator.ComputeDigests(host::trust::system_path_from_linux(dir / "hashed")->c_str(), digests), 0u);
    // The descriptor's entry under /proc/self/fd is the magic link; O_PATH is enough, since the
    // folder is only passed through.
    const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (const char* name : {"hashed", "fresh"}) {
        SCOPED_TRACE(name);
        const auto magic = host::trust::system_path_from_linux("/proc/self/fd/" + std::to_string(folder) + "/" + name);
        ASSERT_TRUE(magic);
        EXPECT_EQ(calculator.ComputeDigests(magic->c_str(), digests), static_cast<std::uint32_t>(ERROR_CANT_RESOLVE_FILENAME));
    }
    ::close(folder);
}

// While the service holds a file open for an access it judges (a lend), the digests read
// the judged bytes through that descriptor: no open by name (which the service's own sensor
// would have to answer), and the holder's position stays where it was. A descriptor that
// cannot read, another file, or a lend that ended, and the file is opened as before.
TEST(HashCalculator, AFileHeldOpenForItsAccessIsReadThroughThatDescriptor) {
    halvo::testing::TempDir dir;
    enum class Lent { kThisFile, kOtherFile, kEnded, kNone };
    const struct {
        const char* name;
        int flags;
        Lent lent;
        bool through_lend;
    } cases[] = {{"read-only", O_RDONLY, Lent::kThisFile, true},
                 {"read-write", O_RDWR, Lent::kThisFile, true},
                 {"write-only", O_WRONLY, Lent::kThisFile, false},
                 {"path only", O_PATH, Lent::kThisFile, false},
                 {"another file of the same bytes", O_RDONLY, Lent::kOtherFile, false},
                 {"a lend that ended", O_RDONLY, Lent::kEnded, false},
                 {"none", O_RDONLY, Lent::kNone, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file each: its digests are in no memo.
        const std::string bytes = std::string(5000, 'q') + std::to_string(n++);
        const auto file = dir / ("f" + std::to_string(n));
        const auto other = dir / ("g" + std::to_string(n));
        halvo::testing::write_file(file, bytes);
        halvo::testing::write_file(other, bytes);
        // In the other-file case the bytes are the same and only the file's identity differs, so
        // equal digests prove nothing there and the count of opens has to.
        const int held = ::open((c.lent == Lent::kOtherFile ? other : file).c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // Moves the holder to offset 3, so a read that used the descriptor's own position would
        // show up later. An O_PATH descriptor can't seek and is left out.
        if (!(c.flags & O_PATH)) ASSERT_EQ(::lseek(held, 3, SEEK_SET), 3);
        std::optional<host::fs::Lend> lend;
        if (c.lent != Lent::kNone) lend.emplace(held);
        // Ends the lend while the descriptor stays open, so the open count shows that it is the
        // lend that matters.
        if (c.lent == Lent::kEnded) lend.reset();

        DwtHashCalculator calculator(binder_of(nullptr, nullptr));
        const std::uint64_t opens = host::fs::opens_by_name();
        FileDigests digests;
        ASSERT_EQ(calculator.ComputeDigests(host::trust::system_path_from_linux(file)->c_str(), digests), 0u);
        EXPECT_EQ(host::fs::opens_by_name() - opens, c.through_lend ? 0u : 1u);
        EXPECT_TRUE(same_digests(digests, separate_digests(bytes)));
        EXPECT_EQ(digests.bytes_read, bytes.size());
        if (!(c.flags & O_PATH)) EXPECT_EQ(::lseek(held, 0, SEEK_CUR), 3) << "the holder's position moved";
        // The lend ends before the descriptor is closed, so it never refers to a closed number.
        lend.reset();
        ::close(held);
    }
}

// A lend reads for whoever may read the file: a user who may not gets no digest of a file
// the service holds open, as without the lend.
TEST(RootHashCalculator, ALentFileStillNeedsTheCallersRightToRead) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir;
    // Lets other users pass through the folder, so the refusal below comes from the file's own
    // mode 0600.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto file = dir / "root-only";
    halvo::testing::write_file(file, "only root reads this");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const host::fs::Lend lend(held);
    // Makes sure the lend is in force; without it, the refusal would say nothing about lent files.
    ASSERT_TRUE(lend.lent());
    const std::u16string path = *host::trust::system_path_from_linux(file);
    // Starts at the success value, so if the thread returns early because impersonation failed,
    // the final check still fails.
    std::uint32_t as_user = 0;
    FileDigests digests;
    // The user's identity is taken on a thread of its own, which leaves the test's main thread as
    // root.
    std::thread t([&] {
        host::process::ImpersonationScope as({65534, 65534, {}, 0});
        ASSERT_TRUE(as.active());
        DwtHashCalculator calculator(binder_of(nullptr, nullptr));
        as_user = calculator.ComputeDigests(path.c_str(), digests);
    });
    t.join();
    EXPECT_NE(as_user, 0u);
    // Compared with a default value: the refused call must leave no partial digest behind.
    EXPECT_TRUE(same_digests(digests, FileDigests{}));
    ::close(held);
}

TEST(DwtProvider, ValidationAtTheDetectionCommitAndFailures) {
    auto host = std::make_shared<TestHost>();
    auto io = std::make_shared<BytesIoManager>();
    io->files[u"C:\\a.exe"] = {'M', 'Z'};
    FakeControl control(u"1.16.0.0.0");
    CDwtDataProvider provider(host, binder_of(&control, nullptr));
    ASSERT_TRUE(provider.Register());
    RuleRunRecord commit;
    // The event id chooses the flags: this one makes the provider pass 0x80, while 0x9030 below
    // passes 0.
    commit.event_id = 0x9100;
    auto object = file_object(io, u"C:\\a.exe");
    RvnItem state = typed(0x205CA4);
    ASSERT_EQ(host->Collect(&commit, object.get(), &state, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(state.value.get_uint32(), kDwtStateValid);
    RvnItem privileges = typed(0x205DA4);
    RuleRunRecord other;
    other.event_id = 0x9030;
    // A new object for the same path, so nothing stored by the first validation can answer the
    // request.
    auto second = file_object(io, u"C:\\a.exe");
    control.fail = true;
    EXPECT_EQ(host->Collect(&other, second.get(), &privileges, 1, nullptr, 0, 0), kProviderStillMissing);
    // Both calls appear in order, the failing one included, because the fake records before it
    // fails.
    EXPECT_EQ(control.seen_flags, (std::vector<DWORD>{0x80, 0}));

    CDwtDataProvider unbound(host, binder_of(nullptr, nullptr));
    std::uint32_t count = 0;
    RvnItem* items = nullptr;
    BytesStream stream(u"C:\\a.exe", {});
    EXPECT_EQ(unbound.Provide(nullptr, RvnItem{}, kObjectFile, nullptr, &stream, nullptr, &count, &items), 5u);
    // The result is 1 and not 5, although this provider has no control either: the kind of object
    // is checked before the library is needed.
    EXPECT_EQ(unbound.Provide(nullptr, RvnItem{}, kObjectCertificate, nullptr, &stream, nullptr, &count, &items), 1u);
}

}  // namespace
}  // namespace providers_test
