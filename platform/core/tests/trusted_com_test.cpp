/*
 * Checks that a COM object is handed out by the checked form of CreateInstance2 only when the code
 * behind it carries a valid signature. In-process classes are judged by the module that holds the
 * class object's code, local servers by the program and the user behind the proxy. The tests
 * register classes in a registry under a private root or start a Peer, wait until it is ready, and
 * then create. A refusal must also leave the out pointer null.
 */
#include "platform/core/trusted_com.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "platform/core/module_trust.h"
#include "platform/core/tests/helper/trusted_com_probe.h"
#include "platform/core/tests/loading_test_support.h"

namespace trusted_com_test {

namespace fs = std::filesystem;
using namespace loading_test_support;
using namespace trusted_com_probe;
using halvo::testing::ChildProcess;
using host::com::ComPtr;

// An upper bound for a server to report that it is ready and, later, to exit.
constexpr auto kWait = std::chrono::seconds(20);

// Pairs the COM start and stop of a test. Declare it after the PrivateRoot, so that COM shuts down
// while the root still exists.
struct ComScope {
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

// A null name sets the key's default value. A subkey brings its own leading backslash, or is empty
// for the class key itself.
void set_class_value(const CLSID& clsid, const std::u16string& subkey, const char16_t* name,
                     const std::u16string& value) {
    std::u16string key = u"CLSID\\" + host::win::format_guid(clsid) + subkey;
    // The size is in bytes and includes the terminator: two characters are stored as 6 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
}

// The cast is valid only for a pointer that was requested as ICoreTrustProbe. The number tells
// which server answered: 8 is the in-process library, 7 the local peer.
LONG value_of(void* object) {
    LONG v = 0;
    EXPECT_EQ(static_cast<ICoreTrustProbe*>(object)->Value(&v), S_OK);
    return v;
}

// Takes the pointer by reference and clears it, so a second call does nothing.
void release(void*& object) {
    if (object) static_cast<IUnknown*>(object)->Release();
    object = nullptr;
}

// Exists for its address, which lies in the code of this test program.
int in_this_program() { return 1; }

TEST(TrustedCom, TheModuleThatHoldsAnAddress) {
    WCHAR path[Keelbase::kModulePathChars];
    EXPECT_EQ(Keelbase::module_path_from_address(nullptr, path), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Keelbase::module_path_from_address(reinterpret_cast<const void*>(&in_this_program), nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    ASSERT_EQ(Keelbase::module_path_from_address(reinterpret_cast<const void*>(&in_this_program), path), 0u);
    // /proc/self/exe is a link, and canonical resolves it to the real path that the lookup
    // reports.
    EXPECT_EQ(std::u16string(path), wide(fs::canonical("/proc/self/exe")));
    // This test program is not signed.
    EXPECT_EQ(Keelbase::verify_class_server_trust(reinterpret_cast<const void*>(&in_this_program)),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Memory outside every module: no path, so nothing to trust.
    auto heap = std::make_unique<int>(1);
    EXPECT_EQ(Keelbase::module_path_from_address(heap.get(), path), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The same address gives different codes: the path lookup denies access, the trust check calls
    // the parameter invalid. A change that merges the two would break callers that tell them
    // apart.
    EXPECT_EQ(Keelbase::verify_class_server_trust(heap.get()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A class object of this process: its code lies in the unsigned test program.
class LocalFactory final : public IQvClassFactory {
  public:
    // Clears the out pointer before it looks at the id, so a refused interface leaves null. Both
    // accepted ids get the same pointer, with one reference added.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IQvClassFactory::iid) return E_NOINTERFACE;
        *ppv = static_cast<IQvClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never deletes, because the object lives on the test's stack. The count starts at 1 for the
    // test itself and must be back at 1 in the end.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID, void**) override {
        // Counting the calls lets the test prove that a refusal came before any attempt to create.
        ++created;
        return E_UNEXPECTED;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> created{0};
};

TEST(TrustedCom, CheckedCreationOfInProcessServers) {
    halvo::testing::PrivateRoot root;
    ComScope com;
    const std::u16string library = wide(HALVO_TRUSTED_COM_INPROC);
    for (const CLSID& c : {CLSID_InprocProbe, CLSID_InprocProbeOld, CLSID_InprocProbePlain})
        set_class_value(c, u"\\InprocServer32", nullptr, library);

    // A non-null dummy that must never be used or released. Later calls start from it again, so
    // that finding null afterwards proves the callee cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(Kapicore::CreateInstance2(CLSID_InprocProbe, nullptr, CLSCTX_INPROC_SERVER,
                                        ICoreTrustProbe::iid, nullptr, true),
              E_POINTER);
    // The maker's signed library serves the factory interface, or its older variant.
    ASSERT_EQ(Kapicore::CreateInstance2(CLSID_InprocProbe, nullptr, CLSCTX_INPROC_SERVER,
                                        ICoreTrustProbe::iid, &out, true),
              S_OK);
    EXPECT_EQ(value_of(out), 8);
    release(out);
    // CLSCTX_ALL also permits other kinds of server; the value 8 below confirms that the library
    // answered.
    ASSERT_EQ(Kapicore::CreateInstance2(CLSID_InprocProbeOld, nullptr, CLSCTX_ALL, ICoreTrustProbe::iid, &out,
                                        true),
              S_OK);
    EXPECT_EQ(value_of(out), 8);
    release(out);

    // A class object with neither interface: the second answer passes through.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(Kapicore::CreateInstance2(CLSID_InprocProbePlain, nullptr, CLSCTX_INPROC_SERVER,
                                        ICoreTrustProbe::iid, &out, true),
              E_NOINTERFACE);
    // The pointer was set to the dummy before the call, so this null was written by the failed
    // creation.
    EXPECT_EQ(out, nullptr);
    // Without the checked path it is plain CoCreateInstance.
    ASSERT_EQ(Kapicore::CreateInstance2(CLSID_InprocProbePlain, nullptr, CLSCTX_INPROC_SERVER,
                                        ICoreTrustProbe::iid, &out, false),
              S_OK);
    EXPECT_EQ(value_of(out), 8);
    release(out);

    // A class object whose code is not the maker's is never asked to create.
    const CLSID own = host::win::make_guid("2E965565-F0E2-460F-AE55-BF97A6048B87");
    LocalFactory factory;
    DWORD cookie = 0;
    // Registers the factory directly with COM, so this class needs no registry entry, unlike the
    // three above.
    ASSERT_EQ(CoRegisterClassObject(own, static_cast<IQvClassFactory*>(&factory), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(Kapicore::CreateInstance2(own, nullptr, CLSCTX_INPROC_SERVER, ICoreTrustProbe::iid, &out, true),
              E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory.created.load(), 0);
    // Has to come before the count is checked and before factory goes out of scope, because the
    // registration refers to the object on the stack.
    CoRevokeClassObject(cookie);
    EXPECT_EQ(factory.refs.load(), 1u);
}

// The local test server, from the build or from a copy of it.
class Peer {
  public:
    // Options go between the program and the word "server", so {"--as", "65534"} yields: program
    // --as 65534 server.
    explicit Peer(const fs::path& program, std::vector<std::string> before = {}) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), before.begin(), before.end());
        argv.push_back("server");
        proc_ = std::make_unique<ChildProcess>(argv);
    }
    bool ready() { return proc_->wait_for_output("READY", kWait); }
    // Both streams together, shown as the failure message when the server does not become ready.
    std::string output() { return proc_->stdout_so_far() + proc_->stderr_so_far(); }
    // Asks the server to end with SIGTERM and returns its exit code. The tests expect 0, so an
    // unclean shutdown fails them too.
    int stop() {
        proc_->signal(SIGTERM);
        return proc_->wait(kWait).exit_code;
    }

  private:
    std::unique_ptr<ChildProcess> proc_;
};

class TrustedComIntegration : public ::testing::Test {
  protected:
    // Creates through the checked path and only from a local server, so the object always lives in
    // another process when this succeeds.
    HRESULT create(void** out) {
        return Kapicore::CreateInstance2(CLSID_LocalProbe, nullptr, CLSCTX_LOCAL_SERVER, ICoreTrustProbe::iid,
                                         out, true);
    }
    // The order matters: com_ is destroyed before root_, so COM ends while its root is still
    // there.
    halvo::testing::PrivateRoot root_;
    ComScope com_;
    halvo::testing::TempDir copies_{"halvo-trusted-com"};
};

TEST_F(TrustedComIntegration, AServerIsTrustedByItsSignedProgram) {
    {
        // The inner block ends this server before the copies start, since they all serve the same
        // class.
        Peer signed_peer(HALVO_TRUSTED_COM_PEER);
        ASSERT_TRUE(signed_peer.ready()) << signed_peer.output();
        void* out = nullptr;
        ASSERT_EQ(create(&out), S_OK);
        // Makes sure the object is remote; an object in this process would make the proxy check
        // below meaningless.
        EXPECT_TRUE(host::com::is_proxy(static_cast<IUnknown*>(out)));
        EXPECT_EQ(Keelbase::verify_proxy_server_trust(static_cast<IUnknown*>(out)), 0u);
        EXPECT_EQ(value_of(out), 7);
        // Released while the server is still running, so the proxy can reach its object.
        release(out);
        EXPECT_EQ(signed_peer.stop(), 0);
    }

    // The same program without its signature, or with one that no longer matches.
    fs::path unsigned_copy = copies_ / "unsigned" / "trusted_com_peer";
    fs::path changed_copy = copies_ / "changed" / "trusted_com_peer";
    fs::create_directories(unsigned_copy.parent_path());
    fs::create_directories(changed_copy.parent_path());
    // Copies the program alone, without the .sig file that belongs beside it.
    fs::copy_file(HALVO_TRUSTED_COM_PEER, unsigned_copy);
    copy_library(HALVO_TRUSTED_COM_PEER, changed_copy);
    // One byte more changes the content the signature covers, while the program still starts.
    halvo::testing::write_file(changed_copy, halvo::testing::read_file(changed_copy) + '\0');  // still runs
    for (const fs::path& program : {unsigned_copy, changed_copy}) {
        SCOPED_TRACE(program.string());
        // The copies must be executable by the user running the test, or the peer could not start.
        fs::permissions(program, fs::perms::owner_all);
        Peer peer(program);
        ASSERT_TRUE(peer.ready()) << peer.output();
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(create(&out), E_ACCESSDENIED);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(peer.stop(), 0);
    }
}

// A server program once found trustworthy is not checked again (hashed whole) while its
// file is unchanged: its signature file going away does not matter then; a change to the
// program does, and the changed program is checked again.
TEST_F(TrustedComIntegration, AVerifiedServerProgramIsRememberedUntilItChanges) {
    const fs::path program = copies_ / "remembered" / "trusted_com_peer";
    fs::create_directories(program.parent_path());
    copy_library(HALVO_TRUSTED_COM_PEER, program);
    fs::permissions(program, fs::perms::owner_all);
    {
        Peer peer(program);
        ASSERT_TRUE(peer.ready()) << peer.output();
        void* out = nullptr;
        // This first creation does the full check and is what gets the program remembered.
        ASSERT_EQ(create(&out), S_OK);
        release(out);
        // The += appends to a temporary copy of the path without a separator, so program itself
        // keeps its value.
        fs::remove(fs::path(program) += ".sig");
        out = nullptr;
        EXPECT_EQ(create(&out), S_OK) << "the unchanged program is remembered";
        // The check above does not stop the test, so out may still be null here.
        if (out) release(out);
        EXPECT_EQ(peer.stop(), 0);
    }
    // The content stays the same, only the mode and with it the file's change time differ.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec);  // a new change time
    Peer changed(program);
    ASSERT_TRUE(changed.ready()) << changed.output();
    void* out = reinterpret_cast<void*>(1);
    // The bytes are still the ones once accepted, but the signature file is gone. The refusal
    // therefore shows that the program really was checked again and not taken from memory.
    EXPECT_EQ(create(&out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(changed.stop(), 0);
}

// Adds nothing to the fixture; the separate suite name lets the tests that need root be selected
// on their own.
class RootTrustedComIntegration : public TrustedComIntegration {};

TEST_F(RootTrustedComIntegration, ASignedProgramRunByAnotherUserIsNotTrusted) {
    HALVO_REQUIRE_ROOT();
    // The same id is passed to the peer below, and it needs a passwd entry because the RunAs value
    // takes the user's name.
    passwd* pw = ::getpwuid(65534);
    ASSERT_NE(pw, nullptr);
    // The class runs as that user; the user must reach the socket folder.
    for (auto p = root_.run(); p != root_.root().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    // Made in advance so that its mode can be opened: the other user must be able to create
    // entries here, and the sticky bit keeps users from removing each other's.
    fs::create_directories(root_.run() / "com");
    ::chmod((root_.run() / "com").c_str(), 01777);
    std::u16string appid = host::win::format_guid(APPID_LocalProbe);
    // The user is found in two steps: the class key names the AppID, and the AppID key holds
    // RunAs.
    set_class_value(CLSID_LocalProbe, u"", u"AppID", appid);
    std::u16string run_as = host::text::to_utf16(pw->pw_name);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (u"AppID\\" + appid).c_str(), u"RunAs", REG_SZ,
                              run_as.c_str(), static_cast<DWORD>((run_as.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);

    // This is the signed program that is accepted in the test above, so the refusal must come from
    // the user it runs as.
    Peer peer(HALVO_TRUSTED_COM_PEER, {"--as", "65534"});
    ASSERT_TRUE(peer.ready()) << peer.output();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(create(&out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(peer.stop(), 0);
}

// The system core level: "system_core_version" counts from 15.4 on, major and minor taken
// together.
TEST(TrustVerifier, TheSystemCoreLevelComparesMajorAndMinorAsAPair) {
    halvo::testing::PrivateRoot root;
    struct Case {
        const char16_t* version;
        DWORD level;
    } cases[] = {
        {u"15.5", 1505}, {u"15.4", 1504}, {u"15.3", 1504}, {u"14.9", 1504}, {u"16.2", 1602},
        {u"16.0", 1600}, {u"17", 1504},   {u"x.y", 1504},  {u"", 1504},
    };
    // The level is major * 100 + minor and never below 1504. Version 14.9 stays at 1504 although 9
    // is more than 4, and 16.0 gives 1600 although 0 is less. A version without a minor part, such
    // as "17", also falls back to 1504.
    for (const Case& c : cases) {
        SCOPED_TRACE(host::text::to_utf8(c.version));
        set_hklm_string(u"Software\\Tarvex\\Kernix", u"system_core_version", c.version);
        // Built after the value is set and anew for each case, so no level carries over from the
        // previous one.
        Keelbase::trust_verifier verifier;
        EXPECT_EQ(verifier.level(), c.level);
    }
}

}  // namespace trusted_com_test
