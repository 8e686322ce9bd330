// The repair road against the real engine: remediator, repair engine, repair module and
// the engine scanner object over vyrcore. The engine cannot clean, so a convicted file is
// backed up and deleted when the event allows it.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host/engine/backup.h"
#include "host/text/utf.h"
#include "service/engine/engine_api.h"
#include "service/engine/repair_engine.h"
#include "service/engine/rozidizi_binding.h"
#include "service/engine/tests/client_fake_engine.h"
#include "service/onaccess/engine_scanner.h"
#include "service/onaccess/file_sensor_event.h"
#include "testing/testing.h"

namespace remediator_integration_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The standard anti-virus test string, so the tests need no real malware. The doubled backslash is
// a single byte in the file.
const std::string kEicarBody = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Fails both lookups with -1 and leaves the answer pointer untouched, so the repair engine gets no
// reputation from this client.
class NoReputation : public Repair::reputation_client {
public:
    std::int32_t get_reputation(const std::u16string&, std::uint32_t, std::shared_ptr<Repair::reputation_answer>&)
        override {
        return -1;
    }
    std::int32_t get_reputation(std::uint32_t, std::uint32_t, std::shared_ptr<Repair::reputation_answer>&) override {
        return -1;
    }
};

class RemediatorIntegration : public ::testing::Test {
protected:
    // Order matters: the settings source is in place before the component and the scanner start,
    // and the scanner is initialized before the repair engine is given its address.
    void SetUp() override {
        // The lambda holds its own reference to the settings, so they stay alive until TearDown
        // installs an empty source.
        halvo::set_engine_settings_source([s = settings_] { return std::static_pointer_cast<halvo::settings_fetcher>(s); });
        Repair::set_name_cache_deleter([](DWORD, DWORD, const char16_t*) { return DWORD{0}; });
        component_ = std::make_shared<halvo::EngrixClientComponent>();
        ASSERT_TRUE(component_->Initialize({}));
        halvo::AVScanner::dependencies d;
        d.settings = settings_;
        d.subscriber = [] { return std::shared_ptr<halvo::IMessageBusSubscriber>(); };
        scanner_ = std::make_unique<halvo::AVScanner>(std::move(d));
        // Here an answer that tests true means failure, the reverse of the two Initialize calls
        // around it.
        ASSERT_FALSE(scanner_->initialize({}));
        engine_ = std::make_shared<halvo::RepairEngine>();
        engine_->initialize_component({});
        ASSERT_TRUE(engine_->Initialize(scanner_.get(), &reputation_));
        remediator_.set_engine(engine_);
    }
    // Lets go of the users before what they use: remediator and repair engine first, since the
    // engine was given the scanner's bare address, and the settings source last.
    void TearDown() override {
        remediator_.Shutdown();
        engine_.reset();
        Repair::reset_for_tests();
        Repair::set_name_cache_deleter({});
        scanner_.reset();
        component_.reset();
        halvo::engine::rozidizi().AVRoZidiziStopService();
        halvo::set_engine_settings_source({});
    }
    // Builds the event for a Linux path by prefixing the drive and turning the slashes round:
    // /tmp/a.com becomes C:\tmp\a.com. The mask says which actions the request permits.
    std::shared_ptr<halvo::PyxFileSensorEvent> request(const fs::path& p, std::uint64_t actions) {
        std::u16string w = u"C:";
        for (char16_t c : host::text::to_utf16(p.string())) w += c == u'/' ? u'\\' : c;
        auto e = std::make_shared<halvo::PyxFileSensorEvent>();
        e->Init(w, 1);
        e->SetActionMask(actions);
        return e;
    }

    halvo::testing::PrivateRoot root_;
    halvo::testing::TempDir dir_{"halvo-remediator"};
    std::shared_ptr<client_fake_engine::memory_settings> settings_ =
        std::make_shared<client_fake_engine::memory_settings>();
    std::shared_ptr<halvo::EngrixClientComponent> component_;
    std::unique_ptr<halvo::AVScanner> scanner_;
    // Passed to the engine by address; being declared before engine_, it is also destroyed after
    // it.
    NoReputation reputation_;
    std::shared_ptr<halvo::RepairEngine> engine_;
    halvo::RemediatorComponent remediator_;
};

TEST_F(RemediatorIntegration, AConvictedFileIsBackedUpByteForByteAndRemoved) {
    const fs::path path = dir_.path() / "convicted.com";
    std::string original = kEicarBody;
    // The length is given because the text starts with a zero byte: 16 written characters plus the
    // literal's terminator make 17. A backup that handled the content as text would lose some of
    // these bytes.
    original += std::string("\0\x01\x02 tail bytes \xff", 17);
    halvo::testing::write_file(path, original);

    auto event = request(path, ~0ull);
    halvo::ScanResult result;
    result.detection_name = u"Halvo.Test.EICAR";
    ASSERT_FALSE(remediator_.RemediateFile(event, result));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(result.reaction, halvo::scan_reaction::PARTIAL_REPAIR);  // removed, not cleaned
    EXPECT_EQ(result.repair_status, 3);
    ASSERT_EQ(result.repaired_items.size(), 1u);

    GUID backup{};
    // The result's identity begins with the backup's id, which is what finds the backup again
    // below.
    std::memcpy(&backup, result.identity.data(), sizeof backup);
    auto info = host::engine::backup::read_info(backup);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->entries.size(), 1u);
    EXPECT_EQ(info->entries[0].kind, 1u);
    auto kept = host::engine::backup::read_file(backup, 0);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, original);
    ASSERT_EQ(event->GetRepairRecords().size(), 1u);
}

TEST_F(RemediatorIntegration, WithoutQuarantineAllowedTheFileStays) {
    const fs::path path = dir_.path() / "kept.com";
    halvo::testing::write_file(path, kEicarBody);
    halvo::ScanResult result;
    result.detection_name = u"Halvo.Test.EICAR";
    // A mask of 0 permits no action, so the deletion is refused and the file must survive.
    const std::error_code e = remediator_.RemediateFile(request(path, 0), result);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(result.reaction, halvo::scan_reaction::REPAIR_FAILED);
    EXPECT_EQ(result.repair_status, 4);
    EXPECT_FALSE(e);  // the module ran; the outcome is in the result
}

}  // namespace remediator_integration_test
