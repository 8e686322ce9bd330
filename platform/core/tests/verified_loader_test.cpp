/*
 * Tests how a library is located, checked and loaded before an interface is taken from it. A
 * shared setup provides a private registry, a folder named there as the system core's, and a
 * module whose folder serves as the second place to look. Tests put good, missing or badly signed
 * copies into these folders and compare the returned error code and the debug text. The later
 * tests cover the building of install paths and the helper that names modules and processes.
 */
#include "platform/core/verified_loader.h"

#include <unistd.h>

#include "host/dwta/dwta.h"
#include "host/hida/process_names.h"
#include "host/loader/loader.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "platform/core/tests/loading_test_support.h"

namespace verified_loader_test {

namespace fs = std::filesystem;
using namespace loading_test_support;
using halvo::testing::TempDir;

constexpr const char16_t* kKernix = u"Software\\Tarvex\\Kernix";

// A private registry, a system-core folder and a folder with a module to stand beside.
struct LoaderSetup {
    // The registry values that the tests write go into this private root, so the order of members
    // keeps it alive longer than the folders.
    halvo::testing::PrivateRoot root;
    TempDir core{"halvo-core"};
    TempDir beside{"halvo-beside"};
    HMODULE fallback = nullptr;
    // Loads a real module from the second folder, because the loader takes that folder from the
    // module's own location.
    LoaderSetup() {
        copy_library(kFixtures / "libCoreTestModule.so", beside / "libCoreTestModule.so");
        fallback = host::loader::load_library(beside / "libCoreTestModule.so").module;
    }
    // Runs before the members are destroyed, so the module is unloaded while its file still
    // exists.
    ~LoaderSetup() {
        if (fallback) FreeLibrary(fallback);
    }
    void install_folder(const fs::path& dir) { set_hklm_string(kKernix, u"szInstallDir64", wide(dir)); }
    // Asks vyrdwta for DwtUtils; the interface is released at once.
    DWORD ask(const std::u16string& library, HMODULE module = nullptr) {
        void* p = reinterpret_cast<void*>(0x1);
        DWORD rc = NotComDllGetInterface(library.c_str(), "DwtUtils", &p, module);
        // The pointer is used only on success; the reference obtained must be given back, or the
        // library would stay in use.
        if (rc == 0) {
            EXPECT_NE(p, nullptr);
            if (p) static_cast<IDwtUtils*>(p)->Release();
        }
        return rc;
    }
};

fs::path dwta() { return staging() / "libvyrdwta.so"; }
std::string debug_text(halvo::testing::FdCapture& c) { return c.finish(); }

TEST(VerifiedLoader, FromTheSystemCoreFolderThenBesideTheModuleNeverTheCurrentFolder) {
    LoaderSetup s;
    ASSERT_NE(s.fallback, nullptr);
    s.install_folder(s.core.path());
    copy_library(dwta(), s.core / "libvyrdwta.so");
    // No module is passed, so the system core's folder is the only place this copy can come from.
    EXPECT_EQ(s.ask(u"vyrdwta.dll"), 0u);

    // Not in the system core's folder: looked for beside the module.
    fs::remove(s.core / "libvyrdwta.so");
    // The detached signature goes as well, so that nothing of the copy remains in the first
    // folder.
    fs::remove(s.core / "libvyrdwta.so.sig");
    copy_library(dwta(), s.beside / "libvyrdwta.so");
    {
        halvo::testing::FdCapture err;
        EXPECT_EQ(s.ask(u"vyrdwta.dll", s.fallback), 0u);
        EXPECT_NE(err.finish().find(
                      "NotComDllGetInterface: DLL not found in install location, looking in current directory\n"),
                  std::string::npos);
    }

    // Without the system core's key the library is looked for beside the module only:
    // a copy in the current folder is never taken.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKernix);
    // The copy beside the module is still there from the step above, so it is found without any
    // registry key.
    EXPECT_EQ(s.ask(u"vyrdwta.dll", s.fallback), 0u);
    fs::remove(s.beside / "libvyrdwta.so");
    fs::remove(s.beside / "libvyrdwta.so.sig");
    TempDir cwd;
    // A complete, signed copy: if the current folder were searched, the call would succeed instead
    // of reporting that the file is not found.
    copy_library(dwta(), cwd / "libvyrdwta.so");
    fs::path old = fs::current_path();
    fs::current_path(cwd.path());
    EXPECT_EQ(s.ask(u"vyrdwta.dll", s.fallback), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Back to the old folder before the temporary one is deleted at the end of the test.
    fs::current_path(old);
}

TEST(VerifiedLoader, PathNamesAreLoadedFromThatPathOnly) {
    LoaderSetup s;
    copy_library(dwta(), s.beside / "libvyrdwta.so");
    // The file is absent here while a good copy lies beside the module. A name with a path must
    // not fall back to it.
    std::u16string missing = wide(s.core / "vyrdwta.dll");
    EXPECT_EQ(s.ask(missing, s.fallback), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(s.ask(wide(s.beside / "vyrdwta.dll")), 0u);
    // 260 characters leave no room for the terminating zero within MAX_PATH, so the name is
    // refused as a parameter before any search.
    EXPECT_EQ(s.ask(std::u16string(260, u'a')), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(VerifiedLoader, UnsignedChangedAndForeignLibrariesAreRefusedWithTheCheckersCode) {
    LoaderSetup s;
    s.install_folder(s.core.path());
    // A library of the build's CA whose signer is not one of the maker's names.
    Identity ca = build_ca();
    std::time_t now = std::time(nullptr);
    // The chain leads to the build's CA and the dates are good; only the name is wrong, which
    // singles out the signer check.
    Identity stranger = make_leaf("Someone Else", ca, not_before(ca.cert.get()), now + 86400, NID_code_sign);
    std::string bytes = halvo::testing::read_file(dwta());

    struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        HRESULT code;
    } cases[] = {
        {"unsigned", [&](const fs::path& p) { copy_library(dwta(), p, false); }, TRUST_E_NOSIGNATURE},
        {"changed after signing",
         [&](const fs::path& p) {
             copy_library(dwta(), p);
             flip_byte(p);
         },
         TRUST_E_BAD_DIGEST},
        {"signed by someone else",
         [&](const fs::path& p) {
             halvo::testing::write_file(p, bytes);
             CmsPtr cms = sign(bytes, {&stranger});
             halvo::testing::write_file(fs::path(p) += ".sig", der(cms.get()));
         },
         TRUST_E_SUBJECT_NOT_TRUSTED},
    };
    for (const auto& c : cases) {
        fs::path file = s.core / "libvyrdwta.so";
        fs::remove(file);
        // The unsigned case writes no signature file, so one that is left over would change its
        // result.
        fs::remove(fs::path(file) += ".sig");
        c.make(file);
        halvo::testing::FdCapture err;
        // A module is passed too, yet the checker's code comes back and not a file-not-found error
        // from the folder beside it. A refused library does not end up as a missing one.
        EXPECT_EQ(s.ask(u"vyrdwta.dll", s.fallback), static_cast<DWORD>(c.code)) << c.what;
        std::string text = err.finish();
        char code[16];
        // Eight lower-case digits without a prefix: TRUST_E_NOSIGNATURE appears as 800b0100.
        std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(c.code));
        std::string expected = "loading " + narrow(wide(file)) + ", WinVerifyTrust failed with " + code + "\n";
        EXPECT_NE(text.find("NotComDllGetInterface: "), std::string::npos) << c.what;
        EXPECT_NE(text.find(expected), std::string::npos) << c.what << ": " << text;
    }
}

TEST(VerifiedLoader, AnExpiredMakersCertificateIsAccepted) {
    LoaderSetup s;
    s.install_folder(s.core.path());
    // Copied without its own signature, since the one from the expired certificate takes its place
    // below.
    copy_library(dwta(), s.core / "libvyrdwta.so", false);
    std::string bytes = halvo::testing::read_file(dwta());
    Identity expired{read_cert(kSigning / "expired-signer.pem"), read_key(kSigning / "expired-signer.key")};
    CmsPtr cms = sign(bytes, {&expired});
    halvo::testing::write_file(s.core / "libvyrdwta.so.sig", der(cms.get()));
    halvo::file_trust_query q(wide(s.core / "libvyrdwta.so"));
    // The query does report the expiry, so the success that follows is the loader's decision to
    // accept this one result.
    EXPECT_EQ(q.result(), CERT_E_EXPIRED);
    EXPECT_EQ(s.ask(u"vyrdwta.dll"), 0u);
}

TEST(VerifiedLoader, KernixInstallPathAppendsWhatFits) {
    halvo::testing::PrivateRoot root;
    char16_t buf[MAX_PATH];
    // With no value in the registry the answer is false, not an empty path.
    EXPECT_FALSE(halvo::kernix_install_path(false, u"x.dll", buf, MAX_PATH));
    set_hklm_string(kKernix, u"szInstallDir64", u"C:\\core64");
    set_hklm_string(kKernix, u"szInstallDir32", u"C:\\core32\\");
    ASSERT_TRUE(halvo::kernix_install_path(false, u"x.dll", buf, MAX_PATH));
    // The stored folder has no backslash at its end, so one is added. The 32-bit value already has
    // one, and it is not doubled.
    EXPECT_EQ(std::u16string(buf), u"C:\\core64\\x.dll");
    ASSERT_TRUE(halvo::kernix_install_path(true, nullptr, buf, MAX_PATH));
    EXPECT_EQ(std::u16string(buf), u"C:\\core32\\");
    char16_t small[12];
    ASSERT_TRUE(halvo::kernix_install_path(false, u"long-name.dll", small, 12));
    // The folder takes 10 characters and the name 13, which with the zero makes 24 and not 12. The
    // name is left out whole, not cut, and the call still returns true, so success does not prove
    // that the name was appended.
    EXPECT_EQ(std::u16string(small), u"C:\\core64\\");
}

TEST(VerifiedLoader, MappedFileHelperAnswersWhenPresentAndWindowsFunctionsOtherwise) {
    LoaderSetup s;
    char16_t a[4096], b[4096];
    DWORD na = 4096, nb = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, a, &na));
    {
        // No system core key and nothing beside the program: no helper.
        Keelbase::mapped_file_helper h;
        EXPECT_EQ(h.module(), nullptr);
        EXPECT_EQ(h.status(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
        EXPECT_EQ(h.full_process_image_name, nullptr);
        // Tearing down a helper that loaded nothing is allowed.
        h.tear_down();
    }
    s.install_folder(staging());
    Keelbase::mapped_file_helper h;
    ASSERT_NE(h.module(), nullptr);
    EXPECT_EQ(h.status(), 0u);
    ASSERT_NE(h.full_process_image_name, nullptr);
    ASSERT_TRUE(h.full_process_image_name(GetCurrentProcess(), 0, b, &nb));
    EXPECT_EQ(std::u16string(b, nb), std::u16string(a, na));
    // It names the program's modules by their real files, through a process handle of
    // this program.
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    DWORD n = h.module_file_name_ex(self, s.fallback, b, 4096);
    EXPECT_EQ(std::u16string(b, n), wide(fs::canonical(s.beside / "libCoreTestModule.so")));
    CloseHandle(self);
    h.tear_down();
    EXPECT_EQ(h.module(), nullptr);
    // The function pointers are cleared with the module, as they would point into unloaded code.
    // Callers have to test them before use.
    EXPECT_EQ(h.module_file_name_ex, nullptr);

    // The process-wide helper's name functions give the Windows functions' answers.
    n = Keelbase::get_module_file_name(s.fallback, b, 4096);
    EXPECT_EQ(std::u16string(b, n), wide(fs::canonical(s.beside / "libCoreTestModule.so")));
    // The call treats this as the buffer size on entry and the length on return, so it must be set
    // again after its earlier use.
    nb = 4096;
    ASSERT_TRUE(Keelbase::query_full_process_image_name(GetCurrentProcess(), 0, b, &nb));
    EXPECT_EQ(std::u16string(b, nb), std::u16string(a, na));
}

}  // namespace verified_loader_test
