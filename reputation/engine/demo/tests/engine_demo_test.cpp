// The engine as the shipped library builds it, end to end below the provider: the engine
// host started over the signed test rules library, the nine attribute providers, the
// staged trust library, and a PE file signed in the test by a root made for the run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host/process/ntprocess.h"
#include "reputation/engine/demo/tests/demo_support.h"
#include "reputation/engine/host/engine_host_seam.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/host/statistics_communicator_queries/tests/fixtures/communicator_double.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/run_record.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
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
    Rvn::NarrowText n;
    n.from_wide(text);
    return n.text ? n.text : "";
}

// A process's key: its id and creation time.
Rvn::QPID process_key(DWORD pid) {
    Rvn::QPID key{pid, 0, 0};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    FILETIME created{}, exited{}, kernel{}, user{};
    if (process && GetProcessTimes(process, &created, &exited, &kernel, &user))
        key.value = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    if (process) CloseHandle(process);
    return key;
}

std::uint64_t runs_of(Rvn::RvnVeStatsProvider::Pair pair) {
    return Rvn::RvnVeStatsProvider::instance().pair(pair).first;
}

// A downloaded file's report carries the digests the host computes for it: the file's
// own SHA-1 and SHA-256, beside the file object the report is made on.
TEST(EngineDemoIntegration, AReportCarriesTheFilesDigests) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    StartedHost started;
    ASSERT_TRUE(started.started);
    for (const fs::path& file : {files.signed_pe, files.elf}) {
        SCOPED_TRACE(file.filename().string());
        const std::u16string path = wide(file);
        ASSERT_NE(started.host->make_file_object(path.c_str(), nullptr), nullptr);
        std::vector<std::uint8_t> sha1, sha256;
        ASSERT_EQ(started.host->hash_file(path.c_str(), sha1, sha256), 0u);
        EXPECT_EQ(sha1, sha1_of(file));
        EXPECT_EQ(sha256, sha256_of(file));
    }
}

// The main event's rules over each file: the reader collects digests, signed bits, the
// signer's subject, the company name and the cloud reputation through GetData, each
// provider once; the beta rule only marks its match; the final rule sets 85 and ends the
// run. Only the signed file has signed bits; its chain is not trusted, so it has no
// effective certificate (no subject).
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
        // the signature read once; the signed file's untrusted chain leaves its
        // effective-certificate items missing, so the reader's subject and the cloud
        // lookup's request (which lists a signer item) each read it once more.
        EXPECT_EQ(runs_of(Stats::kComputeFileHash), hashed + 1);
        EXPECT_EQ(runs_of(Stats::kExtractSignature), extracted + (c.is_signed ? 3 : 1));

        auto sha1 = attribute(object, RVN_ITEM_ID_FILE_SHA1);
        ASSERT_TRUE(sha1);
        EXPECT_EQ(bytes_of(*sha1), sha1_of(c.path));
        auto bits = attribute(object, RVN_ITEM_ID_FILE_SIGNED_BITS);
        ASSERT_TRUE(bits);
        // Signed by a root that is not the maker's: listed, untrusted (1).
        EXPECT_EQ(bits->value.get_uint32(), c.is_signed ? 1u : 0u);
        // A chain to a root made for the run is not trusted: no effective certificate.
        EXPECT_FALSE(attribute(object, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT));
        auto company = attribute(object, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME);
        EXPECT_EQ(company.has_value(), c.pe);
        if (company) EXPECT_EQ(narrow(company->value.get_wstring()), "Halvo Demo Works");
        // The cloud's answer, through the bound communicator double's lookup of the file.
        auto cloud = attribute(object, RVN_ITEM_ID_KTN_FILE_REPUTATION);
        ASSERT_TRUE(cloud);
        EXPECT_EQ(cloud->value.get_uint32(), kCloudReputation);
    }
}

// A run that ends with the beta rule: its 15 is recorded and marked as a beta match, and
// the file keeps no reputation at all (0), as before the rule.
TEST(EngineDemoIntegration, BetaRuleLeavesNoReputation) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    StartedHost started;
    ASSERT_TRUE(started.started);
    const std::u16string path = wide(files.signed_pe);
    Rvn::RvnFileObject object(path.c_str(), started.host->file_access(), 0, Rvn::QPID{});
    Rvn::RuleRunRecord record{};
    record.event_id = kDryRunEvent;
    std::vector<Rvn::BetaRuleRecord> records;
    EXPECT_EQ(started.host->event_manager()->ExecuteRules(record, kDryRunEvent, nullptr, &object, {}, {}, {}, records),
              0u);
    EXPECT_EQ(object.GetReputation(), 0u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reputation, 15u);
    EXPECT_EQ(records[0].rule_id, kBetaRule);
    EXPECT_EQ(records[0].beta, 1u);
    auto match = attribute(object, Rvn::RVN_ITEM_ID_DRY_RUN_MATCH);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->value.get_uint32(), 2u);
    EXPECT_EQ(record.rule_id, 0u) << "no rule decided";
}

// Eight threads collect one object's attributes through the engine's data provider host
// at once, each round on a new object, while the providers (and some of the threads)
// close the object's one stream under the others: every thread reads the same values.
TEST(EngineDemoIntegration, EightThreadsCollectingOneObjectAgree) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    StartedHost started;
    ASSERT_TRUE(started.started);
    std::shared_ptr<Rvn::IRvnDataProviderHost> data = started.data();
    ASSERT_NE(data, nullptr);
    const std::u16string path = wide(files.signed_pe);
    const std::vector<std::uint8_t> sha1 = sha1_of(files.signed_pe);

    constexpr int kThreads = 8, kRounds = 12;
    std::atomic<int> wrong{0};
    for (int round = 0; round < kRounds; ++round) {
        Rvn::RvnFileObject object(path.c_str(), started.host->file_access(), 0, Rvn::QPID{});
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                for (std::uint32_t id : {RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, RVN_ITEM_ID_FILE_SHA1,
                                         RVN_ITEM_ID_FILE_SIGNED_BITS}) {
                    if ((t + round) % 3 == 0) object.CloseFileStream();
                    RvnItem item;
                    item.id = id;
                    Rvn::RuleRunRecord run{};
                    run.event_id = kMainEvent;
                    if (data->Collect(&run, &object, &item, 1, nullptr, 0, 0) != 0 || !item.value.has_value) {
                        ++wrong;
                        continue;
                    }
                    const bool same = id == RVN_ITEM_ID_FILE_SHA1         ? bytes_of(item) == sha1
                                      : id == RVN_ITEM_ID_FILE_SIGNED_BITS ? item.value.get_uint32() == 1
                                                                            : narrow(item.value.get_wstring()) ==
                                                                                  "Halvo Demo Works";
                    if (!same) ++wrong;
                }
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A certificate the signature provider evaluated reaches the servers through the telemetry
// selection: the bound communicator double sees a telemetry lookup of a certificate.
TEST(EngineDemoIntegration, EvaluatedCertificatesAreReported) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    // Held by the test too, so its counters outlive the host's unload.
    struct Held {
        HMODULE module = LoadLibraryW(wide(kCommunicator).c_str());
        ~Held() {
            if (module) FreeLibrary(module);
        }
    } held;
    ASSERT_NE(held.module, nullptr);
    auto get = reinterpret_cast<CommunicatorDoubleStateFn>(GetProcAddress(held.module, "GetCommunicatorDoubleState"));
    ASSERT_NE(get, nullptr);
    constexpr std::uint64_t kCertificate = 8;
    const std::uint32_t before = get()->telemetry[kCertificate].load();

    StartedHost started;
    ASSERT_TRUE(started.started);
    std::shared_ptr<Rvn::IRvnDataProviderHost> data = started.data();
    ASSERT_NE(data, nullptr);
    const std::u16string path = wide(files.signed_pe);
    Rvn::RvnFileObject object(path.c_str(), started.host->file_access(), 0, Rvn::QPID{});
    RvnItem bits;
    bits.id = RVN_ITEM_ID_FILE_SIGNED_BITS;
    Rvn::RuleRunRecord run{};
    run.event_id = kMainEvent;
    ASSERT_EQ(data->Collect(&run, &object, &bits, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(bits.value.get_uint32(), 1u);
    // Sent by the selection's sender thread.
    EXPECT_TRUE(halvo::testing::eventually([&] { return get()->telemetry[kCertificate].load() > before; }));
}

// The actor of an event that the live-process table has not seen is made from its image
// name: its local reputation and its image's digests are answered, and the table keeps it.
TEST(EngineDemoIntegration, AnUnseenActorGetsItsProcessObject) {
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    // The library's seams, as the shipped library installs them when it loads.
    struct Seams {
        rvn_provider::Neighbours saved = rvn_provider::neighbours();
        Seams() {
            rvn_provider::neighbours().data = nullptr;
            Rvn::install_engine_host_seam();
        }
        ~Seams() { rvn_provider::neighbours() = saved; }
    } seams;
    StartedHost started;
    ASSERT_TRUE(started.started);
    std::shared_ptr<Rvn::IRvnDataProviderHost> data = started.data();
    ASSERT_NE(data, nullptr);
    const Rvn::QPID actor = process_key(GetCurrentProcessId());
    auto listed = [&] {
        return started.host->live_processes()
            ->collect_process_objects_if([&](std::uint32_t pid, auto&) { return pid == actor.pid; })
            .size();
    };
    ASSERT_EQ(listed(), 0u);

    const std::u16string path = wide(files.unsigned_pe);
    Rvn::RvnFileObject object(path.c_str(), started.host->file_access(), 0, actor);
    RvnItem items[3];
    items[0].id = RVN_ITEM_ID_ACTOR_LOCAL_REPUTATION;
    items[1].id = RVN_ITEM_ID_ACTOR_MD5;
    items[2].id = RVN_ITEM_ID_ACTOR_SHA1;
    Rvn::RuleRunRecord run{};
    run.event_id = 0x2100;
    run.actor = actor;
    ASSERT_EQ(data->CollectRequired(&run, &object, items, 3), 0u);
    EXPECT_TRUE(items[0].value.has_value);
    EXPECT_EQ(bytes_of(items[1]).size(), 16u);
    EXPECT_EQ(bytes_of(items[2]), sha1_of(fs::read_symlink("/proc/self/exe")));
    EXPECT_EQ(listed(), 1u);
}

// A file only root may read, judged for an actor running as uid 1000: the engine opens
// it as the actor, so nothing of its content is read and the object's stream keeps the
// refusal (access denied, 5); the engine host's file evaluation for that actor answers
// 0xC030003A, for root the rules' 85.
TEST(EngineDemoRootIntegration, RootOnlyFileJudgedForAnotherUser) {
    HALVO_REQUIRE_ROOT();
    const SignedFiles& files = signed_files();
    ASSERT_TRUE(files.error.empty()) << files.error;
    halvo::testing::TempDir dir{"halvo-engine-demo-root"};
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path secret = dir / "root-only.exe";
    fs::copy_file(files.signed_pe, secret);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

    // Killed when the test ends.
    halvo::testing::ChildProcess actor({SETPRIV, "--reuid=1000", "--regid=1000", "--clear-groups", "/bin/sleep", "60"});
    ASSERT_TRUE(halvo::testing::eventually([&] {
        return halvo::testing::read_file("/proc/" + std::to_string(actor.pid()) + "/status").find("Uid:\t1000") !=
               std::string::npos;
    }));
    StartedHost started;
    ASSERT_TRUE(started.started);
    const std::u16string path = wide(secret);
    struct Case {
        Rvn::QPID actor;
        std::uint32_t status;
    };
    for (const Case& c : {Case{process_key(static_cast<DWORD>(actor.pid())), 5}, Case{Rvn::QPID{}, 0}}) {
        SCOPED_TRACE(c.status);
        Rvn::RvnFileObject object(path.c_str(), started.host->file_access(), 0, c.actor);
        Rvn::RuleRunRecord record{};
        record.event_id = kMainEvent;
        record.actor = c.actor;
        std::int32_t connectivity = -1;
        EXPECT_EQ(started.host->RunRulesForEvent(record, nullptr, object, &connectivity), 0);
        // What a file evaluation reads of the object (0xC030003A for 5).
        auto* stream = dynamic_cast<Rvn::IRvnFileStreamEx*>(object.GetFileStream());
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->GetLastOpenError(), static_cast<std::int32_t>(c.status));
        EXPECT_EQ(attribute(object, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME).has_value(), c.status == 0);
    }

    // The same through the engine host's file evaluation: its scan program makes the file
    // object as the actor, so the uid-1000 actor's evaluation answers access denied.
    struct Evaluation {
        DWORD actor;
        std::uint32_t code, reputation;
    };
    for (const Evaluation& e : {Evaluation{static_cast<DWORD>(actor.pid()), 0xC030003A, 0},
                                Evaluation{GetCurrentProcessId(), 0, 85}}) {
        SCOPED_TRACE(e.actor);
        const Rvn::QPID key = process_key(e.actor);
        EventRecordCopy event;
        event.initiator = {key.pid, 0, key.value};
        TargetEx target(path.c_str(), nullptr);
        RvnResultImpl* result = RvnResultImpl::create();
        EXPECT_EQ(started.host->evaluate_path_query(target, event, false, false, false, *result), 0);
        EXPECT_EQ(result->code, e.code);
        EXPECT_EQ(result->reputation, e.reputation);
        result->Release();
        // Each actor's evaluation runs afresh.
        started.host->drop_scan_program(target);
    }
}

}  // namespace
}  // namespace engine_demo
