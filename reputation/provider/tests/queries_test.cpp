// Reputation queries: the checks of the caller's records, the flag bits per kind, the
// cache decision for files, the codes, and exceptions kept inside the interface.
#include <thread>

#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/provider/tests/event_fixture.h"

namespace {

using namespace rvn_provider;
using namespace rvn_provider::testing;
using Strings = std::vector<std::string>;
using Result = IRvnProviderV1::Result;

// Fixture for the query tests: it builds targets that point at the identifiers below, sends them
// through GetReputation and pairs the returned code with the one in the result. What the provider
// asked of the engine host is read with seam.host->take(), and each take leaves the list empty for
// the next check.
class Queries : public StartedProvider {
protected:
    // The code, and the result's code (0xFFFFFFFF when none was handed out).
    std::pair<std::uint32_t, std::uint32_t> query(const Rvn::Target& target, std::uint32_t flags,
                                                  const Rvn::CompactEventRecord* event = nullptr) {
        Rvn::CompactEventRecord plain = file_event(u"D:\\event.exe", 0x4);
        // 96 is accepted where 95 is refused, and it stays below 104, from which the text-form
        // byte counts, so neither path kind is turned away because of that byte.
        plain.size = 96;
        Result* result = nullptr;
        std::uint32_t code = provider->GetReputation(&target, event ? event : &plain, flags, &result);
        // A missing result becomes 0xFFFFFFFF, which separates a call refused before a result
        // existed from one whose result carries the same error code.
        std::uint32_t held = result ? result->code : 0xFFFFFFFF;
        if (result) {
            // The values are copied out before Release gives up the result. Without a result, both
            // members keep what an earlier query left.
            last_reputation = result->reputation;
            last_flags = result->flags;
            result->Release();
        }
        return {code, held};
    }
    static Rvn::Target target(std::int32_t kind, const void* identifier) {
        Rvn::Target t;
        t.kind = kind;
        // The target holds just the address, so the identifier must outlive the query, and later
        // changes to it are seen through the same target.
        t.identifier = reinterpret_cast<std::uintptr_t>(identifier);
        return t;
    }

    std::uint32_t last_reputation = 0;
    std::uint64_t last_flags = 0;
    Rvn::UrlIdentifier url{u"http://example.invalid/"};
    // Storing the address of digest is enough here, which is why the array may be declared after
    // the record that points to it.
    Rvn::HashIdentifier hash{1, digest};
    std::uint8_t digest[32] = {1, 2, 3};
    Rvn::IPIdentifier ip{{}, 0x0A000001, 0};
    Rvn::CertIdentifier cert{{}, {}, u"issuer", u"subject", 0, 0, {}};
    Rvn::ContentSignatureIdentifier signature{"content-1", 0x1021, {16, {1, 0, 0, 0}}, {16, {2, 0, 0, 0}}, 0, 0};
};

// A content signature that names itself is refused with a code.
TEST_F(Queries, SelfNestedContentSignatureGetsACode) {
    signature.target_kind = Rvn::kTargetContentSignature;
    // Following the nested target would lead back to the same record without end. The second value
    // expected below shows that the refusal comes before a result is handed out.
    signature.target_identifier = reinterpret_cast<std::uintptr_t>(&signature);
    EXPECT_EQ(query(target(Rvn::kTargetContentSignature, &signature), 0), std::make_pair(0xC0300021u, 0xFFFFFFFFu));
}

TEST_F(Queries, BadRecordsGetACode) {
    auto t = target(2, &url);
    Rvn::CompactEventRecord e = file_event(u"D:\\e", 0);
    // A marker that is never dereferenced: a refused call must leave the caller's pointer alone,
    // so the same value is expected after the four calls that receive it.
    Result* result = reinterpret_cast<Result*>(0x1);
    EXPECT_EQ(provider->GetReputation(nullptr, &e, 0, &result), 0xC0300021u);
    EXPECT_EQ(provider->GetReputation(&t, nullptr, 0, &result), 0xC0300021u);
    EXPECT_EQ(provider->GetReputation(&t, &e, 0, nullptr), 0xC0300021u);
    // The size is lowered in a copy, so that t stays valid for the next check, where the event's
    // size is the one thing wrong.
    auto short_target = t;
    short_target.size = 55;
    EXPECT_EQ(provider->GetReputation(&short_target, &e, 0, &result), 0xC0300021u);
    e.size = 95;
    EXPECT_EQ(provider->GetReputation(&t, &e, 0, &result), 0xC0300021u);
    EXPECT_EQ(result, reinterpret_cast<Result*>(0x1));

    // The text-form byte decides between a path to convert and one taken verbatim.
    auto path = target(1, u"D:\\a.exe");
    auto verbatim = target(8, u"D:\\a.exe");
    // The text-form byte lies beyond a 96-byte record, so the size has to reach 104 before the
    // byte has an effect. With 1, kind 1 is refused and kind 8 passes; with 0 it is the other way
    // round.
    e.size = 104;
    e.text_form = 1;
    EXPECT_EQ(query(path, 0, &e).first, 0xC0300021u);
    EXPECT_NE(query(verbatim, 0, &e).first, 0xC0300021u);
    e.text_form = 0;
    EXPECT_NE(query(path, 0, &e).first, 0xC0300021u);
    EXPECT_EQ(query(verbatim, 0, &e).first, 0xC0300021u);

    // Null texts and context in the event, known kinds without their identifier.
    e.first_text = e.object_path = nullptr;
    e.context = nullptr;
    EXPECT_EQ(query(path, 0, &e).first, 0u);
    // These calls pass the record checks and do hand out a result, so the general failure code
    // appears in both halves of the pair.
    for (std::int32_t kind : {0, 2, 4, 5, 7, 6, 42})
        EXPECT_EQ(query(target(kind, nullptr), 0, &e), std::make_pair(0xC0300020u, 0xC0300020u)) << kind;
}

TEST_F(Queries, FlagBitsPerKind) {
    Rvn::QPID key{77, 0, 5};
    // An empty call list means the flags were refused before the engine host was asked. Bit 0x4
    // shows up in the recorded call, while an accepted 0x1 is not passed on as a number: hash with
    // 0x5 is recorded as "hash 4".
    struct Case {
        std::int32_t kind;
        const void* id;
        std::uint32_t flags;
        std::uint32_t code;
        Strings calls;
    } cases[] = {
        {9, &key, 0x2, 0xC0300021, {}},
        {9, &key, 0x4, 0xC0300021, {}},
        {9, &key, 0x1, 0, {"process 77 D:\\event.exe cache-only"}},
        {2, &url, 0x3, 0, {"url"}},
        {2, &url, 0x4, 0, {"url 4"}},
        {3, &ip, 0x2, 0xC0300021, {}},
        {3, &ip, 0x1, 0, {"ip"}},
        {3, &ip, 0x4, 0, {"ip server 4"}},
        {4, &cert, 0x2, 0xC0300021, {}},
        {4, &cert, 0, 0, {"cert server"}},
        {5, &hash, 0x2, 0xC0300021, {}},
        {5, &hash, 0x5, 0, {"hash 4"}},
        {7, &signature, 0x1, 0xC0300021, {}},
        {7, &signature, 0x2, 0xC0300021, {}},
        {7, &signature, 0x4, 0, {"signature 4"}},
    };
    for (const auto& c : cases) {
        auto [code, held] = query(target(c.kind, c.id), c.flags);
        EXPECT_EQ(code, c.code) << c.kind << " " << c.flags;
        // Unlike a bad record, a refused flag bit still yields a result, and that result carries
        // the same code.
        EXPECT_EQ(held, c.code) << c.kind << " " << c.flags;
        EXPECT_EQ(seam.host->take(), c.calls) << c.kind << " " << c.flags;
    }
    // The first field is 3 where the fixture's accepted hash has 1. No flag is set, so the refusal
    // comes from the identifier itself.
    Rvn::HashIdentifier unknown{3, digest};
    EXPECT_EQ(query(target(5, &unknown), 0).first, 0xC0300021u);
}

TEST_F(Queries, EngineStatusesBecomeCodes) {
    // Status 0 is not enough for success: with reputation 0 it becomes the general failure
    // 0xC0300020, the same code that the unlisted status 99 gets.
    struct Case {
        std::int32_t status;
        std::uint32_t reputation;
        std::uint32_t code;
    } cases[] = {{0, 30, 0}, {0, 0, 0xC0300020}, {5, 30, 0xC0300025}, {11, 30, 0x40300001},
                 {16, 30, 0xC0300039}, {99, 30, 0xC0300020}};
    for (const auto& c : cases) {
        seam.host->status = c.status;
        seam.host->reputation = c.reputation;
        EXPECT_EQ(query(target(2, &url), 0), std::make_pair(c.code, c.code)) << c.status;
        // A failed evaluation leaves no reputation.
        EXPECT_EQ(query(target(1, u"D:\\f.exe"), 0), std::make_pair(c.code, c.code)) << c.status;
        // The file query ran last, so this is its reputation: the 30 still set in the host must
        // not reach the caller when the status is a failure.
        if (c.status) { EXPECT_EQ(last_reputation, 0u); }
    }
}

TEST_F(Queries, FileAnswersFromUsableCacheEntries) {
    auto file = target(1, u"D:\\f.exe");
    // No entry: cache only answers "no reputation" without evaluating.
    EXPECT_EQ(query(file, 0x1 | 0x2), std::make_pair(0x40300001u, 0x40300001u));
    // The single recorded call is the cache lookup, and it carries bit 0x2. An evaluation would
    // have added another entry.
    EXPECT_EQ(seam.host->take(), (Strings{"cache 2"}));

    Rvn::on_connectivity_change(nullptr, 2);  // the communicator reaches the enterprise server
    auto entry_of = [](std::uint8_t reputation, std::uint8_t state, std::uint32_t reason_bits) {
        FileRepEntry e;
        e.block.reputation = reputation;
        e.block.state = state;
        e.block.reason_bits = reason_bits;
        return e;
    };
    // The top bit marks the entry as final and the low bits hold the value, so 0x80 | 20 is stored
    // as 148 and reported as 20. Its class 0 is below the current 2, yet the reason bit keeps it
    // usable.
    FileRepEntry forced = entry_of(0x80 | 20, 0, 0x4000000);
    seam.host->cached = &forced;
    EXPECT_EQ(query(file, 0), std::make_pair(0u, 0u));
    EXPECT_EQ(last_reputation, 20u);
    EXPECT_EQ(last_flags & 0x1000000, 0x1000000u);
    EXPECT_EQ(seam.host->take(), (Strings{"cache"}));

    // A final entry of a lower connectivity class than the current is stale, as is one
    // that is neither final nor from the module's own rules.
    FileRepEntry old_class = entry_of(0x80 | 20, 1, 0);
    // Class 3 would be high enough, so the missing final bit is what rules this entry out.
    FileRepEntry unsettled = entry_of(20, 3, 0);
    for (const FileRepEntry* entry : {&old_class, &unsettled}) {
        seam.host->cached = entry;
        EXPECT_EQ(query(file, 0x1), std::make_pair(0x40300001u, 0x40300001u));
        EXPECT_EQ(last_reputation, 0u);
        // A stale entry is also removed, the program's record before the target's, even though
        // flag 0x1 forbids a new evaluation.
        EXPECT_EQ(seam.host->take(), (Strings{"cache", "drop program", "clear"}));
    }
    // With the current class lowered to 1, the entry of class 1 is no longer below it, and the
    // same record that was stale above now answers.
    Rvn::on_connectivity_change(nullptr, 1);
    seam.host->cached = &old_class;
    EXPECT_EQ(query(file, 0), std::make_pair(0u, 0u));
    // The host holds a pointer to a local entry, which must be gone before the test returns.
    seam.host->cached = nullptr;
}

TEST_F(Queries, ProcessContextComesFromTheTargetOnly) {
    Rvn::QPID key{10, 0, 0};
    auto t = target(9, &key);
    auto e = file_event(u"D:\\child.exe", 0x1);
    e.object_kind = 4;
    // The sensor's record holds a number there, never a text.
    e.target_sensor_value = 0x1234;
    EXPECT_EQ(query(t, 0, &e).first, 0u);
    EXPECT_EQ(seam.host->last_context, nullptr);
    EXPECT_EQ(seam.host->take(), (Strings{"process 10 C:\\Windows\\explorer.exe launching"}));

    static const char16_t context[] = u"ctx";
    t.context = context;
    // Process 10 was reported with a path other than the event's. For process 11 the event's
    // object path is used, so both sources are covered.
    key.pid = 11;
    EXPECT_EQ(query(t, 0, &e).first, 0u);
    // This compares addresses: the host receives the caller's own context pointer.
    EXPECT_EQ(seam.host->last_context, context);
    EXPECT_EQ(seam.host->take(), (Strings{"process 11 D:\\child.exe launching"}));

    // No path to be had: a general failure, the engine host not asked.
    e.object_path = nullptr;
    EXPECT_EQ(query(t, 0, &e), std::make_pair(0xC0300020u, 0xC0300020u));
    EXPECT_TRUE(seam.host->take().empty());
}

TEST_F(Queries, ExceptionsBecomeCodes) {
    seam.host->throw_bad_alloc = true;
    EXPECT_EQ(query(target(2, &url), 0), std::make_pair(0xC0300020u, 0xC0300020u));
    // Switched off before the next case, so that each query meets one kind of exception.
    seam.host->throw_bad_alloc = false;
    seam.host->throw_other = true;
    EXPECT_EQ(query(target(1, u"D:\\f.exe"), 0), std::make_pair(0xC0300020u, 0xC0300020u));
    seam.host->throw_other = false;

    // Copying the caller's target runs out of memory: no result handed out.
    auto t = target(2, &url);
    // The copy has to deal with a bag for copy_throws to take effect. The copy precedes the
    // result, hence the separate code and the empty second half.
    t.bag = bag;
    seam.copy_throws = true;
    EXPECT_EQ(query(t, 0), std::make_pair(0xC0300027u, 0xFFFFFFFFu));
    seam.copy_throws = false;
}

// Odd threads publish and even ones query, eight of each with 100 rounds, which makes 800 events
// and 1600 queries beside a steady stream of configuration calls.
TEST_F(Queries, ManyThreadsQueryWhileOthersPublishAndConfigure) {
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    // Configuration changes take the engine host's lock exclusive between the queries.
    std::thread configure([&] {
        while (!done.load())
            if (provider->ApplyConfiguration(&block) != 0) ++wrong;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own path, from D:\qa to D:\qp. The string lives outside the loop
            // because events and targets point into it.
            std::u16string path = u"D:\\q" + std::u16string(1, char16_t(u'a' + t));
            for (int i = 0; i < 100; ++i) {
                if (t % 2) {
                    auto event = file_event(path.c_str(), 0x1 | 0x4);
                    if (provider->PublishSystemEvent(&event, 0) != 0) ++wrong;
                } else {
                    auto file = target(1, path.c_str());
                    if (query(file, 0).first != 0) ++wrong;
                    if (query(target(2, &url), 0x4).first != 0) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Set after the workers have ended, so that configuration runs alongside all of them, and
    // before the join, which would otherwise wait forever.
    done = true;
    configure.join();
    EXPECT_EQ(wrong.load(), 0);
}

class QueriesNotStarted : public Queries {
protected:
    void SetUp() override {
        // Has to come before the base SetUp, which would otherwise start the provider.
        start = false;
        Queries::SetUp();
    }
};

TEST_F(QueriesNotStarted, AnswerNotStarted) {
    // Target and event are both valid, so the code can come from nothing but the missing start,
    // and no result is created.
    EXPECT_EQ(query(target(2, &url), 0), std::make_pair(0xC030002Cu, 0xFFFFFFFFu));
}

}  // namespace
