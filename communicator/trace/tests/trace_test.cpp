// The communicator's trace points: written only for an enabled control with the unit's
// flag and a level above the point's threshold; message GUID, number and typed
// arguments reach the session's ring; detach clears every registration.
#include <gtest/gtest.h>

#include <cstring>

#include "communicator/trace/trace.h"
#include "communicator/trace/tests/trace_messages.h"
#include "host/trace/session.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    return {b, b + n};
}
// The view need not end in a zero, so it is copied into a string whose buffer does, and the bytes
// include that last unit. u"abc" gives 2 * 3 + 2 = 8 bytes, the layout detail::Text sends.
std::vector<std::uint8_t> text_bytes(std::u16string_view t) {
    std::u16string z(t);
    return bytes_of(z.c_str(), 2 * z.size() + 2);
}

class CommunicatorTrace : public ::testing::Test {
protected:
    // The trace state is global to the process: without Detach, the next test's Attach would
    // return at once and keep this test's registrations and enable fields. Both session names are
    // stopped whichever test ran, and the results are ignored, since a test starts one of them at
    // most.
    void TearDown() override {
        Trace::Detach();
        for (const char* s : {"comm", "other"}) host::trace::stop_session(dir, s);
    }
    std::vector<host::trace::Event> messages(const char* session) {
        return communicator_tests::trace_messages(dir, session);
    }
    // Declared before dir, so it is built first and trace_dir() is evaluated with the root already
    // in place.
    halvo::testing::PrivateRoot root;
    fs::path dir = host::trace::trace_dir();
};

TEST_F(CommunicatorTrace, NothingIsWrittenWithoutAnEnabledControl) {
    ASSERT_TRUE(Trace::Attach());
    // Threshold 0 is the easiest to pass, yet the level of 0 left by Attach still does not exceed
    // it.
    for (auto u : {Trace::Unit::Facade, Trace::Unit::Http, Trace::Unit::Monitor})
        EXPECT_FALSE(Trace::Enabled(u, 0));
    // A session for another provider only: its ring stays empty of our messages.
    const GUID other{0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Level 5 with all flag bits would let the facade's point through if the GUID matched, so the
    // empty ring shows that the control GUID decides.
    ASSERT_EQ(host::trace::start_session(dir, "other", {other, 5, 0xFFFFFFFF, 0}), 0u);
    Trace::Point(Trace::Unit::Facade, 10, Trace::kError, std::int32_t{1});
    EXPECT_TRUE(messages("other").empty());
}

TEST_F(CommunicatorTrace, EnabledPointsCarryNumberGuidAndTypedArguments) {
    // The same GUID as the first entry of kControlGuids, the control shared by the facade and the
    // three back-end units.
    const GUID first{0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}};
    // Level 4, the facade's flag: an already running session is heard inside Attach.
    ASSERT_EQ(host::trace::start_session(dir, "comm", {first, 4, 0x40, 0}), 0u);
    ASSERT_TRUE(Trace::Attach());
    ASSERT_TRUE(Trace::Enabled(Trace::Unit::Facade, Trace::kInfo));
    EXPECT_FALSE(Trace::Enabled(Trace::Unit::Facade, Trace::kDetail)) << "level 4 does not exceed 4";
    EXPECT_FALSE(Trace::Enabled(Trace::Unit::Http, Trace::kError)) << "another control";

    const std::int32_t code = 12029;
    const std::uint64_t when = 0x0102030405060708;
    Trace::Point(Trace::Unit::CloudBackend, 11, Trace::kInfo, code, when, u"abc", static_cast<const char16_t*>(nullptr),
                 std::u16string());
    Trace::Point(Trace::Unit::Facade, 12, Trace::kDetail, code);  // above the level: dropped
    Trace::Point(Trace::Unit::Http, 13, Trace::kError);           // its control is off
    Trace::Point(Trace::Unit::Facade, 14, Trace::kError);
    Trace::RegistryTime(15, Trace::kError, when);

    const auto got = messages("comm");
    // Of the five points tried, 12 fails on the level and 13 on its control, which leaves 11, 14
    // and 15 in the order written.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].event, Trace::MessageGuid(Trace::Unit::CloudBackend));
    EXPECT_EQ(got[0].message_number, 11);
    // 43 = 1 + 2 + 8 + 32: sequence, GUID, time stamp and system information, the bits of
    // kMessageFlags.
    EXPECT_EQ(got[0].message_flags, 43u);
    ASSERT_EQ(got[0].fields.size(), 5u);
    EXPECT_EQ(got[0].fields[0], bytes_of(&code, 4));
    EXPECT_EQ(got[0].fields[1], bytes_of(&when, 8));
    EXPECT_EQ(got[0].fields[2], text_bytes(u"abc"));
    EXPECT_EQ(got[0].fields[3], text_bytes(u"NULL"));
    EXPECT_EQ(got[0].fields[4], text_bytes(u"<NULL>"));
    EXPECT_EQ(got[1].event, Trace::MessageGuid(Trace::Unit::Facade));
    EXPECT_EQ(got[1].message_number, 14);
    EXPECT_TRUE(got[1].fields.empty());
    EXPECT_EQ(got[2].event, Trace::MessageGuid(Trace::Unit::EnterpriseBackend));
    ASSERT_EQ(got[2].fields.size(), 2u);
    // The value name has 27 characters; with its zero that is 28 * 2 = 56 bytes.
    EXPECT_EQ(got[2].fields[0].size(), 56u);
    EXPECT_EQ(got[2].fields[0], text_bytes(u"Last Reputation Change Time"));
    EXPECT_EQ(got[2].fields[1], bytes_of(&when, 8));
}

TEST_F(CommunicatorTrace, DetachClearsEveryRegistration) {
    ASSERT_TRUE(Trace::Attach());
    int registered = 0;
    for (auto* b = Trace::Controls(); b; b = b->next) registered += b->registration != 0;
    EXPECT_EQ(registered, 5);
    // Collected before Detach, because Controls() returns null afterwards; the blocks are static
    // and can still be read.
    std::vector<Trace::ControlBlock*> blocks;
    for (auto* b = Trace::Controls(); b; b = b->next) blocks.push_back(b);
    Trace::Detach();
    EXPECT_EQ(Trace::Controls(), nullptr);
    for (auto* b : blocks) EXPECT_EQ(b->registration, 0u);
    EXPECT_FALSE(Trace::Enabled(Trace::Unit::Facade, 0));
}

TEST_F(CommunicatorTrace, ControlCallbackRefusesOtherRequests) {
    // A local block that was never registered is enough, since the callback works on its context
    // alone.
    Trace::ControlBlock block;
    block.level = 3;
    block.flags = 0x40;
    ULONG size = 99;
    EXPECT_EQ(Trace::ControlCallback(WMI_GET_ALL_DATA, &block, &size, nullptr), 87u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(block.level.load(), 3);
    EXPECT_EQ(block.flags.load(), 0x40u);
    // A null buffer will do here: the callback reads it for an enable request only.
    EXPECT_EQ(Trace::ControlCallback(WMI_DISABLE_EVENTS, &block, &size, nullptr), 0u);
    EXPECT_EQ(block.level.load(), 0);
    EXPECT_EQ(block.flags.load(), 0u);
}

}  // namespace
