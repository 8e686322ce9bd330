/*
 * Checks the file stream against real files: lazy opening, the ends of the range, failed opens,
 * cached blocks after a close, duplicates, and access through the filter library. Files are filled
 * by pattern() and read back with read_at(), so a wrong offset shows up as wrong bytes. IsOpen()
 * and IsOpenAttempted() then tell whether the bytes came from the cache or needed the file. One
 * test runs readers against a closer on a shared lock, and the last one needs root because it
 * reads on behalf of another user's process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstring>

#include "host/loader/loader.h"
#include "host/namecache/namecache.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "reputation/engine/files/basic_file.h"
#include "reputation/engine/files/stealth.h"
#include "reputation/provider/base/file_type.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using halvo::testing::ChildProcess;
using halvo::testing::TempDir;
using Rvn::CBasicFile;

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    // The second term shifts the bytes by 5 for each 16384-byte stretch, so that equal offsets in
    // neighbouring stretches differ: offset 0 gives 0, offset 16384 gives 5.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 16384 * 5) & 0xFF);
    return s;
}

std::string read_at(Rvn::IRvnFileStream& f, std::uint64_t at, std::uint32_t n, bool* ok = nullptr) {
    std::string out(n, '\0');
    std::uint32_t got = 0;
    // A failed seek skips the read and leaves got at 0, so the result is an empty string. A
    // successful one also lifts the refusal left by an earlier failed seek.
    bool r = f.Seek(at) && f.Read(out.data(), n, &got);
    if (ok) *ok = r;
    out.resize(got);
    return out;
}

class BasicFile : public ::testing::Test {
  protected:
    fs::path make(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        halvo::testing::write_file(p, bytes);
        return p;
    }
    TempDir dir_;
};

TEST_F(BasicFile, OpensLazilyAndReadsARealFile) {
    const std::string data = pattern(40000);
    CBasicFile f(wide(make("f", data)).c_str(), nullptr, 0);
    std::uint32_t got = 7;
    char byte;
    EXPECT_TRUE(f.Read(&byte, 0, &got));
    EXPECT_FALSE(f.IsOpenAttempted()) << "a read of nothing opens nothing";
    EXPECT_EQ(f.GetSize(), data.size());
    EXPECT_TRUE(f.IsOpen());
    // The range crosses offset 16384, where the pattern shifts: 4 bytes come before it and 6
    // after, ending at 16390.
    EXPECT_EQ(read_at(f, 16380, 10), data.substr(16380, 10));
    EXPECT_EQ(f.GetPosition(), 16390u);
    // At the end: true with nothing; beyond it the seek fails and so do reads after it.
    bool ok = false;
    EXPECT_EQ(read_at(f, data.size(), 4, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(f.Seek(data.size() + 1));
    EXPECT_FALSE(f.Read(&byte, 1, &got));
    // Seeking back into the file makes the stream readable again.
    EXPECT_EQ(read_at(f, 0, 3), data.substr(0, 3));
    EXPECT_EQ(f.GetLastOpenError(), 0);
}

TEST_F(BasicFile, AMissingFileReadsNothingAndKeepsItsError) {
    CBasicFile f(wide(dir_ / "absent").c_str(), nullptr, 0);
    EXPECT_EQ(f.GetLastOpenError(), 0);
    char buffer[4];
    // Starts at a value other than 0, to show that the failing read clears the count itself.
    std::uint32_t got = 9;
    EXPECT_FALSE(f.Read(buffer, 4, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f.GetLastOpenError(), static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(f.IsOpenAttempted());
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.GetSize(), 0u);
    EXPECT_FALSE(f.Seek(0)) << "nothing to position in after a failed open";
}

TEST_F(BasicFile, AClosedStreamServesItsCachedBlocksAndReopensForTheRest) {
    const std::string data = pattern(50000);
    const fs::path p = make("f", data);
    CBasicFile f(wide(p).c_str(), nullptr, 0);
    EXPECT_EQ(read_at(f, 100, 50), data.substr(100, 50));
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.IsOpenAttempted());
    // The read above ended at 150; closing rewinds the stream.
    EXPECT_EQ(f.GetPosition(), 0u);
    EXPECT_EQ(read_at(f, 200, 50), data.substr(200, 50));
    EXPECT_FALSE(f.IsOpenAttempted()) << "cached bytes need no open";
    // Bytes of an uncached block reopen the file, also across a cached one.
    EXPECT_EQ(read_at(f, 16000, 20000), data.substr(16000, 20000));
    EXPECT_TRUE(f.IsOpen());
}

TEST_F(BasicFile, ADuplicateStartsClosedWithTheCachedBlocks) {
    const std::string data = pattern(40000);
    const fs::path p = make("f", data);
    CBasicFile f(wide(p).c_str(), nullptr, 0);
    EXPECT_EQ(read_at(f, 0, 10), data.substr(0, 10));
    std::unique_ptr<Rvn::IRvnFileStreamEx> copy(f.DuplicateEx());
    EXPECT_FALSE(copy->IsOpen());
    // The size comes from the source, so asking for it does not open the copy, as the check after
    // the next read confirms.
    EXPECT_EQ(copy->GetSize(), data.size());
    EXPECT_EQ(read_at(*copy, 5, 100), data.substr(5, 100));
    EXPECT_FALSE(copy->IsOpenAttempted());
    EXPECT_EQ(read_at(*copy, 20000, 100), data.substr(20000, 100));
    EXPECT_TRUE(copy->IsOpen());
    EXPECT_EQ(std::u16string(copy->GetPath()), wide(p));
}

// The staged filter library's stealth control.
struct FilterLibrary {
    FilterLibrary() {
        module = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyravfa.so").module;
        auto get =
            module ? reinterpret_cast<VyravfaGetInterfaceFn>(GetProcAddress(module, "NotComDllGetInterface"))
                   : nullptr;
        void* p = nullptr;
        if (get && get("AvFiltControl6", &p) == 0) control = static_cast<IAvFiltControl*>(p);
    }
    // The control goes before the module, since its code lives in the library being unloaded.
    ~FilterLibrary() {
        if (control) control->Release();
        if (module) FreeLibrary(module);
    }
    HMODULE module = nullptr;
    IAvFiltControl* control = nullptr;
};

TEST_F(BasicFile, StealthAccessReadsThroughTheFilterLibrary) {
    FilterLibrary lib;
    ASSERT_NE(lib.control, nullptr);
    auto* stealth = new Rvn::CRvnStealth<IAvFiltControl>(lib.control);
    const std::string data = pattern(20000);
    // Only growth of the counter is checked, so reads counted earlier do not matter.
    const std::uint64_t reads = Metrics::module_counters().Get(Metrics::kStealthReads);
    {
        // The inner block ends both streams before the stealth object is destroyed: they don't own
        // it, and closing an open stream calls it. The control lives on in lib until the test
        // returns.
        CBasicFile f(wide(make("f", data)).c_str(), stealth, 0);
        EXPECT_EQ(f.GetSize(), data.size());
        EXPECT_EQ(read_at(f, 16000, 4000), data.substr(16000, 4000));
        EXPECT_GT(Metrics::module_counters().Get(Metrics::kStealthReads), reads);
        CBasicFile missing(wide(dir_ / "absent").c_str(), stealth, 0);
        EXPECT_EQ(missing.GetSize(), 0u);
        EXPECT_NE(missing.GetLastOpenError(), 0);
    }
    stealth->Destroy();
}

// Collections share one stream while providers close it: the readers hold the owner's
// mutex around each seek-and-read, the closer calls Close bare. The stream takes the
// same mutex, so a close never pulls the file from under a reader's sequence.
TEST_F(BasicFile, ReadersAndACloserOfOneStreamAgree) {
    const std::string data = pattern(300000);
    auto owner = std::make_shared<std::recursive_mutex>();
    CBasicFile f(wide(make("f", data)).c_str(), nullptr, 0, owner);
    constexpr int kReaders = 8;
    std::atomic<int> bad{0}, done{0};
    // One place more than the readers, for this thread, so that closing and reading begin
    // together.
    std::barrier start(kReaders + 1);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 300; ++i) {
                // The modulus keeps all 600 bytes inside the file. For t = 7 and i = 299 the sum
                // 3246618 becomes 252618, and the read ends at 253218 of 300000.
                const std::uint64_t at =
                    (static_cast<std::uint64_t>(t) * 37813 + i * 9973) % (data.size() - 600);
                std::string got;
                {
                    // Without this lock a Close between the seek and the read would rewind the
                    // stream, and the bytes would come from offset 0. The stream locks the same
                    // mutex again inside, which works because it is recursive.
                    std::lock_guard lock(*owner);
                    got = read_at(f, at, 600);
                }
                // Mismatches are counted here and checked once after the join.
                if (got != data.substr(at, 600)) ++bad;
            }
            ++done;
        });
    start.arrive_and_wait();
    while (done.load() < kReaders) f.Close();
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- as root: reading for another user's process ----

class RootBasicFile : public BasicFile {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: reading as another user";
        // The actor runs as uid 1000 and must be able to pass through the directory; otherwise the
        // readable file would be refused too.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    }
};

TEST_F(RootBasicFile, ADuplicateStillReadsAsTheActor) {
    const fs::path secret = make("secret", pattern(100));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const fs::path readable_path = make("open", pattern(100));
    ASSERT_EQ(::chmod(readable_path.c_str(), 0644), 0);
    ChildProcess actor({"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "sh", "-c",
                        "echo ready; exec sleep 60"});
    // The shell prints this only after setpriv has switched the ids, so the token is taken from a
    // process that is already uid 1000. exec keeps the same pid for the sleep.
    ASSERT_TRUE(actor.wait_for_output("ready", std::chrono::seconds(10)));
    const auto pid = static_cast<std::uint32_t>(actor.pid());

    CBasicFile f(wide(secret).c_str(), nullptr, pid);
    ASSERT_TRUE(f.HasToken());
    std::unique_ptr<Rvn::IRvnFileStreamEx> copy(f.DuplicateEx());
    CBasicFile readable(wide(readable_path).c_str(), nullptr, pid);
    std::unique_ptr<Rvn::IRvnFileStreamEx> readable_copy(readable.DuplicateEx());
    // The test itself is root and could read the secret, so a denial shows that both the stream
    // and its copy opened the file as the actor.
    for (Rvn::IRvnFileStreamEx* s : {static_cast<Rvn::IRvnFileStreamEx*>(&f), copy.get()}) {
        char byte;
        std::uint32_t got = 0;
        EXPECT_FALSE(s->Read(&byte, 1, &got));
        EXPECT_EQ(s->GetLastOpenError(), static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
    }
    // The counterpart: a file the actor may read comes through the copy, so the denials above are
    // not just a copy that can't open anything.
    EXPECT_EQ(read_at(*readable_copy, 0, 10), pattern(100).substr(0, 10));
}

}  // namespace
