// The engine as the shipped library builds it, end to end below the provider: the engine
// host started over the signed test rules library, the nine attribute providers, the
// staged trust library, and a PE file signed in the test by a root made for the run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "reputation/engine/demo/tests/demo_support.h"
#include "reputation/engine/host/stats_comm/statistics.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/run_record.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "testing/testing.h"

namespace engine_demo {
namespace {

using Rvn::RvnItem;

// An attribute of the object: found with a value, else nullopt.
std::optional<RvnItem> attribute(Rvn::IRvnBaseObject& object, std::uint32_t id) {
    RvnItem item;
    item.id = id;
    if (object.GetAttribute(item) != 0 || !item.value.has_value) return std::nullopt;
    return item;
}

std::vector<std::uint8_t> bytes_of(const RvnItem& item) {
    const auto* p = static_cast<const std::uint8_t*>(item.value.get_buffer());
    return p ? std::vector<std::uint8_t>(p, p + item.value.length) : std::vector<std::uint8_t>{};
}

std::string narrow(const char16_t* text) {
    std::string out;
    for (const char16_t* c = text; c && *c; ++c) out.push_back(static_cast<char>(*c));
    return out;
}

std::uint64_t runs_of(Rvn::RvnVeStatsProvider::Pair pair) {
    return Rvn::RvnVeStatsProvider::instance().pair(pair).first;
}

// The main event's rules over each file: the reader collects digests, signed bits, the
// signer's subject, the company name and the cloud reputation through GetData, each
// provider once; the beta rule only marks its match; the final rule sets 85 and ends the
// run. Only the signed file has signed bits and a subject.
TEST(EngineDemoIntegration, RulesJudgeTheSignedFileAndItsRelatives) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    StartedHost started;
    ASSERT_TRUE(started.started);
    using Stats = Rvn::RvnVeStatsProvider;

    struct Case {
        fs::path path;
        bool is_signed;
        bool pe;
    };
    for (const Case& c : {Case{files.signed_pe, true, true}, Case{files.unsigned_pe, false, true},
                          Case{files.flipped_pe, false, true}, Case{files.elf, false, false}}) {
        SCOPED_TRACE(c.path.filename().string());
        const std::u16string path = wide(c.path);
        Rvn::RvnFileObject object(path.c_str(), started.host->file_access(), 0, Rvn::QPID{});
        const std::uint32_t reader = started.runs(kReaderRule), beta = started.runs(kBetaRule),
                           after = started.runs(kAfterRule);
        const std::uint64_t hashed = runs_of(Stats::kComputeFileHash), extracted = runs_of(Stats::kExtractSignature);

        Rvn::RuleRunRecord record{};
        record.event_id = kMainEvent;
        std::int32_t connectivity = -1;
        EXPECT_EQ(started.host->RunRulesForEvent(record, nullptr, object, &connectivity), 0);
        EXPECT_EQ(object.GetReputation(), 85u);
        EXPECT_EQ(started.runs(kReaderRule), reader + 1);
        EXPECT_EQ(started.runs(kBetaRule), beta + 1);
        EXPECT_EQ(started.runs(kAfterRule), after) << "the final verdict ends the run";
        // Dry runs mark their match (the evaluated rule's 1 after the beta rule's 2) and
        // leave the reputation; the final rule's 85 is the only verdict.
        auto match = attribute(object, Rvn::RVN_ITEM_ID_DRY_RUN_MATCH);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->value.get_uint32(), 1u);
        // The reader asked for each attribute on its own: the digests were computed once,
        // the signature read once.
        EXPECT_EQ(runs_of(Stats::kComputeFileHash), hashed + 1);
        EXPECT_EQ(runs_of(Stats::kExtractSignature), extracted + 1);

        auto sha1 = attribute(object, RVN_ITEM_ID_FILE_SHA1);
        ASSERT_TRUE(sha1);
        EXPECT_EQ(bytes_of(*sha1), sha1_of(c.path));
        auto bits = attribute(object, RVN_ITEM_ID_FILE_SIGNED_BITS);
        ASSERT_TRUE(bits);
        // Signed by a root that is not the maker's: listed, untrusted (1).
        EXPECT_EQ(bits->value.get_uint32(), c.is_signed ? 1u : 0u);
        auto subject = attribute(object, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
        EXPECT_EQ(subject.has_value(), c.is_signed);
        if (subject) EXPECT_EQ(narrow(subject->value.get_wstring()), files.signer_subject);
        auto company = attribute(object, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME);
        EXPECT_EQ(company.has_value(), c.pe);
        if (company) EXPECT_EQ(narrow(company->value.get_wstring()), "Halvo Demo Works");
    }
}

}  // namespace
}  // namespace engine_demo
