/*
 * Checks how Orvik::SharedLibrary finds, vets, loads and releases a platform module. Each test
 * copies a fixture library into a temporary folder under the name it needs, builds a SharedLibrary
 * on that folder and looks at the exception text and the log lines. Loading goes through the
 * expansion of the folders, the search, the trust check, the block list and the import of four
 * functions, and the tests make these steps fail one by one. Block-list entries go to a private
 * registry and must be written before the library is built.
 */
#include "platform/core/platform_module.h"

#include "host/win/errors.h"
#include "platform/core/fs_utils.h"
#include "platform/core/path_macros.h"
#include "platform/core/registry_key.h"
#include "platform/core/tests/loading_test_support.h"
#include "platform/core/wrappers.h"

namespace platform_module_test {

namespace fs = std::filesystem;
using namespace loading_test_support;
using halvo::testing::TempDir;

// Parent of one key per module. The closing backslash lets block() append the module's name
// directly.
constexpr const char16_t* kList = u"SOFTWARE\\Tarvex\\Nodvex\\List\\";

// A private registry and a folder holding the platform module under a name of choice.
struct ModuleSetup {
    // Members are built in this order and destroyed in reverse, so the private root is there
    // before the folder and the log and outlives both.
    halvo::testing::PrivateRoot root;
    TempDir dir{"halvo-module"};
    LogCapture log;
    // "<Name>.dll" is the file lib<Name>.so.
    fs::path put(const std::string& name, const char* from = "libCoreTestModule.so", bool signed_copy = true) {
        fs::path p = dir / ("lib" + name + ".so");
        // With signed_copy false the copy goes in without a signature, which the trust check has
        // to refuse.
        copy_library(kFixtures / from, p, signed_copy);
        return p;
    }
    // Has no closing backslash; full() adds the one before the file name.
    std::u16string folder() const { return wide(dir.path()); }
    std::u16string full(const std::u16string& name) const { return folder() + u"\\" + name; }
};

// A block-list entry as the maker's tools write it: scrambled, REG_SZ.
void block(const std::u16string& module, const std::u16string& version, const std::u16string& text,
           bool scrambled = true) {
    // Both kinds are used through the base class. The plain kind writes the text readable, which
    // the block-list test needs for an entry that must have no effect.
    std::shared_ptr<Keelbase::CRegKey> key =
        scrambled ? std::make_shared<Keelbase::CObfuscatedRegKey>() : std::make_shared<Keelbase::CRegKey>();
    // A failed ASSERT leaves this function alone; the test that called it carries on.
    ASSERT_EQ(key->Create(HKEY_LOCAL_MACHINE, (kList + module).c_str()), 0);
    ASSERT_EQ(key->SetStringValue(version.c_str(), text.c_str()), 0);
}

// Returns the message of a ModuleException, or an empty text when f finished normally. An
// exception of another type passes through and fails the test.
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const Orvik::ModuleException& e) {
        return e.what();
    }
    return "";
}

TEST(PlatformModule, GoodModuleLoadsFromTheFirstFolderThatHoldsIt) {
    ModuleSetup s;
    ASSERT_TRUE(s.log.installed());
    s.put("CoreTestModule");
    // The program's own folder comes first and does not hold the module, so the search has to go
    // on to the second. The log line below names the folder that was used.
    Orvik::SharedLibrary lib({u"CoreTestModule.dll", {u"$(App.Folder)", s.folder()}});
    ASSERT_NE(lib.module(), nullptr);
    EXPECT_TRUE(s.log.has(ETWLogging::LevelNormal, u"Loading CoreTestModule.dll from " + s.folder() + u"."));
    FARPROC* f = lib.getFunctions();
    using GetVersionNum = std::uint32_t (*)();
    using CreateObject = void* (*)(std::uint32_t);
    // The order of the table is fixed: entry 0 is CreateObject and entry 3 GetVersionNum. The
    // entries carry no signature, so the casts below have to match the real functions.
    ASSERT_TRUE(f[0] && f[1] && f[2] && f[3]);
    EXPECT_EQ(reinterpret_cast<GetVersionNum>(f[3])(), 0x01020304u);
    EXPECT_NE(reinterpret_cast<CreateObject>(f[0])(1), nullptr);
    // The folders keep their expanded form.
    EXPECT_EQ(lib.folders()[0].back(), u'\\');
    EXPECT_EQ(lib.folders()[0].find(u"$("), std::u16string::npos);
}

TEST(PlatformModule, UnsignedAndChangedModulesAreRefusedByTheTrustCheck) {
    for (bool changed : {false, true}) {
        ModuleSetup s;
        // The loop variable doubles as signed_copy. The first round uses an unsigned copy; the
        // second signs it and then flips a byte, so that the signature no longer fits the content.
        fs::path p = s.put("CoreTestModule", "libCoreTestModule.so", changed);
        if (changed) flip_byte(p);
        EXPECT_EQ(thrown([&] { Orvik::SharedLibrary lib({u"CoreTestModule.dll", {s.folder()}}); }),
                  "Failed to load library")
            << changed;
        // Error 5 is ERROR_ACCESS_DENIED.
        EXPECT_TRUE(s.log.has(ETWLogging::LevelError, u"LoadLibrary Failed. GLE: 5")) << s.log.dump();
        EXPECT_TRUE(s.log.has(ETWLogging::LevelError,
                              u"Failed to load library. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650)."));
        EXPECT_TRUE(s.log.has(ETWLogging::LevelError, u"Failed to load library: CoreTestModule.dll."));
        EXPECT_TRUE(s.log.has(ETWLogging::LevelError,
                              u"Failed to load library: CoreTestModule.dll. Throwing ModuleException."));
        // The refusal has to come from the trust check, not from the block list, which would leave
        // this line.
        EXPECT_FALSE(s.log.has(u"Blocked library"));
    }
}

TEST(PlatformModule, BlockListRefusesTheListedVersionOnly) {
    struct {
        const char* what;
        std::u16string text;
        bool scrambled;
        bool blocked;
    } cases[] = {
        {"listed version", u"1.2.3.4", true, true},
        {"other text", u"1.2.3.5", true, false},
        {"plain value", u"1.2.3.4", false, false},
    };
    for (const auto& c : cases) {
        ModuleSetup s;
        s.put("CoreTestModule");
        // The key is in lower case although the file is CoreTestModule.dll.
        block(u"coretestmodule.dll", u"1.2.3.4", c.text, c.scrambled);
        std::string error = thrown([&] { Orvik::SharedLibrary lib({u"CoreTestModule.dll", {s.folder()}}); });
        EXPECT_EQ(error, c.blocked ? "Failed to load library" : "") << c.what;
        EXPECT_EQ(s.log.has(ETWLogging::LevelInformation,
                            u"Blocked library: " + s.full(u"CoreTestModule.dll") + u"."),
                  c.blocked)
            << c.what << "\n"
            << s.log.dump();
    }
}

TEST(PlatformModule, TheFourPlatformModulesAreNeverTested) {
    for (const char* name : {"MessageBus", "SystemMonitor", "SettingsManager", "ModuleManager"}) {
        ModuleSetup s;
        s.put(name);
        // The upper-case extension shows that these names are recognised whatever the case of the
        // extension.
        std::u16string file = host::text::to_utf16(std::string(name) + ".DLL");
        std::u16string lower = file;
        for (auto& ch : lower) ch = static_cast<char16_t>(std::tolower(ch));
        // Such an entry would block another module of this version, as the end of the test shows,
        // so an empty error below means the list was not applied.
        block(lower, u"1.2.3.4", u"1.2.3.4");
        EXPECT_EQ(thrown([&] { Orvik::SharedLibrary lib({file, {s.folder()}}); }), "") << name;
    }
    // Any other name with the same entry is blocked.
    ModuleSetup s;
    s.put("OtherModule");
    block(u"othermodule.dll", u"1.2.3.4", u"1.2.3.4");
    EXPECT_EQ(thrown([&] { Orvik::SharedLibrary lib({u"OtherModule.dll", {s.folder()}}); }), "Failed to load library");
    EXPECT_TRUE(s.log.has(u"Blocked library: " + s.full(u"OtherModule.dll") + u"."));
}

TEST(PlatformModule, ModuleWithoutVersionResourceIsNeverBlocked) {
    ModuleSetup s;
    s.put("CoreTestModule");
    s.put("NoVersion", "libCoreTestMui.so");
    // Any loaded library will do here; it just provides the object on which isBlockedLibrary is
    // called.
    Orvik::SharedLibrary lib({u"CoreTestModule.dll", {s.folder()}});
    // A list key with an empty default value would block a module whose version has no
    // FileVersion text; a module without a version resource is never looked up.
    block(u"noversion.dll", u"", u"");
    // Asked directly, so NoVersion.dll itself does not have to load or export anything.
    EXPECT_FALSE(lib.isBlockedLibrary(s.folder(), u"NoVersion.dll"));
}

TEST(PlatformModule, MissingExportIsNamedAndTheModuleFreed) {
    ModuleSetup s;
    fs::path p = s.put("CoreTestModule", "libCoreTestModuleNoVersionNum.so");
    EXPECT_EQ(thrown([&] { Orvik::SharedLibrary lib({u"CoreTestModule.dll", {s.folder()}}); }),
              "Failed to import functions from library");
    EXPECT_TRUE(s.log.has(ETWLogging::LevelError, u"Failed to load GetVersionNum function from library: CoreTestModule.dll."));
    EXPECT_TRUE(s.log.has(ETWLogging::LevelError,
                          u"Failed to import functions from library: CoreTestModule.dll. Throwing ModuleException."));
    HMODULE h = nullptr;
    // The constructor threw, so the destructor of SharedLibrary never ran and the module had to be
    // released on the way out. A handle found here would mean that a reference was left behind.
    EXPECT_FALSE(GetModuleHandleExW(0, wide(p).c_str(), &h));
}

TEST(PlatformModule, FolderThatCannotBeExpandedStopsBeforeTheSearch) {
    // Makes the first step fail whatever the folder is.
    struct NoExpand : Orvik::PathHelpers {
        bool expand(std::u16string&) override { return false; }
    };
    struct CountingSearch : Orvik::PathSearch {
        int searches = 0;
        bool findFilePath(const std::u16string& n, std::u16string& f) override {
            ++searches;
            // Counts the call and then searches as usual, so the class changes nothing but the
            // counter.
            return PathSearch::findFilePath(n, f);
        }
    };
    ModuleSetup s;
    auto search = std::make_shared<CountingSearch>();
    // The local pointer search keeps the object alive, so the counter can still be read after the
    // constructor has taken path_search.
    CountingSearch* counter = search.get();
    // The constructor takes these as named variables and empties them, so temporaries would not
    // do. The ones left null are parts this test does not replace.
    std::shared_ptr<Orvik::DllLoader> loader;
    std::shared_ptr<Orvik::PathHelpers> helpers = std::make_shared<NoExpand>();
    std::shared_ptr<Orvik::PathSearch> path_search = search;
    std::shared_ptr<Keelbase::FileVersionInfo> version;
    std::shared_ptr<Keelbase::CRegKey> key;
    EXPECT_EQ(thrown([&] {
                  Orvik::SharedLibrary lib({u"CoreTestModule.dll", {u"$(Nope)"}}, loader, helpers, path_search, version,
                                           key);
              }),
              "Failed to load library");
    EXPECT_EQ(helpers, nullptr);  // taken over
    // The search must not start with a folder that still holds a macro.
    EXPECT_EQ(counter->searches, 0);
    EXPECT_TRUE(s.log.has(ETWLogging::LevelError, u"Failed to resolve file path, $(Nope), for library: CoreTestModule.dll."));
    EXPECT_TRUE(s.log.has(u"Failed to load library: CoreTestModule.dll. Throwing ModuleException."));

    // Not found in any folder.
    ModuleSetup t;
    EXPECT_EQ(thrown([&] { Orvik::SharedLibrary lib({u"CoreTestModule.dll", {t.folder()}}); }), "Failed to load library");
    EXPECT_TRUE(t.log.has(ETWLogging::LevelError, u"Failed to find valid path for library: CoreTestModule.dll."));
}

TEST(PlatformModule, AModuleAlreadyLoadedGetsOneMoreReference) {
    ModuleSetup s;
    fs::path p = s.put("CoreTestModule");
    // The test's own reference, taken before the SharedLibrary exists.
    HMODULE first = LoadLibraryExW(wide(p).c_str(), nullptr, 0);
    ASSERT_NE(first, nullptr);
    {
        Orvik::SharedLibrary lib({u"CoreTestModule.dll", {s.folder()}});
        EXPECT_EQ(lib.module(), first);
    }
    // The library has gone out of scope and given back its reference. The module must still be
    // loaded, because the test's own reference remains.
    HMODULE again = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(0, wide(p).c_str(), &again));
    // GetModuleHandleExW with flags 0 added a reference, so two releases are needed: one for it
    // and one for the load at the start.
    FreeLibrary(again);
    FreeLibrary(first);
}

}  // namespace platform_module_test
