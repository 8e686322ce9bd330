/*
 * Exercises the surrogate class against a running broker and platform, and checks which objects
 * can be made through it. The test registers the update agent from a staged library, starts the
 * broker and then the platform, and only then calls surrogate(). That helper goes through three
 * objects: a helper made by CoCreateInstance, a class factory it hands out for a process id, and
 * the surrogate the factory creates. Through the surrogate the test writes and reads back a
 * setting and an update configuration, then asks for an unrelated class and expects a refusal.
 */
#include <unistd.h>

#include "host/platform/surrogate.h"
#include "host/platform/tests/platform_fixture.h"
#include "host/trust/system_path.h"
#include "host/updmgr/update_agent.h"
#include "host/xml/xml.h"

namespace surrogate_test {

using namespace platform_fixture;
using host::com::Bstr;
using host::com::ComPtr;

class RootSurrogateIntegration : public PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        // SUCCEEDED also lets S_FALSE through, which CoInitializeEx returns when COM was already
        // set up on this thread.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    void TearDown() override {
        // COM goes down before the base fixture, the reverse of the order in SetUp.
        CoUninitialize();
        PlatformFixture::TearDown();
    }
    // The surrogate, reached as a process of an administrator reaches it.
    ComPtr<IQvSurrogate> surrogate() {
        ComPtr<IQvSurrogateHelper> helper;
        // The service registers the class after its registry endpoint, which is what
        // start_platform() waits for: until then the class is not registered.
        HRESULT hr = E_FAIL;
        EXPECT_TRUE(halvo::testing::eventually([&] {
            // Only REGDB_E_CLASSNOTREG is waited out. Another failure ends the wait at once and is
            // reported by the S_OK check below.
            hr = CoCreateInstance(CLSID_QvSurrogateHost, nullptr, CLSCTX_LOCAL_SERVER, IID_IQvSurrogateHelper,
                                  helper.put_void());
            return hr != REGDB_E_CLASSNOTREG;
        }));
        // ASSERT_ macros need a function that returns void, so failures here are recorded with
        // EXPECT_ and the caller stops on the empty pointer it gets.
        EXPECT_EQ(hr, S_OK);
        ComPtr<IQvClassFactory> factory;
        ComPtr<IQvSurrogate> made;
        if (!helper) return made;
        // Only for the calling process.
        EXPECT_EQ(helper->CreateObject(static_cast<DWORD>(::getpid()) + 1, factory.put()), E_ACCESSDENIED);
        // A refused call must hand out no factory; the same pointer then takes the one from the
        // accepted call.
        EXPECT_FALSE(factory);
        EXPECT_EQ(helper->CreateObject(static_cast<DWORD>(::getpid()), factory.put()), S_OK);
        if (factory) EXPECT_EQ(factory->CreateInstance(IQvSurrogate::iid, made.put_void()), S_OK);
        return made;
    }
};

TEST_F(RootSurrogateIntegration, MakesTheSettingManagerAndTheUpdateAgentInsidePlatformd) {
    HALVO_REQUIRE_ROOT();
    auto sys = host::trust::system_path_from_linux(stage("libQvUpdAgent.so"));
    ASSERT_TRUE(sys);
    // Registered before the broker and the platform start, so the class is in place when they come
    // up.
    ASSERT_EQ(host::updmgr::register_update_agent(*sys), S_OK);
    start_broker();
    start_platform();
    auto s = surrogate();
    ASSERT_TRUE(s);

    // The configuration store: a list of texts written, applied and read back.
    ComPtr<IQvSettingManager> manager;
    ASSERT_EQ(s->CreateObject(CLSID_QvOrqCfgSettingManager, IQvSettingManager::iid, manager.put_void()), S_OK);
    // A direct pointer would mean the object was made in the test's own process.
    EXPECT_TRUE(host::com::is_proxy(manager.get()));
    ComPtr<IQvSettingSection> section;
    ASSERT_EQ(manager->OpenSection(Bstr(u"Orq\\OAS").get(), nullptr, 0, section.put()), S_OK);
    // Lower bound 0 and two elements: the valid indices are 0 and 1, so the upper bound read back
    // below must be 1.
    SAFEARRAY* paths = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(paths, nullptr);
    for (LONG i = 0; i < 2; ++i) {
        Bstr p(i == 0 ? u"C:\\tmp\\a" : u"C:\\tmp\\b");
        // SafeArrayPutElement stores its own copy of the string, so p can free its one at the end
        // of each pass.
        ASSERT_EQ(SafeArrayPutElement(paths, &i, p.get()), S_OK);
    }
    VARIANT value{};
    value.vt = VT_ARRAY | VT_BSTR;
    // From here the variant owns the array: VariantClear frees it with its strings, and no
    // SafeArrayDestroy is needed.
    value.parray = paths;
    EXPECT_EQ(section->SetValue(Bstr(u"Exclusion_file").get(), value), S_OK);
    VariantClear(&value);
    EXPECT_EQ(section->Apply(), S_OK);
    // A second section object is opened so that the value read does not come from the one that
    // wrote it.
    ComPtr<IQvSettingSection> again;
    ASSERT_EQ(manager->OpenSection(Bstr(u"Orq\\OAS").get(), nullptr, 0, again.put()), S_OK);
    VARIANT back{};
    ASSERT_EQ(again->GetValue(Bstr(u"Exclusion_file").get(), &back), S_OK);
    ASSERT_EQ(back.vt, VT_ARRAY | VT_BSTR);
    // Starts at a value the check cannot accept, so a failed SafeArrayGetUBound shows up as a
    // mismatch.
    LONG last = -1;
    SafeArrayGetUBound(back.parray, 1, &last);
    EXPECT_EQ(last, 1);
    VariantClear(&back);
    EXPECT_EQ(manager->OpenSection(nullptr, nullptr, 0, again.put()), E_INVALIDARG);

    // The update agent, writing the store platformd keeps.
    ComPtr<IQvUpdateAgent> agent;
    ASSERT_EQ(s->CreateObject(host::updmgr::CLSID_QvUpdateAgent, IQvUpdateAgent::iid, agent.put_void()), S_OK);
    EXPECT_TRUE(host::com::is_proxy(agent.get()));
    EXPECT_EQ(agent->SetSettings(Bstr(u"default").get(),
                                 Bstr(u"<update-setting><package class=\"default\"><autochk>2</autochk></package>"
                                      u"</update-setting>")
                                     .get()),
              S_OK);
    Bstr xml;
    ASSERT_EQ(agent->GetSettings(Bstr(u"default").get(), xml.put()), S_OK);
    host::xml::Document doc;
    ASSERT_TRUE(doc.load(xml.view()));
    // The answer is parsed and one element picked out, so the test does not depend on the layout
    // of the returned text.
    EXPECT_EQ(doc.select("update-setting/package[@class='default']/autochk").text(), "2");

    // Nothing else is made there.
    ComPtr<IUnknown> other;
    EXPECT_EQ(s->CreateObject(CLSID_StdComponentCategoriesMgr, IID_IUnknown, other.put_void()), E_ACCESSDENIED);
    EXPECT_FALSE(other);
}

}  // namespace surrogate_test
