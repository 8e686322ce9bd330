// The scanner's tests: a private root whose system core folder is the staging tree (the
// filter library), and a provider of the test's.
#pragma once

#include <gtest/gtest.h>

#include "reputation/server/scanner/tests/scanner_support.h"

namespace ztk_test {

// Each test: a private root whose system core folder is the staging tree (the filter
// library), and a provider.
class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rvn_test::set_core_install_folder(root_.install())); }
    void TearDown() override {
        if (provider_) provider_->Release();
    }
    IZtkScanner* make_scanner() {
        IZtkScanner* s = nullptr;
        EXPECT_NO_THROW(s = rvn_server::create_ztk_scanner());
        return s;
    }
    TestProvider& provider() {
        if (!provider_) provider_ = new TestProvider();
        return *provider_;
    }
    Rvn::IReferenceCounted* provider_object() { return static_cast<IRvnProvider_Internal*>(&provider()); }
    // A scanner initialised with the real profiler and the test rules.
    IZtkScanner* ready_scanner() {
        IZtkScanner* s = make_scanner();
        Configuration c(real_profiler(), test_content());
        EXPECT_EQ(s->Initialize(provider_object(), &c.record), 0u);
        return s;
    }

    halvo::testing::PrivateRoot root_;
    TestProvider* provider_ = nullptr;
};

}  // namespace ztk_test
