// The provider's notifications: scan requests made from targets, handed to the scan queue
// and waited for; content-signature reputations raised as dispatcher event 3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/Utils/event_dispatcher.h"
#include "service/onaccess/scan_queue.h"
#include "service/reputation/reputation_observer.h"

namespace {

using halvo::NotificationEvent;
namespace handler = halvo::ZtkNotificationHandler;
using Reason = IReputationObserverCommon::NotifyReason;

// A scan queue that completes what it is handed, or keeps it.
class QueueDouble final : public halvo::IScanQueue {
public:
    explicit QueueDouble(bool complete) : complete_(complete) {}
    std::u16string GetName() const override { return u"Scan Queue Component"; }
    void Shutdown() override {}
    std::uint32_t Start() override { return 0; }
    // Accepts the event in both modes, so a false from the handler comes from its wait and not
    // from a refusal. A completing queue signals before it returns, so the waiter finds the event
    // already done; a keeping one never signals.
    bool HandleFileEvent(std::shared_ptr<halvo::IFileSensorEvent> event, bool priority) override {
        ++handed;
        last_priority = priority;
        if (complete_) event->SignalCompletion();
        return true;
    }
    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent>) override {}
    void SetCompletionCallback(std::function<void(std::shared_ptr<halvo::IFileSensorEvent>)>) override {}
    bool Initialize(halvo::ManagerRef) override { return true; }
    bool IsStarted() override { return true; }

    std::atomic<int> handed{0};
    bool last_priority = false;

private:
    bool complete_;
};

class RvnNotifications : public ::testing::Test {
protected:
    // The handler's state outlives a fixture, so it is set afresh for each test. The callback
    // reads on_access when it is called, which lets a test switch it between two notifications.
    // The short wait bounds the case whose queue never completes.
    void SetUp() override {
        handler::set_on_access_state([this] { return on_access; });
        handler::set_scan_wait_ms(200);
    }
    // The registered queue is a local of the test body and is gone by now, and the state callback
    // captures this fixture. Both are dropped so that a later test cannot reach them.
    void TearDown() override {
        handler::set_scan_queue(nullptr);
        handler::set_on_access_state(nullptr);
        handler::set_scan_wait_ms(25000);
    }
    // The target carries the address of the text, not a copy, so the text must outlive the target.
    // The literals passed here do.
    static Rvn::Target path_target(const char16_t* path) {
        Rvn::Target t;
        t.kind = Rvn::kTargetPath;
        t.identifier = reinterpret_cast<std::uintptr_t>(path);
        return t;
    }
    bool on_access = true;
};

TEST_F(RvnNotifications, TargetsBecomeProcessOrFileRequests) {
    Rvn::Target process;
    process.kind = Rvn::kTargetPid;
    const auto pid = static_cast<std::uint32_t>(getpid());
    // A process target holds the pid itself in the field that holds an address for a path target.
    process.identifier = pid;
    auto p = NotificationEvent::Create(&process);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetObjectType(), halvo::scan_object_type::process);
    EXPECT_EQ(p->GetObjectProcessId(), pid);
    EXPECT_EQ(p->GetEventInfo()->object_pid, pid);
    // The process is held from the start: a later action never reaches a reused pid.
    EXPECT_GE(p->GetObjectProcessDescriptor(), 0);
    EXPECT_EQ(std::u16string(p->GetObjectPath()), u"");
    EXPECT_TRUE(p->IsBlocking());

    const Rvn::Target file = path_target(u"C:\\tmp\\f.exe");
    auto f = NotificationEvent::Create(&file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetObjectType(), halvo::scan_object_type::file);
    EXPECT_EQ(std::u16string(f->GetObjectPath()), u"C:\\tmp\\f.exe");
    EXPECT_EQ(std::u16string(f->GetEventInfo()->object_path), u"C:\\tmp\\f.exe");
    EXPECT_NE(f->GetEventInfo()->initiator_pid, 0u);

    const Rvn::Target null_path = path_target(nullptr);
    EXPECT_EQ(NotificationEvent::Create(&null_path), nullptr);
    for (std::int32_t kind : {2, 7, -1}) {
        Rvn::Target other;
        other.kind = kind;
        EXPECT_EQ(NotificationEvent::Create(&other), nullptr) << kind;
    }
}

TEST_F(RvnNotifications, OnlyAScanRequiredReasonScansAndWaitsForTheQueue) {
    const Rvn::Target file = path_target(u"C:\\tmp\\f.exe");
    // No queue yet, or on-access off: dropped.
    EXPECT_FALSE(handler::HandleNotification(&file, Reason::FileScanRequired));
    QueueDouble completing(true);
    handler::set_scan_queue(&completing);
    // With a queue in place, the on-access state alone decides this drop. The zero count below
    // covers it too.
    on_access = false;
    EXPECT_FALSE(handler::HandleNotification(&file, Reason::FileScanRequired));
    on_access = true;
    // True does not mean that a scan ran: this reason returns true with nothing handed over.
    EXPECT_TRUE(handler::HandleNotification(&file, Reason::LocalReputationChange));
    EXPECT_EQ(completing.handed.load(), 0);
    EXPECT_TRUE(handler::HandleNotification(&file, Reason::FileScanRequired));
    EXPECT_EQ(completing.handed.load(), 1);
    EXPECT_TRUE(completing.last_priority);

    // The event is handed over and counted, yet the answer is false because no completion arrives
    // within the 200 set in SetUp.
    QueueDouble keeping(false);
    handler::set_scan_queue(&keeping);
    EXPECT_FALSE(handler::HandleNotification(&file, Reason::FileScanRequired));
    EXPECT_EQ(keeping.handed.load(), 1);

    // The observer forwards to the handler.
    auto observer = halvo::make_reputation_observer();
    // The completing queue already counts 1 from above, so 2 shows that one observer call hands
    // over one event.
    handler::set_scan_queue(&completing);
    EXPECT_EQ(observer->version, 2);
    EXPECT_TRUE(observer->Notify(&file, Reason::FileScanRequired));
    EXPECT_EQ(completing.handed.load(), 2);
}

TEST_F(RvnNotifications, ADirtyContentSignatureRaisesEventThree) {
    std::vector<std::u16string> raised;
    auto* dispatcher = halvo::get_event_dispatcher();
    // The callback writes to a local vector, so it must be unsubscribed before the test returns.
    // Its own checks run only when an event is raised; the count at the end shows that they ran.
    const std::uint64_t cookie = dispatcher->subscribe("test", 3, "sigrep", [&](void* data, const char*) {
        auto* e = static_cast<halvo::content_signature_event*>(data);
        raised.emplace_back(e->content_id);
        EXPECT_EQ(e->scanner_id, 4129u);
        EXPECT_EQ(e->engine_version.parts[0], 7);
    });
    // Longer than the raised event keeps: of these 300 characters, 256 arrive.
    std::string long_id(300, 'x');
    halvo::content_signature_record record{};
    record.scanner_id = 4129;
    record.engine_version = {16, {7, 1, 0, 0}};
    record.content_target = 1;
    Rvn::Target target;
    target.kind = Rvn::kTargetContentSignature;
    // The target holds the record's address, so the changes to content_id below reach the handler
    // through this same target.
    target.identifier = reinterpret_cast<std::uintptr_t>(&record);

    record.content_id = "Sig.Test-1";
    EXPECT_TRUE(handler::handle_sigrep_notification(&target, 50));  // not dirty: nothing raised
    EXPECT_TRUE(handler::handle_sigrep_notification(&target, 1));
    record.content_id = long_id.c_str();
    EXPECT_TRUE(handler::handle_sigrep_notification(&target, 15));
    // An empty id is refused with false, unlike the value 50 above, which is accepted and raises
    // nothing.
    record.content_id = "";
    EXPECT_FALSE(handler::handle_sigrep_notification(&target, 1));
    const Rvn::Target file = path_target(u"C:\\f");
    EXPECT_FALSE(handler::handle_sigrep_notification(&file, 1));
    dispatcher->unsubscribe(3, cookie);

    // Five calls leave two events: the value 50, the empty id and the path target add none.
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0], u"Sig.Test-1");
    EXPECT_EQ(raised[1], std::u16string(256, u'x'));
}

TEST(RvnReputationValues, NormalisationKeepsTheKnownValues) {
    for (std::uint32_t v : {0u, 1u, 15u, 30u, 70u, 85u, 99u, 100u}) EXPECT_EQ(halvo::normalize_reputation(v), v);
    // Values between or beyond the known ones fall to 50, from 2 and 51 up to the largest 32-bit
    // value. 50 maps to itself.
    for (std::uint32_t v : {2u, 49u, 50u, 51u, 101u, 0xFFFFFFFFu}) EXPECT_EQ(halvo::normalize_reputation(v), 50u);
}

}  // namespace
