// The content library as the reputation module loads it: its exports, what the framework
// gives rules per host version, product and event phase (through the host's trace or the
// product's file), refused files, and reloads that leave no allocation behind.
#include <dlfcn.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host/loader/loader.h"
#include "host/path/drives.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/runtime/rvn_rts.h"
#include "testing/testing.h"

namespace {

using namespace Rvn;
namespace fs = std::filesystem;
using rules_test::wide;

// Tests that read trace or log text load this probe library, whose rules print "probe" lines; the
// export and file version tests load kContent instead.
const fs::path kProbe = fs::path(RULES_FIXTURES) / "libRvnContentProbe.so";
const fs::path kContent = RULES_CONTENT;

// Binary mode keeps "\r\n" as written, which the log file test matches literally. A file that
// cannot be opened reads as an empty string, so a check for absent text alone proves nothing about
// it.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shell answers with a Windows path, so it goes through to_linux before std::filesystem can
// join or open anything below it.
fs::path app_data() {
    char16_t path[MAX_PATH] = {};
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
    std::error_code ec;
    return fs::path(host::path::to_linux(host::WinPath(path), ec).str());
}

// Returns void because the ASSERT macros need that. A failed ASSERT leaves this helper only and
// the calling test goes on, with the failure recorded.
void set_level(const std::u16string& key, std::uint32_t value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, u"ContentLogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

class Content : public ::testing::Test {
protected:
    // Loads the library into a rules host of its own, runs the events, unloads it; the
    // host's trace lines (content lines of products 1 and 28600-28619) or the file's.
    std::string run(const fs::path& library, std::uint32_t product, std::uint32_t number, FivePartVersion version,
                    std::initializer_list<std::uint32_t> events, std::uint32_t* loaded = nullptr) {
        // Declared outside the inner block so that it outlives the manager: the text is gathered
        // after the manager is destroyed and can include lines traced during unload.
        rules_test::TraceLines lines;
        {
            RvnEventManager manager;
            const std::uint32_t rc =
                manager.Initialize(wide(library), product, number, version, FivePartVersion{}, source);
            // Stored before the early return, so a caller can see why a library did not load. The
            // text is then empty and would satisfy every check for absent lines, so callers check
            // this code first.
            if (loaded) *loaded = rc;
            if (rc != 0) return {};
            RvnUrlObject target(u"http://example.test/");
            for (std::uint32_t event : events) {
                // The record and the result list are new for each event, so nothing from one event
                // carries over to the next.
                RuleRunRecord record{};
                record.event_id = event;
                std::vector<BetaRuleRecord> records;
                // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a
                // string; after a failure the remaining events still run.
                EXPECT_EQ(manager.ExecuteRules(record, event, nullptr, &target, {}, {}, {}, records), 0u);
            }
        }
        std::string text;
        // The level is dropped and lines are joined with a newline, so an expected string may
        // itself span lines, as the key list one does.
        for (const auto& [level, line] : lines.all()) text += line + "\n";
        return text;
    }
    // Declared before source, so it is set up first and torn down last, around everything a test
    // does.
    halvo::testing::PrivateRoot root;
    std::shared_ptr<rules_test::DataSource> source = std::make_shared<rules_test::DataSource>();
};

// The build checks that these two are the only exports (rules/exports_check.cmake).
TEST_F(Content, GetInterfaceAnswersByNameIgnoringCase) {
    HMODULE module = LoadLibraryExW(wide(kContent).c_str(), nullptr, 0);
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<GetInterfaceFn>(GetProcAddress(module, "GetInterface"));
    ASSERT_NE(get, nullptr);
    EXPECT_NE(GetProcAddress(module, "DllMain"), nullptr);
    // A mangled C++ name must not resolve: functions internal to the library stay out of its
    // export table.
    EXPECT_EQ(GetProcAddress(module, "_ZN11rvn_content5RulesEv"), nullptr);

    struct Case {
        const char* name;
        std::uint32_t result;
    };
    void* first = nullptr;
    // The pointer from this lookup is the reference for the loop below, where each accepted
    // spelling must give the same object.
    ASSERT_EQ(get(&first, "IRvnRules2"), 0u);
    for (const Case& c : {Case{"irvnrules2", 0}, Case{"IRvnRules", 0}, Case{"IRVNRULES", 0}, Case{"IRvnRules3", 127},
                          Case{"", 127}}) {
        // Starts as a non-null value so that a failed lookup has to clear it. Starting from null,
        // an out pointer left untouched would pass for "IRvnRules3".
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(get(&out, c.name), c.result) << c.name;
        EXPECT_EQ(out, c.result == 0 ? first : nullptr) << c.name;
    }
    void* out = nullptr;
    // A null name or a null out pointer gives 87, distinct from the 127 of an unknown name.
    EXPECT_EQ(get(&out, nullptr), 87u);
    EXPECT_EQ(get(nullptr, "IRvnRules"), 87u);

    // The shipped library before any Init: nothing registered yet; then the host loads it.
    auto* rules = static_cast<IRvnRules2*>(first);
    EXPECT_EQ(rules->GetRule(65570), nullptr);
    // The interface pointer came from this module and must not be used past this point; run loads
    // the library afresh.
    FreeLibrary(module);
    // Starts at a non-zero value, so the check fails if run never stores a result.
    std::uint32_t loaded = 1;
    run(kContent, 1, 214, FivePartVersion{{2, 1, 4, 1590, 1}}, {RVN_EVENT_LOAD_LIBRARY_PRE}, &loaded);
    EXPECT_EQ(loaded, 0u);
}

TEST_F(Content, HostVersionsProductsAndPhasesThroughTheRealHost) {
    const FivePartVersion v1590_1{{2, 1, 4, 1590, 1}}, v900{{2, 1, 4, 900, 0}};
    struct Case {
        std::uint32_t product, number;
        FivePartVersion version;
        std::uint32_t event;
        std::vector<std::string> present, absent;
    };
    // The first two cases differ only in host version, and the feature mask follows it: 0x7F in
    // the low byte contains 0x40, 0x0C does not. That bit decides the next pair, where rule 131074
    // stays silent on event 8225 for 1590.1 but runs for 900.0.
    const Case cases[] = {
        {1, 214, v1590_1, RVN_EVENT_LOAD_LIBRARY_PRE,
         {"probe 65570 event 8192 features=0x800000000000007F version=2.1.4.1590.1 product=1",
          "probe 196643 event 8192", "probe 131074 event 8192", "probe 65573 event 8192",
          // The library's key list resource, whole and terminated.
          "probe keys 85 [0x00112233445566778899AABBCCDDEEFF00112233\n0x0123456789ABCDEF0123456789ABCDEF01234567]"},
         {}},
        {1, 214, v900, RVN_EVENT_LOAD_LIBRARY_PRE,
         {"probe 65570 event 8192 features=0x800000000000000C version=2.1.4.900.0"}, {}},
        // Phase gate (0x40): a pre-only rule says nothing on a post event; a post rule runs.
        {28610, 214, v1590_1, RVN_EVENT_CREATE_PROCESS_POST,
         {"probe 524527 event 8225", "probe 196643 event 8225", "Execute Rules  EventId 8225 Actor: <undefined>"},
         {"(131074) : entering", "probe 131074"}},
        // Without 0x40 the same rule runs on the post event.
        {28610, 214, v900, RVN_EVENT_CREATE_PROCESS_POST, {"probe 131074 event 8225"}, {}},
        // Version gate: 213 below the rule's 214; the number derives the version.
        {1, 213, FivePartVersion{}, RVN_EVENT_LOAD_LIBRARY_PRE,
         {"Rule: Probe TRv3 (65570) exiting: rvn version=213 < m_minimumRvnVersion=214",
          "probe 196643 event 8192 features=0x8000000000000000 version=2.1.3.0.0"},
         {"probe 65570"}},
        // Product class: 28610 is class 1, the Livgard probe class 2.
        {28610, 214, v1590_1, RVN_EVENT_LOAD_LIBRARY_PRE,
         {"Rule: Probe Livgard (65573) exiting: prodClass=1, m_productClass=2", "probe 131074 event 8192"},
         {"probe 65573"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "product " << c.product << " event " << c.event);
        std::uint32_t loaded = 1;
        const std::string text = run(kProbe, c.product, c.number, c.version, {c.event}, &loaded);
        // Stops here on a failed load, because the empty text would pass the absent checks below.
        ASSERT_EQ(loaded, 0u);
        for (const std::string& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
    }
}

TEST_F(Content, ProductsWithALogLevelWriteTheirOwnFile) {
    struct Case {
        std::uint32_t product;
        const char16_t* key;
        const char* file;
        std::vector<std::string> present, absent;
    };
    // The last two products share a key and a log file, so their cases depend on the folder being
    // emptied between them.
    const Case cases[] = {
        {16040, u"SOFTWARE\\Tarvex\\VyrAV", "QVLOGS/Halvo/VyrAV_Content.log",
         {"[I] [0x", "] Rule: Probe AdminFileRep (131074) exiting: prodClass=2, m_productClass=1\r\n",
          "] probe 65573 event 8192"},
         {"probe 131074"}},
        {28850, u"SOFTWARE\\Tarvex\\Ztk", "Ztk/VyrAV_Content.log",
         {"registered for event RVN_EVENT_CREATE_PROCESS_POST (8225) security HIGH as state on", "probe 131074",
          // Built after the shared tables got their states.
          "Rule: Probe CommonBase (196643) : registered for event RVN_EVENT_LOAD_LIBRARY_PRE (8192) security LOW "
          "as state mandatory"},
         {}},
        {20000, u"SOFTWARE\\Tarvex\\Ztk", "Ztk/VyrAV_Content.log", {"probe 65573 event 8192"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        // Without this, lines left by the previous case could satisfy the present checks of this
        // one.
        fs::remove_all(app_data() / "Tarvex");
        // Written before run loads the library, so the level is already in the registry at load.
        set_level(c.key, 2);
        std::uint32_t loaded = 1;
        const std::string trace =
            run(kProbe, c.product, 214, FivePartVersion{{2, 1, 4, 1590, 1}}, {RVN_EVENT_LOAD_LIBRARY_PRE}, &loaded);
        ASSERT_EQ(loaded, 0u);
        EXPECT_EQ(trace.find("probe "), std::string::npos);  // not through the host
        const std::string text = read(app_data() / "Tarvex" / c.file);
        for (const std::string& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
    }
    // Three registration lines for a rule of one event: one per level.
    const std::string text = read(app_data() / "Tarvex" / "Ztk" / "VyrAV_Content.log");
    std::size_t n = 0;
    // Moving one past the start of a match lets find reach the next one; from the same position it
    // would return the same match forever.
    for (std::size_t at = 0; (at = text.find("Rule: Probe CmdThreat (524527) : registered", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, 3u);
}

TEST_F(Content, AChangedOrUnsignedFileIsRefused) {
    halvo::testing::TempDir dir;
    const fs::path flipped = dir.path() / "libRvnContentProbe.so";
    fs::copy_file(kProbe, flipped);
    // The signature is copied unchanged, so the flipped byte is the only difference from a file
    // that loads.
    fs::copy_file(kProbe.string() + ".sig", flipped.string() + ".sig");
    {
        // Opening with both in and out keeps the existing content, and the enclosing block closes
        // the stream so the change is written before the load.
        std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(4096);
        const char c = static_cast<char>(f.get());
        // Reading moved the position to 4097, so it is set back to overwrite the same byte.
        f.seekp(4096);
        // Flipping one bit changes the byte whatever it held: 0x00 becomes 0x01 and 0xFF becomes
        // 0xFE. A fixed value might equal the old one.
        f.put(static_cast<char>(c ^ 0x01));
    }
    // A separate folder lets this copy keep the library's file name with no ".sig" beside it.
    const fs::path unsigned_copy = dir.path() / "unsigned" / "libRvnContentProbe.so";
    fs::create_directory(unsigned_copy.parent_path());
    fs::copy_file(kProbe, unsigned_copy);
    for (const fs::path& p : {flipped, unsigned_copy}) {
        // Starts at the success value, so a result that was never stored cannot look like a
        // refusal.
        std::uint32_t loaded = 0;
        run(p, 1, 214, FivePartVersion{{2, 1, 4, 1590, 1}}, {}, &loaded);
        EXPECT_EQ(loaded, 5u) << p;
    }
}

// The content version is asked for each scanned file; the shipped library carries one, so
// it is read from the file once and kept (a copy whose file is gone still answers it).
TEST_F(Content, TheShippedLibraryKeepsItsFileVersionOnceRead) {
    halvo::testing::TempDir dir;
    const fs::path copy = dir.path() / kContent.filename();
    fs::copy_file(kContent, copy);
    fs::copy_file(kContent.string() + ".sig", copy.string() + ".sig");
    // Uses a manager directly instead of run, because the library has to stay loaded while its
    // file is deleted.
    RvnEventManager manager;
    ASSERT_EQ(manager.Initialize(wide(copy), 1, 214, FivePartVersion{{2, 1, 4, 1590, 1}}, FivePartVersion{}, source),
              0u);
    // Four 16-bit fields with the first in the lowest bits, giving 0x0001000000000001. The ull
    // suffixes matter: shifting a 32-bit value by 32 or 48 is undefined.
    constexpr std::uint64_t kVersion = 1u | 0ull << 16 | 0ull << 32 | 1ull << 48;  // 1.0.0.1
    // Has to come before the removal, since this call is the one that reads the file.
    EXPECT_EQ(manager.GetContentVersion(), kVersion);
    fs::remove(copy);
    EXPECT_EQ(manager.GetContentVersion(), kVersion);
}

TEST_F(Content, ReloadsLeaveNoAllocationBehind) {
    // Taken before the manager and target exist; both are destroyed at the end of the block, so
    // the final count covers their release too.
    const std::uint64_t baseline = RvnAllocCount();
    {
        RvnEventManager manager;
        ASSERT_EQ(manager.Initialize(wide(kProbe), 1, 214, FivePartVersion{{2, 1, 4, 1590, 1}}, FivePartVersion{},
                                     source),
                  0u);
        RvnUrlObject target(u"http://example.test/reload");
        // Three rounds of a pre and a post event, each ended by a reload, so rules have run in
        // every instance that a reload replaces.
        for (int i = 0; i < 3; ++i) {
            for (std::uint32_t event : {RVN_EVENT_LOAD_LIBRARY_PRE, RVN_EVENT_CREATE_PROCESS_POST}) {
                RuleRunRecord record{};
                std::vector<BetaRuleRecord> records;
                EXPECT_EQ(manager.ExecuteRules(record, event, nullptr, &target, {}, {}, {}, records), 0u);
            }
            EXPECT_EQ(manager.ReloadContent(wide(kProbe)), 0u);
            // Stops the test if a reload left nothing loaded, as later rounds would then exercise
            // no rules.
            ASSERT_TRUE(manager.content_loaded());
        }
    }
    EXPECT_EQ(RvnAllocCount(), baseline);
}

}  // namespace
