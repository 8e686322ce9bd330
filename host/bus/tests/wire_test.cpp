/*
 * Exercises the frame codec and the record reassembler with round trips and damaged input, then
 * the identity stamped into message headers, the reserved service names and the status names. The
 * codec tests draw their frames from one_of_each() and pick some by index, so its order matters: 5
 * is the Publish and 8 the Deliver. Good frames must come back with equal fields, while frames
 * that are cut, extended or overwritten must be refused. The reassembler tests split encoded
 * frames with records_of() and feed the pieces in and out of order.
 */
#include "host/bus/wire.h"

#include <cstring>

#include "host/bus/identity.h"
#include "host/bus/tests/bus_fixture.h"
#include "testing/testing.h"

namespace wire_test {

using namespace host::bus;
namespace abi = host::bus::abi;  // not the C++ runtime's ::abi
using bus_fixture::records_of;
using wire::Frame;
using wire::Type;

// With the default of 3 data units the text is 24 + 22 + 3 = 49 UTF-16 units, or 98 bytes. The
// data character is a single unit, so data_units is also the length that goes on the wire.
wire::Message sample_message(std::size_t data_units = 3) {
    wire::Message m;
    m.header = wire::header_template();
    m.name = u"PDMgr.PDSettings.Request";
    m.sender = u"Kol Controlled Setting";
    m.data = std::u16string(data_units, u'\u00e9');
    return m;
}

// Builds the frames in the numeric order of Type, so a frame's index is its type value minus one.
// Insert a new type at its own place, or the tests that index into the result pick the wrong
// frame.
std::vector<Frame> one_of_each() {
    std::vector<Frame> v;
    Frame f;
    f.type = Type::Hello;
    f.service = "settings manager";
    v.push_back(f);
    // Resetting between frames keeps a value set for one type from leaking into the next, where
    // the wire would not carry it and the comparison after decoding would fail.
    f = {};
    f.type = Type::Welcome;
    f.status = abi::MODULE_STATUS_APP_SERVICE_UNAUTHORIZED;
    f.max_message = 4096;
    f.id = 77;
    v.push_back(f);
    f = {};
    f.type = Type::Subscribe;
    f.subscription = 9;
    f.kind = wire::SubscriptionKind::Pattern;
    f.text = u"^SettingsManager\\.Notify\\.Set\\.Foo.*";
    v.push_back(f);
    f = {};
    f.type = Type::SubscribeResult;
    f.subscription = 9;
    f.status = abi::MODULE_STATUS_INVALID_PARAMETER;
    v.push_back(f);
    f = {};
    f.type = Type::Unsubscribe;
    f.subscription = 9;
    v.push_back(f);
    for (Type t : {Type::Publish, Type::Request, Type::Reply, Type::Deliver, Type::Answer}) {
        f = {};
        f.type = t;
        f.id = 0x1122334455667788ull;
        // The time-out travels in a Request alone and the status, among these five, in an Answer
        // alone. The other types keep 0, which is what decoding leaves in a field it does not
        // read.
        f.timeout_ms = t == Type::Request ? 1500 : 0;
        f.status = t == Type::Answer ? abi::MODULE_STATUS_TIMEOUT : 0;
        if (t == Type::Deliver) f.subscriptions = {3, 1, 4};
        // A Publish has no id on the wire, so a nonzero one would come back as 0 and look like a
        // codec error.
        if (t == Type::Publish) f.id = 0;
        f.message = sample_message();
        v.push_back(f);
    }
    return v;
}

// Fields that a frame's type does not carry are compared too, which works because decode starts
// from a fresh Frame and the samples leave those fields at their defaults.
void expect_same(const Frame& a, const Frame& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.service, b.service);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.max_message, b.max_message);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.timeout_ms, b.timeout_ms);
    EXPECT_EQ(a.subscription, b.subscription);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.subscriptions, b.subscriptions);
    EXPECT_EQ(a.message.header, b.message.header);
    EXPECT_EQ(a.message.name, b.message.name);
    EXPECT_EQ(a.message.sender, b.message.sender);
    EXPECT_EQ(a.message.data, b.message.data);
}

TEST(BusWire, EveryFrameTypeSurvivesEncodeAndDecode) {
    for (const Frame& f : one_of_each()) {
        SCOPED_TRACE(static_cast<int>(f.type));
        Frame back;
        std::string err;
        ASSERT_TRUE(wire::decode(wire::encode(f), back, err)) << err;
        expect_same(f, back);
    }
    // A Deliver to many clients is a per-client prefix before one shared message.
    Frame d = one_of_each()[8];
    // Stops here if the order of one_of_each() has changed, since the comparison below would then
    // say nothing about a Deliver.
    ASSERT_EQ(d.type, Type::Deliver);
    EXPECT_EQ(wire::encode_prefix(d) + wire::encode_message(d.message), wire::encode(d));
}

TEST(BusWire, EveryTruncationAndEveryExtraByteIsRefused) {
    for (const Frame& f : one_of_each()) {
        std::string bytes = wire::encode(f);
        Frame out;
        std::string err;
        // Tries each shorter length from 0 up to one byte less than the frame, so a cut inside a
        // number, between fields and inside the text are all covered.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(wire::decode(bytes.substr(0, n), out, err)) << "type " << int(f.type) << " cut at " << n;
        EXPECT_FALSE(wire::decode(bytes + '\0', out, err)) << "type " << int(f.type);
    }
}

// Damages one field at a time. In a Publish the message follows the 4 bytes of type and padding,
// so its name length is at 4 + 108, the sender length at 4 + 112, the data length at 4 + 116 and
// the text starts at 4 + 120.
TEST(BusWire, MalformedFieldsAreRefused) {
    auto message_frame = wire::encode(one_of_each()[5]);  // Publish
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
    };
    std::vector<Case> cases = {
        {"unknown type", [](std::string& b) { b[0] = 42; }},
        {"padding not zero", [](std::string& b) { b[2] = 1; }},
        {"name longer than the frame", [](std::string& b) { wire::put_u32(reinterpret_cast<unsigned char*>(&b[4 + 108]), 1000); }},
        {"lengths that wrap", [](std::string& b) {
             // The two lengths add up to 2^32, which is 0 in 32-bit arithmetic. The decoder adds
             // in 64 bits, gets 0x100000003 units with the data's 3, and sees that they do not
             // match the frame.
             wire::put_u32(reinterpret_cast<unsigned char*>(&b[4 + 108]), 0x80000000u);
             wire::put_u32(reinterpret_cast<unsigned char*>(&b[4 + 112]), 0x80000000u);
         }},
        {"NUL inside the name", [](std::string& b) { b[4 + 120] = 0; b[4 + 121] = 0; }},
    };
    for (auto& c : cases) {
        // Each case spoils its own copy, so the damage does not add up from case to case.
        std::string b = message_frame;
        c.spoil(b);
        Frame out;
        std::string err;
        EXPECT_FALSE(wire::decode(b, out, err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
    }
    Frame sub;
    sub.type = Type::Subscribe;
    sub.subscription = 1;
    // One unit over the limit for a name, which is the default kind. The encoder does not enforce
    // limits, so the oversized frame reaches the decoder.
    sub.text = std::u16string(wire::kMaxNameUnits + 1, u'a');
    Frame out;
    std::string err;
    EXPECT_FALSE(wire::decode(wire::encode(sub), out, err)) << "name beyond the limit";
    sub.text = u"x";
    sub.subscription = 0;
    EXPECT_FALSE(wire::decode(wire::encode(sub), out, err)) << "subscription id 0";
    Frame hello;
    hello.type = Type::Hello;
    // 48 still fits the one-byte length field, so the decoder sees the true length and refuses it
    // for being over 47.
    hello.service = std::string(kServiceNameMax + 1, 'a');
    EXPECT_FALSE(wire::decode(wire::encode(hello), out, err)) << "service name beyond 47 bytes";
}

TEST(BusWire, LargeFramesTravelInRecordsAndReassemble) {
    Frame f = one_of_each()[5];
    // The frame is 4 + 108 + 12 + 2 * 100046 = 200216 bytes, which makes six full records and a
    // seventh with the rest.
    f.message = sample_message(100000);  // about 200 KiB: several records
    std::string bytes = wire::encode(f);
    auto recs = records_of(bytes);
    ASSERT_GT(recs.size(), 2u);
    for (auto& r : recs) EXPECT_LE(r.size(), wire::kRecordMax);

    wire::Reassembler ra(bytes.size());
    std::string err;
    for (std::size_t i = 0; i + 1 < recs.size(); ++i)
        ASSERT_EQ(ra.add(recs[i], err), wire::Reassembler::Result::NeedMore) << err;
    ASSERT_EQ(ra.add(recs.back(), err), wire::Reassembler::Result::Frame) << err;
    EXPECT_EQ(ra.frame(), bytes);
    // A frame exactly one record long is a whole record.
    std::string exact(wire::kRecordPayloadMax, 'x');
    ASSERT_EQ(records_of(exact).size(), 1u);
    wire::Reassembler one(exact.size());
    EXPECT_EQ(one.add(records_of(exact)[0], err), wire::Reassembler::Result::Frame);
}

TEST(BusWire, ReassemblerRefusesRecordsThatDoNotAddUp) {
    Frame f = one_of_each()[5];
    // The frame is 80216 bytes: two full payloads of 32768 and a last one of 14680. The cases
    // below need exactly one first, one middle and one last record.
    f.message = sample_message(40000);
    std::string bytes = wire::encode(f);
    auto recs = records_of(bytes);
    ASSERT_EQ(recs.size(), 3u);
    using R = wire::Reassembler::Result;
    // Feeds a sequence to a fresh reassembler and returns the first result that is not NeedMore,
    // or NeedMore if the records run out.
    auto run = [&](std::vector<std::string> seq, std::size_t max) {
        wire::Reassembler ra(max);
        std::string err;
        for (auto& r : seq) {
            R res = ra.add(r, err);
            if (res != R::NeedMore) return res;
        }
        return R::NeedMore;
    };
    // Takes the record by value, so recs stays intact for the cases that follow. The offsets used
    // are those of the record header: 0 magic, 4 protocol, 6 kind.
    auto spoiled = [](std::string r, std::size_t at, char v) {
        r[at] = v;
        return r;
    };
    EXPECT_EQ(run(recs, bytes.size()), R::Frame);
    EXPECT_EQ(run(recs, bytes.size() - 1), R::Error) << "frame over the limit";
    EXPECT_EQ(run({recs[1]}, bytes.size()), R::Error) << "continuation without a start";
    EXPECT_EQ(run({recs[0], recs[0]}, bytes.size()), R::Error) << "start inside a frame";
    // The last record brings 14680 bytes while 80216 - 32768 = 47448 are still due.
    EXPECT_EQ(run({recs[0], recs[2]}, bytes.size()), R::Error) << "last part too early";
    EXPECT_EQ(run({spoiled(recs[0], 0, 'X')}, bytes.size()), R::Error) << "bad magic";
    EXPECT_EQ(run({spoiled(recs[0], 4, 9)}, bytes.size()), R::Error) << "other protocol";
    EXPECT_EQ(run({spoiled(recs[0], 6, 0)}, bytes.size()), R::Error) << "whole record claiming a long frame";
    EXPECT_EQ(run({recs[0].substr(0, 5)}, bytes.size()), R::Error) << "short record";
    EXPECT_EQ(run({recs[0], recs[1].substr(0, 100)}, bytes.size()), R::Error) << "short middle part";
}

TEST(BusIdentity, StampedIdentityReadsBackAndUnstampedHeadersHaveNone) {
    auto h = wire::header_template();
    EXPECT_FALSE(sender_of(h.data()));
    EXPECT_FALSE(sender_of(nullptr));
    SenderIdentity id;
    id.layout = kIdentityLayout;
    id.flags = kSenderRoot | kSenderAdmin | kSenderService;
    id.uid = 0;
    id.gid = 5;
    id.pid = 4242;
    id.start_time = 0x0102030405060708ull;
    id.session_id = 3;
    std::memcpy(id.service_name, "settings manager", 16);
    stamp_identity(h.data(), id);
    // The wire places: little-endian at offset 12 of the header.
    EXPECT_EQ(wire::get_u32(h.data() + abi::kOffBusData + 12), 4242u);
    EXPECT_EQ(wire::get_u64(h.data() + abi::kOffBusData + 16), 0x0102030405060708ull);
    auto back = sender_of(h.data());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 4242u);
    EXPECT_EQ(back->session_id, 3u);
    EXPECT_EQ(back->service(), "settings manager");
    EXPECT_TRUE(back->is_admin());
    // Uid 0 maps to the well-known SID of the local system account, and another uid becomes the
    // last part of a Unix user SID.
    EXPECT_EQ(back->sid(), "S-1-5-18");
    back->uid = 1000;
    EXPECT_EQ(back->sid(), "S-1-22-1-1000");
    // A name that fills all 47 bytes still ends inside the field.
    std::memset(id.service_name, 'n', sizeof id.service_name);
    stamp_identity(h.data(), id);
    EXPECT_EQ(sender_of(h.data())->service().size(), kServiceNameMax);
}

// The match ignores case but takes the whole name: a trailing space, a longer name or just the
// first word is not reserved.
TEST(BusIdentity, ReservedServiceNames) {
    struct Case {
        const char* name;
        bool reserved;
    } cases[] = {
        {"settings manager", true}, {"Settings Manager", true}, {"product definition manager", true},
        {"alert manager", true},    {"VyrAVSvc", true},         {"vyravsvc", true},
        {"OrqMod", true},           {"orqmod", true},           {"OrqMod2", false},
        {"settings manager ", false}, {"settings", false},      {"", false},
        {"my tool", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_reserved_service_name(c.name), c.reserved) << c.name;
}

TEST(BusAbi, StatusNames) {
    EXPECT_STREQ(abi::status_name(0), "MODULE_STATUS_SUCCESS");
    EXPECT_STREQ(abi::status_name(0x8000000D), "MODULE_STATUS_TIMEOUT");
    EXPECT_STREQ(abi::status_name(0x800000FF), "MODULE_STATUS_INVALID_STATE");
    // Error codes without a name of their own get the fallback text, and so does the bare error
    // bit.
    EXPECT_STREQ(abi::status_name(0x80000016), "MODULE_STATUS_UNKNOWN");
    EXPECT_STREQ(abi::status_name(0x80000000), "MODULE_STATUS_UNKNOWN");
}

}  // namespace wire_test
