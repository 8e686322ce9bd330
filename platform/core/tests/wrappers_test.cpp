/*
 * Checks library loading, file trust, registry reads and the performance timer through their
 * public calls. Tests that expect log text declare a LogCapture before the calls that write it,
 * and tests that use the registry or the trust check hold a PrivateRoot for their whole body.
 * Module files are copied as lib<name>.so but asked for as <name>.dll, so those tests also rely on
 * the mapping between the two names.
 */
#include "platform/core/wrappers.h"

#include <stdexcept>

#include "host/win/errors.h"
#include "platform/core/module_trust.h"
#include "platform/core/registry_key.h"
#include "platform/core/tests/loading_test_support.h"

namespace wrappers_test {

namespace fs = std::filesystem;
using namespace loading_test_support;

TEST(CoreWrappers, LoadDllRefusesANullOutPointerAndReportsAThrowingLoad) {
    LogCapture log;
    // Stands in for the system calls: loads counts how often the loader really gets here, and the
    // throws show that no exception may leave the loader.
    struct Throwing : Orvik::DllAPI {
        int loads = 0;
        bool loadLibrary(const std::u16string&, HMODULE*) override {
            ++loads;
            throw std::runtime_error("loader broke");
        }
        // Throws an int, not a std::exception, so a handler for std::exception alone would let it
        // through.
        FARPROC getProcAddress(HMODULE, const char*) override { throw 1; }
        bool getModuleHandleEx(DWORD, const std::u16string&, HMODULE*) override { return false; }
    };
    auto api = std::make_shared<Throwing>();
    Orvik::DllLoader loader(api);
    EXPECT_FALSE(loader.loadDLL(u"C:\\x\\y.dll", nullptr));
    // Still 0, so the null out pointer was refused before the API was called.
    EXPECT_EQ(api->loads, 0);
    EXPECT_TRUE(log.has(ETWLogging::LevelWarning, u"Invalid pHandle specified. Exiting."));

    HMODULE h = nullptr;
    EXPECT_FALSE(loader.loadDLL(u"C:\\x\\y.dll", &h));
    EXPECT_EQ(api->loads, 1);
    // The number is the status as unsigned decimal: 2147483663 is 0x8000000F.
    EXPECT_TRUE(log.has(ETWLogging::LevelError,
                        u"Failed to load library. Error code: MODULE_STATUS_UNKNOWN_EXCEPTION(2147483663)."));
    // The handle is made up; Throwing ignores its arguments, so nothing reads address 0x1000.
    EXPECT_EQ(loader.getProcAddress(reinterpret_cast<HMODULE>(0x1000), "CreateObject"), nullptr);
    EXPECT_TRUE(log.has(ETWLogging::LevelWarning, u"getProcAddress was unsuccessful in finding the handle's address"));
}

TEST(CoreWrappers, TrustAndLoadGoThroughTheModuleTrustCheck) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    copy_library(kFixtures / "libCoreTestModule.so", dir / "libgood.so");
    // Both copies come from the same fixture, so the last argument alone makes this one fail the
    // trust check below.
    copy_library(kFixtures / "libCoreTestModule.so", dir / "libbare.so", false);
    Orvik::DllAPI api;
    EXPECT_TRUE(api.isTrusted(wide(dir / "good.dll")));
    EXPECT_FALSE(api.isTrusted(wide(dir / "bare.dll")));
    EXPECT_FALSE(api.isTrusted(u""));
    // A null path is a parameter error, kept apart from the access error for a file that exists
    // but is not trusted.
    EXPECT_EQ(Keelbase::verify_file_trust(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Keelbase::verify_file_trust(wide(dir / "bare.dll").c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HMODULE h = nullptr;
    EXPECT_TRUE(api.loadLibrary(wide(dir / "good.dll"), &h));
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(api.freeLibrary(h));
    EXPECT_EQ(Keelbase::load_library_trusted(wide(dir / "bare.dll").c_str(), 0), nullptr);
    // The refusal reason travels in the thread's last error, so it has to be read before another
    // call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(CoreWrappers, RegistryReadsUnderTheMachineKey) {
    halvo::testing::PrivateRoot root;
    Keelbase::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TARVEX\\NODVEX"), 0);
    ASSERT_EQ(key.SetStringValue(u"Install Dir", u"C:\\opt\\halvo"), 0);
    // These two values pin the length limit: 259 characters plus a terminator make 260 and can be
    // read, while 260 characters cannot.
    ASSERT_EQ(key.SetStringValue(u"Long", std::u16string(260, u'x').c_str()), 0);
    ASSERT_EQ(key.SetStringValue(u"Longest", std::u16string(259, u'x').c_str()), 0);
    ASSERT_EQ(key.SetDWORDValue(u"Number", 42), 0);
    Orvik::RegistryAPI api;
    std::u16string text;
    std::uint32_t number = 0;
    EXPECT_EQ(api.getStringValue(u"SOFTWARE\\TARVEX\\NODVEX", u"Install Dir", text), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(text, u"C:\\opt\\halvo");
    EXPECT_EQ(api.getStringValue(u"SOFTWARE\\TARVEX\\NODVEX", u"Longest", text), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(text.size(), 259u);
    EXPECT_EQ(api.getStringValue(u"SOFTWARE\\TARVEX\\NODVEX", u"Long", text), Orvik::MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(api.getStringValue(u"SOFTWARE\\TARVEX\\Missing", u"Install Dir", text), Orvik::MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(api.getDWORDValue(u"SOFTWARE\\TARVEX\\NODVEX", u"Number", number), Orvik::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(number, 42u);
    // The value exists but holds a string: a type mismatch fails and is not converted.
    EXPECT_EQ(api.getDWORDValue(u"SOFTWARE\\TARVEX\\NODVEX", u"Install Dir", number), Orvik::MODULE_STATUS_UNSUCCESSFUL);
}

TEST(CoreWrappers, PerfTimerWritesOneLine) {
    LogCapture log;
    {
        Orvik::internal::PerfTimer timer(u"LoadBus");
        timer.stop();
        // With the destructor this makes three stops, and only the first may write a line. The
        // inner block ends before the count below, so the destructor's stop is included.
        timer.stop();
    }  // the destructor stops it again
    EXPECT_EQ(log.count(u"M12NPerfTimer|LoadBus|"), 1u);
    EXPECT_TRUE(log.has(ETWLogging::LevelNormal, u"M12NPerfTimer|LoadBus|"));
}

}  // namespace wrappers_test

namespace wrappers_test {

TEST(CoreWrappers, ModuleTrustAsksTheValidationLibraryWhenTheSystemCoreIsThere) {
    halvo::testing::PrivateRoot root;
    {
        Keelbase::trust_verifier v;  // no system core key: no validation library
        EXPECT_FALSE(v.has_validation());
        EXPECT_EQ(v.level(), 1504u);
    }
    set_hklm_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64", wide(staging()));
    halvo::testing::TempDir dir;
    copy_library(kFixtures / "libCoreTestModule.so", dir / "libgood.so");
    copy_library(kFixtures / "libCoreTestModule.so", dir / "libchanged.so");
    // Altered after copying, so it differs from the good library only in its content.
    flip_byte(dir / "libchanged.so");
    struct {
        const char16_t* version;
        DWORD level;
    } cases[] = {{u"15.5", 1505}, {u"15.3", 1504}, {u"14.9", 1504}, {u"16.2", 1602}, {u"16.10", 1610}, {u"x", 1504}};
    for (const auto& c : cases) {
        set_hklm_string(u"Software\\Tarvex\\Kernix", u"system_core_version", c.version);
        // Built after the registry write in each pass, so that its level comes from the version
        // just stored.
        Keelbase::trust_verifier v;
        EXPECT_TRUE(v.has_validation()) << narrow(c.version);
        EXPECT_EQ(v.level(), c.level) << narrow(c.version);
        EXPECT_EQ(v.verify(wide(dir / "good.dll").c_str()), 0u) << narrow(c.version);
        EXPECT_EQ(v.verify(wide(dir / "changed.dll").c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

}  // namespace wrappers_test
