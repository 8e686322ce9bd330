/*
 * Drives the loader end to end with real shared libraries, detached signatures and the system's
 * dynamic linker. Most tests copy signed fixtures into a temporary folder, change files there,
 * load by the ".dll" name, and read the outcome from the last error, the log, the module queries
 * or the process's open descriptors. Loaded modules and the last error outlive a single test, so a
 * successful load is paired with FreeLibrary, and lookups by bare name show that nothing stayed
 * behind. The last part watches entry points through a function that the loaded fixture calls
 * back.
 */
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "host/loader/loader.h"
#include "host/log/log.h"
#include "host/resources/resources.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "testing/host_log_lines.h"
#include "testing/testing.h"

namespace loader_test {

namespace fs = std::filesystem;
using halvo::testing::TempDir;

const fs::path kFixtures = HALVO_LOADER_FIXTURES;

// The system's form of a Linux path ("C:\tmp\...").
std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// A folder with copies of both test doubles and their signatures.
struct Folder {
    TempDir dir{"halvo-loader"};
    Folder() {
        // Each signature sits beside its library as the file name plus ".sig". Tests spoil these
        // copies, so the originals in kFixtures stay good for the next one.
        for (const char* f : {"libLoaderFixture.so", "libLoaderFixture.so.sig", "libLoaderFixtureDep.so",
                              "libLoaderFixtureDep.so.sig"})
            fs::copy_file(kFixtures / f, dir / f);
    }
    fs::path operator/(const char* name) const { return dir / name; }
    // Resolves links in the temporary folder's own path too, so the result can be compared with
    // the real paths the loader reports. The file must exist, or fs::canonical throws.
    fs::path real(const char* name) const { return fs::canonical(dir / name); }
};

// Flips the lowest bit of the middle byte and keeps the length, so the content differs by that one
// bit. The file must not be empty.
void flip_byte(const fs::path& p) {
    std::string s = halvo::testing::read_file(p);
    s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x01);
    halvo::testing::write_file(p, s);
}

// The loader's log lines while it lives.
using Log = halvo::testing::HostLogLines;

// The count returned excludes the terminator, so it is the string's length; a failed call returns
// 0 and gives an empty string.
std::u16string file_name(HMODULE h) {
    char16_t buf[4096];
    DWORD n = GetModuleFileNameW(h, buf, 4096);
    return std::u16string(buf, n);
}

using Fn = int (*)();

// Reads string 1 of the module. A result of zero or less becomes an empty string, which is what
// the data-file test expects from a released handle.
std::u16string string_resource(HMODULE h) {
    char16_t buf[64];
    int n = LoadStringW(h, 1, buf, 64);
    return std::u16string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}


TEST(HostLoader, NamesMapToLibraryFiles) {
    struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"MessageBus.dll", "libMessageBus.so"}, {"vyrdwta.DLL", "libvyrdwta.so"}, {"Cabinet", "libCabinet.so"},
        {"a.b.dll", "liba.b.so"},           {"NoExt.", "NoExt"},                 {"libz.so.1", "libz.so.1"},
        {"x.ocx", "x.ocx"},
    };
    // Only the last extension decides: "a.b.dll" becomes "liba.b.so", while "libz.so.1" ends in
    // ".1" and is left alone. "NoExt." loses its dot and gains neither prefix nor suffix.
    for (const auto& c : cases) EXPECT_EQ(host::loader::library_file_name(c.name), c.file) << c.name;
}

TEST(HostLoader, SignedLibraryLoadsAfterItsDependencyAndReportsRealPaths) {
    Folder f;
    HMODULE h = LoadLibraryW(wide(f / "LoaderFixture.dll").c_str());
    ASSERT_NE(h, nullptr) << GetLastError();
    auto fn = reinterpret_cast<Fn>(GetProcAddress(h, "loader_fixture_value"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(GetProcAddress(h, "no_such_function"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    EXPECT_EQ(string_resource(h), u"loader fixture");

    // The real file, not the descriptor the dynamic linker was given.
    EXPECT_EQ(file_name(h), wide(f.real("libLoaderFixture.so")));
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(fn), &info), 0);
    // dladdr reports the name the dynamic linker was given. rfind with position 0 is a starts-with
    // test: it can match only at the front.
    EXPECT_EQ(std::string(info.dli_fname).rfind("/proc/self/fd/", 0), 0u) << info.dli_fname;

    // The dependency came through the loader first.
    HMODULE dep = GetModuleHandleW(u"LoaderFixtureDep.dll");
    // The test never asked for this library by name, so a handle here means that loading the
    // fixture brought it in.
    ASSERT_NE(dep, nullptr);
    EXPECT_EQ(host::loader::module_path(dep), f.real("libLoaderFixtureDep.so"));

    HMODULE from_address = nullptr;
    // With FROM_ADDRESS the name argument is an address inside the module, not text.
    // UNCHANGED_REFCOUNT adds no reference; without it the two FreeLibrary calls at the end would
    // not release the module.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(fn), &from_address));
    EXPECT_EQ(from_address, h);
    // Stays false when the module is missing from the list, so absence fails the test just as a
    // wrong path or an unverified entry does.
    bool listed = false;
    for (const auto& m : host::loader::loaded_modules())
        if (m.module == h) listed = m.verified && m.path == f.real("libLoaderFixture.so");
    EXPECT_TRUE(listed);

    // What runs is the checked copy: changing the file afterwards changes nothing.
    std::string original = halvo::testing::read_file(f / "libLoaderFixture.so");
    halvo::testing::write_file(f / "libLoaderFixture.so", std::string(original.size(), '\0'));
    EXPECT_EQ(fn(), 42);
    // The copy holds the file's start, up to the end of what the dynamic linker reads.
    auto image = host::loader::module_image(h);
    // Must come first: an empty image would pass both comparisons that follow.
    ASSERT_FALSE(image.empty());
    EXPECT_LT(image.size(), original.size());
    EXPECT_EQ(std::string(image.begin(), image.end()), original.substr(0, image.size()));

    // Loaded twice, one module; released with the last reference, its dependency with it.
    EXPECT_EQ(LoadLibraryW(wide(f / "LoaderFixture.dll").c_str()), h);
    // The second load ran while the file on disk held only zero bytes, so it had to be answered
    // from the module already loaded. Two references now need two releases, and the handle must
    // still be found after the first.
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(GetModuleHandleW(u"LoaderFixture.dll"), h);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(GetModuleHandleW(u"LoaderFixture.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"LoaderFixtureDep.dll"), nullptr);
}

// The sealed copies this process holds of a library file: the bytes each holds (the memory
// files' sizes, found through the process's descriptors by the name the loader gives them).
std::vector<std::uint64_t> sealed_copy_sizes(const std::string& file_name) {
    std::vector<std::uint64_t> sizes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can close between listing and reading, so an unreadable link is skipped and
        // does not throw.
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // The link of a memory file reads "/memfd:<name> (deleted)". The space that ends the
        // prefix stops the name there, so "libA.so" does not also match "libA.so.1".
        if (ec || target.rfind("/memfd:halvo:" + file_name + " ", 0) != 0) continue;
        struct stat st {};
        // stat follows the descriptor link to the memory file itself, so st_size is the size of
        // the copy.
        if (::stat(entry.path().c_str(), &st) == 0) sizes.push_back(static_cast<std::uint64_t>(st.st_size));
    }
    return sizes;
}

// Where the first segment of a type with a flag lies in an image: offset and size in the file.
std::pair<std::uint64_t, std::uint64_t> segment(const std::string& image, std::uint32_t type, std::uint32_t flag) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        // Segments without file bytes are passed over, so a returned size above zero means there
        // is a byte to change. {0, 0} means none was found, and callers must check for it.
        if (ph.p_type == type && (ph.p_flags & flag) && ph.p_filesz) return {ph.p_offset, ph.p_filesz};
    }
    return {0, 0};
}

// A library that is mostly debug information runs from a copy without it: the copy holds
// the loadable part alone. The signature still covers the whole file: a byte changed in
// the code, in the part left out of the copy, or in the section headers is refused.
TEST(HostLoader, TheSealedCopyHoldsWhatTheDynamicLinkerReadsAndTheCheckCoversTheFile) {
    TempDir dir("halvo-loader");
    for (const char* f : {"libLoaderPaddedFixture.so", "libLoaderPaddedFixture.so.sig"})
        fs::copy_file(kFixtures / f, dir / f);
    const fs::path library = dir / "libLoaderPaddedFixture.so";
    const std::string original = halvo::testing::read_file(library);
    // The fixture holds a long run of this byte. The first place where 4096 of them stand together
    // marks the start of the part that the copy must leave out.
    const std::size_t padding = original.find(std::string(4096, '\x5a'));
    ASSERT_NE(padding, std::string::npos);
    // Requires at least 4 MiB (4,194,304 bytes) from the padding's start to the end of the file.
    ASSERT_GE(original.size(), padding + (std::size_t{4} << 20));
    {
        // This load has to be fully released before the cases below. While a library is loaded,
        // asking for it again returns the existing module, and the changed bytes would never be
        // looked at.
        HMODULE h = LoadLibraryW(wide(dir / "LoaderPaddedFixture.dll").c_str());
        ASSERT_NE(h, nullptr) << GetLastError();
        auto fn = reinterpret_cast<Fn>(GetProcAddress(h, "loader_padded_value"));
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(), 7);
        const auto image = host::loader::module_image(h);
        EXPECT_LE(image.size(), padding);
        EXPECT_EQ(std::string(image.begin(), image.end()), original.substr(0, image.size()));
        // One entry of exactly this size shows both that there is a single copy and that it was
        // not made from the whole file.
        EXPECT_EQ(sealed_copy_sizes("libLoaderPaddedFixture.so"), std::vector<std::uint64_t>{image.size()});
        EXPECT_TRUE(FreeLibrary(h));
        // The last release must also close the memory file's descriptor, or each load and release
        // would leak one.
        EXPECT_TRUE(sealed_copy_sizes("libLoaderPaddedFixture.so").empty());
    }

    Elf64_Ehdr eh;
    std::memcpy(&eh, original.data(), sizeof eh);
    const auto code = segment(original, PT_LOAD, PF_X);
    // Without this, a result of {0, 0} would aim the "code" case at byte 0, in the ELF header.
    ASSERT_NE(code.second, 0u);
    const struct {
        const char* where;
        std::uint64_t offset;
    } cases[] = {
        {"code", code.first + code.second / 2},
        {"the part left out of the copy", padding + 100},
        {"the section headers", eh.e_shoff + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ASSERT_LT(c.offset, original.size());
        // Starts from the good bytes each time, so exactly one bit differs in each case and
        // earlier changes do not add up.
        std::string changed = original;
        changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x01);
        halvo::testing::write_file(library, changed);
        Log log;
        // Calls load_library directly because its result carries the trust code, which
        // LoadLibraryW cannot return. The request says ".dll", but the log line is expected to
        // name the ".so" file.
        auto r = host::loader::load_library(dir / "LoaderPaddedFixture.dll");
        EXPECT_EQ(r.module, nullptr);
        EXPECT_EQ(r.error, ERROR_INVALID_IMAGE_HASH);
        EXPECT_EQ(r.trust, TRUST_E_BAD_DIGEST);
        EXPECT_TRUE(log.has("refused " + library.string(), "TRUST_E_BAD_DIGEST"));
        EXPECT_TRUE(sealed_copy_sizes("libLoaderPaddedFixture.so").empty());
    }
}

// An image the dynamic linker kept after its last release here (a library loaded past
// the loader needs it) and unmapped later: loaded again, from its folder while its old
// place is taken, or from another folder, it is a working module under its file's name.
TEST(HostLoader, AnImageUnmappedAfterItsLastReleaseLoadsAgain) {
    // The second folder holds identical files under another path, so a record left over from the
    // first folder would show up as a wrong module_path.
    Folder first, second;
    HMODULE dep = LoadLibraryW(wide(first / "LoaderFixtureDep.dll").c_str());
    ASSERT_NE(dep, nullptr) << GetLastError();
    // The dynamic linker binds the loaded copy by its library name.
    void* user = ::dlopen((first / "libLoaderFixture.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(user, nullptr) << dlerror();
    // The loader gives up its last reference here, but the directly opened library still needs the
    // image, so it stays mapped until the dlclose that follows, which the loader takes no part in.
    EXPECT_TRUE(FreeLibrary(dep));
    ::dlclose(user);
    // Keeps one inaccessible page at the image's old base address, so a new load cannot land there
    // and get the old handle value by chance. The destructor frees the page even when a failed
    // ASSERT leaves the test early.
    struct Taken {
        void* at;
        std::size_t size = static_cast<std::size_t>(::getpagesize());
        ~Taken() {
            if (at != MAP_FAILED) ::munmap(at, size);
        }
    } taken{::mmap(dep, static_cast<std::size_t>(::getpagesize()), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)};
    // MAP_FIXED_NOREPLACE fails if anything is mapped at the address, so success also shows that
    // the old image is really gone.
    ASSERT_EQ(taken.at, static_cast<void*>(dep));
    for (const Folder* f : {&first, &second}) {
        HMODULE again = LoadLibraryW(wide(*f / "LoaderFixtureDep.dll").c_str());
        ASSERT_NE(again, nullptr) << GetLastError();
        auto fn = reinterpret_cast<Fn>(GetProcAddress(again, "loader_fixture_dep_value"));
        ASSERT_NE(fn, nullptr) << GetLastError();
        EXPECT_EQ(fn(), 41);
        // Checks the address lookup as well as the handle: both must lead to the new image and not
        // to the one that was unmapped.
        EXPECT_EQ(host::loader::module_from_address(reinterpret_cast<void*>(fn)), again);
        EXPECT_EQ(host::loader::module_path(again), f->real("libLoaderFixtureDep.so"));
        EXPECT_TRUE(FreeLibrary(again));
    }
}

// Each case breaks one thing in a fresh folder and expects the same refusal from load_library and
// from LoadLibraryW. The symbolic link is refused for what it is, not for its signature, so its
// trust result stays S_OK.
TEST(HostLoader, RefusesLibrariesThatFailTheirCheck) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing; each receives the
        // folder it should damage.
        void (*spoil)(const Folder&);
        DWORD error;
        HRESULT trust;
        const char* log;
    } cases[] = {
        {"one byte changed", [](const Folder& f) { flip_byte(f / "libLoaderFixture.so"); }, ERROR_INVALID_IMAGE_HASH,
         TRUST_E_BAD_DIGEST, "TRUST_E_BAD_DIGEST 0x80096010"},
        {"unsigned", [](const Folder& f) { fs::remove(f / "libLoaderFixture.so.sig"); }, ERROR_INVALID_IMAGE_HASH,
         TRUST_E_NOSIGNATURE, "TRUST_E_NOSIGNATURE 0x800B0100"},
        {"signed by another key",
         [](const Folder& f) {
             // The folder already holds the good signature, and copy_file reports an error for an
             // existing target unless told to overwrite.
             fs::copy_file(kFixtures / "libLoaderFixture.so.other-sig", f / "libLoaderFixture.so.sig",
                           fs::copy_options::overwrite_existing);
         },
         ERROR_INVALID_IMAGE_HASH, CERT_E_UNTRUSTEDROOT, "CERT_E_UNTRUSTEDROOT 0x800B0109"},
        {"emptied", [](const Folder& f) { fs::resize_file(f / "libLoaderFixture.so", 0); }, ERROR_INVALID_IMAGE_HASH,
         TRUST_E_BAD_DIGEST, "TRUST_E_BAD_DIGEST 0x80096010"},
        {"a link to a good library",
         [](const Folder& f) {
             // The old file has to go first, since create_symlink fails on a name that exists. The
             // link leads to a good library and the signature beside it is untouched, so only the
             // link can cause the refusal.
             fs::remove(f / "libLoaderFixture.so");
             fs::create_symlink(kFixtures / "libLoaderFixture.so", f / "libLoaderFixture.so");
         },
         ERROR_CANT_RESOLVE_FILENAME, S_OK, "is a symbolic link"},
    };
    for (const Case& c : cases) {
        Folder f;
        c.spoil(f);
        // Created after the damage and just before the load, because it collects lines only while
        // it lives.
        Log log;
        auto r = host::loader::load_library(f / "LoaderFixture.dll");
        EXPECT_EQ(r.module, nullptr) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.trust, c.trust) << c.name;
        EXPECT_TRUE(log.has("refused " + (f / "libLoaderFixture.so").string(), c.log)) << c.name;
        // Clears the last error so that the code read below must come from the LoadLibraryW call
        // and not from the load before it.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(wide(f / "LoaderFixture.dll").c_str()), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        // The dependency's own files are good in these cases; it must still not stay loaded when
        // the library that needs it is refused.
        EXPECT_EQ(GetModuleHandleW(u"LoaderFixtureDep.dll"), nullptr) << c.name;
    }
}

TEST(HostLoader, RefusedDependencyFailsTheLoad) {
    // The library's run path names the build's good copy: the dependency must come
    // through the loader, from the library's own folder, or not at all.
    Folder f;
    flip_byte(f / "libLoaderFixtureDep.so");
    Log log;
    auto r = host::loader::load_library(f / "LoaderFixture.dll");
    EXPECT_EQ(r.module, nullptr);
    // The dependency's error and trust code become the result for the library that was asked for;
    // the log then names the file that failed and its role as a dependency.
    EXPECT_EQ(r.error, ERROR_INVALID_IMAGE_HASH);
    EXPECT_EQ(r.trust, TRUST_E_BAD_DIGEST);
    EXPECT_TRUE(log.has("refused " + (f / "libLoaderFixtureDep.so").string(), "TRUST_E_BAD_DIGEST"));
    EXPECT_TRUE(log.has("its dependency libLoaderFixtureDep.so"));
    EXPECT_EQ(GetModuleHandleW(u"LoaderFixture.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"LoaderFixtureDep.dll"), nullptr);
}

TEST(HostLoader, ExpiredSigningCertificateLoadsWithAWarning) {
    Folder f;
    // Replaces the good signature. Expiry is the one signature finding in these tests that does
    // not stop a load: the log line begins with "loading", not "refused".
    fs::copy_file(kFixtures / "libLoaderFixture.so.expired-sig", f / "libLoaderFixture.so.sig",
                  fs::copy_options::overwrite_existing);
    Log log;
    HMODULE h = LoadLibraryW(wide(f / "LoaderFixture.dll").c_str());
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_TRUE(log.has("loading " + (f / "libLoaderFixture.so").string(), "CERT_E_EXPIRED"));
    EXPECT_TRUE(FreeLibrary(h));
}

TEST(HostLoader, NamesMatchTheFileIgnoringCase) {
    Folder f;
    // This name maps to "libloaderfixture.so", which is not in the folder, so the loader has to
    // find "libLoaderFixture.so" by comparing without case. The path reported afterwards has the
    // spelling on disk.
    HMODULE h = LoadLibraryW(wide(f / "loaderfixture.DLL").c_str());
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(file_name(h), wide(f.real("libLoaderFixture.so")));
    EXPECT_EQ(GetModuleHandleW(u"LOADERFIXTURE.dll"), h);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST(HostLoader, DataFileLoadsRunNoCode) {
    Folder f;
    // With the signature gone an ordinary load would be refused, so success here shows that a
    // data-file load does not ask for one.
    fs::remove(f / "libLoaderFixture.so.sig");
    HMODULE h = LoadLibraryExW(wide(f / "LoaderFixture.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(h, nullptr) << GetLastError();
    // A data-file handle has 01 in its two lowest bits. A mapped library's base is page-aligned
    // and has zeros there, so the handle itself tells the two kinds apart.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h) & 3, 1u);
    EXPECT_EQ(GetProcAddress(h, "loader_fixture_value"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"LoaderFixtureDep.dll"), nullptr);
    // The span does not own its bytes, so it is compared before the handle is released.
    auto image = host::loader::module_image(h);
    EXPECT_EQ(std::string(image.begin(), image.end()), halvo::testing::read_file(f / "libLoaderFixture.so"));
    EXPECT_EQ(string_resource(h), u"loader fixture");
    EXPECT_TRUE(FreeLibrary(h));
    // A released handle must be recognized as unknown: the lookups by it return nothing instead of
    // reaching for the old bytes.
    EXPECT_TRUE(host::loader::module_image(h).empty());
    EXPECT_EQ(string_resource(h), u"");
    // An empty file is no image, as data either.
    fs::resize_file(f / "libLoaderFixture.so", 0);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(wide(f / "LoaderFixture.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST(HostLoader, BareNamesSearchTheInstallFolderAndTheSystemFolders) {
    Folder f;
    const char* old = std::getenv("HALVO_INSTALL");
    // Copied before the variable changes, because setting it may invalidate the pointer from
    // getenv. After that, old only tells whether the variable was set at all.
    std::string saved = old ? old : "";
    halvo::testing::set_env("HALVO_INSTALL", f.dir.path().c_str());
    HMODULE h = LoadLibraryExW(u"LoaderFixture.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Restored before the first ASSERT, since a failing ASSERT returns from the test and would
    // leave the whole process with the temporary folder as its install folder.
    if (old) halvo::testing::set_env("HALVO_INSTALL", saved.c_str());
    else halvo::testing::set_env("HALVO_INSTALL", std::nullopt);
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(file_name(h), wide(f.real("libLoaderFixture.so")));
    EXPECT_TRUE(FreeLibrary(h));

    // A system library by its Linux name, from the system's folders.
    HMODULE z = LoadLibraryW(u"libz.so.1");
    ASSERT_NE(z, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(z, "zlibVersion"), nullptr);
    auto path = host::loader::module_path(z);
    ASSERT_TRUE(path);
    // The prefix "/lib" also covers folders such as "/lib64", so the check holds for different
    // distribution layouts.
    EXPECT_TRUE(path->string().rfind("/usr/lib", 0) == 0 || path->string().rfind("/lib", 0) == 0) << *path;
    EXPECT_TRUE(FreeLibrary(z));

    EXPECT_EQ(LoadLibraryW(u"NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(HostLoader, ModuleFileNameOfTheProgramAndShortBuffers) {
    std::u16string program = wide(fs::canonical("/proc/self/exe"));
    EXPECT_EQ(file_name(nullptr), program);
    char16_t buf[5];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), program.substr(0, 4));
    // A null name means the program itself, so it must agree with the module that holds one of
    // this program's own functions.
    EXPECT_EQ(GetModuleHandleW(nullptr), host::loader::module_from_address(reinterpret_cast<void*>(&file_name)));
}

TEST(HostLoader, BadRequestsAndUnknownModules) {
    Folder f;
    // The file is good and would load, so the failure can come only from the flags: the altered
    // search path cannot be combined with a LOAD_LIBRARY_SEARCH_* flag.
    EXPECT_EQ(LoadLibraryExW(wide(f / "LoaderFixture.dll").c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_SYSTEM32),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLibraryW(wide(f / "Missing.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(u"NoSuch.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1000)));
    // In Win32 a name pointer with a value below 0x10000 is an ordinal, not text. It must be
    // answered with "not found"; reading it as a string would touch address 5.
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(nullptr), reinterpret_cast<LPCSTR>(5)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Starts as a non-null value so that the check below proves the failed call cleared it.
    HMODULE out = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    nullptr, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(SetDefaultDllDirectories(0));
    // The setting applies to the whole process, so tests that run later in it inherit these
    // default folders.
    EXPECT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

}  // namespace loader_test

namespace loader_test {

// The reasons passed to the entry point, in call order: the tests below see 1 for attach and 0 for
// detach.
std::vector<unsigned> g_entry_calls;

}  // namespace loader_test

// The fixture library reaches this function by its plain name, so it needs C linkage and default
// visibility. It runs inside the load and release calls, before they return to the test.
extern "C" __attribute__((visibility("default"))) void loader_test_entry_called(unsigned reason) {
    loader_test::g_entry_calls.push_back(reason);
}

namespace loader_test {

TEST(HostLoader, EntryPointsAttachOnceAndDetachAtTheLastRelease) {
    TempDir dir{"halvo-loader-entry"};
    for (const char* f : {"libLoaderEntryFixture.so", "libLoaderEntryFixture.so.sig", "libLoaderEntryUser.so",
                          "libLoaderEntryUser.so.sig"})
        fs::copy_file(kFixtures / f, dir / f);
    // The record is global and lasts beyond one test, so it is emptied before anything is counted.
    g_entry_calls.clear();

    // The library that needs it has no entry point of its own: one attach, the needed one's.
    HMODULE user = LoadLibraryW(wide(dir / "LoaderEntryUser.dll").c_str());
    ASSERT_NE(user, nullptr) << GetLastError();
    EXPECT_EQ(g_entry_calls, (std::vector<unsigned>{1}));
    HMODULE entry = LoadLibraryW(wide(dir / "LoaderEntryFixture.dll").c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(g_entry_calls.size(), 1u);  // already attached
    EXPECT_TRUE(FreeLibrary(entry));
    EXPECT_EQ(g_entry_calls.size(), 1u);  // the user still holds it
    EXPECT_TRUE(FreeLibrary(user));
    // Only the user's release drops the last reference to the library it needs, so the single
    // detach comes now and not at the entry library's own release.
    EXPECT_EQ(g_entry_calls, (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(GetModuleHandleW(u"LoaderEntryFixture.dll"), nullptr);

    // A refused attach fails the load; the library is detached and unloaded again.
    g_entry_calls.clear();
    // Makes the fixture's entry point report failure. The variable belongs to the whole process
    // and has to be removed again below.
    halvo::testing::set_env("HALVO_ENTRY_REFUSE", "1");
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(wide(dir / "LoaderEntryFixture.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    // Even a refused attach is followed by one detach, so the record reads 1 and then 0.
    EXPECT_EQ(g_entry_calls, (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(GetModuleHandleW(u"LoaderEntryFixture.dll"), nullptr);
    // So does the load of a library that needs it.
    EXPECT_EQ(LoadLibraryW(wide(dir / "LoaderEntryUser.dll").c_str()), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"LoaderEntryUser.dll"), nullptr);
    // Reached whatever the checks since the variable was set have found, because they are EXPECTs,
    // which do not leave the test; an ASSERT among them could skip this line.
    halvo::testing::set_env("HALVO_ENTRY_REFUSE", std::nullopt);
}

}  // namespace loader_test
