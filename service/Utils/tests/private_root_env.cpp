// Every test of this binary runs under a private HALVO_ROOT: the logger, the registry
// and the drive map it reads must not touch the machine's own state.
#include <gtest/gtest.h>

#include <optional>

#include "testing/testing.h"

namespace private_root_env {

class PrivateRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root_.emplace(); }
    void TearDown() override { root_.reset(); }

private:
    std::optional<halvo::testing::PrivateRoot> root_;
};

[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateRootEnvironment);

}  // namespace private_root_env
