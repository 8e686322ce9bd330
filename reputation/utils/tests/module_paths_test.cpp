/*
 * Tests Windows-style path handling and library loading on top of the host layer that runs them on
 * Linux. Paths start as Linux paths, are turned into UTF-16 system paths by a helper, and then go
 * through the path, loader and process functions. The loading tests copy signed fixture libraries
 * into temporary folders, so a test can damage a copy or point HALVO_INSTALL at it without
 * touching the originals. Two pieces of state are shared by the whole process and have to be put
 * back: that environment variable and the hook that names mapped files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "host/loader/loader.h"
#include "host/process/impersonation.h"
#include "host/process/psapi.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "reputation/utils/module_paths.h"
#include "testing/testing.h"

namespace module_paths_test {

namespace fs = std::filesystem;
using halvo::testing::TempDir;

const fs::path kFixtures = HALVO_LOADER_FIXTURES;

// A path with no system form makes value() throw, which ends the test there instead of passing on
// an empty path.
std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

std::u16string program_path() {
    char16_t buf[4096];
    // The returned length excludes the terminator, so the string is built from exactly n
    // characters.
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    return std::u16string(buf, n);
}

// A folder with copies of the loader's signed test doubles.
struct Folder {
    // Declared ahead of the constructor so that the folder exists when the copies are made. Each
    // library travels with its .sig file, because loading checks the bytes against it.
    TempDir dir{"halvo-rvnutils"};
    Folder() {
        for (const char* f : {"libLoaderFixture.so", "libLoaderFixture.so.sig", "libLoaderFixtureDep.so",
                              "libLoaderFixtureDep.so.sig"})
            fs::copy_file(kFixtures / f, dir / f);
    }
    // The Windows name of the library. On disk the file is libLoaderFixture.so, and the loader
    // maps one name to the other.
    std::u16string library() const { return wide(dir.path()) + u"\\LoaderFixture.dll"; }
};

// HALVO_INSTALL pointed at a folder while the object lives.
struct InstallFolder {
    std::string old;
    bool had;
    explicit InstallFolder(const fs::path& dir) {
        const char* v = std::getenv("HALVO_INSTALL");
        had = v != nullptr;
        // Copied before the variable is changed, since the pointer from getenv may go stale once
        // the environment is modified. The flag kept beside it tells a variable that was set but
        // empty from one that was not set, so the destructor can restore either state.
        if (had) old = v;
        halvo::testing::set_env("HALVO_INSTALL", dir.c_str());
    }
    ~InstallFolder() {
        if (had) halvo::testing::set_env("HALVO_INSTALL", old.c_str());
        else halvo::testing::set_env("HALVO_INSTALL", std::nullopt);
    }
};

TEST(RvnModulePaths, LongPathForms) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"D:\\x", u"\\\\?\\D:\\x"},
        {u"\\\\srv\\share\\f", u"\\\\?\\UNC\\srv\\share\\f"},
        {u"\\\\?\\D:\\x", u"\\\\?\\D:\\x"},
        {u"x\\y", u"x\\y"},
        {u"\\x", u"\\x"},
        {u"", u""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Rvn::ToLongPath(in), out);
}

TEST(RvnModulePaths, CombinePath) {
    EXPECT_EQ(Rvn::CombinePath(u"D:\\a", u"b"), u"D:\\a\\b");
    EXPECT_EQ(Rvn::CombinePath(u"D:\\a\\", u"b"), u"D:\\a\\b");
    EXPECT_EQ(Rvn::CombinePath(u"\\\\srv\\share", u"b"), u"\\\\srv\\share\\b");
    // An empty base is the one case here where an absolute second part is accepted, and it is
    // returned as it is.
    EXPECT_EQ(Rvn::CombinePath(u"", u"D:\\b"), u"D:\\b");

    // "D:" has no backslash after the colon, so it counts as relative to the drive and is refused
    // as a base just like "a\b".
    const struct {
        std::u16string base, relative;
        const char* message;
    } refused[] = {
        {u"D:\\a", u"C:\\b", "Cannot combine absolute paths"},
        {u"D:\\a", u"\\\\srv\\s", "Cannot combine absolute paths"},
        {u"D:", u"b", "Can only combine with an absolute path"},
        {u"a\\b", u"c", "Can only combine with an absolute path"},
    };
    for (const auto& c : refused) {
        try {
            Rvn::CombinePath(c.base, c.relative);
            ADD_FAILURE() << c.message;
        } catch (const Rvn::PathException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(RvnModulePaths, PathExists) {
    TempDir dir;
    halvo::testing::write_file(dir / "file", "x");
    // Starts at a value that neither outcome produces, so the zero below proves that success
    // writes the error too.
    DWORD error = 99;
    EXPECT_TRUE(Rvn::PathExists(wide(dir / "file"), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(Rvn::PathExists(wide(dir / "missing"), &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Rvn::PathExists(wide(dir.path())));
}

// Linux has no sharing modes: a file that exists but may not be looked at (access
// denied) is the case that counts as existing.
TEST(RootRvnModulePaths, PathExistsCountsAccessDeniedAsExisting) {
    HALVO_REQUIRE_ROOT();
    TempDir dir;
    fs::create_directory(dir / "closed");
    halvo::testing::write_file(dir / "closed" / "file", "x");
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0700), 0);
    const std::u16string path = wide(dir / "closed" / "file");

    // The 0700 folder belongs to root, so under this identity its entries cannot be looked up. The
    // file and its path are prepared before the switch, and the scope is declared after the
    // temporary folder so that it ends first.
    host::process::ImpersonationScope nobody(host::process::Credentials{65534, 65534, {}, 0});
    ASSERT_TRUE(nobody.active());
    DWORD error = 0;
    EXPECT_TRUE(Rvn::PathExists(path, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(RvnModulePaths, ModuleFolderIsTheProgramsFolder) {
    // Linked statically into this test program, the reputation module is the program.
    const std::u16string program = program_path();
    // The + 1 keeps the final backslash, so a file name can be appended directly.
    EXPECT_EQ(Rvn::GetModuleFolder(), program.substr(0, program.rfind(u'\\') + 1));
    EXPECT_EQ(Rvn::GetModuleFolder().back(), u'\\');
}

TEST(RvnModulePaths, LoadModuleRelativeLoadsFromTheModuleFolder) {
    HMODULE h = nullptr;
    EXPECT_EQ(Rvn::LoadModuleRelative(nullptr, h), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_EQ(Rvn::LoadModuleRelative(u"", h), static_cast<DWORD>(ERROR_BAD_PATHNAME));

    // The test binaries' folder holds fixtures\loader\: found relative to the module.
    ASSERT_EQ(kFixtures.parent_path().parent_path(), fs::path(halvo::testing::test_binary_dir()));
    ASSERT_EQ(Rvn::LoadModuleRelative(u"fixtures\\loader\\LoaderFixture.dll", h), 0u);
    ASSERT_NE(h, nullptr);
    auto value = reinterpret_cast<int (*)()>(GetProcAddress(h, "loader_fixture_value"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_EQ(*host::loader::module_path(h), fs::canonical(kFixtures / "libLoaderFixture.so"));
    FreeLibrary(h);

    // A bare name is looked for in the module's folder only, never along the search
    // path, which would find it in the install folder.
    {
        Folder install;
        InstallFolder scope(install.dir.path());
        // FreeLibrary does not clear the caller's variable. Without this reset the null check
        // below would see the old handle.
        h = nullptr;
        EXPECT_EQ(Rvn::LoadModuleRelative(u"LoaderFixture.dll", h), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(h, nullptr);
        // The counterpart to the refusal above: an ordinary load finds the same bare name, so the
        // file is present and loadable, and the refusal comes from the narrower lookup.
        HMODULE searched = LoadLibraryW(u"LoaderFixture.dll");
        EXPECT_NE(searched, nullptr) << "the search path should have found it";
        if (searched) FreeLibrary(searched);
    }

    // Names that would not fit MAX_PATH.
    const std::u16string folder = Rvn::GetModuleFolder();
    // The limit of 260 includes the terminator. Folder plus name make 259 characters here, which
    // just fits. One more "a" gives 260 and is refused. The name that fits still loads nothing, so
    // the test asks only that the error be a different one.
    const std::u16string fits(260 - folder.size() - 1, u'a');
    EXPECT_EQ(Rvn::LoadModuleRelative((fits + u"a").c_str(), h), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_NE(Rvn::LoadModuleRelative(fits.c_str(), h), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    // An absolute path is held to the same limit: 3 + 257 = 260 characters, with no room for the
    // terminator.
    EXPECT_EQ(Rvn::LoadModuleRelative((u"C:\\" + std::u16string(257, u'a')).c_str(), h),
              static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

// The rules content comes by download: a library whose bytes no longer match its
// signature is refused, not loaded.
TEST(RvnModulePaths, LoadModuleRelativeRefusesATamperedLibrary) {
    {
        // An untouched copy has to load first, so that the refusal further down can be put down to
        // the changed byte. It is freed before the damaged copy is tried.
        Folder good;
        HMODULE h = nullptr;
        ASSERT_EQ(Rvn::LoadModuleRelative(good.library().c_str(), h), 0u);
        FreeLibrary(h);
    }
    Folder tampered;
    const fs::path lib = tampered.dir / "libLoaderFixture.so";
    std::string bytes = halvo::testing::read_file(lib);
    // One flipped bit in the middle keeps the size the same, and the .sig file stays as it was, so
    // the two no longer agree.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    halvo::testing::write_file(lib, bytes);

    HMODULE h = nullptr;
    EXPECT_EQ(Rvn::LoadModuleRelative(tampered.library().c_str(), h), static_cast<DWORD>(ERROR_INVALID_IMAGE_HASH));
    EXPECT_EQ(h, nullptr);

    Rvn::SharedLibrary shared(tampered.library());
    EXPECT_FALSE(shared.Load());
    EXPECT_EQ(shared.handle(), nullptr);
}

TEST(RvnModulePaths, SharedLibraryLoadsOnceAcrossThreads) {
    Folder folder;
    HMODULE loaded = nullptr;
    {
        Rvn::SharedLibrary shared(folder.library());
        EXPECT_FALSE(shared.Unload());  // nothing loaded yet
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        // The threads race to load through one shared object, and each must report success
        // whichever of them does the work. The counter is atomic because they all add to it, and
        // the joins come before it is read.
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += shared.Load() ? 1 : 0; });
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 8);
        loaded = shared.handle();
        ASSERT_NE(loaded, nullptr);
        EXPECT_TRUE(shared.Load());
        EXPECT_EQ(shared.handle(), loaded);
        // One Unload undoes all the successful Load calls above, so repeated loads are not
        // counted.
        EXPECT_TRUE(shared.Unload());
        EXPECT_EQ(shared.handle(), nullptr);
        // One load, one release: the library is gone.
        EXPECT_FALSE(host::loader::module_path(loaded).has_value());
        // Loaded again so that the destructor has something to release at the end of the block.
        EXPECT_TRUE(shared.Load());
    }
    // The destructor unloaded it.
    EXPECT_FALSE(host::loader::module_path(loaded).has_value());

    Rvn::SharedModule module;
    EXPECT_TRUE(module.Load());
}

TEST(RvnModulePaths, ProcessModulesAndImagePath) {
    // The made-up first entry shows that the list is extended and not replaced.
    std::vector<HMODULE> modules{reinterpret_cast<HMODULE>(1)};
    ASSERT_TRUE(Rvn::EnumProcessModuleList(GetCurrentProcess(), modules));
    EXPECT_GT(modules.size(), 2u);
    EXPECT_EQ(modules.front(), reinterpret_cast<HMODULE>(1));  // appended

    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(getpid()));
    ASSERT_NE(process, nullptr);
    // The ">" serves the same purpose for the path: the result is appended behind it.
    std::u16string path = u">";
    ASSERT_TRUE(Rvn::GetProcessImagePath(process, path));
    EXPECT_EQ(path, u">" + program_path());
    // GetProcessImagePath takes over the handle, so closing it here has to fail. A caller must not
    // use the handle afterwards, which is why a new one is opened for the next part.
    EXPECT_FALSE(CloseHandle(process)) << "the handle was handed over and closed";

    // With the mapped-file library's name function, that names the module.
    static HMODULE asked = nullptr;
    Rvn::g_mapped_file_module_name = [](HANDLE, HMODULE module, LPWSTR name, DWORD size) -> DWORD {
        asked = module;
        const std::u16string text = u"C:\\mapped\\image";
        // The text has 15 characters, so a buffer of 15 is still refused: the terminator needs a
        // sixteenth.
        if (size <= text.size()) return 0;
        std::copy(text.begin(), text.end(), name);
        name[text.size()] = 0;
        return static_cast<DWORD>(text.size());
    };
    process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(getpid()));
    path.clear();
    const bool named = Rvn::GetProcessImagePath(process, path);
    // The hook is global, so it is cleared before the assertions. A failing ASSERT returns at once
    // and would leave it set for later tests.
    Rvn::g_mapped_file_module_name = nullptr;
    ASSERT_TRUE(named);
    EXPECT_EQ(path, u"C:\\mapped\\image");
    EXPECT_NE(asked, nullptr);

    EXPECT_FALSE(Rvn::GetProcessImagePath(nullptr, path));
}

}  // namespace module_paths_test
