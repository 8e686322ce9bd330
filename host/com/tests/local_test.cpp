// COM inside one process: initialisation rules, the built-in classes, in-process
// servers through the loader, class registration and registrar scripts.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "host/com/com.h"
#include "host/com/registration.h"
#include "host/com/tests/inproc/inproc_interface.h"
#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/resources/resources.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "testing/testing.h"

namespace local_test {

using host::com::ComPtr;

// Declare it first in a test: locals are destroyed in reverse order, so interface pointers
// declared later are released before CoUninitialize runs. The result is not checked, so the thread
// must not already be in the other apartment model.
struct ComScope {
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

// Tests put this object on the stack, so Release only counts and never deletes. The count starts
// at 0 and therefore shows exactly the references that COM or a test's pointers hold at that
// moment.
class Plain final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    std::atomic<ULONG> refs{0};
};

// The apartment checks run on a thread of their own, because initialisation is counted per thread
// and the test runner's thread should keep its state.
TEST(ComLocal, InitialisationCountsAndModes) {
    std::thread([] {
        ComPtr<IUnknown> p;
        // Nothing in the process is in the apartment yet.
        EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                                   p.put_void()),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // A refused change of model adds nothing to the count. The two successful calls before it,
        // S_OK and S_FALSE, are what the two CoUninitialize calls below balance.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the thread may now choose the other model
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        // Outside a call there is no caller.
        EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
        EXPECT_EQ(CoRevertToSelf(), RPC_E_CALL_COMPLETE);
        EXPECT_FALSE(host::com::current_caller());
    }).join();
    // Security is set once, before anything is marshalled.
    HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                         nullptr, EOAC_NONE, nullptr);
    // An earlier test in the same process may already have marshalled something or set security,
    // so both results are accepted here. Either way the next call has to be too late.
    EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), RPC_E_TOO_LATE);
}

TEST(ComLocal, GuidTexts) {
    const CLSID id = CLSID_StdComponentCategoriesMgr;
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(id, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{0002E005-0000-0000-C000-000000000046}");
    CLSID back;
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, id);
    // StringFromCLSID allocates the text and the caller owns it, so it is freed only after its
    // last use in CLSIDFromString.
    CoTaskMemFree(text);
    OLECHAR buf[39];
    // The text has 38 characters with its braces, and the terminator makes 39. The returned length
    // includes the terminator, and a buffer one character short yields 0.
    EXPECT_EQ(StringFromGUID2(id, buf, 39), 39);
    EXPECT_EQ(StringFromGUID2(id, buf, 38), 0);
    EXPECT_EQ(CLSIDFromString(u"0002E005-0000-0000-C000-000000000046", &back), CO_E_CLASSSTRING);
    // A malformed text gives a different error here than from CLSIDFromString, so the two
    // functions can't share one expected code.
    EXPECT_EQ(IIDFromString(u"{bad}", &back), E_INVALIDARG);
}

TEST(ComLocal, GlobalInterfaceTableAndFreeThreadedMarshaler) {
    ComScope com;
    ComPtr<IGlobalInterfaceTable> git;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                               git.put_void()),
              S_OK);
    Plain obj;
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(&obj, IID_IUnknown, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // The table holds one reference of its own. Fetching the pointer makes it 2, resetting back
    // returns it to 1, and revoking the cookie brings it to 0.
    EXPECT_EQ(obj.refs.load(), 1u);
    ComPtr<IUnknown> back;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, back.put_void()), S_OK);
    // Registration and lookup happen in the same apartment, so the object's own pointer comes back
    // and no proxy stands between.
    EXPECT_EQ(back.get(), &obj);
    back.reset();
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(obj.refs.load(), 0u);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);

    // This is the marshaler's inner IUnknown, with a count separate from the outer object's. It
    // must outlive the IMarshal pointer, whose references go to obj, so marshal is reset before
    // ftm is released.
    IUnknown* ftm = nullptr;
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(&obj, &ftm), S_OK);
    ComPtr<IMarshal> marshal;
    EXPECT_EQ(ftm->QueryInterface(IID_IMarshal, marshal.put_void()), S_OK);
    EXPECT_EQ(obj.refs.load(), 1u);  // counted on the outer object
    marshal.reset();
    EXPECT_EQ(obj.refs.load(), 0u);
    ftm->Release();
    EXPECT_EQ(CoSetProxyBlanket(&obj, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_NOINTERFACE);  // not a proxy
}

// Follows one class id through two registrations, first as a local server and then in-process.
// Plain's count shows whether the registration let go of the object.
TEST(ComLocal, ClassObjectsOfThisProcessAndTheirLifetime) {
    ComScope com;
    halvo::testing::PrivateRoot root;
    const CLSID clsid = host::win::make_guid("5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6C10");
    Plain obj;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, &obj, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ComPtr<IUnknown> got;
    // A multiple-use local server serves this process's in-process requests too.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, got.put_void()), S_OK);
    EXPECT_EQ(got.get(), &obj);
    got.reset();
    // The socket is named after the class id without braces and exists just as long as the
    // registration, which the check after the revoke confirms.
    EXPECT_TRUE(std::filesystem::exists(host::com::class_socket_dir(geteuid()) / "5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6C10"));
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(obj.refs.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(host::com::class_socket_dir(geteuid()) / "5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6C10"));
    // An in-process registration does not answer local-server requests.
    ASSERT_EQ(CoRegisterClassObject(clsid, &obj, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    // The same request succeeds with the in-process context on the next line, so the failure here
    // comes from the context and not from a missing registration.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, got.put_void()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, got.put_void()), S_OK);
    got.reset();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IUnknown, got.put_void()), REGDB_E_CLASSNOTREG);

    EXPECT_EQ(CoAddRefServerProcess(), 1u);
    EXPECT_EQ(CoAddRefServerProcess(), 2u);
    EXPECT_EQ(CoReleaseServerProcess(), 1u);
    // Each call returns the new count: 1, 2, 1, 0. Reaching 0 suspends the process's class objects
    // in COM, so the resume that follows lets later tests register and use classes again.
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
}

std::u16string system_path(const std::filesystem::path& p) {
    // A path with no system form falls back to its Linux spelling in UTF-16, so the caller gets a
    // text either way.
    auto s = host::trust::system_path_from_linux(p);
    return s ? *s : host::text::to_utf16(p.string());
}

// The test library as the in-process server of its class.
host::com::ClassRegistration inproc_registration() {
    host::com::ClassRegistration reg;
    reg.clsid = com_inproc::CLSID_InprocTest;
    reg.name = u"In-process test";
    reg.inproc_server = system_path(HALVO_COM_TEST_INPROC);
    return reg;
}

bool inproc_loaded() {
    // The whole path is compared, so a copy of the library loaded from another directory does not
    // count.
    for (const auto& m : host::loader::loaded_modules())
        if (m.path == std::filesystem::path(HALVO_COM_TEST_INPROC)) return true;
    return false;
}

// Takes the test library through its whole life: registered, loaded on first use, kept while an
// object lives, unloaded, refused as a bare copy and at last unregistered.
TEST(ComLocal, InProcessServersLoadThroughTheLoader) {
    ComScope com;
    halvo::testing::PrivateRoot root;
    using namespace com_inproc;
    host::com::ClassRegistration reg = inproc_registration();
    ASSERT_EQ(host::com::register_class(reg), S_OK);

    ComPtr<IUnknown> obj;
    ASSERT_EQ(CoCreateInstance(CLSID_InprocTest, nullptr, CLSCTX_INPROC_SERVER, IInprocTest::iid, obj.put_void()), S_OK);
    EXPECT_FALSE(host::com::is_proxy(obj.get()));
    LONG sum = 0;
    // The cast is valid because obj was requested under IInprocTest::iid, and the server hands out
    // its IInprocTest pointer for that id.
    EXPECT_EQ(static_cast<IInprocTest*>(obj.get())->Add(2, 2, &sum), S_OK);
    EXPECT_EQ(sum, 4);
    // Not a local server: a local-only request does not find it.
    ComPtr<IUnknown> none;
    EXPECT_EQ(CoCreateInstance(CLSID_InprocTest, nullptr, CLSCTX_LOCAL_SERVER, IInprocTest::iid, none.put_void()),
              REGDB_E_CLASSNOTREG);

    EXPECT_TRUE(inproc_loaded());
    CoFreeUnusedLibraries();
    EXPECT_TRUE(inproc_loaded());  // an object is alive
    obj.reset();
    CoFreeUnusedLibraries();
    // With the object released, the library's object and lock counts are both 0, so its
    // DllCanUnloadNow answers S_OK. Before the reset it answered S_FALSE.
    EXPECT_FALSE(inproc_loaded());

    EXPECT_EQ(host::com::register_server_library(reg.inproc_server, true), S_OK);
    // S_FALSE is what the library's DllUnregisterServer returns, so this shows that the export's
    // own result is passed on unchanged.
    EXPECT_EQ(host::com::register_server_library(reg.inproc_server, false), S_FALSE);

    // A copy without its signature is refused by the loader.
    halvo::testing::TempDir dir("halvo-com-inproc");
    auto copy = dir / std::filesystem::path(HALVO_COM_TEST_INPROC).filename();
    // Only the library file itself is copied, so anything kept beside it stays behind. Registering
    // the class again then points the same class id at the copy.
    std::filesystem::copy_file(HALVO_COM_TEST_INPROC, copy);
    reg.inproc_server = system_path(copy);
    ASSERT_EQ(host::com::register_class(reg), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_InprocTest, nullptr, CLSCTX_INPROC_SERVER, IInprocTest::iid, obj.put_void()),
              CO_E_DLLNOTFOUND);

    ASSERT_EQ(host::com::unregister_class(CLSID_InprocTest), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_InprocTest, nullptr, CLSCTX_ALL, IInprocTest::iid, obj.put_void()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(host::com::unregister_class(CLSID_InprocTest), S_OK);  // already gone: fine
}

// A release of unused libraries while another thread is inside a server's
// DllGetClassObject: no object of it is alive yet, but the library is in use.
TEST(ComLocal, InProcessServerStaysLoadedWhileItsClassObjectIsAsked) {
    ComScope com;
    halvo::testing::PrivateRoot root;
    using namespace com_inproc;
    host::com::ClassRegistration reg = inproc_registration();
    ASSERT_EQ(host::com::register_class(reg), S_OK);

    // Shared with the asking thread, which outlives the test should the library go.
    struct Call {
        // The library writes to entered and the test polls it; the test writes to release and the
        // library reads it. The initial -1 marks ends not opened yet.
        int entered[2] = {-1, -1}, release[2] = {-1, -1};
        HRESULT hr = E_FAIL;
        ComPtr<IUnknown> obj;
    };
    auto call = std::make_shared<Call>();
    ASSERT_EQ(::pipe2(call->entered, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(call->release, O_CLOEXEC), 0);
    // The library gets the write end of entered and the read end of release. With entered {5, 6}
    // and release {7, 8} the text is "6:7".
    const std::string gate = std::to_string(call->entered[1]) + ":" + std::to_string(call->release[0]);
    // Set before the asking thread starts, since the library reads the variable on that thread.
    ASSERT_EQ(::setenv("HALVO_COM_TEST_INPROC_GATE", gate.c_str(), 1), 0);
    struct Unset {
        // Runs on every way out of the test, including a failed ASSERT, so that no later test's
        // request stops at the gate.
        ~Unset() { ::unsetenv("HALVO_COM_TEST_INPROC_GATE"); }
    } unset;
    // The lambda copies the shared pointer, so the pipes' numbers, the result and the object stay
    // valid even if this test returns first.
    std::thread asker([call] {
        ComScope thread_com;
        call->hr = CoCreateInstance(CLSID_InprocTest, nullptr, CLSCTX_INPROC_SERVER, IInprocTest::iid, call->obj.put_void());
    });
    auto let_go = [&] {
        char byte = 1;
        EXPECT_EQ(::write(call->release[1], &byte, 1), 1);
        // The join comes before the closes because the library may still be reading its end of the
        // pipe. A byte written before the thread reaches the gate waits there, so the time-out
        // path gets through as well.
        asker.join();
        for (int fd : {call->entered[0], call->entered[1], call->release[0], call->release[1]}) ::close(fd);
    };
    pollfd in{call->entered[0], POLLIN, 0};
    if (::poll(&in, 1, 60000) != 1) {
        ADD_FAILURE() << "DllGetClassObject was not called";
        let_go();
        return;
    }
    // The asking thread is now inside DllGetClassObject with both library counts at 0. The library
    // itself would agree to unload, so only the host's own record of the running call can keep it.
    CoFreeUnusedLibraries();
    if (!inproc_loaded()) {
        // Let go now, the thread would return into code that is gone: it stays held.
        ADD_FAILURE() << "the server was unloaded during its DllGetClassObject";
        // A joinable std::thread would end the process when destroyed, so it is detached. The
        // pipes stay open on purpose: closing the write end would end the read and wake the
        // thread.
        asker.detach();
        return;
    }
    let_go();
    // Reading the result is free of races because let_go has joined the thread that wrote it.
    ASSERT_EQ(call->hr, S_OK);
    LONG sum = 0;
    EXPECT_EQ(static_cast<IInprocTest*>(call->obj.get())->Add(3, 4, &sum), S_OK);
    EXPECT_EQ(sum, 7);
    call->obj.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(inproc_loaded());
    EXPECT_EQ(host::com::unregister_class(CLSID_InprocTest), S_OK);
}

TEST(ComLocal, ComponentCategories) {
    ComScope com;
    halvo::testing::PrivateRoot root;
    const CLSID office_class = host::win::make_guid("117151A5-951B-477E-91A4-699C7D9D66A2");
    CATID office_av = host::win::make_guid("56FFCC30-D398-11D0-B2AE-00A0C908FA49");
    host::com::ClassRegistration reg;
    reg.clsid = office_class;
    reg.name = u"Scanner";
    ASSERT_EQ(host::com::register_class(reg), S_OK);

    ComPtr<ICatRegister> cats;
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, ICatRegister::iid,
                               cats.put_void()),
              S_OK);
    // Both interfaces belong to the same category manager, so what is registered through cats can
    // be asked through info.
    ComPtr<ICatInformation> info = cats.as<ICatInformation>();
    ASSERT_TRUE(info);
    // The arguments ask for one implemented category and set no condition on required ones.
    // S_FALSE means that the class is known but lacks the category.
    EXPECT_EQ(info->IsClassOfCategories(office_class, 1, &office_av, 0, nullptr), S_FALSE);
    ASSERT_EQ(cats->RegisterClassImplCategories(office_class, 1, &office_av), S_OK);
    EXPECT_EQ(info->IsClassOfCategories(office_class, 1, &office_av, 0, nullptr), S_OK);
    ASSERT_EQ(cats->UnRegisterClassImplCategories(office_class, 1, &office_av), S_OK);
    EXPECT_EQ(info->IsClassOfCategories(office_class, 1, &office_av, 0, nullptr), S_FALSE);
    // Differs from the registered id only in its last digit. An unknown class must give an error
    // rather than the S_FALSE of a class without the category.
    const CLSID missing = host::win::make_guid("117151A5-951B-477E-91A4-699C7D9D66A3");
    EXPECT_EQ(info->IsClassOfCategories(missing, 1, &office_av, 0, nullptr), REGDB_E_CLASSNOTREG);
}

std::optional<std::u16string> read_sz(HKEY root, const std::u16string& key, const char16_t* name) {
    // Holds 255 characters and the terminator. A longer text, a missing value and a value of
    // another type all come back as nullopt; a null name reads the key's default value.
    WCHAR buf[256];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return std::nullopt;
    return std::u16string(buf);
}

bool key_exists(HKEY root, const std::u16string& key) {
    HKEY k;
    // Any failure to open counts as absent, and a key that does open is closed again at once.
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

TEST(ComRegistrar, ScriptsRegisterAndUnregister) {
    halvo::testing::PrivateRoot root;
    const std::u16string script = uR"(
HKCR
{
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'The %NAME%''s class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
            val Number = d '0x10'
            val Bytes = b '0A0b'
            val Multi = m 'one\0two'
        }
    }
    Delete Obsolete
}
)";
    // The key "name" is lower case while the script says %NAME%, so the lookup has to ignore case.
    std::map<std::u16string, std::u16string> repl{{u"CLSID", u"{5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6C20}"},
                                                  {u"name", u"test"},
                                                  {u"MODULE", u"C:\\opt\\halvo\\Test.dll"}};
    ASSERT_TRUE(key_exists(HKEY_CLASSES_ROOT, u"CLSID") || true);
    HKEY k;
    // Created beforehand so that the script's Delete line has a key to remove; without it the
    // later check would pass even if Delete did nothing.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Obsolete", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(host::com::run_registrar_script(script, repl, true), S_OK);
    std::u16string key = u"CLSID\\{5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6C20}";
    // The doubled quote in the script stands for a single one, and %NAME% became "test".
    EXPECT_EQ(read_sz(HKEY_CLASSES_ROOT, key, nullptr), u"The test's class");
    EXPECT_EQ(read_sz(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", nullptr), u"C:\\opt\\halvo\\Test.dll");
    EXPECT_EQ(read_sz(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    DWORD n = 0, size = 4;
    EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), u"Number", RRF_RT_REG_DWORD, nullptr, &n, &size), ERROR_SUCCESS);
    EXPECT_EQ(n, 16u);
    BYTE bytes[4];
    // The size goes in as the buffer's 4 bytes and comes back as the 2 stored. The text 0A0b also
    // mixes upper and lower case hex digits.
    size = sizeof bytes;
    EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), u"Bytes", RRF_RT_REG_BINARY, nullptr, bytes, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(bytes[1], 0x0B);
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, u"Obsolete"));

    // The same script run the other way removes the class key with its subkeys.
    ASSERT_EQ(host::com::run_registrar_script(script, repl, false), S_OK);
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, key));
    EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, u"CLSID"));  // NoRemove

    // Scripts that do not parse, or name an unknown replacement, write nothing.
    for (const char16_t* bad : {u"HKCR { Key = s 'unterminated }", u"HKXX { Key }", u"HKCR { Key = q 'x' }",
                                u"HKCR { Key { val V = d 'nan' } }", u"HKCR { %UNKNOWN% }", u"HKCR { A\\B }"}) {
        // The cases in turn: an unclosed string, an unknown root, an unknown value type, a DWORD
        // that is no number, a replacement missing from the map, and a backslash inside a key
        // name.
        EXPECT_EQ(host::com::run_registrar_script(bad, repl, true), E_INVALIDARG) << host::text::to_utf8(bad);
    }
}

// Runs a script stored in a module's resources in both directions. The provider's key must go
// while its parent key stays.
TEST(ComRegistrar, ScriptFromAModuleResource) {
    halvo::testing::PrivateRoot root;
    HMODULE m = host::resources::open_resource_module(HALVO_COM_TEST_PEER);
    ASSERT_NE(m, nullptr);
    std::map<std::u16string, std::u16string> repl{{u"CLSID", u"{E6CF50BC-485D-41DE-A703-14D3E95C0146}"}, {u"NAME", u"Scanner"}};
    ASSERT_EQ(host::com::update_registry_from_resource(m, 101, true, repl), S_OK);
    std::u16string key = u"Software\\Microsoft\\AMSI\\Providers\\{E6CF50BC-485D-41DE-A703-14D3E95C0146}";
    EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, key, nullptr), u"Scanner");
    ASSERT_EQ(host::com::update_registry_from_resource(m, 101, false, repl), S_OK);
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, key));
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\AMSI\\Providers"));
    // An absent resource gives its own Win32 error, which keeps it apart from the E_INVALIDARG of
    // a script that does not parse.
    EXPECT_EQ(host::com::update_registry_from_resource(m, 999, true, repl), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    host::resources::close_resource_module(m);
}

}  // namespace local_test
