/*
 * Drives the component factory and manager with small test components, each of which succeeds or
 * fails in its own way. The fixture registers them under names before each test; the tests then
 * ask for them by name and check the object, the error code and the number of log lines. Plain
 * components are counted through static counters to show that none leak, and singletons through
 * counters of builds and initialisations. Those statics outlive a test, so tests reset them or
 * compare with a value taken earlier.
 */
#include "service/ComponentManager/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/win/errors.h"
#include "service/ComponentManager/tests/kol_test_support.h"

namespace component_test {

using kol_test_support::LogCapture;

// These are shared by Plain and the types derived from it, so alive counts all of them together.
struct Counters {
    static inline std::atomic<int> alive{0}, inits{0};
};

struct Plain : halvo::IComponent, Counters {
    Plain() { ++alive; }
    ~Plain() override { --alive; }
    std::u16string GetName() const override { return u"Test Plain"; }
    void Shutdown() override {}
    // The types below declare Initialize anew, one with another return type, so it hides this one
    // and doesn't override it. The call has to be made on the concrete type, which is why each
    // type is registered through its own template instance.
    bool Initialize(halvo::ManagerRef m) {
        ++inits;
        return !m.expired();
    }
};
struct Refuses : Plain {
    bool Initialize(halvo::ManagerRef) { return false; }
};
struct Coded : Plain {
    std::error_code Initialize(halvo::ManagerRef) { return halvo::make_kol_error_code(halvo::kol_errc::bad_state); }
};
struct ThrowsSystem : Plain {
    bool Initialize(halvo::ManagerRef) { throw std::system_error(halvo::make_windows_error_code(1450)); }
};
struct ThrowsOther : Plain {
    bool Initialize(halvo::ManagerRef) { throw std::runtime_error("boom"); }
};
// It declares no Initialize of its own, so a call on this type finds the one in Plain, which
// succeeds with a live manager.
struct NoInit : Plain {
    NoInit() = default;
};
// Not registered anywhere: it serves only as a requested type that a Plain object can't be
// converted to.
struct Unrelated : halvo::IComponent {
    std::u16string GetName() const override { return u"x"; }
    void Shutdown() override {}
};

struct Single : halvo::IComponent {
    static inline std::atomic<int> built{0}, inits{0};
    static inline bool succeed = true;
    Single() { ++built; }
    std::u16string GetName() const override { return u"Test Single"; }
    void Shutdown() override {}
    bool Initialize(halvo::ManagerRef) {
        ++inits;
        return succeed;
    }
};
// A separate type gets its own singleton holder, but the statics are inherited:
// FailingSingle::succeed is the same variable as Single::succeed, and a test that clears it must
// set it back.
struct FailingSingle : Single {};

struct Registry : ::testing::Test {
    void SetUp() override {
        auto& f = halvo::ComponentFactory::Instance();
        f.Register(u"Test Plain", &halvo::RegisterComponent<Plain>::FactFn);
        f.Register(u"Test Refuses", &halvo::RegisterComponent<Refuses>::FactFn);
        f.Register(u"Test Coded", &halvo::RegisterComponent<Coded>::FactFn);
        f.Register(u"Test ThrowsSystem", &halvo::RegisterComponent<ThrowsSystem>::FactFn);
        f.Register(u"Test ThrowsOther", &halvo::RegisterComponent<ThrowsOther>::FactFn);
        f.Register(u"Test NoInit", &halvo::RegisterComponent<NoInit>::FactFn);
        f.RegisterSingleton(u"Test Single", &halvo::RegisterSingletonClass<Single>::FactFn);
        f.RegisterSingleton(u"Test FailingSingle", &halvo::RegisterSingletonClass<FailingSingle>::FactFn);
    }
    // The names go before the instances, so that no registered name is left leading to a destroyed
    // object. A name the test has already removed does no harm here: removing it again just gives
    // 0.
    void TearDown() override {
        auto& f = halvo::ComponentFactory::Instance();
        for (auto n : {u"Test Single", u"Test FailingSingle"}) f.UnregisterSingleton(n);
        halvo::destroy_singleton<Single>();
        halvo::destroy_singleton<FailingSingle>();
    }
};

using ComponentModel = Registry;

TEST_F(ComponentModel, PlainComponentsAreNewEveryTimeAndOwnedByTheCaller) {
    Counters::inits = 0;
    auto a = halvo::get_typed_component<Plain>(u"Test Plain");
    auto b = halvo::get_typed_component<Plain>(u"Test Plain");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(Counters::inits, 2);  // initialised with a live manager, once each
    // Other Plain objects may be counted too, so the check is on the difference and not on a fixed
    // number.
    int before = Counters::alive;
    a.reset();
    EXPECT_EQ(Counters::alive, before - 1);
}

TEST_F(ComponentModel, FailuresGiveNothingAndTheirCodes) {
    LogCapture log;
    int alive = Counters::alive;
    auto m = halvo::ComponentManager::Instance();
    struct Case {
        const char16_t* name;
        std::error_code expected;
        int reports;  // level-4 lines
    };
    // A false result becomes E_FAIL, a returned code or the code inside a system_error passes
    // through as it is, any other exception becomes interrupted, and an unknown name gives
    // not_supported. The system_error case alone logs nothing at level 4 by itself.
    const Case cases[] = {
        {u"Test Refuses", halvo::make_windows_error_code(E_FAIL), 1},
        {u"Test Coded", halvo::make_kol_error_code(halvo::kol_errc::bad_state), 1},
        {u"Test ThrowsSystem", halvo::make_windows_error_code(1450), 0},
        {u"Test ThrowsOther", std::make_error_code(std::errc::interrupted), 1},
        {u"No Such", std::make_error_code(std::errc::not_supported), 1},
    };
    for (const auto& c : cases) {
        log.clear();
        auto [error, component] = m->CreateComponent(c.name);
        EXPECT_EQ(error, c.expected);
        EXPECT_FALSE(component);
        EXPECT_EQ(log.count_level(4), c.reports);
        // Through GetComponent the failure is reported once more.
        log.clear();
        // With the extra report, Test Refuses logs 1 + 1 = 2 lines and Test ThrowsSystem 0 + 1 =
        // 1.
        EXPECT_FALSE(halvo::get_typed_component<Plain>(c.name));
        EXPECT_EQ(log.count_level(4), c.reports + 1);
    }
    // The failing components were constructed before Initialize refused or threw, so an unchanged
    // count shows that they were destroyed again.
    EXPECT_EQ(Counters::alive, alive);  // nothing leaked
    log.clear();
    EXPECT_FALSE(halvo::get_typed_component<Plain>(u"No Such"));
    EXPECT_EQ(log.count(4, u"Component 'No Such' is not registered"), 1);
    log.clear();
    // Creation succeeds here and only the conversion fails; the component made on the way must
    // still be destroyed, which the count after it checks.
    EXPECT_FALSE(halvo::get_typed_component<Unrelated>(u"Test NoInit"));
    EXPECT_EQ(log.count(4, u"Component 'Test NoInit' is unable to be converted to type specified."), 1);
    EXPECT_EQ(Counters::alive, alive);
}

TEST_F(ComponentModel, SingletonsAreMadeOnceAndInitialisedOnce) {
    LogCapture log;
    Single::built = 0;
    Single::inits = 0;
    Single::succeed = true;
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The results are read after the joins.
    std::vector<Single*> got(6);
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] { got[i] = halvo::get_typed_singleton_component<Single>(u"Test Single"); });
    for (auto& t : threads) t.join();
    for (auto* p : got) EXPECT_EQ(p, got[0]);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(Single::built, 1);
    EXPECT_EQ(Single::inits, 1);
    // Of six callers one builds the instance, and the other 6 - 1 = 5 find it active.
    EXPECT_EQ(log.count(2, u"Singleton already active"), 5);

    // Unregistered: no longer reachable.
    log.clear();
    // The result is the number of entries removed: 1 the first time, 0 once the name is gone.
    EXPECT_EQ(halvo::ComponentFactory::Instance().UnregisterSingleton(u"Test Single"), 1u);
    EXPECT_EQ(halvo::ComponentFactory::Instance().UnregisterSingleton(u"Test Single"), 0u);
    EXPECT_EQ(halvo::get_typed_singleton_component<Single>(u"Test Single"), nullptr);
    EXPECT_EQ(log.count(5, u"Failed to create component 'Test Single': no such component registered"), 1);
    EXPECT_EQ(log.count(4, u"Failed to find singleton component 'Test Single'"), 1);
}

TEST_F(ComponentModel, ASingletonWhoseInitialisationFailedIsNeverHandedOut) {
    LogCapture log;
    FailingSingle::succeed = false;
    EXPECT_EQ(halvo::get_typed_singleton_component<FailingSingle>(u"Test FailingSingle"), nullptr);
    // The second request must fail as well and log its own line, which makes two; a failed
    // instance must not pass for an active one.
    EXPECT_EQ(halvo::get_typed_singleton_component<FailingSingle>(u"Test FailingSingle"), nullptr);
    EXPECT_EQ(log.count(4, u"Initialize failed on singleton class."), 2);
    EXPECT_EQ(log.count(2, u"Singleton already active"), 0);
    FailingSingle::succeed = true;
    // Destroyed through its holder, it is built and initialised afresh.
    halvo::destroy_singleton<FailingSingle>();
    EXPECT_NE(halvo::get_typed_singleton_component<FailingSingle>(u"Test FailingSingle"), nullptr);
    // The wrong type: the cast message.
    log.clear();
    // The singleton is sound by now, so the null comes from the cast alone: FailingSingle is not a
    // Plain.
    EXPECT_EQ(halvo::get_typed_singleton_component<Plain>(u"Test FailingSingle"), nullptr);
    EXPECT_EQ(log.count(4, u"Failed to convert to requested type for component 'Test FailingSingle'"), 1);
}

TEST_F(ComponentModel, ClearAndShutdownLeaveAFreshManagerWithNothingRegistered) {
    // Declared first, so it is destroyed last, after the manager references below are gone.
    kol_test_support::RegistrationsScope restored;  // the static registrations too, for later tests
    auto first = halvo::ComponentManager::Instance();
    std::weak_ptr<halvo::ComponentManager> weak = first;
    // The local reference has to go, or it would keep the old manager alive and the weak pointer
    // could not expire.
    first.reset();
    halvo::ComponentFactory::Instance().Clear();
    // The temporary reference lasts until the end of this statement, so the check for expiry has
    // to come after it.
    halvo::ComponentManager::Instance()->Shutdown();
    EXPECT_TRUE(weak.expired());
    auto fresh = halvo::ComponentManager::Instance();
    ASSERT_TRUE(fresh);
    auto [error, c] = fresh->CreateComponent(u"Test Plain");
    EXPECT_EQ(error, std::make_error_code(std::errc::not_supported));
    EXPECT_EQ(fresh->GetSingleton(u"Test Single"), nullptr);
}

// The two lists are separate: qvduvideclient.dll belongs to the engine folder list and must not be
// found in the install folder one.
TEST(DelayLoadLists, NamesCompareWithoutCase) {
    EXPECT_TRUE(halvo::is_install_folder_library(u"QvOrqCfg.DLL"));
    EXPECT_TRUE(halvo::is_install_folder_library(u"vyravsvcres.dll"));
    EXPECT_FALSE(halvo::is_install_folder_library(u"qvduvideclient.dll"));
    EXPECT_TRUE(halvo::is_engine_folder_library(u"QVDUVIDECLIENT.dll"));
    EXPECT_TRUE(halvo::is_engine_folder_library(u"rozidiziclient.DLL"));
    EXPECT_FALSE(halvo::is_engine_folder_library(u"orqres.dll"));
}

}  // namespace component_test
