/*
 * Runs the built profiler library through its exported creator and checks its answers against
 * values the tests work out themselves from the sample files, statx and process ids. The fixture
 * loads the library and creates a profiler for each test; a test hands it an in-memory stream and
 * a CPEFile over that stream, and Take turns the returned list into a map and frees it. The
 * library has to stay loaded until the profiler is released, which member order ensures. The last
 * test steers the double library through its modes and checks its live count.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "host/loader/loader.h"
#include "reputation/server/profiler/profiler.h"
#include "host/trust/system_path.h"
#include "reputation/engine/values.h"
#include "reputation/runtime/rvn_rts.h"
#include "reputation/utils/pe_file.h"
#include "testing/testing.h"

namespace fs = std::filesystem;

namespace {

// A file's bytes under its name in the system's form.
class FileStream : public Rvn::IRvnFileStream {
public:
    // A path with no system form becomes an empty string, and a file that cannot be opened gives
    // zero bytes; neither is reported here.
    explicit FileStream(const fs::path& file) : path_(host::trust::system_path_from_linux(file).value_or(u"")) {
        std::ifstream in(file, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
    }
    IRvnFileStream* Duplicate() override { return nullptr; }
    const char16_t* GetPath() override { return path_.c_str(); }
    std::uint64_t GetSize() override { return bytes_.size(); }
    // The end itself is a valid position; anything beyond it is refused and leaves the position as
    // it was. This keeps position_ at or below the size, which the subtraction in Read relies on.
    bool Seek(std::uint64_t position) override {
        if (position > bytes_.size()) return false;
        position_ = position;
        return true;
    }
    std::uint64_t GetPosition() override { return position_; }
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* read) override {
        // A read near the end is cut short and still succeeds: with 10 bytes, position 8 and a
        // length of 4, it delivers 2, and the next read delivers 0.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, bytes_.size() - position_));
        if (n) std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        *read = n;
        return true;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::u16string path_;
    std::string bytes_;
    std::uint64_t position_ = 0;
};

using Features = std::map<std::uint32_t, std::uint64_t>;

// Takes over a list: its values, then its block freed as a receiver does.
Features Take(Rvn::RvnProfilerItemList& list) {
    Features out;
    for (std::uint64_t i = 0; i < list.count; ++i) {
        out[list.entries[i].id] = list.entries[i].value.get_uint64();
        // The items live in a raw byte block, so each one is destroyed by hand, after its value is
        // read and before the block is freed.
        list.entries[i].~RvnItem();
    }
    // entries points just past the 8-byte count, so the address to free lies 8 bytes before it.
    // The list must therefore come from a call that succeeded.
    Rvn::RvnFree(reinterpret_cast<std::uint8_t*>(list.entries) - 8);
    return out;
}

// Holds the loaded module for its own lifetime. create stays null if either the load or the lookup
// fails, so tests check it before anything else. Objects made by the library must be released
// before this is destroyed, since their code is unloaded with it.
struct Library {
    HMODULE module = nullptr;
    Rvn::CreateIRvnProfilerFn create = nullptr;
    explicit Library(const fs::path& file) {
        module = host::loader::load_library(file).module;
        if (module) create = reinterpret_cast<Rvn::CreateIRvnProfilerFn>(GetProcAddress(module, "CreateIRvnProfiler"));
    }
    ~Library() {
        if (module) FreeLibrary(module);
    }
    template <class F>
    F bind(const char* name) {
        // The cast is unchecked: F has to match the export's real signature. Call this only once
        // the module is known to be loaded.
        return reinterpret_cast<F>(GetProcAddress(module, name));
    }
};

// Lets unique_ptr give back a reference through Release; the interface's destructor is protected,
// so a plain delete would not compile.
struct Released {
    void operator()(Rvn::IRvnProfiler* p) const {
        if (p) p->Release();
    }
};
using Profiler = std::unique_ptr<Rvn::IRvnProfiler, Released>;

class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.create) << "libRvnProfiler.so did not load";
        // The creator returns one reference, which the unique_ptr takes over without an AddRef.
        profiler.reset(library.create(0));
        ASSERT_TRUE(profiler);
    }
    // Each call builds its own stream and CPEFile, so concurrent callers share the profiler but no
    // read position. The check is an EXPECT because a gtest ASSERT cannot be used in a function
    // that returns a value.
    Features Static(const fs::path& file, std::uint32_t pid = 0) {
        FileStream stream(file);
        CPEFile pe(&stream);
        Rvn::RvnProfilerItemList list{};
        EXPECT_EQ(profiler->GetStaticFileFeatures(&stream, pid, &pe, &list), 0u);
        return Take(list);
    }
    // Declared before profiler and so destroyed after it: the final Release still runs code inside
    // the library.
    Library library{halvo::testing::staging_install_dir() / "libRvnProfiler.so"};
    Profiler profiler;
};

std::uint64_t FileTimeOf(const fs::path& file) {
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
    // Not every file system records a birth time; the returned mask says whether it is there, and
    // the change time stands in when it is not.
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    // Moves the epoch from 1970 to 1601 and counts in units of 100 ns. One second and 500 ns after
    // 1970 gives 11644473601 * 10000000 + 5 = 116444736010000005.
    return (static_cast<std::uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull + t.tv_nsec / 100;
}

// Every feature the verification samples carry, as the verification rules read them.
TEST_F(ProfilerTest, BuiltSamplesGiveTheirProfileValues) {
    Rvn::RvnProfilerFeatureArray asked{0, nullptr};
    ASSERT_NE(profiler->GetFileFeatureList(&asked), 0u);
    // The first call only wrote the count; this vector supplies that many zeroed entries for the
    // second call to fill.
    std::vector<Rvn::RvnProfilerFeature> listed(asked.count);
    asked.features = listed.data();
    ASSERT_NE(profiler->GetFileFeatureList(&asked), 0u);

    for (const char* name : {"HALVOINSTALLTEST.EXE", "HALVOHARNESS1.EXE", "HALVOTRV3SAMPLE.EXE"}) {
        SCOPED_TRACE(name);
        const fs::path file = fs::path(PROFILER_SAMPLES) / name;
        FileStream bytes(file);
        // The PE header offset read below occupies bytes 0x3C to 0x3F, so the file must hold at
        // least 0x40 bytes.
        ASSERT_GT(bytes.bytes().size(), 0x40u);
        std::uint32_t pe_offset = 0;
        std::uint16_t sections = 0;
        std::memcpy(&pe_offset, bytes.bytes().data() + 0x3C, 4);
        // The section count follows the 4-byte PE signature and the 2-byte machine field: with a
        // header at 0x80 it is read from 0x86.
        std::memcpy(&sections, bytes.bytes().data() + pe_offset + 6, 2);

        Features f = Static(file);
        FileStream stream(file);
        CPEFile pe(&stream);
        Rvn::RvnProfilerItemList list{};
        ASSERT_EQ(profiler->GetFileEnvironmentFeatures(&stream, 0, 0, &pe, &list), 0u);
        // The listed features are split between two calls, so both answers are joined. For an id
        // present in both, merge keeps the static value.
        f.merge(Take(list));
        for (const Rvn::RvnProfilerFeature& d : listed) {
            const std::uint32_t id = d.id;  // packed: read it out first
            EXPECT_TRUE(f.contains(id)) << std::hex << id;
        }
        // With each listed id found above, equal sizes mean that nothing unlisted came back,
        // provided the list has no duplicates. This has to precede the lookups below, because
        // operator[] adds a missing id with value 0.
        EXPECT_EQ(f.size(), listed.size());

        EXPECT_EQ(f[RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE], bytes.bytes().size());
        EXPECT_EQ(f[RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS], sections);
        EXPECT_EQ(sections, 3u);
        EXPECT_EQ(f[RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS], 1u);
        EXPECT_EQ(f[RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_DLL_IMPORTS], 1u);
        EXPECT_EQ(f[RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME], FileTimeOf(file));
        // Five shares, none empty, nothing above them.
        for (std::uint32_t id : {std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS},
                                 std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_VIRTUAL_SECTION_RATIOS}}) {
            const std::uint64_t ratios = f[id];
            // Each share takes one byte, the lowest first, so five fill 40 bits and the mask
            // covers the upper 24. A value ending in 0x0A14 has 20 as share 0 and 10 as share 1.
            EXPECT_EQ(ratios & 0xFFFFFF0000000000, 0u) << std::hex << ratios;
            for (int i = 0; i < 5; ++i) EXPECT_NE((ratios >> (8 * i)) & 0xFF, 0u) << std::hex << ratios;
        }
        // The code share of the file: one 0x200-byte section.
        EXPECT_EQ((f[RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS] >> 8) & 0xFF,
                  0x200 * 100 / bytes.bytes().size());
        // (The location mask is left out: it names the folder the build tree sits in.)
        for (std::uint32_t id :
             {RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME,
              RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, RVN_ITEM_ID_PROFILE_FEATURE_PUBLIC_PACKER_TYPE,
              RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE, RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE,
              RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_EXPORTS,
              RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE, RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK,
              RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK,
              RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS,
              RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE,
              RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED, RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE})
            EXPECT_EQ(f[id], 0u) << std::hex << id;
    }
}

// The same answers from many threads at once.
TEST_F(ProfilerTest, ConcurrentCallsAgree) {
    const fs::path file = fs::path(PROFILER_SAMPLES) / "HALVOINSTALLTEST.EXE";
    // Computed before the threads start, as the single-threaded reference for the 8 * 20 = 160
    // calls that follow.
    const Features expected = Static(file);
    std::vector<std::thread> threads;
    std::atomic<int> differing{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (Static(file) != expected) ++differing;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(differing, 0);
}

// Process features from /proc: this test process, started by its parent, of its own image.
TEST_F(ProfilerTest, ProcessFeaturesComeFromProc) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    FileStream image(self), other(fs::path(PROFILER_SAMPLES) / "HALVOINSTALLTEST.EXE");
    CPEFile image_pe(&image), other_pe(&other);
    struct Case {
        const char* what;
        FileStream* stream;
        CPEFile* pe;
        std::uint32_t target, actor;
        std::uint64_t mask;
    };
    // Running as effective user 0 adds bit 0x2 wherever this process is the target; the gone
    // process expects 0 whoever runs the test.
    const std::uint64_t root = geteuid() == 0 ? 0x2 : 0;
    // The gone process uses 0x7FFFFFF0, which is above the highest pid Linux hands out, so it
    // cannot match a running process.
    const Case cases[] = {
        {"own image, parent acting", &image, &image_pe, std::uint32_t(getpid()), std::uint32_t(getppid()), 0x5 | root},
        {"other file, no actor", &other, &other_pe, std::uint32_t(getpid()), 0, root},
        {"gone process", &other, &other_pe, 0x7FFFFFF0, std::uint32_t(getpid()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rvn::RvnProfilerItemList list{};
        // For a stream that is not a PE file only the refusal is checked, and the case's mask is
        // not compared.
        if (!c.pe->IsValid()) {
            // Our own image is ELF: not a PE file, which the profiler refuses.
            EXPECT_NE(profiler->GetProcessFeatures(c.stream, c.target, c.actor, c.pe, &list), 0u);
            continue;
        }
        ASSERT_EQ(profiler->GetProcessFeatures(c.stream, c.target, c.actor, c.pe, &list), 0u);
        EXPECT_EQ(Take(list)[RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK], c.mask);
    }
    Rvn::RvnProfilerItemList list{};
    ASSERT_EQ(profiler->GetWindowsAppFeature(&other, 1, 0, &other_pe, &list), 0u);
    EXPECT_EQ(Take(list)[RVN_ITEM_ID_PROFILE_FEATURE_WINDOWS_APP], 1u);
}

TEST_F(ProfilerTest, BadArgumentsAreRefused) {
    FileStream stream(fs::path(PROFILER_SAMPLES) / "HALVOINSTALLTEST.EXE");
    CPEFile pe(&stream);
    Rvn::RvnProfilerItemList list{};
    EXPECT_NE(profiler->GetStaticFileFeatures(&stream, 0, &pe, nullptr), 0u);
    EXPECT_NE(profiler->GetStaticFileFeatures(nullptr, 0, &pe, &list), 0u);
    EXPECT_NE(profiler->GetStaticFileFeatures(&stream, 0, nullptr, &list), 0u);
    // The refused calls must leave the list untouched, so there is no block to free here.
    EXPECT_EQ(list.entries, nullptr);
    // Room for a single entry, fewer than the file feature list has: the profiler must refuse
    // outright instead of filling part of the array.
    Rvn::RvnProfilerFeatureArray small{1, nullptr};
    Rvn::RvnProfilerFeature one{};
    small.features = &one;
    EXPECT_EQ(profiler->GetFileFeatureList(&small), 0u) << "an array too short is not served";
    EXPECT_EQ(profiler->GetFileFeatureList(nullptr), 0u);
}

TEST(ProfilerDouble, ModesSteerTheFailurePaths) {
    Library library(fs::path(PROFILER_FIXTURES) / "libRvnProfilerDouble.so");
    ASSERT_TRUE(library.create);
    auto set = library.bind<void (*)(int)>("RvnProfilerDoubleSet");
    auto live = library.bind<int (*)()>("RvnProfilerDoubleLive");
    ASSERT_TRUE(set && live);
    set(1);
    EXPECT_EQ(library.create(0), nullptr);
    set(2);
    // Only mode 1 stops creation, so a profiler can be made in mode 2 and then steered through the
    // remaining modes.
    Profiler p(library.create(0));
    ASSERT_TRUE(p);
    // features stays null throughout, so every served call below writes just the count.
    Rvn::RvnProfilerFeatureArray a{0, nullptr};
    EXPECT_EQ(p->GetFileFeatureList(&a), 0u);
    set(3);
    EXPECT_NE(p->GetFileFeatureList(&a), 0u);
    EXPECT_EQ(a.count, 0u);
    set(0);
    EXPECT_NE(p->GetFileFeatureList(&a), 0u);
    EXPECT_EQ(a.count, 2u);
    EXPECT_NE(p->GetProcessFeatureList(&a), 0u);
    EXPECT_EQ(a.count, 1u);
    set(4);
    Rvn::RvnProfilerItemList list{};
    // Null stream and CPEFile play no part in this failure: the double ignores them, and mode 4
    // alone makes the call fail.
    EXPECT_NE(p->GetStaticFileFeatures(nullptr, 0, nullptr, &list), 0u);
    set(0);
    // One profiler is alive: the attempt in mode 1 built none, and p holds the only reference to
    // the other.
    EXPECT_EQ(live(), 1);
    p.reset();
    EXPECT_EQ(live(), 0);
}

}  // namespace
