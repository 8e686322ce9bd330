// The engine scanner object and its API front against the real engine service: the
// client library bound through the loader, vyrcore started per test on a private root.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/com/interfaces.h"
#include "host/engine/backup.h"
#include "host/engine/tests/engine_fixture.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "service/Utils/event_dispatcher.h"
#include "service/engine/engine_api.h"
#include "service/engine/tests/engine_fake.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "testing/testing.h"

namespace engine_integration_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::eventually;
using halvo::testing::write_file;

using engine_fixture::kEicar;
using engine_fixture::make_zip;
using engine_fixture::win_path;

// Engine states as the scanner object raises them (event 2).
struct StateWatch {
    // The dispatcher may call back on an engine thread while a test polls seen(), so every access
    // to states takes this lock.
    std::mutex m;
    std::vector<std::int32_t> states;
    std::uint64_t cookie = 0;
    StateWatch() {
        // The callback captures this, so the object must stay in place while subscribed; the
        // destructor ends the subscription through the saved cookie.
        cookie = halvo::get_event_dispatcher()->subscribe("test", 2, "state", [this](void* data, const char*) {
            std::lock_guard lock(m);
            // The event's data is a pointer to the state number, so the number itself is copied
            // and nothing of the event is kept.
            states.push_back(*static_cast<std::int32_t*>(data));
        });
    }
    ~StateWatch() { halvo::get_event_dispatcher()->unsubscribe(2, cookie); }
    bool seen(std::int32_t s) {
        std::lock_guard lock(m);
        return std::find(states.begin(), states.end(), s) != states.end();
    }
};

class EngineScannerIntegration : public ::testing::Test {
protected:
    // The order matters: service, then scanner, then the front that reaches the scanner.
    // Initialize returns an error code, so false means success here and in the scans below.
    void SetUp() override {
        ASSERT_EQ(av().AVRoZidiziStartService(1), 0u) << "the engine client library binds and starts vyrcore";
        // A start that returns 0 does not yet show a ready server, so the state is polled until it
        // reads initialized. A state call that fails counts as not ready and is tried again.
        ASSERT_TRUE(eventually(
            [&] {
                std::uint32_t config = 0, server = 0;
                return av().AVGetSystemState(&config, &server) == 0 && server == AVS_INITIALIZED;
            },
            30s, 20ms));
        halvo::AVScanner::dependencies d;
        d.settings = settings_;
        // A null subscriber leaves the scanner without a message bus, so the TRV3 switch is driven
        // by settings alone in these tests.
        d.subscriber = [] { return std::shared_ptr<halvo::IMessageBusSubscriber>(); };
        scanner_ = std::make_unique<halvo::AVScanner>(std::move(d));
        front_ = std::make_unique<halvo::RIRidudaApiImpl>(domain_, [this] { return scanner_.get(); });
        ASSERT_FALSE(front_->Initialize({}));
    }
    // The reverse of SetUp: the front uses the scanner through a plain pointer and the scanner
    // uses the running service, so each user goes before what it uses.
    void TearDown() override {
        front_.reset();
        scanner_.reset();
        av().AVRoZidiziStopService();
    }
    static const halvo::engine::rozidizi_functions& av() { return halvo::engine::rozidizi(); }

    std::u16string file(const std::string& name, const std::string& data) {
        write_file(dir_.path() / name, data);
        return win_path(dir_.path() / name);
    }
    std::shared_ptr<halvo::IFileSensorEvent> request(const std::u16string& path) {
        auto e = std::make_shared<halvo::PyxFileSensorEvent>();
        e->Init(path, 1);
        return e;
    }
    // Reads the process id from the engine's lock file. A file that is missing or holds no number
    // gives 0, which callers must rule out before they signal the process.
    pid_t engine_pid() const {
        std::ifstream in(root_.run() / "vyrcore.lock");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    // Members are destroyed in reverse order, so the private root outlasts the scanner and the
    // front, and domain_ outlasts the front built on it.
    halvo::testing::PrivateRoot root_;
    halvo::testing::TempDir dir_{"halvo-engine-scanner"};
    std::shared_ptr<engine_fake::MemorySettings> settings_ = std::make_shared<engine_fake::MemorySettings>();
    std::unique_ptr<halvo::AVScanner> scanner_;
    halvo::ririduda_front_domain domain_;
    std::unique_ptr<halvo::RIRidudaApiImpl> front_;
};

// Four threads run eight scans each, 32 in all. Thread t starts at case t and steps through the
// four cases twice, so different files are scanned side by side and a record mixed up between
// threads would show a wrong name.
TEST_F(EngineScannerIntegration, DetectionsFillTheRecordFromManyThreads) {
    struct Case {
        std::u16string path;
        std::u16string virus;
    };
    const std::vector<Case> cases = {
        {file("eicar.com", kEicar), u"Halvo.Test.EICAR"},
        {file("eicar.zip", make_zip({{"readme.txt", "hello"}, {"e.com", kEicar}})), u"Halvo.Test.EICAR"},
        {file("clean.txt", "nothing to see"), u""},
        {file("pua.bin", "xx HALVO-PUA-TEST-SIGNATURE xx"), u"PUA.Halvo.Test-1"},
    };
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const auto& c = cases[static_cast<std::size_t>(t + i) % cases.size()];
                halvo::engine_scan_record rec;
                const auto e = front_->ScanFile(request(c.path), rec);
                halvo::ScanResult result;
                result.merge_engine_detection(rec);
                // A scan is right only if the name matches exactly and the merged result is
                // infected exactly when a name was expected, so the clean file must come out not
                // infected.
                const bool ok = !e && rec.name == c.virus && result.is_infected() == !c.virus.empty() &&
                                rec.info[8] == 1 && rec.info[0] == 1;
                if (!ok) ++wrong;
                ++done;
            }
        });
    // The joins must come before the counters are read, or scans still running would be missed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 32);
    EXPECT_EQ(wrong.load(), 0);

    // The same file goes straight to the scanner, past the front, to check the record's fields
    // before they are converted.
    AmAvDetectionInfo r{};
    ASSERT_FALSE(scanner_->ScanFile(cases[0].path, &r, 1));
    EXPECT_EQ(r.detect_type, 1u);
    EXPECT_EQ(r.malware_type, RIRidudaScan::EMT_MALWARE);
    EXPECT_EQ(r.reputation, 1u);
    EXPECT_EQ(r.action_state, 1u);
    EXPECT_EQ(r.final_status, 1u);
    EXPECT_EQ(r.engine_major, 1u);
    EXPECT_EQ(r.engine_minor, 0u);
    EXPECT_EQ(r.content_major, 1u);
    AmAvDetectionInfo pua{};
    ASSERT_FALSE(scanner_->ScanFile(cases[3].path, &pua, 0));
    EXPECT_EQ(pua.malware_type, RIRidudaScan::EMT_PUO);

    AmAvDetectionInfo missing{};
    // A file that does not exist gives no error code, and the record's final status is the only
    // answer.
    EXPECT_FALSE(scanner_->ScanFile(win_path(dir_.path() / "gone.bin"), &missing, 1));
    EXPECT_EQ(missing.final_status, 1u) << "not found reads as done";
}

// An access's request: it holds the descriptor the access opened.
class HeldRequest final : public halvo::PyxFileSensorEvent, public halvo::IObjectDescriptor {
public:
    // Takes ownership of the descriptor: it is closed with the request, so a caller must not close
    // it or hand it to a second request.
    explicit HeldRequest(int fd) : fd_(fd) {}
    ~HeldRequest() override { ::close(fd_); }
    int GetObjectDescriptor() const override { return fd_; }

private:
    int fd_;
};

// An open descriptor follows the file it was opened on, not the name. The test makes names and
// descriptors disagree, so a scan that opened the path again would give the opposite verdict.
TEST_F(EngineScannerIntegration, AnAccessIsJudgedOnItsDescriptorNotOnThePathReopened) {
    // The access opened the EICAR file; a clean file is renamed over its name before the
    // scan (and a clean file opened with the EICAR file renamed over it reads clean).
    const std::u16string path = file("swapped.com", kEicar);
    const std::u16string other = file("other.com", "nothing to see");
    const int convicted = ::open((dir_.path() / "swapped.com").c_str(), O_RDONLY | O_CLOEXEC);
    const int clean = ::open((dir_.path() / "other.com").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(convicted, 0);
    ASSERT_GE(clean, 0);
    // After this, swapped.com names the clean file, and the EICAR file it replaced can be reached
    // only through the descriptor in convicted.
    fs::rename(dir_.path() / "other.com", dir_.path() / "swapped.com");
    // The old name of the clean file now holds EICAR, which sets the trap in the other direction
    // too.
    write_file(dir_.path() / "other.com", kEicar);
    for (auto [fd, name] : {std::pair{convicted, u"Halvo.Test.EICAR"}, std::pair{clean, u""}}) {
        auto e = std::make_shared<HeldRequest>(fd);
        // Each request carries the path its descriptor was first opened by, and by now that path
        // leads to the other kind of content.
        ASSERT_TRUE(e->Init(fd == convicted ? path : other, 0));
        halvo::engine_scan_record rec;
        ASSERT_FALSE(front_->ScanFile(e, rec));
        EXPECT_EQ(rec.name, name);
    }
    // A request that held no descriptor: the one its scan opened as it began is judged.
    auto plain = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(plain->Init(path, 0));
    // The path still says swapped.com, which is clean now, while the descriptor is open on
    // other.com, which holds EICAR. A conviction therefore proves that the descriptor was judged.
    // The shared UniqueFd owns it.
    plain->RunState().opened =
        std::make_shared<const host::fs::UniqueFd>(::open((dir_.path() / "other.com").c_str(), O_RDONLY | O_CLOEXEC));
    halvo::engine_scan_record rec;
    ASSERT_FALSE(front_->ScanFile(plain, rec));
    EXPECT_EQ(rec.name, u"Halvo.Test.EICAR");
}

TEST_F(EngineScannerIntegration, Trv3RecordsReachTheRecordWhenEnabled) {
    // The rest of the test depends on the switch being on and on the on-demand profile carrying
    // the file context id, so both are asserted first.
    ASSERT_EQ(scanner_->trv3(), halvo::trv3_state::enabled);
    ASSERT_EQ(scanner_->context_ids(RIRidudaScan::KOLODSSCAN), std::vector<std::uint32_t>{AV_TRV3_CONTEXT_ID_FILE});
    AmAvDetectionInfo r{};
    ASSERT_FALSE(scanner_->ScanFile(file("trv3.bin", "HALVO-TRV3-TEST-SIGNATURE"), &r, 1));
    EXPECT_EQ(std::u16string(r.detection_name), u"Halvo.Test.Trv3-1");
    ASSERT_EQ(r.trv3_detections.size(), 1u);
    EXPECT_EQ(r.trv3_detections[0].content_id, "HALVO-TRV3-0001");
    EXPECT_EQ(r.trv3_detections[0].attributes, 0x2Au);
    ASSERT_EQ(r.trv3_telemetry.size(), 1u);
    EXPECT_EQ(r.trv3_telemetry[0].attribute_id, 17u);
    // Telemetry data is a run of bytes with its own length and no terminator, so the string is
    // built from the iterators.
    EXPECT_EQ(std::string(r.trv3_telemetry[0].data.begin(), r.trv3_telemetry[0].data.end()), "TRV3");
    // The telemetry travels on with the answer to the scan result, for the reputation update.
    halvo::ScanResult result;
    result.merge_engine_detection(halvo::to_engine_scan_record(r));
    ASSERT_EQ(result.engine.trv3_telemetry.size(), 1u);
    EXPECT_EQ(result.engine.trv3_telemetry[0].attribute_id, 17u);
    EXPECT_EQ(result.engine.trv3_telemetry[0].data, r.trv3_telemetry[0].data);
}

TEST_F(EngineScannerIntegration, TrustScansAnswerNoTrust) {
    const auto path = file("setup.exe", "MZ not really an installer");
    // The -1 says that the caller brings no descriptor, so the file is opened by its path.
    auto direct = scanner_->trust_scan_file_direct(path, -1);
    auto indirect = scanner_->trust_scan_file(path, 1, -1);
    EXPECT_TRUE(direct.ok());
    EXPECT_TRUE(indirect.ok());
    EXPECT_FALSE(direct.value.trusted || direct.value.trusted_installer || indirect.value.trusted);
    // Starts at 1 so that the 0 checked below can only come from the call. A file without trust is
    // a success with an empty answer, not an error.
    std::uint64_t trust = 1;
    EXPECT_FALSE(front_->ScanFileTrust(path, 0u, -1, trust));
    EXPECT_EQ(trust, 0u);
}

TEST_F(EngineScannerIntegration, PathRepairQuarantinesAndTheBackupRestoresByteForByte) {
    // The length of 8 takes the newline, the two control bytes and " tail" without the terminator.
    // Such bytes would show a backup that went through a text conversion.
    const std::string bytes = kEicar + std::string("\n\x01\x02 tail", 8);
    const auto victim = file("victim.com", bytes);
    AmAvDetectionInfo dat{};
    ASSERT_FALSE(scanner_->DatRepair(victim, u"Halvo.Test.EICAR", &dat, 1));
    // Action 6 with status 5 is how a failed repair is mapped. The call itself still succeeds, so
    // a caller must read the record to learn that the file was not cleaned.
    EXPECT_EQ(dat.action_state, 6u) << "the engine cannot clean: it says so";
    EXPECT_EQ(dat.final_status, 5u);
    ASSERT_TRUE(fs::exists(dir_.path() / "victim.com"));

    AmAvDetectionInfo r{};
    ASSERT_FALSE(scanner_->PathRepair(victim, u"Halvo.Test.EICAR", &r, 1));
    // Action 4 with status 1 is shared by the deleted and the moved results; the backup id in the
    // same record is what leads to the kept copy.
    EXPECT_EQ(r.action_state, 4u);
    EXPECT_EQ(r.final_status, 1u);
    EXPECT_FALSE(fs::exists(dir_.path() / "victim.com"));
    // Index 0 is the first file of the backup, here the only one.
    const auto kept = host::engine::backup::read_file(r.backup_id, 0);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, bytes);
    const auto name = host::engine::backup::read_stream(r.backup_id, "DETECTNAME");
    ASSERT_TRUE(name.has_value());
    // The name is stored as little-endian UTF-16 without a terminator: 16 characters make 32
    // bytes. The explicit length is needed because the literal holds zero bytes.
    EXPECT_EQ(*name, std::string("H\0a\0l\0v\0o\0.\0T\0e\0s\0t\0.\0E\0I\0C\0A\0R\0", 32));

    // Restored from the backup, the file is the same file: the engine convicts it again.
    write_file(dir_.path() / "restored.com", *kept);
    AmAvDetectionInfo again{};
    ASSERT_FALSE(scanner_->ScanFile(win_path(dir_.path() / "restored.com"), &again, 1));
    EXPECT_EQ(std::u16string(again.detection_name), u"Halvo.Test.EICAR");
}

TEST_F(EngineScannerIntegration, QuarantineObjectBacksUpFilesAndDeleteRemovesThem) {
    const std::string bytes = "HALVO-FULL-SET-TEST-SIGNATURE and more";
    const auto path = file("full.bin", bytes);
    RIRidudaScan::IQuarantine* q = nullptr;
    ASSERT_EQ(scanner_->Quarantine(&q, 1, 1, u"Halvo.Test.FullSet-1", 0, 0, 0, nullptr), 0u);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->AddFile(path));
    GUID id{};
    // Finish ends the backup and hands out its id, and the reads below work by that id.
    ASSERT_TRUE(q->Finish(&id));
    const auto info = host::engine::backup::read_info(id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->detection_name, "Halvo.Test.FullSet-1");
    // The stored bytes are compared before the original is deleted, the order a caller needs to
    // keep a way back.
    EXPECT_EQ(host::engine::backup::read_file(id, 0).value_or(""), bytes);

    EXPECT_EQ(scanner_->DeleteFileW(path, u"Halvo.Test.FullSet-1", RIRidudaScan::EMT_MALWARE), 0u);
    EXPECT_FALSE(fs::exists(dir_.path() / "full.bin"));
}

// The event must name the engine and content versions that are running, so the first scan both
// proves that the signature fires and supplies these numbers.
TEST_F(EngineScannerIntegration, ABadSignatureIsDisabledInTheEngine) {
    const auto sig = file("disable.bin", "-- HALVO-DISABLE-TEST-SIGNATURE --");
    const auto eicar = file("eicar.com", kEicar);
    AmAvDetectionInfo before{};
    ASSERT_FALSE(scanner_->ScanFile(sig, &before, 1));
    ASSERT_EQ(std::u16string(before.detection_name), u"Halvo.Test.Disable-1");

    halvo::bad_signature_event event;
    event.content_id = u"Halvo.Test.Disable-1";
    // The scanner ignores events that carry another scanner's id.
    event.scanner_id = 0x1021;
    const std::uint16_t v[4] = {static_cast<std::uint16_t>(before.engine_major),
                                static_cast<std::uint16_t>(before.engine_minor),
                                static_cast<std::uint16_t>(before.content_major),
                                static_cast<std::uint16_t>(before.content_minor)};
    // The version numbers start at byte 8 of each block, major then minor, two bytes each. Copying
    // four bytes from v[0] or v[2] therefore fills one pair.
    std::memcpy(event.engine_version + 8, &v[0], 4);
    std::memcpy(event.content_version + 8, &v[2], 4);
    halvo::get_event_dispatcher()->raise("test", 3, &event);

    AmAvDetectionInfo after{};
    ASSERT_FALSE(scanner_->ScanFile(sig, &after, 1));
    EXPECT_EQ(after.detection_name[0], 0) << "the signature no longer fires";
    // A second signature must still fire, or switching off the whole engine would pass the test as
    // well.
    AmAvDetectionInfo other{};
    ASSERT_FALSE(scanner_->ScanFile(eicar, &other, 1));
    EXPECT_EQ(std::u16string(other.detection_name), u"Halvo.Test.EICAR");
}

// The engine answers "not scanned" for an object past a limit; the record says so too, with
// no detection: neither clean nor infected.
TEST_F(EngineScannerIntegration, AnObjectPastALimitIsNotScannedNeverClean) {
    // The limit is written while the service is down, so the engine started next has it from the
    // beginning. The scanner object stays the same across the restart.
    ASSERT_EQ(av().AVRoZidiziStopService(), 0u);
    DWORD limit = 4096;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL", u"MaxFileSize",
                              REG_DWORD, &limit, sizeof limit),
              0);
    ASSERT_EQ(av().AVRoZidiziStartService(1), 0u);
    ASSERT_TRUE(eventually(
        [&] {
            std::uint32_t config = 0, server = 0;
            return av().AVGetSystemState(&config, &server) == 0 && server == AVS_INITIALIZED;
        },
        30s, 20ms));
    AmAvDetectionInfo past{}, within{};
    // The padding alone is 8192 bytes, twice the limit of 4096. The EICAR text stands at the
    // front, so only the limit can keep it from being detected.
    EXPECT_FALSE(scanner_->ScanFile(file("past.bin", kEicar + std::string(8192, ' ')), &past, 2));
    // Status 6 is the mapping of "not scanned", where a clean file would read 1.
    EXPECT_EQ(past.final_status, 6u);
    EXPECT_EQ(past.detection_name[0], u'\0');
    // The same content without padding is convicted, so the limit did not switch detection off.
    EXPECT_FALSE(scanner_->ScanFile(file("within.bin", kEicar), &within, 2));
    EXPECT_EQ(std::u16string(within.detection_name), u"Halvo.Test.EICAR");
}

TEST_F(EngineScannerIntegration, KilledEngineNeverAnswersCleanAndDetectsAgainAfterReset) {
    // Subscribed before the kill, so that neither the crash nor the restart can be missed.
    StateWatch states;
    const auto eicar = file("eicar.com", kEicar);
    const pid_t pid = engine_pid();
    ASSERT_GT(pid, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, engine_errors{0}, wrong{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t)
        load.emplace_back([&] {
            // Three outcomes are allowed while the engine dies and returns: the detection, an
            // error of the engine's category, or the front's "try again". All else is wrong, above
            // all a success without the name, which would pass an infected file.
            while (!stop) {
                halvo::engine_scan_record rec;
                const auto e = front_->ScanFile(request(eicar), rec);
                if (!e && rec.name == u"Halvo.Test.EICAR")
                    ++ok;
                else if (e && e.category() == halvo::engrix_category())
                    ++engine_errors;
                else if (!(e == std::errc::resource_unavailable_try_again))
                    ++wrong;
            }
        });
    // Eight detections first, so the kill hits an engine under load and not one that is still
    // warming up.
    ASSERT_TRUE(eventually([&] { return ok.load() >= 8; }, 20s));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return states.seen(AVS_CRASH); }, 10s)) << "the crash reaches the scanner";
    // Scans in flight wait for the restarted engine (or fail with the engine's error); none
    // hangs and none answers without the detection.
    EXPECT_TRUE(eventually([&] { return states.seen(AVS_RESTARTED); }, 10s));
    // Counted after the restart was seen, so the growth by more than 8 shows that detections came
    // back without a Reset.
    const int before = ok.load();
    EXPECT_TRUE(eventually([&] { return ok.load() > before + 8; }, 20s));
    stop = true;
    for (auto& t : load) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // What the monitor's tear-down does: re-initialise the scanner on the restarted engine.
    EXPECT_TRUE(eventually([&] { return states.seen(AVS_RESTARTED); }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            // A Reset that fails ends this attempt only, and the poll tries again until one
            // attempt both resets and detects.
            if (front_->Reset()) return false;
            halvo::engine_scan_record rec;
            return !front_->ScanFile(request(eicar), rec) && rec.name == u"Halvo.Test.EICAR";
        },
        10s, 100ms));
    // A new process id shows that the service was started afresh and the killed one is not what
    // answered.
    EXPECT_NE(engine_pid(), pid);
}

TEST_F(EngineScannerIntegration, MemoryStreamsProcessesAndRootkitScans) {
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(kEicar.data()), static_cast<UINT>(kEicar.size()));
    ASSERT_NE(stream, nullptr);
    AmAvDetectionInfo in_memory{};
    EXPECT_FALSE(scanner_->ScanStream(stream, 0, &in_memory, 2));
    // The test gives up the one reference it got from the creation, and only after the scan has
    // returned.
    stream->Release();
    EXPECT_EQ(std::u16string(in_memory.detection_name), u"Halvo.Test.EICAR");

    AmAvDetectionInfo self{};
    // This program's image holds the test signatures' texts: only the outcome is checked.
    EXPECT_FALSE(scanner_->ScanProcess(static_cast<std::uint32_t>(::getpid()), &self));
    EXPECT_EQ(self.final_status, 1u);

    AmAvDetectionInfo rootkit{};
    EXPECT_FALSE(scanner_->ScanRootkit(&rootkit, 0));
    EXPECT_EQ(rootkit.final_status, 1u);
}

}  // namespace engine_integration_tests
