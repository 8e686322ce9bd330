#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "communicator/records/stats.h"
#include "communicator/records/tests/map_provider.h"
#include "communicator/records/telemetry_records.h"
#include "communicator/records/text_buffer.h"
#include "communicator/records/value_helpers.h"

namespace Rvn {
namespace {

using Bytes = std::vector<std::uint8_t>;

using communicator_tests::MapProvider;

Bytes Md5() {
    Bytes b(16);
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- the writer ----

TEST(TelemetryWriterTest, Base64OfSmallRecords) {
    const struct {
        Bytes bytes;
        const char* text;
    } cases[] = {{{}, ""}, {{0x01}, "AQ=="}, {{0x01, 0x02}, "AQI="}, {{0x01, 0x02, 0x03}, "AQID"}};
    for (const auto& c : cases) {
        TelemetryWriter w;
        w.PutBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(w.ToBase64(), c.text);
    }
}

TEST(TelemetryWriterTest, TypedAttributes) {
    TelemetryWriter w;
    RvnComplexItem ab;
    ab.set_wstring(u"ab");
    w.WriteAttribute(0x100006, ab);
    EXPECT_EQ(w.Bytes(), (Bytes{0x06, 0x00, 0x10, 0x00, 0x04, 0x00, 0x61, 0x00, 0x62, 0x00}));

    TelemetryWriter nothing;
    nothing.WriteAttribute(0x100004, RvnComplexItem());
    EXPECT_TRUE(nothing.Bytes().empty()) << "a value without payload writes not even the id";

    RvnComplexItem short_text;
    short_text.set_payload("\0", 1, ATTR_TYPE_WSTRING);
    TelemetryWriter range;
    EXPECT_THROW(range.WriteAttribute(0x100006, short_text), std::range_error);
    EXPECT_EQ(range.Bytes().size(), 4u) << "the id was written first";

    RvnComplexItem u64;
    u64.set_uint64(1);
    TelemetryWriter wrong;
    EXPECT_THROW(wrong.WriteAttribute(0x100004, u64), std::runtime_error);
    TelemetryWriter list;
    try {
        list.WriteAttribute(0x100009, u64);
        ADD_FAILURE();
    } catch (const TelemetryError& e) {
        EXPECT_STREQ(e.what(), "Unrecognised attribute type");
    }
}

struct FailingWriter : TelemetryWriter {
    int writes_left = 1;
    bool RawWrite(const void* d, std::uint64_t n) override { return writes_left-- > 0 && Write(d, n); }
};

TEST(TelemetryWriterTest, AFailedWriteStopsTheRecord) {
    FailingWriter w;
    w.PutU8(1).PutU32(2).PutU8(3);
    EXPECT_EQ(w.Bytes(), Bytes{1});
    EXPECT_THROW(w.ToBase64(), TelemetryError);
}

TEST(TelemetryWriterTest, CountedListsWriteTheirCountBack) {
    TelemetryWriter w;
    {
        TelemetryWriter::CountedList list(w, 2);
        w.PutU8(9);
        list.Count();
    }
    EXPECT_EQ(w.Bytes(), (Bytes{1, 0, 9}));
    TelemetryWriter empty;
    { TelemetryWriter::CountedList list(empty, 1); }
    EXPECT_EQ(empty.Bytes(), Bytes{0});
    EXPECT_FALSE(empty.Seek(2));
    EXPECT_EQ(empty.Tell(), 1u);
}

TEST(TelemetryWriterTest, RequestEntriesAsAttributes) {
    RvnItem entries[3];
    entries[0].id = 7;
    entries[0].value.set_uint32(1);
    entries[1].id = 8;
    entries[1].value.set_uint32(2);
    entries[2].id = 7;
    entries[2].value.set_uint32(3);
    TelemetryAttributeProvider p;
    p.AddEntries(entries, 3);
    EXPECT_EQ(p.Find(7).get_uint32(), 3u) << "a later entry replaces an earlier one";
    EXPECT_TRUE(p.Contains(8));
    EXPECT_FALSE(p.Contains(9));
    EXPECT_FALSE(p.Find(9).has_value);
}

// ---- records ----

TEST(TelemetryRecordsTest, ActorRecord) {
    MapProvider p;
    p.Buffer(0x2037A8, Md5()).U32(0x2036A4, 85);
    actorInfoTelemetry actor(p);
    EXPECT_EQ(actor.Bytes(), Concat({{1, 0, 0, 0, 0}, Md5(), {85}}));
    p.U32(0x2036A4, 300);
    try {
        actorInfoTelemetry too_large(p);
        ADD_FAILURE();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "Number is too large");
    }
    MapProvider missing;
    missing.Buffer(0x2037A8, Md5());
    EXPECT_TRUE(actorInfoTelemetry(missing).Bytes().empty());
}

TEST(TelemetryRecordsTest, SmallLayouts) {
    MapProvider p;
    p.U64(0x204AA5, (std::uint64_t{10} << 32) | 19041)
        .Buffer(0x200268, Md5())
        .Wide(0x209EA6, u"")
        .U32(0x40E4A4, 7)
        .Buffer(0x40E5A8, {1, 2, 3})
        .Buffer(0x201DA8, {5, 6})
        .U32(0x2016A4, 3);
    EXPECT_EQ(osVersionTelemetry(p).Bytes(), (Bytes{0x0A, 0, 0, 0, 0x61, 0x4A, 0, 0}));
    EXPECT_EQ(fileFromURLTelemetry(p).Bytes(), Concat({Md5(), {0, 0}}));
    EXPECT_EQ(trelvaneOidTelemetry(p).Bytes(), (Bytes{7, 0, 3, 0, 1, 2, 3}));
    EXPECT_EQ(primaryCertTelemetry(p).Bytes(), (Bytes{5, 6, 3}));
    EXPECT_TRUE(digiSigInfoTelemetry(p).Bytes().empty()) << "no version either";
}

TEST(TelemetryRecordsTest, DownloadAddressLeavesWithoutCredentials) {
    MapProvider p;
    p.Buffer(0x200268, Md5()).Wide(0x209EA6, u"https://alice:s3cret@example.com/get?token=abc&file=x");
    fileFromURLTelemetry record(p);
    const Bytes& b = record.Bytes();
    ASSERT_GE(b.size(), 18u);
    const std::string address(b.begin() + 18, b.end());
    EXPECT_EQ(address.find("alice"), std::string::npos) << address;
    EXPECT_EQ(address.find("s3cret"), std::string::npos) << address;
    EXPECT_EQ(address.find("abc"), std::string::npos) << address;
    EXPECT_NE(address.find("example.com/get"), std::string::npos) << address;
    EXPECT_EQ(b[16] | b[17] << 8, static_cast<int>(address.size()));
}

TEST(TelemetryRecordsTest, DigitalSignatureRecord) {
    MapProvider p;
    p.Buffer(0x2021A8, Bytes(20, 1))
        .Buffer(0x2020A8, Bytes(20, 2))
        .Wide(0x2022A6, u"ab")
        .Wide(0x201EA6, u"c")
        .Buffer(0x2024A8, Bytes(20, 3))
        .U64(0x2028A5, 4)
        .U64(0x2029A5, 5);
    digiSigInfoTelemetry record(p);
    const Bytes& b = record.Bytes();
    ASSERT_EQ(b.size(), 2u + 85u);
    EXPECT_EQ(b[2] | b[3] << 8, 85) << "the block's own length";
    EXPECT_EQ(b[4], 2);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(std::string(b.end() - 3, b.end()), "abc");
}

TEST(TelemetryRecordsTest, AttributeListSwapsProfileBytesAndScrubs) {
    MapProvider p;
    p.U64(0x301B65, 0x0102030405060708ull);
    rvnAttributesTelemetry record({0x301B65, 0x200465}, p);
    EXPECT_EQ(record.Bytes(), (Bytes{1, 0, 0x65, 0x1B, 0x30, 0, 7, 8, 5, 6, 3, 4, 1, 2}));
    EXPECT_TRUE(rvnAttributesTelemetry({0x200465}, p).Bytes().empty());
    EXPECT_TRUE(rvnAttributesTelemetry({}, p).Bytes().empty());
}

Bytes Head(std::uint8_t count, std::uint8_t object_type = 1) {
    return Concat({{1, object_type, 0, 16, 0}, Md5(), {85, 100, 0, 0, 0, 0, 1, 0, count}});
}

TEST(TelemetryRecordsTest, InternalReputations) {
    MapProvider p;
    p.Buffer(0x200268, Md5()).U32(0x2006A4, 85).U32(0x2805A4, 1);
    EXPECT_EQ(internalReputationsTelemetry(p).Bytes(), Head(0));

    // One scanner-id item (scanner 7, reputation 15) and the cloud's file reputation.
    p.Buffer(0x3000A8, {7, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0});
    p.U32(0x200A94, 15).U32(0x407F94, 9);
    const Bytes b = internalReputationsTelemetry(p).Bytes();
    const std::string name = "Ztk/Suspect.7!a0a1a2a3a4a5";
    const Bytes expected = Concat({Head(2), Bytes(12, 0), {0x41, 0x10, 0, 0, 15, 1, '7', static_cast<std::uint8_t>(name.size())},
                                   Bytes(name.begin(), name.end()), {3, 0, 0},
                                   Bytes(12, 0), {1, 0, 0, 0, 15, 0, 0, 1, 0, 1},
                                   {0x94, 0x7F, 0x40, 0, 9, 0, 0, 0}});
    EXPECT_EQ(b, expected);
}

TEST(TelemetryRecordsTest, ScannerRecordsAndTheEntryLimit) {
    MapProvider p;
    p.Buffer(0x200268, Md5()).U32(0x2006A4, 85).U32(0x2805A4, 4);
    Bytes record(424, 0);
    const std::uint32_t scanner = 42, reputation_id = 0x500008, flags = 0;
    const double first = 0.5, second = 1.25;
    std::memcpy(&record[0], &scanner, 4);
    std::memcpy(&record[4], &reputation_id, 4);
    std::memcpy(&record[8], &first, 8);
    std::memcpy(&record[24], &second, 8);
    std::memcpy(&record[32], &flags, 4);
    std::memcpy(&record[36], "rule", 4);
    std::memcpy(&record[164], "scan", 4);
    p.Buffer(0x2806A8, record).Buffer(reputation_id, {30, 0});
    const Bytes one = internalReputationsTelemetry(p).Bytes();
    const Bytes entry = Concat({Bytes(12, 0), {42, 0, 0, 0, 30, 4, 's', 'c', 'a', 'n', 4, 'r', 'u', 'l', 'e', 1, 0, 2},
                                {0xA5, 0xC9, 0x40, 0, 0x88, 0x13, 0, 0, 0, 0, 0, 0},
                                {0xA5, 0xC8, 0x40, 0, 0xD4, 0x30, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(one, Concat({Head(1, 4), entry}));

    // 300 scanner-id items: the one-byte count says 255 and 255 entries follow.
    Bytes items;
    for (std::uint32_t i = 1; i <= 300; ++i)
        for (std::uint32_t v : {i, 15u})
            for (int k = 0; k < 4; ++k) items.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    p.values.erase(0x2806A8);
    p.Buffer(0x3000A8, items);
    const Bytes many = internalReputationsTelemetry(p).Bytes();
    const std::size_t head = Head(0).size();
    ASSERT_GT(many.size(), head);
    EXPECT_EQ(many[head - 1], 255);
    std::size_t at = head, entries = 0;
    while (at < many.size()) {
        at += 17;              // reserved, source, reputation
        at += 1 + many[at];    // first text
        at += 1 + many[at];    // second text
        at += 2;               // category
        ASSERT_EQ(many[at], 0);
        at += 1;
        ++entries;
    }
    EXPECT_EQ(entries, 255u);
}

TEST(TelemetryRecordsTest, ProductRecord) {
    SetProductVersionSources({[] { return std::string("1.2"); }, [] { return std::string("3"); },
                              [] { return std::string("4.5"); }, [] { return std::string("<error>"); }});
    productInfoTelemetry record(0x1234);
    const Bytes expected = Concat({{0x34, 0x12, 0, 0, 0, 0, 0, 0, 1, 8, 4},
                                   {1, 0, 3, 0, '1', '.', '2'},
                                   {2, 0, 1, 0, '3'},
                                   {3, 0, 3, 0, '4', '.', '5'},
                                   {4, 0, 7, 0, '<', 'e', 'r', 'r', 'o', 'r', '>'}});
    EXPECT_EQ(record.Bytes(), expected);
    SetProductVersionSources({});
}

TEST(TelemetryRecordsTest, RepCategory) {
    const struct {
        std::uint32_t a, b, flags;
        std::uint16_t category;
    } cases[] = {{85, 15, 0, 1}, {30, 15, 0, 2}, {85, 70, 0, 0}, {85, 15, 0x8, 3}, {85, 15, 0x40, 5},
                 {85, 15, 0x80, 4}, {50, 15, 0, 0}, {85, 0, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(RepCategory(c.a, c.b, c.flags), c.category) << c.a << " " << c.b;
}

// ---- value helpers ----

TEST(ValueHelpersTest, Images) {
    RvnComplexItem u32, buffer, wide, signed_value;
    u32.set_uint32(255);
    const Bytes md5 = Md5();
    buffer.set_payload(md5.data(), md5.size(), ATTR_TYPE_BUFFER);
    wide.set_wstring(u"ab");
    signed_value.set_int32(5);
    EXPECT_EQ(Image(u32, 2).str(), "ff");
    EXPECT_EQ(Image(u32, 0).str(), "255");
    EXPECT_EQ(Image(buffer, 2).str(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(Image(buffer, 0).str().size(), 24u);
    EXPECT_EQ(Image(wide, 1).str(), "YWI=");
    EXPECT_EQ(Image(signed_value, 0).str(), "");
    RvnComplexItem big;
    big.set_uint64(0x123456789ull);
    EXPECT_EQ(Image(big, 2).str(), "123456789");
}

TEST(ValueHelpersTest, CertificateCodes) {
    const struct {
        std::int8_t code;
        std::uint16_t reputation;
        std::uint32_t flags;
    } cases[] = {{-127, 99, 0}, {-50, 85, 1}, {0, 0, 16}, {5, 0, 0}, {121, 15, 2}, {127, 1, 8}};
    for (const auto& c : cases) {
        std::uint32_t flags = 99;
        EXPECT_EQ(MapCertificateReputationCode(c.code, &flags), c.reputation) << int(c.code);
        EXPECT_EQ(flags, c.flags) << int(c.code);
    }
}

TEST(ValueHelpersTest, RegionPrevalence) {
    RegionPrevalence r;
    ParseRegionPrevalence("NAM:1f;eeu:a", &r);
    EXPECT_EQ(r.Get("NAM"), 31u);
    EXPECT_EQ(r.Get("EEU"), 10u);
    ParseRegionPrevalence("NAM:1f;XYZ:2;EEU:3", &r);
    EXPECT_EQ(r.Get("NAM"), 31u);
    EXPECT_EQ(r.Get("EEU"), 0u);
    ParseRegionPrevalence("EEU:1a;oth:FF", &r);
    EXPECT_EQ(r.Get("EEU"), 26u);
    EXPECT_EQ(r.Get("OTH"), 255u);
    ParseRegionPrevalence("EEU:123456789;OTH:zz;SEU", &r);
    EXPECT_EQ(r.Get("EEU"), 0u) << "overflow counts 0";
    EXPECT_EQ(r.Get("OTH"), 0u);
    ParseRegionPrevalence(nullptr, &r);
}

TEST(ValueHelpersTest, FindAttributes) {
    RvnItem entries[3];
    const Bytes short_hash(16, 1), hash(20, 2);
    entries[0].id = 5;
    entries[0].value.set_payload(short_hash.data(), 16, ATTR_TYPE_BUFFER);
    entries[1].id = 5;
    entries[1].value.set_payload(hash.data(), 20, ATTR_TYPE_BUFFER);
    entries[2].id = 6;
    entries[2].value.set_wstring(u"x");
    EXPECT_EQ(FindHash20Attribute(5, entries, 3), entries[1].value.payload);
    EXPECT_EQ(std::u16string(FindTextAttribute(6, entries, 3)), u"x");
    EXPECT_EQ(FindTextAttribute(5, entries, 3), nullptr);
}

TEST(ValueHelpersTest, RequestStatistics) {
    LookupStatistics s;
    s.Reset(1000);
    for (double x : {1.0, 2.0, 3.0, 4.0}) s.request_times.Add(x);
    s.request_bytes += 40;
    s.secure_failures += 2;
    EXPECT_EQ(BuildRequestStatistics(s, 1201), "{\"int\":201,\"req\":[4,40,0,1,4,3,2],\"ssl\":[0,0,2,0,0,0,0]}");
    EXPECT_EQ(s.request_times.Count(), 0u);
    EXPECT_EQ(s.start.load(), 1201);
}

// ---- statistics and text buffers ----

TEST(RunningStatTest, MeanAndVariance) {
    RunningStat s;
    EXPECT_EQ(s.Minimum(), 0.0);
    EXPECT_EQ(s.Maximum(), 0.0);
    s.Add(5);
    EXPECT_EQ(s.Minimum(), 5.0);
    EXPECT_EQ(s.Variance(), 0.0);
    s.Reset();
    for (double x : {1.0, 2.0, 3.0, 4.0}) s.Add(x);
    EXPECT_DOUBLE_EQ(s.Mean(), 2.5);
    EXPECT_DOUBLE_EQ(s.Variance(), 5.0 / 3.0);
}

TEST(DigestTest, WideBase64) {
    std::uint8_t digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(i);
    char16_t out[29];
    EXPECT_EQ(base64_encode_digest_w(digest, out), 29u);
    EXPECT_EQ(std::u16string(out), u"AAECAwQFBgcICQoLDA0ODxAREhM=");
}

struct Percent : CQvBufString {
    std::int32_t p;
    explicit Percent(std::int32_t v) : p(v) {}
    std::int32_t SignedGrowthPercent() override { return p; }
};

TEST(TextBufferTest, Growth) {
    CQvFixedString s;
    s.Grow(100, 0);
    EXPECT_EQ(s.capacity(), 200u);
    EXPECT_FALSE(s.IsInline());
    s.Grow(300, 0);
    EXPECT_EQ(s.capacity(), 600u);
    EXPECT_THROW(Percent(0).Grow(10, 0), CQvStringException);
    EXPECT_THROW(Percent(50).Grow(10, 0), CQvInternalException);
    EXPECT_THROW(Percent(200).Grow(0x80000000u, 0), CQvOutOfMemoryException);
    Image long_text(RvnComplexItem(), 0);
    EXPECT_EQ(long_text.FormatArgs("%s-%u", std::string(100, 'x').c_str(), 7u), 102u);
    EXPECT_EQ(std::string(long_text.c_str()).substr(100), "-7");
}

}  // namespace
}  // namespace Rvn
