/*
 * Checks how the install helper turns the results of its components into one return code, and
 * which components its own orders hold. Scripted steps replace the real components: each adds its
 * letter to a shared record when run and answers a fixed number, so a case can compare the return
 * code, the letters run and a log line. A further test makes building the order fail, and the last
 * reads the step numbers from the real orders without running them.
 */
#include <gtest/gtest.h>

#include "installer/install_helper.h"
#include "service/ComponentManager/kol_log.h"
#include "installer/tests/log_lines.h"
#include "testing/testing.h"

namespace install_order_test {

using halvo::installer::CInstallHelper;
using halvo::installer::IInstallComponent;

// Must outlive the helper and its steps, which hold references to it; the tests therefore declare
// it before the helper.
struct Calls {
    std::vector<std::string> ran;
};

// A component that answers fixed results and records that it ran.
class Step : public IInstallComponent {
public:
    Step(Calls& calls, std::string name, std::int32_t install, std::int32_t uninstall)
        : calls_(calls), name_(std::move(name)), install_(install), uninstall_(uninstall) {}
    std::int32_t Install() override {
        calls_.ran.push_back(name_);
        return install_;
    }
    std::int32_t Uninstall() override {
        calls_.ran.push_back(name_);
        return uninstall_;
    }
    std::int32_t step() const override { return 0; }

private:
    Calls& calls_;
    std::string name_;
    std::int32_t install_, uninstall_;
};

// The helper with its order replaced by the given results (a, b, c), or none at all.
class Ordered : public CInstallHelper {
public:
    // Each pair holds one step's Install result first and its Uninstall result second; `fail`
    // makes every attempt to build the order fail.
    Ordered(Calls& calls, std::vector<std::pair<std::int32_t, std::int32_t>> results, bool fail = false)
        : calls_(calls), results_(std::move(results)), fail_(fail) {}
    bool InitializeOrder(int mode) override {
        // The base class gets a mode it refuses, so its real failure path runs and logs the 7 that
        // the test looks for.
        if (fail_) return CInstallHelper::InitializeOrder(7);
        // Without this, a second call on the same helper would append to the earlier steps and run
        // them twice.
        components_.clear();
        // Steps are named by position, so three results give a, b and c, and the record "ab" means
        // that the third never ran.
        for (std::size_t i = 0; i < results_.size(); ++i)
            components_.push_back(std::make_unique<Step>(calls_, std::string(1, char('a' + i)), results_[i].first,
                                                         results_[i].second));
        return mode == 0 || mode == 1;
    }

private:
    Calls& calls_;
    std::vector<std::pair<std::int32_t, std::int32_t>> results_;
    bool fail_;
};

using installer_tests::LogLines;

TEST(InstallOrder, ResultsCombineAsTheOrderSays) {
    struct Case {
        const char* what;
        bool install;
        // As in Ordered, Install result first, Uninstall result second; the half that a case
        // doesn't use is 0.
        std::vector<std::pair<std::int32_t, std::int32_t>> results;
        std::int32_t expected;
        std::string ran;
        std::string logged;
    };
    // A negative result ends an install at once, while an uninstall runs every step and keeps the
    // first negative one. With uninstall results 3, -7 and -18, all of "abc" runs, -7 replaces the
    // positive 3, and -18 no longer changes it.
    const Case cases[] = {
        {"install, all succeed", true, {{0, 0}, {0, 0}}, 0, "ab", "3 Kol System install completed with return code: 0."},
        {"install stops at the service's -7", true, {{-7, 0}, {0, 0}}, -7, "a",
         "4 Failed to install a component. Aborting the install. Error code: -7"},
        {"install keeps a positive result, a later 0 does not clear it", true, {{5, 0}, {0, 0}}, 5, "ab",
         "3 Kol System install completed with return code: 5."},
        {"install: a negative after a positive ends it", true, {{5, 0}, {-11, 0}, {0, 0}}, -11, "ab",
         "4 Failed to install a component. Aborting the install. Error code: -11"},
        {"uninstall runs on after the service's -7", false, {{0, 0}, {0, -7}, {0, 0}}, -7, "abc",
         "4 Failed to uninstall a component. Aborting the uninstall. Error code: -7"},
        {"uninstall: only the scanner fails", false, {{0, 0}, {0, 0}, {0, -18}}, -18, "abc",
         "4 Failed to uninstall a component. Aborting the uninstall. Error code: -18"},
        {"uninstall: the first failure stays", false, {{0, 3}, {0, -7}, {0, -18}}, -7, "abc",
         "4 Failed to uninstall a component. Aborting the uninstall. Error code: -7"},
        {"uninstall: a positive result is the return code", false, {{0, 0}, {0, 2}, {0, 0}}, 2, "abc",
         "3 Kol System uninstall completed with return code: 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogLines log;
        Calls calls;
        // A new helper and record for each case keep letters of one case out of the next.
        Ordered helper(calls, c.results);
        EXPECT_EQ(c.install ? helper.Install() : helper.Uninstall(), c.expected);
        std::string ran;
        for (auto& r : calls.ran) ran += r;
        EXPECT_EQ(ran, c.ran);
        EXPECT_TRUE(log.has(c.logged));
    }
}

TEST(InstallOrder, AnOrderThatCannotBeBuiltIsMinusTwo) {
    LogLines log;
    Calls calls;
    Ordered helper(calls, {{0, 0}}, true);
    EXPECT_EQ(helper.Install(), -2);
    EXPECT_EQ(helper.Uninstall(), -2);
    // Neither call may reach a component once the order is refused.
    EXPECT_TRUE(calls.ran.empty());
    EXPECT_TRUE(log.has("4 Failed because the command was not recognized, could not initialize component order for command: 7."));
    EXPECT_TRUE(log.has("4 Failed to initialize the correct order for installation of the components."));
    EXPECT_TRUE(log.has("4 Failed to initialize the correct order for uninstallation of the components."));
}

// The shipped orders: which components, in which order.
class Shipped : public CInstallHelper {
public:
    // Reads the protected component list through derivation, in the order in which the components
    // are stored.
    std::vector<std::int32_t> numbers() const {
        std::vector<std::int32_t> out;
        for (auto& c : components_) out.push_back(c->step());
        return out;
    }
};

TEST(InstallOrder, TheShippedOrders) {
    halvo::testing::PrivateRoot root;
    Shipped helper;
    ASSERT_TRUE(helper.InitializeOrder(0));
    // The 2 is the step number of ServiceInstall, which appears in both orders.
    EXPECT_EQ(helper.numbers(), (std::vector<std::int32_t>{2, 17}));
    ASSERT_TRUE(helper.InitializeOrder(1));  // the earlier components are replaced
    EXPECT_EQ(helper.numbers(), (std::vector<std::int32_t>{4, 2, 16}));
    EXPECT_FALSE(helper.InitializeOrder(2));
    EXPECT_EQ(helper.query(), 3);
}

}  // namespace install_order_test
