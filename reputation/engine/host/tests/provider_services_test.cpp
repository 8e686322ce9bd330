// What the provider and the scan programs ask of the started host: verdict texts, file
// type classes, reputation lists on objects, the submission marker of a running program,
// report file objects, targets of changed objects, images evaluated by their programs
// and the cached entries of process images.
#include <gtest/gtest.h>
#include <cstring>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/fs/stat.h"
#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/host/tests/front_double.h"
#include "reputation/engine/host/tests/test_rules_configuration.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/thread_pool.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/sources.h"
#include "reputation/provider/scanner.h"
#include "testing/testing.h"

namespace provider_services_test {

using Rvn::RvnEngineHost;
namespace fs = std::filesystem;


// The cache front of the test: one cached process image, no other records.
class ImageFront final : public Rvn::testing::NullCacheFront {
public:
    bool LookupFileQuiet(const rvn_provider::NameCacheTarget& key, const char16_t* path,
                         HashPaths::FileRepEntry& entry) override {
        if (key.kind != 1 || !path || std::u16string(path) != u"C:\\cached.exe") return false;
        entry.block.reputation = 70;
        Rvn::RvnItem item;
        item.id = 0xC00001;
        item.value.set_uint32(1);
        entry.add_attributes(1, &item, false);
        return true;
    }
};

class ProviderServices : public ::testing::Test {
protected:
    void SetUp() override {
        engine_host_tests::publish_test_rules_configuration();
        host = std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, pool);
        ASSERT_TRUE(host->start(nullptr, &front));
        std::ofstream(file) << "MZ a file the rules judge";
        path = host::trust::system_path_from_linux(file).value();
    }
    void TearDown() override {
        host.reset();
        pool->Stop(true);
        rvn_provider::module_state().event_model = false;
        Rvn::configuration_store().publish(std::move(saved));
    }

    // This process as the live-process table holds it once its launch was published.
    std::shared_ptr<Rvn::IRvnBaseObject> live_self() {
        EventRecordCopy launched;
        launched.target = {static_cast<std::uint32_t>(GetCurrentProcessId()), 0, 1};
        launched.object_path = path.c_str();
        if (host->on_process_launched(launched) != 0) return nullptr;
        Rvn::ProcessObjectRequest request;
        request.identity = Rvn::QPID{launched.target.pid, 0, launched.target.value};
        return host->find_process_for_request(request);
    }

    std::unique_ptr<Rvn::ConfigurationRecords> saved = Rvn::configuration_store().copy_current();
    std::shared_ptr<Rvn::IThreadPool> pool = Rvn::make_pool(2);
    ImageFront front;
    std::unique_ptr<RvnEngineHost> host;
    halvo::testing::TempDir folder{"halvo-provider-services"};
    fs::path file = folder.path() / "judged.exe";
    std::u16string path;
};

TEST_F(ProviderServices, VerdictTextsFileTypeClassesAndTheModeOfTheEventModel) {
    const std::vector<std::uint8_t> md5 = {0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                           0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    EXPECT_EQ(host->local_verdict_text("RVN", 85, 7), "RVN/Trusted.7");
    EXPECT_EQ(host->local_verdict_text("RVN", 30, 12), "RVN/Suspect.12");
    EXPECT_EQ(host->local_verdict_text("RVN", 50, 7), "");
    EXPECT_EQ(host->local_verdict_text("RVN", 85, 0), "");
    EXPECT_EQ(host->generic_verdict_text(30, md5), "Suspect!ab0102030405");
    EXPECT_EQ(host->generic_verdict_text(30, std::vector<std::uint8_t>(20, 1)), "Suspect");
    EXPECT_EQ(host->generic_verdict_text(50, md5), "");
    struct Case {
        std::uint64_t mask;
        std::uint32_t cls;
    } cases[] = {{0x1000082, 3}, {0x82, 2}, {0x2, 1}, {0x10, 4}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(host->file_type_class(c.mask), c.cls) << c.mask;

    EXPECT_FALSE(host->second_version_mode());
    rvn_provider::module_state().event_model = true;
    EXPECT_TRUE(host->second_version_mode());
}

// A list written to an object is read back from it with its ids and reputations.
TEST_F(ProviderServices, ReputationListsOnAnObject) {
    Rvn::RvnFileObject object(path.c_str(), host->file_access(), 0, Rvn::QPID{});
    ReputationSourceSet set;
    set.insert(ReputationSource{RVN_SOURCE_LOCAL_RULES, 85, 1.0, 1.0, 0, "", ""});
    set.insert(ReputationSource{0x1021, 20, 0.5, 1.0, 0, "Win.Test", ""});
    Rvn::RvnComplexItem buffer;
    ASSERT_TRUE(host->build_reputation_buffer(set, object, buffer));
    ReputationSourceSet parsed;
    ASSERT_TRUE(host->parse_reputation_buffer(buffer, object, parsed));
    EXPECT_EQ(parsed.distinct_ids(), set.distinct_ids());
    std::vector<std::uint16_t> reputations;
    for (const auto& r : parsed) reputations.push_back(r.reputation);
    EXPECT_EQ(reputations, (std::vector<std::uint16_t>{85, 20}));
    EXPECT_FALSE(host->parse_reputation_buffer(Rvn::RvnComplexItem(), object, parsed));
}

// The submission marker lives on the object of the path's running program, by generation.
TEST_F(ProviderServices, MarkersOnTheRunningProgramsObject) {
    rvn_provider::CacheAttribute marker{0x4015A4, 4, true, 1};
    rvn_provider::CacheAttribute read;
    EXPECT_FALSE(host->program_attribute(path, false, marker.id, read)) << "nothing runs";
    bool created = false;
    const TargetEx target(path.c_str(), nullptr);
    ASSERT_EQ(host->StartFileEvaluation(target, created).second, 0u);
    host->set_program_attribute(path, false, marker);
    ASSERT_TRUE(host->program_attribute(path, false, marker.id, read));
    EXPECT_EQ(read.type, 4);
    EXPECT_EQ(read.scalar, 1u);
    EXPECT_FALSE(host->program_attribute(path, true, marker.id, read)) << "no second-generation program";
}

// A report's file object carries what the provider sets and the file's size and type.
TEST_F(ProviderServices, ReportFileObjects) {
    EXPECT_EQ(host->make_file_object(nullptr, nullptr), nullptr);
    std::unique_ptr<rvn_provider::IFileObject> report = host->make_file_object(path.c_str(), nullptr);
    ASSERT_NE(report, nullptr);
    report->set_attribute(rvn_provider::CacheAttribute{0x209EA6, 6, true, 0, u"http://a.test/f.exe"});
    rvn_provider::CacheAttribute url;
    ASSERT_TRUE(report->get_attribute(0x209EA6, url));
    EXPECT_EQ(url.wide, u"http://a.test/f.exe");
    EXPECT_EQ(report->engine_object().GetObjectType(), 1u);
    std::uint64_t size = 0;
    ASSERT_TRUE(report->data_source_size(size));
    EXPECT_EQ(size, fs::file_size(file));

    std::vector<std::uint8_t> sha1, sha256;
    EXPECT_EQ(host->hash_file(nullptr, sha1, sha256), 1u);
    RvnEngineHost idle(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(idle.hash_file(path.c_str(), sha1, sha256), 5u);
}

// The provider asks for a file's digests on each first look-up of a file whose marks went:
// the trust library is bound once for them (each bind a verified load of it), not per file.
TEST_F(ProviderServices, FileDigestsBindTheTrustLibraryOnce) {
    std::vector<std::uint8_t> sha1, sha256;
    const std::uint64_t before = Rvn::trust_library_binds();
    for (int i = 0; i < 3; ++i) host->hash_file(path.c_str(), sha1, sha256);
    EXPECT_LE(Rvn::trust_library_binds() - before, 1u);
}

// The host's SHA-1 and SHA-256 of a file are those of its bytes, from the one read the
// rules' digests make: a file the host hashed is not read again for the rules.
TEST_F(ProviderServices, FileDigestsAreTheBytesAndSharedWithTheRules) {
    // Digests are kept only for a file whose change time is behind the clock (a change in
    // the same tick would not show in its identity): the file was written just now.
    EXPECT_TRUE(halvo::testing::eventually(
        [&] {
            host::fs::FileIdentity identity;
            std::error_code ec;
            return host::fs::identity_of(host::LinuxPath(file.string()), true, identity, ec) &&
                   identity.settled();
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1)));
    std::vector<std::uint8_t> sha1, sha256;
    ASSERT_EQ(host->hash_file(path.c_str(), sha1, sha256), 0u);
    const std::string bytes = halvo::testing::read_file(file);
    std::uint8_t expected1[20], expected256[32];
    EVP_Digest(bytes.data(), bytes.size(), expected1, nullptr, EVP_sha1(), nullptr);
    EVP_Digest(bytes.data(), bytes.size(), expected256, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(sha1, std::vector<std::uint8_t>(std::begin(expected1), std::end(expected1)));
    EXPECT_EQ(sha256, std::vector<std::uint8_t>(std::begin(expected256), std::end(expected256)));

    std::uint64_t read = 0;
    Rvn::DwtHashCalculator rules([](const char*, void**) -> DWORD { return 1; },
                                 [&](int fd, void* buffer, std::size_t size, off_t offset) {
                                     const ssize_t n = ::pread(fd, buffer, size, offset);
                                     if (n > 0) read += static_cast<std::uint64_t>(n);
                                     return n;
                                 });
    Rvn::FileDigests digests;
    ASSERT_EQ(rules.ComputeDigests(path.c_str(), digests), 0u);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(std::memcmp(digests.sha256, expected256, 32), 0);
}

// Changed objects name their targets: a file by path, a process by pid, a certificate by
// its digest; other kinds are refused.
TEST_F(ProviderServices, TargetsOfChangedObjects) {
    std::uint32_t reputation = 0;
    Rvn::RvnFileObject changed(path.c_str(), host->file_access(), 0, Rvn::QPID{});
    changed.SetReputation(30);
    auto file_target = host->adapt_object(&changed, reputation);
    ASSERT_NE(file_target, nullptr);
    EXPECT_EQ(file_target->kind, Rvn::kTargetPath);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(file_target->identifier)), path);
    EXPECT_EQ(reputation, 30u);

    std::uint8_t digest[20] = {9, 8, 7};
    Rvn::RvnCertificateObject certificate(digest);
    auto cert_target = host->adapt_object(&certificate, reputation);
    ASSERT_NE(cert_target, nullptr);
    EXPECT_EQ(cert_target->kind, Rvn::kTargetCert);
    EXPECT_EQ(reinterpret_cast<const Rvn::CertIdentifier*>(cert_target->identifier)->first_digest[2], 7);

    auto process = live_self();
    ASSERT_NE(process, nullptr);
    auto process_target = host->adapt_object(process.get(), reputation);
    ASSERT_NE(process_target, nullptr);
    EXPECT_EQ(process_target->kind, Rvn::kTargetPid);
    EXPECT_EQ(process_target->identifier, static_cast<std::uint32_t>(GetCurrentProcessId()));
}

// An image the cache does not know is judged by its program, which then finishes; a
// cached image's entry gives the process its reputation and attributes.
TEST_F(ProviderServices, ImagesAreEvaluatedOrReadFromTheCache) {
    std::uint16_t reputation = 0;
    std::uint32_t flags = 0;
    Rvn::IAttributeBag* bag = nullptr;
    ASSERT_TRUE(host->compute_path_reputation(path, 0, Rvn::QPID{}, reputation, flags, &bag));
    EXPECT_NE(reputation, 0u);
    if (bag) bag->Release();
    EXPECT_EQ(host->scan_program_table()->size(), 0u) << "the program finished";

    HashPaths::AttributeMap attributes;
    EXPECT_FALSE(host->lookup_process(u"C:\\unknown.exe", reputation, attributes));
    ASSERT_TRUE(host->lookup_process(u"C:\\cached.exe", reputation, attributes));
    EXPECT_EQ(reputation, 70u);
    EXPECT_NE(attributes.find(0xC00001), nullptr);
}

// The module event of a scanned buffer's verdict on its process.
constexpr std::uint32_t kBufferVerdict = 36919;

// A module event handed to a live process object moves its reputation; only the table's
// process objects take one, and only once the host is started.
TEST_F(ProviderServices, ModuleEventsOfLiveProcesses) {
    auto process = live_self();
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(process->GetReputation(), 99u) << "this service's own process";

    EXPECT_EQ(host->process_module_event(*process, kBufferVerdict, 30, u"C:\\buffer"), 0u);
    EXPECT_EQ(process->GetReputation(), 30u);
    Rvn::RvnFileObject file(path.c_str(), host->file_access(), 0, Rvn::QPID{});
    EXPECT_EQ(host->process_module_event(file, kBufferVerdict, 20, u"C:\\buffer"), 1u);
    RvnEngineHost idle(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(idle.process_module_event(*process, kBufferVerdict, 20, u"C:\\buffer"), 5u);
    EXPECT_EQ(process->GetReputation(), 30u);
}

// Each evaluation of a live process counts among the module enumerations and is timed.
TEST_F(ProviderServices, ProcessEvaluationsAreCountedAndTimed) {
    halvo::testing::ChildProcess child({"/bin/sleep", "30"});
    using Stats = Rvn::RvnVeStatsProvider;
    const std::uint64_t counted = Rvn::get_stats_provider().value(Stats::kProcessesModuleEnums);
    const std::uint64_t timed = Rvn::get_stats_provider().pair(Stats::kProcRepCalc).first;
    EventRecordCopy launched;
    launched.target = {static_cast<std::uint32_t>(child.pid()), 0, 0};
    launched.object_path = path.c_str();
    ASSERT_EQ(host->on_process_launched(launched), 0);
    EXPECT_EQ(Rvn::get_stats_provider().value(Stats::kProcessesModuleEnums), counted + 1);
    EXPECT_EQ(Rvn::get_stats_provider().pair(Stats::kProcRepCalc).first, timed + 1);
}

// The scan programs weigh outside sources by the configured provider weights in force; a
// table handed out before a new configuration stays readable.
TEST_F(ProviderServices, SourceRatesFollowTheConfiguredWeights) {
    auto next = Rvn::configuration_store().copy_current();
    next->engine.provider_weights = {{0x1021, {{0.25, 0, 0, 0, 0}}}, {0x1041, {{0.5, 3, 1, 0, 0}, {0.75, 0, 0, 7, 2}}}};
    Rvn::configuration_store().publish(std::move(next));
    const Rvn::SourceRateTable* first = host->source_rate_table();
    ASSERT_NE(first, nullptr);
    struct Case {
        std::uint16_t id;
        std::uint32_t a, b, c, d;
        double rate;
    } cases[] = {{0x1021, 9, 9, 9, 9, 0.25}, {0x1041, 3, 1, 5, 5, 0.5}, {0x1041, 4, 1, 7, 2, 0.75},
                 {0x1041, 4, 1, 5, 5, 0.9}, {0x1081, 0, 0, 0, 0, 0.9}};
    for (const Case& c : cases)
        EXPECT_EQ(source_rate(first, c.id, c.a, c.b, c.c, c.d, 0.9), c.rate) << c.id << " " << c.a << "." << c.b;
    EXPECT_EQ(host->source_rate_table(), first) << "the same configuration, the same table";

    next = Rvn::configuration_store().copy_current();
    next->engine.provider_weights.clear();
    Rvn::configuration_store().publish(std::move(next));
    const Rvn::SourceRateTable* second = host->source_rate_table();
    EXPECT_EQ(source_rate(second, 0x1021, 0, 0, 0, 0, 0.9), 0.9);
    EXPECT_EQ(source_rate(first, 0x1021, 0, 0, 0, 0, 0.9), 0.25);
}

}  // namespace provider_services_test
