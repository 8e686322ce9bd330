/*
 * Tests the ring file by itself, without sessions or providers: events are encoded, appended
 * through a RingWriter and read back with read_ring from disk or parse_ring from a byte copy.
 * Working on copies lets the damage tests change chosen bytes and compare with an intact ring.
 * RingFixture gives each test a temporary folder and one ring path, and most tests start by
 * calling its open(). Fill bytes serve as serial numbers, so the tests can tell which records
 * survived and in what order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "host/trace/ring.h"
#include "testing/testing.h"

namespace ring_test {

using namespace host::trace;
namespace fs = std::filesystem;

constexpr GUID kProvider = host::win::make_guid("11111111-2222-3333-4444-555555555555");

Event classic_event(std::uint8_t level) {
    Event e;
    e.kind = RecordKind::Classic;
    e.provider = kProvider;
    e.event = host::win::make_guid("CD1DAAD0-54CC-11E0-B8AF-0800200C9A66");
    e.type = 1;
    e.level = level;
    e.version = 2;
    e.pid = 42;
    e.tid = 43;
    e.time = 1234567;
    return e;
}

// Appends one event whose single field is `n` bytes of `fill`.
void append(RingWriter& w, std::uint8_t fill, std::size_t n, std::uint8_t level = 3) {
    std::vector<std::uint8_t> data(n, fill);
    // The span only borrows data, so data has to live until encode_event has built the record.
    std::span<const std::uint8_t> f[] = {data};
    auto rec = encode_event(classic_event(level), f);
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(rec);
    ASSERT_EQ(w.append(*rec), 0u);
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::string s = halvo::testing::read_file(p);
    return {s.begin(), s.end()};
}

struct RingFixture : ::testing::Test {
    halvo::testing::TempDir dir{"halvo-ring"};
    fs::path path = dir / "s.htr";
    // Creates the ring with session id 7 and opens a writer on it. It uses EXPECT because ASSERT
    // cannot be used in a function with a result, so on failure the caller gets a null writer.
    std::shared_ptr<RingWriter> open(std::uint64_t capacity = kMinCapacity) {
        EXPECT_EQ(create_ring(path, capacity, 7, "s"), 0u);
        DWORD err = 0;
        auto w = RingWriter::open(path, &err);
        EXPECT_TRUE(w) << err;
        return w;
    }
};

TEST_F(RingFixture, EventsComeBackWithTheirFields) {
    auto w = open();
    Event e = classic_event(4);
    // The empty field in the middle must keep its place, or the third field would come back as the
    // second.
    std::vector<std::uint8_t> a = {1, 2, 3}, b = {}, c(1000, 0xAB);
    std::span<const std::uint8_t> fields[] = {a, b, c};
    auto rec = encode_event(e, fields);
    ASSERT_TRUE(rec);
    ASSERT_EQ(w->append(*rec), 0u);
    std::string why;
    auto rc = read_ring(path, &why);
    ASSERT_TRUE(rc) << why;
    EXPECT_EQ(rc->session, "s");
    EXPECT_EQ(rc->session_id, 7);
    ASSERT_EQ(rc->events.size(), 1u);
    const Event& got = rc->events[0];
    EXPECT_EQ(got.kind, RecordKind::Classic);
    EXPECT_EQ(got.provider, kProvider);
    EXPECT_EQ(got.level, 4);
    EXPECT_EQ(got.version, 2);
    EXPECT_EQ(got.pid, 42u);
    ASSERT_EQ(got.fields.size(), 3u);
    EXPECT_EQ(got.fields[0], a);
    EXPECT_TRUE(got.fields[1].empty());
    EXPECT_EQ(got.fields[2], c);
    EXPECT_EQ(rc->skipped_bytes, 0u);
}

TEST_F(RingFixture, TooLargeEventsAreRefused) {
    // The limit is inclusive: kMaxEventData bytes are accepted and one more is refused.
    std::vector<std::uint8_t> big(kMaxEventData + 1);
    std::span<const std::uint8_t> f[] = {big};
    EXPECT_FALSE(encode_event(classic_event(3), f));
    std::vector<std::uint8_t> ok(kMaxEventData);
    std::span<const std::uint8_t> g[] = {ok};
    EXPECT_TRUE(encode_event(classic_event(3), g));
}

TEST_F(RingFixture, WrapsAndKeepsTheNewestRecordsInOrder) {
    auto w = open();
    // Sizes that do not divide the capacity, so laps end with padding of every kind.
    std::mt19937 rng(5);
    const int total = 3000;
    // The fixed seed gives the same sizes, 50 to 949 bytes, on each run. The fill is the low byte
    // of the record's number.
    for (int i = 0; i < total; ++i) append(*w, static_cast<std::uint8_t>(i), 50 + rng() % 900);
    auto rc = read_ring(path, nullptr);
    ASSERT_TRUE(rc);
    ASSERT_GT(rc->events.size(), 100u);
    ASSERT_LT(rc->events.size(), static_cast<std::size_t>(total));
    // The newest survive, contiguous, ending with the last one written.
    int expect = total - static_cast<int>(rc->events.size());
    for (const auto& e : rc->events) {
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.fields[0][0], static_cast<std::uint8_t>(expect++));
    }
    // The write position counts bytes ever written and does not go back to 0 at a lap, so this
    // proves more than three laps.
    EXPECT_GT(rc->write_position, kMinCapacity * 3);
    // Everything in the window but the part of the oldest record that was overwritten
    // is accounted for.
    EXPECT_LT(rc->skipped_bytes, 1024u);
}

TEST_F(RingFixture, DamagedRecordsAreSkippedAndTheRestKept) {
    auto w = open();
    for (int i = 0; i < 10; ++i) append(*w, static_cast<std::uint8_t>(i), 200);
    auto clean = bytes_of(path);
    // Records are 96 + 4 + 200 rounded up to 8 = 304 bytes; damage the fourth in
    // different places: magic, size, position, checksum, data.
    const std::size_t rec = 304, fourth = kFileHeaderSize + 3 * rec;
    for (std::size_t off : {std::size_t{0}, std::size_t{4}, std::size_t{8}, std::size_t{16}, std::size_t{150}}) {
        auto damaged = clean;
        // The XOR with a nonzero value is sure to change the byte, whatever it held.
        damaged[fourth + off] ^= 0x5A;
        auto rc = parse_ring(damaged, nullptr);
        ASSERT_TRUE(rc) << off;
        ASSERT_EQ(rc->events.size(), 9u) << off;
        // With record 3 gone, its index is taken by the record filled with 4.
        EXPECT_EQ(rc->events[3].fields[0][0], 4) << off;
        // Exactly one record is lost even when its size field is the damaged part, so the reader
        // finds the next record without relying on it.
        EXPECT_EQ(rc->skipped_bytes, rec) << off;
    }
}

TEST_F(RingFixture, AHalfWrittenRecordIsNotRead) {
    auto w = open();
    append(*w, 1, 100);
    auto before = bytes_of(path);
    append(*w, 2, 100);
    auto after = bytes_of(path);
    // The second record's bytes are in place, but the write position was not moved:
    // what a writer that died between the two writes leaves.
    auto torn = after;
    // Bytes 24 to 31 of the file header hold the write position; this puts back the value from
    // before the second append.
    std::memcpy(torn.data() + 24, before.data() + 24, 8);
    auto rc = parse_ring(torn, nullptr);
    ASSERT_TRUE(rc);
    ASSERT_EQ(rc->events.size(), 1u);
    EXPECT_EQ(rc->events[0].fields[0][0], 1);
    // And the next writer writes over it.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Rewrites the same file in place, so the writer opened earlier still refers to it.
    ASSERT_EQ(::pwrite(fd, torn.data(), torn.size(), 0), static_cast<ssize_t>(torn.size()));
    ::close(fd);
    // The open writer has to take the position from the file. Going by its own memory it would
    // append after record 2, and three events would come back.
    append(*w, 3, 100);
    rc = read_ring(path, nullptr);
    ASSERT_EQ(rc->events.size(), 2u);
    EXPECT_EQ(rc->events[1].fields[0][0], 3);
}

TEST_F(RingFixture, BadFilesGiveAReasonAndRandomDamageNeverCrashes) {
    auto w = open();
    for (int i = 0; i < 50; ++i) append(*w, static_cast<std::uint8_t>(i), 64 + 8 * i);
    auto clean = bytes_of(path);

    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    for (const Case& c : {Case{"magic", 0, 'X'}, Case{"version", 8, 9}, Case{"header size", 12, 1},
                          Case{"capacity", 18, 0xFF}}) {
        auto bad = clean;
        // Each case spoils one byte of the file header, and the parser must refuse the whole file
        // with a reason, unlike a damaged record, which is just skipped.
        bad[c.offset] = c.value;
        std::string why;
        EXPECT_FALSE(parse_ring(bad, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    std::vector<std::uint8_t> shorter(clean.begin(), clean.begin() + kFileHeaderSize + 1000);
    EXPECT_FALSE(parse_ring(shorter, nullptr));
    EXPECT_FALSE(parse_ring(std::span<const std::uint8_t>(clean.data(), 10), nullptr));

    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        auto bad = clean;
        int flips = 1 + static_cast<int>(rng() % 64);
        for (int i = 0; i < flips; ++i) {
            // Mostly the data area, sometimes the write position.
            std::size_t off = (rng() % 8 == 0) ? 24 + rng() % 8 : kFileHeaderSize + rng() % 20000;
            bad[off] = static_cast<std::uint8_t>(rng());
        }
        auto rc = parse_ring(bad, nullptr);
        // Refusing the file and reading part of it are both accepted; what counts is getting here,
        // with no event over the field limit.
        if (rc) {
            for (const auto& e : rc->events) EXPECT_LE(e.fields.size(), kMaxFields);
        }
    }
}

TEST_F(RingFixture, WritersOnManyThreadsLoseNothing) {
    // 800 records of 200 bytes take 160000 bytes, well below 1 MiB, so nothing is overwritten and
    // a missing record means the threads got in each other's way.
    auto w = open(1024 * 1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) append(*w, static_cast<std::uint8_t>(t), 100);
        });
    for (auto& t : threads) t.join();
    auto rc = read_ring(path, nullptr);
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->events.size(), 800u);
    EXPECT_EQ(rc->skipped_bytes, 0u);
}

TEST_F(RingFixture, WriterRefusesALinkAndAForeignFormat) {
    // Only the file is wanted, so the writer is dropped at once.
    open();
    fs::path link = dir / "link.htr";
    // The link leads to a good ring, so the refusal is due to the link itself.
    fs::create_symlink(path, link);
    DWORD err = 0;
    EXPECT_FALSE(RingWriter::open(link, &err));
    // As long as a real ring of the smallest capacity, so it is the content that gets it refused.
    halvo::testing::write_file(dir / "junk.htr", std::string(kFileHeaderSize + kMinCapacity, 'j'));
    EXPECT_FALSE(RingWriter::open(dir / "junk.htr", &err));
    EXPECT_EQ(err, ERROR_INVALID_DATA);
    // A ring made over a link replaces the link instead of writing through it.
    fs::path target = dir / "target";
    halvo::testing::write_file(target, "keep");
    fs::path over = dir / "over.htr";
    fs::create_symlink(target, over);
    EXPECT_EQ(create_ring(over, kMinCapacity, 1, "over"), 0u);
    EXPECT_EQ(halvo::testing::read_file(target), "keep");
    EXPECT_FALSE(fs::is_symlink(over));
}

}  // namespace ring_test
