/*
 * Checks the COM helpers: printing ids, creating an object with an error code in place of an
 * exception, releasing shared references, pairing initialise with uninitialise, and running an
 * optional callback. Tests that create objects first set up COM on their own thread through
 * com_initializer, except where its absence is the point.
 */
#include "service/ComponentManager/com_utils.h"

#include <gtest/gtest.h>

#include "host/win/errors.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "testing/testing.h"

namespace com_utils_test {

using kol_test_support::LogCapture;

TEST(ComUtils, IdsPrintInRegistryForm) {
    EXPECT_EQ(halvo::com_utils::to_wstring(CLSID_StdComponentCategoriesMgr), u"{0002E005-0000-0000-C000-000000000046}");
}

TEST(ComUtils, AFailedCreationGivesTheCodeAndOneLineNamingBothIds) {
    halvo::testing::PrivateRoot root;
    halvo::com_utils::com_initializer com;
    ASSERT_GE(com.initialize(COINIT_MULTITHREADED), 0);
    LogCapture log;
    constexpr CLSID nobody = host::win::make_guid("11111111-2222-3333-4444-555555555555");
    auto r = halvo::com_utils::make_co_instance<ICatInformation>(nobody);
    EXPECT_EQ(r.error, halvo::make_windows_error_code(REGDB_E_CLASSNOTREG));
    EXPECT_FALSE(r.object);
    EXPECT_EQ(log.count_level(4), 1);  // the report
    int lines = 0;
    // The search is for a substring, so a prefix on the log line does no harm. This line is at
    // level 3, apart from the level 4 report counted above.
    for (auto& l : log.lines())
        if (l.level == 3 && l.text.find(u"Failed to create COM instance for class id:'{11111111-2222-3333-4444-555555555555}', "
                                        u"interface id:'{0002E013-0000-0000-C000-000000000046}', context:'1', secure:0") !=
                                std::u16string::npos)
            ++lines;
    EXPECT_EQ(lines, 1);
}

// Release only counts and deletes nothing, so the object can live on the stack and be inspected
// after its last reference is gone.
struct Counted : IUnknown {
    int releases = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return ++releases, 1; }
};

TEST(ComUtils, SharedReferencesReleaseOnce) {
    Counted c;
    {
        // Both pointers share one control block, so the deleter runs once, when the second of them
        // goes. Copying the shared_ptr doesn't call AddRef.
        std::shared_ptr<Counted> a(&c, halvo::com_utils::detail::release_if_not_null{});
        auto b = a;
    }
    EXPECT_EQ(c.releases, 1);
    // A shared_ptr built from a null pointer and a deleter still calls that deleter, so
    // release_if_not_null has to test for null itself.
    std::shared_ptr<Counted> none(static_cast<Counted*>(nullptr), halvo::com_utils::detail::release_if_not_null{});
}

TEST(ComUtils, InitializerBalancesItsCalls) {
    halvo::com_utils::com_initializer com;
    EXPECT_EQ(com.result(), E_UNEXPECTED);
    ASSERT_GE(com.initialize(COINIT_MULTITHREADED), 0);
    // Two initialize calls are followed by one uninitialize, and that one must be enough to turn
    // COM off, as the failed creation below shows.
    com.initialize(COINIT_MULTITHREADED);  // no second CoInitializeEx
    com.uninitialize();
    EXPECT_FALSE(com.initialized());
    EXPECT_EQ(com.result(), S_OK);
    // COM is off again on this thread: a creation now says so.
    auto r = halvo::com_utils::make_co_instance<ICatInformation>(CLSID_StdComponentCategoriesMgr);
    EXPECT_EQ(r.error, halvo::make_windows_error_code(CO_E_NOTINITIALIZED));
}

TEST(ComUtils, ADeferredActionRunsItsFunctionWithItsDataOrGivesNull) {
    int calls = 0;
    // The lambda captures nothing, so it converts to a plain function pointer; its state travels
    // through the data pointer.
    halvo::invoke_optional_callback action{[](void* data) -> void* {
                                               ++*static_cast<int*>(data);
                                               return data;
                                           },
                                           &calls};
    EXPECT_EQ(action(), &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(halvo::invoke_optional_callback{}(), nullptr);
    // Data without a function also gives null, and the counter stays at 1.
    EXPECT_EQ((halvo::invoke_optional_callback{nullptr, &calls}()), nullptr);
    EXPECT_EQ(calls, 1);
}

}  // namespace com_utils_test
