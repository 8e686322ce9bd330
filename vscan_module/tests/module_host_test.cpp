// The library as the module host drives it: loaded through the verified loader, its
// exports, the entry table's handle checks and the lifecycle over the host's own bus
// connection and a running broker.
#include "vscan_module/orqmod.h"
#include "vscan_module/tests/orqmod_fixture.h"

namespace orqmod_module_host_test {

using namespace orqmod_fixture;
using namespace Orvik;

// The first status is the answer to a handle or pointer check, the second that of an exception
// caught at the library's boundary.
constexpr MODULE_STATUS kInvalidParameter = 0x80000008u;
constexpr MODULE_STATUS kUnknownException = 0x8000000Fu;

class OrqModHostIntegration : public MessagingFixture {};

// 2001000 reads as 2 * 1000000 + 1 * 1000 + 0, the same version as the text "2.1.0"; a new version
// changes both lines.
TEST_F(OrqModHostIntegration, ExportsOnlyTheHostsNamesAndItsVersion) {
    LoadedModule m;
    ASSERT_TRUE(m.table);
    EXPECT_EQ(symbol<std::uint32_t (*)()>(m.orqmod, "GetVersionNum")(), 2001000u);
    EXPECT_STREQ(symbol<const char* (*)()>(m.orqmod, "GetVersionStr")(), "2.1.0");
    // The fixture's constructor already called CreateObject, so equal pointers mean that repeated
    // calls hand out one shared table.
    EXPECT_EQ(m.table, symbol<const ModuleFunctions* (*)()>(m.orqmod, "CreateObject")());
    symbol<void (*)(void*)>(m.orqmod, "ReleaseObject")(const_cast<ModuleFunctions*>(m.table));
    EXPECT_TRUE(symbol<void*>(m.orqmod, "DllMain"));
    // Nothing else: not the module object's code, not a copy of the host layer.
    EXPECT_FALSE(::GetProcAddress(m.orqmod, "_Z12GetLastErrorv"));
    // A mangled name carries the parameter list. If the function is renamed or its signature
    // changes, this lookup misses whether or not the symbol is exported, so the string has to
    // follow the declaration.
    EXPECT_FALSE(::GetProcAddress(m.orqmod, "_ZN5Orvik10OrqModImpl10initializeEv"));
}

TEST_F(OrqModHostIntegration, EveryEntryRefusesABadHandle) {
    LoadedModule m;
    ASSERT_TRUE(m.table);
    const ModuleFunctions& f = *m.table;
    ModuleHandle empty;  // a handle without a module object
    EXPECT_EQ(f.NewModule(nullptr, u"OrqMod"), kInvalidParameter);
    // The cast gives both list entries the type ModuleHandle*; a bare nullptr would keep the
    // list's type from being deduced.
    for (ModuleHandle* h : {static_cast<ModuleHandle*>(nullptr), &empty}) {
        EXPECT_EQ(f.StartModule(h), kInvalidParameter);
        EXPECT_EQ(f.StopModule(h), kInvalidParameter);
        EXPECT_EQ(f.UninitializeModule(h), kInvalidParameter);
        EXPECT_EQ(f.InitializeModule(h, u"OrqMod", u"", 0, nullptr, nullptr, nullptr, manager_callback),
                  kInvalidParameter);
        // The bus handle and table are null as well, yet the answer is the invalid parameter
        // status: the module handle is checked before the bus arguments.
        EXPECT_EQ(f.InitializeModuleV2(h, u"OrqMod", u"", 0, nullptr, nullptr, nullptr, manager_callback, nullptr,
                                       nullptr),
                  kInvalidParameter);
        EXPECT_EQ(f.DirectMessage(h, nullptr, u"t", u"s", u"{}"), kInvalidParameter);
    }
    // Tried with null alone, because the empty handle above is a local variable and not one that
    // NewModule made.
    EXPECT_EQ(f.DestroyModule(nullptr), kInvalidParameter);
}

TEST_F(OrqModHostIntegration, RunsItsLifecycleOverTheHostsBusConnection) {
    LoadedModule m;
    ASSERT_TRUE(m.table);
    ASSERT_TRUE(m.open_bus());
    const ModuleFunctions& f = *m.table;
    ModuleHandle* handle = nullptr;
    // A null name is accepted here; the name checked further down is the one given to
    // InitializeModuleV2.
    ASSERT_EQ(f.NewModule(&handle, nullptr), 0u);
    ASSERT_TRUE(handle);
    // A missing bus handle or table ends the call with an exception's status.
    EXPECT_EQ(f.InitializeModuleV2(handle, u"OrqMod", u"", 0, nullptr, nullptr, nullptr, manager_callback, nullptr,
                                   m.bus_table),
              kUnknownException);
    // Neither failed attempt uses up the handle: the same one is initialized successfully right
    // after.
    EXPECT_EQ(f.InitializeModuleV2(handle, u"OrqMod", u"", 0, nullptr, nullptr, nullptr, manager_callback,
                                   m.bus_handle, nullptr),
              kUnknownException);
    const char16_t* names[] = {u"a", u"a"};
    const char16_t* values[] = {u"1", u"2"};
    ASSERT_EQ(f.InitializeModuleV2(handle, u"OrqMod", u"text", 2, names, values, nullptr, manager_callback,
                                   m.bus_handle, m.bus_table),
              0u);
    auto* module = dynamic_cast<BaseModule*>(handle->module);
    ASSERT_TRUE(module);
    EXPECT_EQ(module->getName(), u"OrqMod");
    EXPECT_EQ(module->getProperties().at(u"a"), u"1");  // the first value stays
    EXPECT_TRUE(module->container()->isRegistered<MessageBus>());
    EXPECT_EQ(f.StartModule(handle), 0u);
    EXPECT_EQ(f.StopModule(handle), 0u);
    // A second stop also answers 0, so a caller need not keep track of whether the module is
    // already stopped.
    EXPECT_EQ(f.StopModule(handle), 0u);
    EXPECT_EQ(f.UninitializeModule(handle), 0u);
    // The local handle was used throughout and m.handle stayed null, so the destructor of m does
    // not stop and destroy the module a second time.
    EXPECT_EQ(f.DestroyModule(handle), 0u);
}

// The host stops and destroys the module while requests still arrive on the bus's lanes
// (its subscriptions stay until the host's bus handle goes): a delivery under way is
// waited for, later ones find no module.
class RootOrqModLifetime : public OrqModBusFixture {};

TEST_F(RootOrqModLifetime, DestroyedWhileRequestsArrive) {
    HALVO_REQUIRE_ROOT();
    std::vector<std::string> pairs;
    // 400 pairs make 800 arguments, enough to keep the sender publishing while the module is taken
    // down.
    for (int i = 0; i < 400; ++i) pairs.insert(pairs.end(), {"Core.Antivirus.RefreshRTSState", "{}"});
    pairs.insert(pairs.begin(), sender_program().string());
    {
        LoadedModule m;
        ASSERT_TRUE(m.run());
        ChildProcess sender(pairs);
        // One record back proves that requests reach the running module before the teardown
        // begins.
        ASSERT_TRUE(inbox_.wait_for(1));
        EXPECT_EQ(m.table->StopModule(m.handle), 0u);
        EXPECT_EQ(m.table->UninitializeModule(m.handle), 0u);
        EXPECT_EQ(m.table->DestroyModule(m.handle), 0u);
        // Keeps the destructor of m from running the three calls again on a destroyed module.
        m.handle = nullptr;
        // Waited for inside the scope, while m still holds the bus handle, so the remaining
        // requests arrive with the module gone. The sender ends with 0 only if every publish
        // succeeded.
        EXPECT_EQ(sender.wait(30s).exit_code, 0);
    }
}

TEST(OrqModContainer, RegistrationsReplaceAndEmptyOnesDoNotCount) {
    Keelbase::IOCContainer c;
    EXPECT_FALSE(c.isRegistered<int>());
    c.registerInstance<int>(Keelbase::IOCContainer::kUnnamed, std::make_shared<int>(1));
    c.registerInstance<int>(Keelbase::IOCContainer::kUnnamed, std::make_shared<int>(2));
    EXPECT_EQ(*c.resolve<int>(), 2);
    // An empty pointer may be registered but counts as absent; long is used so that the int entry
    // plays no part.
    c.registerInstance<long>(Keelbase::IOCContainer::kUnnamed, std::shared_ptr<long>());
    EXPECT_FALSE(c.isRegistered<long>());
    c.unregisterInstance<int>(Keelbase::IOCContainer::kUnnamed);
    // Resolving an absent type gives an empty pointer, not an exception.
    EXPECT_FALSE(c.resolve<int>());
}

// "useKolMessagingAPI": only a non-zero REG_DWORD chooses the bus.
class OrqModTransport : public ::testing::Test {
protected:
    halvo::testing::PrivateRoot root_;
    // A failed ASSERT here leaves only this helper, not the calling test. Each call replaces type
    // and data together, so the steps of the test need no cleanup between them.
    void set(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"useKolMessagingAPI", 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(OrqModTransport, OnlyANonZeroDwordChoosesTheBus) {
    // Needs the value to be absent at the start. Every check builds a new object, so no answer can
    // be left over from an earlier setting.
    EXPECT_FALSE(OrqModImpl(nullptr).usesBus());
    const DWORD two = 2, zero = 0;
    // The 64-bit value and the text both say 1 and are still refused, which shows that the type
    // decides. Two instead of one shows that any non-zero number should do, not just 1.
    const std::uint64_t qword = 1;
    const char16_t text[] = u"1";
    set(REG_SZ, text, sizeof text);
    EXPECT_FALSE(OrqModImpl(nullptr).usesBus());
    set(REG_QWORD, &qword, sizeof qword);
    EXPECT_FALSE(OrqModImpl(nullptr).usesBus());
    set(REG_DWORD, &zero, sizeof zero);
    EXPECT_FALSE(OrqModImpl(nullptr).usesBus());
    set(REG_DWORD, &two, sizeof two);
    EXPECT_TRUE(OrqModImpl(nullptr).usesBus());
}

}  // namespace orqmod_module_host_test
