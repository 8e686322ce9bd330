// IO managers and reputation lists: an object's stream shared by collections and closes,
// the 424-byte records, their limits and the round trip through an object.
#include <atomic>
#include <barrier>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/trust/system_path.h"
#include "reputation/engine/io/io_managers.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/runtime/rvn_rts.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace Rvn;
using QPID = Rvn::QPID;

// Gives a Linux path in the system form that RvnFileObject takes as its name.
std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// The term i * 13 repeats every 256 bytes, and i / 16384 * 5 shifts it once per 16384 bytes, so
// equal places in neighbouring blocks differ: byte 0 is 0, byte 16384 is 5 (212992 & 0xFF is 0,
// plus 5). A read that lands a whole block away is thus noticed.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 16384 * 5) & 0xFF);
    return s;
}

// Eight threads collect from one file object's stream (each a seek and its reads, as the
// providers do) and close it after each collection, as providers do when they are done.
TEST(IoManagers, CollectionsAndClosesOfOneObjectStreamAgree) {
    halvo::testing::TempDir dir;
    const std::string data = pattern(300000);
    halvo::testing::write_file(dir / "f", data);
    auto io = std::make_shared<RvnIOManager>();
    RvnFileObject object(wide(dir / "f").c_str(), io, 0, QPID{});
    constexpr int kThreads = 8;
    // Mismatches are counted in the threads and checked once after the joins, so up to 1600 of
    // them make one failure.
    std::atomic<int> bad{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Holds the threads back until all eight have arrived, so that their collections
            // overlap.
            start.arrive_and_wait();
            for (int i = 0; i < 200; ++i) {
                // Offsets stay below 299400 (300000 - 600), so 600 bytes follow each of them: t =
                // 7, i = 199 gives 2249318 % 299400 = 153518.
                const std::uint64_t at = (static_cast<std::uint64_t>(t) * 37813 + i * 9973) % (data.size() - 600);
                std::string got(600, '\0');
                std::uint32_t n = 0;
                {
                    // The threads share the stream and its position, so the seek and its read
                    // belong in one use; another thread's seek between them would bring bytes from
                    // the wrong place.
                    StreamUse use(object);
                    IRvnFileStream* stream = object.GetFileStream();
                    // A failed step sets n to 0, and the empty result then counts as a mismatch: a
                    // close by another thread must not make a collection fail.
                    if (!stream || !stream->Seek(at) || !stream->Read(got.data(), 600, &n)) n = 0;
                }
                got.resize(n);
                if (got != data.substr(at, 600)) ++bad;
                // Called after the use has ended, while other threads may be in the middle of
                // theirs.
                object.CloseFileStream();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(IoManagers, StreamsOfAProcessShareItsImageLockAndOpenLazily) {
    auto io = std::make_shared<RvnIOManager>();
    EXPECT_FALSE(io->stealth());
    auto image = std::make_unique<RvnFileObject>(u"C:\\absent\\tool.exe", io, 0, QPID{});
    // Taken before the move below, which leaves `image` null; the process holds the object from
    // then on.
    RvnFileObject* image_object = image.get();
    RvnProcessObject process(QPID{9, 0, 1}, QPID{}, std::move(image), io, nullptr, 0);
    EXPECT_EQ(stream_mutex_of(process), image_object->stream_mutex());
    RvnUrlObject url(u"http://x");
    // A URL object answers null, so a caller has to test the result before locking it.
    EXPECT_EQ(stream_mutex_of(url), nullptr);
    auto* stream = dynamic_cast<CBasicFile*>(process.GetFileStream());
    ASSERT_NE(stream, nullptr);
    // Has to stand before GetSize: asking for the stream opens nothing, while asking for its size
    // tries the open.
    EXPECT_FALSE(stream->IsOpenAttempted());
    EXPECT_EQ(stream->ProcessId(), 9u);
    EXPECT_EQ(stream->GetSize(), 0u);  // a missing file: empty, the error kept
    EXPECT_NE(stream->GetLastOpenError(), 0);
}

// The numbers follow from the key, so entries with different keys differ in several fields: key
// 4113 gives confidence 1028.25 and flags 0x1091. Quarters are exact in binary, which lets the
// round trip compare them with EXPECT_EQ.
ReputationSource entry(std::uint16_t key, std::uint16_t reputation, std::string text = "t", std::string detail = "d") {
    ReputationSource s;
    s.scanner_id = key;
    s.reputation = reputation;
    s.confidence = 0.25 * key;
    s.rate = 1.5;
    s.flags = 0x80u + key;
    s.name = std::move(text);
    s.description = std::move(detail);
    return s;
}

// Each test must give back what it allocates: baseline_ is read when the fixture is built, before
// the test body, and TearDown compares after the body's lists and items are gone.
class ReputationLists : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(RvnAllocCount(), baseline_); }
    std::uint64_t baseline_ = RvnAllocCount();
};

TEST_F(ReputationLists, SequenceNumbersAndTextLimits) {
    ReputationSourceSet list;
    // Seven keys for 513 entries with equal reputation and texts: the set has to keep duplicates,
    // or fewer than 513 records would come out.
    for (int i = 0; i < 513; ++i) list.insert(entry(static_cast<std::uint16_t>(i % 7), 10));
    std::uint32_t counter = 0;
    std::vector<ReputationRecord> records = build_reputation_records(list, nullptr, counter);
    ASSERT_EQ(records.size(), 513u);
    EXPECT_EQ(records.front().reputation_id, 0x6000A8u);
    // Each record raises the id by 0x100. The last one has sequence number 512, so its id is
    // 0x6000A8 + 0x20000 = 0x6200A8.
    EXPECT_EQ(records.back().reputation_id, 0x6000A8u + 512 * 0x100);
    // The counter stands at 513 now, one past the last number accepted. The inner catch checks the
    // message and rethrows, so that EXPECT_THROW still sees the type.
    EXPECT_THROW(
        {
            try {
                make_reputation_record(entry(1, 1), counter);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Unable to add another reputation");
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_EQ(counter, 514u);  // advanced on failure too

    std::uint32_t fresh = 0;
    ReputationRecord r = make_reputation_record(entry(3, 1, std::string(200, 'a'), std::string(300, 'b')), fresh);
    // The terminator keeps the last place of each field, so 200 and 300 letters are cut to 127 and
    // 255.
    EXPECT_EQ(std::string(r.text), std::string(127, 'a'));
    EXPECT_EQ(std::string(r.detail), std::string(255, 'b'));
    EXPECT_EQ(r.key, 3u);
    EXPECT_EQ(r.reserved, 0);
}

TEST_F(ReputationLists, RoundTripThroughAnObject) {
    ReputationSourceSet list;
    list.insert(entry(4113, 85, "RVN/Local", "content-1"));
    list.insert(entry(20, 30, "Cloud", "x"));
    // Shares key 20 with the entry before it; both must come back, each with its own reputation.
    list.insert(entry(20, 40, "Cloud2", "y"));
    RvnFileObject object(u"C:\\a", nullptr, 0, QPID{});
    RvnComplexItem buffer;
    ASSERT_TRUE(build_reputation_buffer(list, object, buffer));
    EXPECT_EQ(buffer.length, 3 * sizeof(ReputationRecord));

    // The object supplies the reputations, which the build left in it as attributes; the records
    // carry the other fields compared below.
    ReputationSourceSet back = parse_reputation_buffer(buffer, &object);
    ASSERT_EQ(back.size(), 3u);
    // Walks the source in step with the result, so the order is tested too; the size assertion
    // above keeps `want` from running past the end.
    auto want = list.begin();
    for (const ReputationSource& got : back) {
        EXPECT_EQ(got.scanner_id, want->scanner_id);
        EXPECT_EQ(got.reputation, want->reputation);
        EXPECT_EQ(got.confidence, want->confidence);
        EXPECT_EQ(got.rate, want->rate);
        EXPECT_EQ(got.flags, want->flags);
        EXPECT_EQ(got.name, want->name);
        // Parsing leaves the description empty, although the entries had one.
        EXPECT_TRUE(got.description.empty());
        ++want;
    }
    // With no object to ask, the reputations read as 0 and parsing still succeeds.
    for (const ReputationSource& got : parse_reputation_buffer(buffer, nullptr)) EXPECT_EQ(got.reputation, 0);

    // A reputation attribute of another type is the type-check error.
    RvnItem wrong;
    wrong.id = reputation_attribute_id(0);
    wrong.value.set_uint32(1);
    RvnFileObject other(u"C:\\b", nullptr, 0, QPID{});
    static_cast<RvnBaseObject&>(other).set_attribute(wrong, false);
    EXPECT_THROW(parse_reputation_buffer(buffer, &other), std::runtime_error);
}

TEST_F(ReputationLists, BuffersOfPartialOrNoRecords) {
    // Only whole records count: 1372 / 424 is 3 and the 100 bytes left over are ignored, while 100
    // bytes alone give an empty set and no error. The three zeroed records are equal and still
    // count as three.
    std::vector<std::uint8_t> bytes(424 * 3 + 100, 0);
    RvnComplexItem item;
    item.set_payload(bytes.data(), bytes.size(), ATTR_TYPE_BUFFER);
    EXPECT_EQ(parse_reputation_buffer(item, nullptr).size(), 3u);
    RvnComplexItem small;
    small.set_payload(bytes.data(), 100, ATTR_TYPE_BUFFER);
    EXPECT_TRUE(parse_reputation_buffer(small, nullptr).empty());
    RvnComplexItem text;
    text.set_wstring(u"x");
    EXPECT_THROW(parse_reputation_buffer(text, nullptr), std::runtime_error);
    // A text without its terminator stops at the field's end.
    ReputationRecord r;
    std::memset(r.text, 'z', sizeof r.text);
    ReputationSourceSet one = parse_reputation_records(reinterpret_cast<const std::uint8_t*>(&r), 1, nullptr);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.begin()->name, std::string(128, 'z'));
}

}  // namespace

namespace {

TEST(FileTypeMask, StoredMasksAnswerAndFilesAreClassifiedOnce) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "text.txt", "plain words\n");
    halvo::testing::write_file(dir / "empty", "");
    auto io = std::make_shared<RvnIOManager>();
    const auto path = [&](const char* name) { return host::trust::system_path_from_linux(dir / name).value(); };
    RvnItem zero;
    zero.id = RVN_ITEM_ID_FILE_TYPE_MASK;
    zero.value.set_uint64(0);

    RvnFileObject text(path("text.txt").c_str(), io, 0, QPID{});
    text.SetAttribute(zero);  // a stored 0 is classified again
    std::uint64_t mask = 0;
    ASSERT_TRUE(RvnBaseObject::get_file_type_mask(text, mask));
    EXPECT_NE(mask, 0u);
    EXPECT_FALSE(dynamic_cast<CBasicFile*>(text.GetFileStream())->IsOpen());  // closed after

    // No file exists at this path, so the 0x40 can only come from the stored attribute.
    RvnFileObject missing(path("absent").c_str(), io, 0, QPID{});
    RvnItem stored = zero;
    stored.value.set_uint64(0x40);
    missing.SetAttribute(stored);
    ASSERT_TRUE(RvnBaseObject::get_file_type_mask(missing, mask));
    EXPECT_EQ(mask, 0x40u);

    // An empty file yields no mask, and no attribute is stored for it.
    RvnFileObject empty(path("empty").c_str(), io, 0, QPID{});
    EXPECT_FALSE(RvnBaseObject::get_file_type_mask(empty, mask));
    RvnItem none;
    none.id = RVN_ITEM_ID_FILE_TYPE_MASK;
    EXPECT_EQ(empty.GetAttribute(none), kObjectAbsent);

    RvnFileObject wrong(path("text.txt").c_str(), io, 0, QPID{});
    RvnItem text_mask;
    text_mask.id = RVN_ITEM_ID_FILE_TYPE_MASK;
    // A uint32 where the mask is kept as a uint64 is an error; it is not converted.
    text_mask.value.set_uint32(3);
    wrong.set_attribute(text_mask, false);
    EXPECT_THROW(RvnBaseObject::get_file_type_mask(wrong, mask), std::runtime_error);
}

}  // namespace
