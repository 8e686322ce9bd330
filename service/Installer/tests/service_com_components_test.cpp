#include <gtest/gtest.h>

#include "service/Installer/install_manager.h"
#include "service/Installer/service_com_components.h"
#include "testing/testing.h"

namespace service_com_components_test {

using journal = std::vector<std::string>;

// A server that writes what happens to it into the journal.
class ServerDouble final : public halvo::yss_com_component {
public:
    ServerDouble(std::string name, journal& j, int start_error, int register_error, bool throws)
        : name_(std::move(name)), j_(j), start_error_(start_error), register_error_(register_error), throws_(throws) {}
    ~ServerDouble() override { j_.push_back("delete " + name_); }
    void start(std::error_code& error) override {
        j_.push_back("start " + name_);
        if (throws_) throw std::runtime_error("boom");
        error = start_error_ ? std::error_code(start_error_, std::system_category()) : std::error_code();
    }
    std::error_code register_server() override {
        j_.push_back("register " + name_);
        return register_error_ ? std::error_code(register_error_, std::system_category()) : std::error_code();
    }
    std::error_code unregister_server() override {
        j_.push_back("unregister " + name_);
        return {};
    }

private:
    std::string name_;
    journal& j_;
    int start_error_, register_error_;
    bool throws_;
};

struct Behaviour {
    bool built = true;
    int start_error = 0;
    int register_error = 0;
    bool throws = false;
};

// The three servers' factories replaced by doubles for one test, restored afterwards.
struct Servers {
    journal j;
    std::vector<std::pair<std::u16string, halvo::yss_com_factory>> saved;
    Servers(Behaviour ods, Behaviour announcer, Behaviour repair) {
        for (auto [name, short_name, b] : {std::tuple{halvo::kOdsComServer, "ods", ods},
                                           std::tuple{halvo::kAnnouncerComServer, "announcer", announcer},
                                           std::tuple{halvo::kRepairComServer, "repair", repair}}) {
            halvo::yss_com_factory f;
            if (b.built)
                f = [this, n = std::string(short_name), b = b] {
                    return halvo::make_success_result<std::unique_ptr<halvo::yss_com_component>>(
                        std::make_unique<ServerDouble>(n, j, b.start_error, b.register_error, b.throws));
                };
            saved.emplace_back(name, halvo::set_yss_com_factory(name, std::move(f)));
        }
    }
    ~Servers() {
        for (auto& [name, f] : saved) halvo::set_yss_com_factory(name, std::move(f));
    }
};

}  // namespace service_com_components_test

using namespace service_com_components_test;

TEST(ServiceComComponents, StartInOrderAndGoInReverse) {
    Servers s({}, {}, {});
    {
        auto made = halvo::make_service_com_components();
        ASSERT_FALSE(made.code) << made.code.message();
        EXPECT_EQ(s.j, (journal{"start ods", "start announcer", "start repair"}));
    }
    EXPECT_EQ(s.j, (journal{"start ods", "start announcer", "start repair", "delete repair", "delete announcer",
                            "delete ods"}));
}

TEST(ServiceComComponents, AFailingServerStopsTheSequenceAndTakesTheOthersDown) {
    Servers s({}, {.start_error = 5}, {});
    auto made = halvo::make_service_com_components();
    EXPECT_EQ(made.code.value(), 5);
    EXPECT_EQ(made.value, nullptr);
    // The repair server was made but never started; all three are gone.
    EXPECT_EQ(s.j, (journal{"start ods", "start announcer", "delete repair", "delete announcer", "delete ods"}));

    Servers t({.throws = true}, {}, {});
    auto thrown = halvo::make_service_com_components();
    EXPECT_EQ(thrown.code, std::error_code(105, std::generic_category()));
}

TEST(ServiceComComponents, AServerNotBuiltYetIsLeftOut) {
    Servers s({}, {}, {.built = false});
    auto made = halvo::make_service_com_components();
    ASSERT_FALSE(made.code);
    EXPECT_EQ(s.j, (journal{"start ods", "start announcer"}));
}

// The on-demand scan server is built: without it nothing starts, registers or unregisters.
TEST(ServiceComComponents, TheOnDemandScanServerMustBeThere) {
    Servers s({.built = false}, {}, {});
    auto made = halvo::make_service_com_components();
    EXPECT_EQ(made.code, halvo::yss_com_not_built());
    EXPECT_EQ(made.value, nullptr);
    EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 1627u);
    EXPECT_EQ(halvo::InstallManager().UnregisterAllComServers(), 1627u);
    EXPECT_TRUE(s.j.empty());
}

TEST(ServiceComComponents, RegistrationNeedsEveryServerInOrder) {
    {
        Servers s({}, {}, {});
        EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 0u);
        EXPECT_EQ(s.j, (journal{"register ods", "delete ods", "register announcer", "delete announcer",
                                "register repair", "delete repair"}));
    }
    {
        Servers s({}, {.register_error = 5}, {});
        EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 1627u);
        EXPECT_EQ(s.j, (journal{"register ods", "delete ods", "register announcer", "delete announcer"}));
    }
    {
        // "-register" before the repair server lands fails; uninstalling has nothing to remove there.
        Servers s({}, {}, {.built = false});
        EXPECT_EQ(halvo::InstallManager().RegisterAllComServers(), 1627u);
        s.j.clear();
        EXPECT_EQ(halvo::InstallManager().UnregisterAllComServers(), 0u);
        EXPECT_EQ(s.j, (journal{"unregister ods", "delete ods", "unregister announcer", "delete announcer"}));
    }
}
