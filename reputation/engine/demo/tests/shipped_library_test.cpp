// The shipped libRvnProvider.so as the service drives it: loaded through the verified
// load, bound by CreateFactory, initialised with the service's 64-byte block (product
// 16037, the engine configuration and provider weights, the signed test rules library and
// the signed communicator double as module paths), then a file-create event and a query
// of the signed program, and a list update from scanner 0x1021.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "reputation/engine/demo/tests/demo_support.h"
#include "reputation/engine/demo/tests/shipped_library.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/update_record.h"
#include "testing/testing.h"

namespace engine_demo {
namespace {

std::vector<std::uint32_t> scanner_ids(const Result& r) {
    return r.scanner_ids ? std::vector<std::uint32_t>(r.scanner_ids, r.scanner_ids + r.scanner_id_count)
                         : std::vector<std::uint32_t>{};
}

TEST(ShippedLibraryIntegration, FileCreateThenQueryOfTheSignedProgram) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    const auto [phase, result] = lib.start();
    ASSERT_EQ(phase, 2u);
    ASSERT_EQ(result, 0u) << std::hex << result;

    const std::u16string path = wide(files.signed_pe);
    const Rvn::CompactEventRecord create = file_create(path);
    EXPECT_EQ(lib.provider->PublishSystemEvent(&create, 0), 0u);
    Rvn::Target target;
    target.kind = 1;
    target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());

    Result* answer = nullptr;
    ASSERT_EQ(lib.provider->GetReputation(&target, &create, 0, &answer), 0u);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->code, 0u);
    EXPECT_EQ(answer->reputation, 85u);
    // A clean verdict of the local rules alone names no detection.
    EXPECT_EQ(answer->detection, nullptr);
    answer->Release();

    // Scanner 0x1021 at 20 joins the sources; the list-update event's rules decide the
    // reputation, and the test rules keep the local verdict, so the merged result stays
    // within the two and names both sources.
    Rvn::ReputationUpdateRecord update{};
    update.size = sizeof update;
    update.scanner_id = 0x1021;
    update.reputation = 20;
    update.first_fraction = update.second_fraction = 1.0;
    const Rvn::ReputationUpdateRecord* list[] = {&update};
    std::uint32_t flags = 0;
    Result* merged = nullptr;
    ASSERT_EQ(lib.provider->UpdateTargetReputationWithListEx2(&target, list, 1, &flags, 0, &merged), 0u);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->code, 0u);
    EXPECT_GE(merged->reputation, 20u);
    EXPECT_LE(merged->reputation, 85u);
    const auto ids = scanner_ids(*merged);
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x1021u), ids.end());
    merged->Release();
}

// A reputation forced while the file's evaluation still runs is what the evaluation
// stores when it finishes, not the evaluation's own verdict.
TEST(ShippedLibraryIntegration, AForcedReputationOutlivesTheRunningEvaluation) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    halvo::testing::TempDir folder("halvo-forced");
    const fs::path file = folder.path() / "forced.exe";
    fs::copy_file(files.signed_pe, file);
    Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    ASSERT_EQ(lib.start(), std::make_pair(2u, 0u));

    const std::u16string path = wide(file);
    const Rvn::CompactEventRecord create = file_create(path);
    Rvn::Target target;
    target.kind = 1;
    target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
    Result* evaluated = nullptr;
    ASSERT_EQ(lib.provider->GetReputation(&target, &create, 0, &evaluated), 0u);
    ASSERT_NE(evaluated, nullptr);
    EXPECT_EQ(evaluated->reputation, 85u);
    evaluated->Release();

    ASSERT_EQ(lib.provider->SetReputation(&target, 30), 0u);
    ASSERT_EQ(lib.provider->FinalizeReputation(&target), 0u) << "the evaluation was still running";
    Result* cached = nullptr;
    ASSERT_EQ(lib.provider->GetReputation(&target, &create, 0x1, &cached), 0u);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->reputation, 30u);
    EXPECT_TRUE(cached->final_mark);
    cached->Release();
}

// A downloaded file reported with its source and MD5 reaches the telemetry selection with
// the digests the engine computes.
TEST(ShippedLibraryIntegration, ADownloadIsReported) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    Shipped lib;
    ASSERT_NE(lib.provider, nullptr);
    ASSERT_EQ(lib.start(), std::make_pair(2u, 0u));
    const std::u16string path = wide(files.signed_pe);
    const Rvn::UrlIdentifier url{u"http://downloads.test/demo.exe"};
    const std::uint8_t md5[16] = {1, 2, 3};
    const Rvn::HashIdentifier hash{0, md5};
    const Rvn::TargetItem items[] = {{2, Rvn::kTargetUrl, reinterpret_cast<std::uintptr_t>(&url)},
                                     {1, Rvn::kTargetHash, reinterpret_cast<std::uintptr_t>(&hash)}};
    Rvn::Target target;
    target.kind = 1;
    target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
    target.items = items;
    target.item_count = 2;
    EXPECT_EQ(lib.provider->ReportTarget(&target), 0u);
}

}  // namespace
}  // namespace engine_demo
