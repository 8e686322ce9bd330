// The rule helpers and the shared helpers over a host double: what they read, what they
// cache in the event's context, the texts they log, and time under an injected clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "host/os/system.h"
#include "reputation/engine/item_ids.h"
#include "rules/framework/globals.h"
#include "rules/framework/tests/fake_host.h"
#include "rules/helpers/helpers.h"

namespace {

using namespace rvn_content;
using rules_fw_test::FakeHost;
using rules_fw_test::object;

constexpr std::uint64_t kTicks = 10000000;  // per second
// 2026-01-01 00:00:00 UTC.
constexpr std::uint64_t kNowSeconds = 1767225600;
// The clock is a plain function pointer and cannot carry state, so the time it reports lives in
// this variable. Tests move time by assigning to it, in 100-ns units.
std::uint64_t g_now = kNowSeconds * kTicks;
std::uint64_t test_clock() { return g_now; }

// Tests script the host's answers through the small setters, call a helper, then look at its
// result, at the context's cache slots and at the recorded requests. A fresh zeroed context stands
// for a new event run; reusing one shows what is cached.
class Helpers : public ::testing::Test {
protected:
    void SetUp() override {
        Globals().productId = 1;  // log lines go to the host double
        g_now = kNowSeconds * kTicks;
        SetHelperClockForTest(&test_clock);
    }
    void TearDown() override {
        // The installed clock and the globals outlive the fixture, so both are undone here.
        // Otherwise a later test would run on frozen time.
        SetHelperClockForTest(nullptr);
        ResetGlobalsForTest();
    }

    // The answer is a status of 0 with a function that fills the item when the host is asked. It
    // runs after this call has returned, so the value is captured by copy. Setting the same object
    // and id again replaces the earlier answer.
    void u64(Rvn::IRvnBaseObject* o, std::uint32_t id, std::uint64_t v) {
        host.answers[{o, id}] = {0, [v](Rvn::RvnComplexItem& c) { c.set_uint64(v); }};
    }
    void u32(Rvn::IRvnBaseObject* o, std::uint32_t id, std::uint32_t v) {
        host.answers[{o, id}] = {0, [v](Rvn::RvnComplexItem& c) { c.set_uint32(v); }};
    }
    void text(Rvn::IRvnBaseObject* o, std::uint32_t id, std::u16string v) {
        host.answers[{o, id}] = {0, [v](Rvn::RvnComplexItem& c) { c.set_wstring(v.c_str()); }};
    }
    // The lambda owns its copy of the vector, so the pointer given to set_payload is valid while
    // the answer is being filled in.
    void bytes(Rvn::IRvnBaseObject* o, std::uint32_t id, std::vector<std::uint8_t> v) {
        host.answers[{o, id}] = {0, [v](Rvn::RvnComplexItem& c) {
                                     c.set_payload(v.data(), v.size(), Rvn::ATTR_TYPE_BUFFER);
                                 }};
    }
    // An answer that succeeds but brings no value. This is different from erasing the entry, which
    // leaves the item unanswered; several helpers treat the two differently.
    void empty(Rvn::IRvnBaseObject* o, std::uint32_t id) { host.answers[{o, id}] = {0, {}}; }
    // Counts requests for an id whichever object they were for, and from the last clear of the
    // list. Tests therefore compare against an earlier count or clear first.
    int asked(std::uint32_t id) const {
        int n = 0;
        for (const auto& r : host.requests) n += r.second == id;
        return n;
    }

    FakeHost host;
    Rvn::RuleEventContext ctx{};
    Rvn::IRvnBaseObject* const target = object(1);
    Rvn::IRvnBaseObject* const actor = object(2);
};

// ---- rule helper functions ----

TEST(RuleHelpers, ExpandPathUpperFoldsOnlyAsciiAndFailsEmpty) {
    // The expansion uses the real environment, so the expected text is built from the same
    // variable instead of a fixed directory.
    const auto windows = host::os::environment_variable(u"SystemRoot");
    ASSERT_TRUE(windows);
    std::u16string upper = *windows;
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c -= 32;
    EXPECT_EQ(ExpandPathUpper(u"%SystemRoot%\\system32\\drivers"), upper + u"\\SYSTEM32\\DRIVERS");
    EXPECT_EQ(ExpandPathUpper(u"%SYSTEMROOT%"), upper);
    EXPECT_EQ(ExpandPathUpper(u"d:\\t\u00e4st"), u"D:\\T\u00e4ST");
    EXPECT_EQ(ExpandPathUpper(u"%SystemRoot%\\" + std::u16string(300, u'x')), u"");
    // The limit is 260 units including the terminator: 259 characters fit, 260 do not, and the
    // result is then empty rather than cut short.
    EXPECT_EQ(ExpandPathUpper(std::u16string(259, u'x')), std::u16string(259, u'X'));
    EXPECT_EQ(ExpandPathUpper(std::u16string(260, u'x')), u"");  // no room for the terminator
}

TEST_F(Helpers, DayNumberFromTheClock) {
    // 1767225600 / 86400 is exactly 20454, so the clock stands on a day boundary.
    EXPECT_EQ(GetCurrentDayNumber(), static_cast<std::int64_t>(kNowSeconds / 86400));
    g_now = 32535244800ull * kTicks;  // the year 3001: out of range
    EXPECT_EQ(GetCurrentDayNumber(), 0);
    // The last second that is accepted. It lies 28799 seconds into day 376565; one second more and
    // the result falls back to 0, which callers cannot tell from the first day of 1970.
    g_now = 32535244799ull * kTicks;
    EXPECT_EQ(GetCurrentDayNumber(), 376565);
}

// The score is the percentage of counted characters: two carets in a length of 5 give 40. The last
// row has nine counted characters and one letter in 10, hence 90; the caret and the digit 1 from
// the other rows make eleven. The pipe, exclamation mark, double quote and digit 2 add nothing. A
// length of 0 gives 0 instead of a division by zero.
TEST(RuleHelpers, ObfuscationScoreCountsElevenCharacters) {
    struct Case {
        std::map<char16_t, float> counts;
        std::uint64_t length;
        float score;
    } cases[] = {
        {{}, 0, 0.0f},
        {{{u'^', 2}, {u'a', 3}}, 5, 40.0f},
        {{{u'|', 3}, {u'!', 2}, {u'"', 1}, {u'2', 1}}, 7, 0.0f},
        {{{u'1', 1}, {u'x', 3}}, 4, 25.0f},
        {{{u'%', 1}, {u'&', 1}, {u'\'', 1}, {u'+', 1}, {u',', 1}, {u';', 1}, {u'`', 1}, {u'{', 1}, {u'}', 1}, {u'a', 1}},
         10, 90.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(ComputeObfuscationScore(c.counts, c.length), c.score);
}

// Issuer and subject are compared without regard to case and must belong to the same group, so a
// known issuer with a foreign subject fails. One subject is accepted under any issuer. The bare
// word MICROSOFT on both sides is not enough.
TEST_F(Helpers, CodeSigningVendorNeedsEqualGroupsOrTheMakersSubject) {
    struct Case {
        const char16_t* issuer;
        const char16_t* subject;
        bool expected;
    } cases[] = {
        {u"MICROSOFT CODE SIGNING PCA 2011", u"MICROSOFT CORPORATION", true},
        {u"microsoft code signing pca 2011", u"Microsoft Corporation", true},
        {u"MICROSOFT CODE SIGNING PCA 2011", u"SOMEONE ELSE", false},
        {u"ANY ISSUER", u"TARVEX, INC.", true},
        {u"Orvik External Issuing CA 7B", u"Orvik(R) Rapid Storage Technology", true},
        {u"Orvik External Issuing CA 7B", u"MICROSOFT WINDOWS", false},
        {u"MICROSOFT", u"MICROSOFT", false},
    };
    // All rows share one context, and the result changes with the answers, so this check does not
    // cache.
    for (const Case& c : cases) {
        text(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER, c.issuer);
        text(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, c.subject);
        EXPECT_EQ(IsMicrosoftCodeSigningSigner(&host, &ctx, target), c.expected);
    }
    // Both asked before either is looked at; a missing subject or an answer without text fails.
    host.requests.clear();
    host.answers.erase({target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT});
    EXPECT_FALSE(IsMicrosoftCodeSigningSigner(&host, &ctx, target));
    // Two requests are recorded even though the subject has no answer: a missing value does not
    // shorten the lookup.
    EXPECT_EQ(host.requests.size(), 2u);
    empty(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
    EXPECT_FALSE(IsMicrosoftCodeSigningSigner(&host, &ctx, target));
    // A numeric answer is a type error and throws, whereas a missing or empty one just yields
    // false.
    u32(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, 7);
    EXPECT_THROW(IsMicrosoftCodeSigningSigner(&host, &ctx, target), std::runtime_error);
}

TEST(RuleHelpers, FlagsAndPrefixes) {
    Rvn::RuleEventContext ctx{};
    // 0xC00 is 0x800 plus 0x400, so extra bits do no harm. A mask of 0 asks for nothing and holds
    // for whatever flags are set.
    ctx.attributeFlags = 0xC00;
    EXPECT_TRUE(HasAllFlags(0x800, &ctx));
    EXPECT_TRUE(HasAllFlags(0, &ctx));
    ctx.attributeFlags = 0x400;
    EXPECT_FALSE(HasAllFlags(0x800, &ctx));
    // The flags are 64 bits wide. Bits set in the upper half must not satisfy a mask that asks for
    // bit 0.
    ctx.attributeFlags = 0xFFFFFFFF00000000ull;
    EXPECT_FALSE(HasAllFlags(0x1, &ctx));

    EXPECT_TRUE(WStringStartsWith(u"\\\\SERVER\\SHARE", u"\\\\"));
    EXPECT_TRUE(WStringStartsWith(u"abc", u""));
    // The prefix is longer than the text here, which must give false without reading past the end.
    EXPECT_FALSE(WStringStartsWith(u"\\", u"\\\\"));
    EXPECT_FALSE(WStringStartsWith(u"ABC", u"abc"));
}

TEST_F(Helpers, WStringItemMatchesExactlyAndLogsOnlyAMissingValue) {
    RuleItem item(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME);
    item.get()->value.set_wstring(u"Halvo Suite");
    // The comparison is case-sensitive, and a plain mismatch is silent. Only an item without a
    // value writes a line, with "(none)" in place of the text.
    EXPECT_TRUE(MatchWStringItem(&host, item, u"Halvo Suite"));
    EXPECT_FALSE(MatchWStringItem(&host, item, u"HALVO SUITE"));
    EXPECT_TRUE(host.lines.empty());

    RuleItem none(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME);
    EXPECT_FALSE(MatchWStringItem(&host, none, u"Halvo Suite"));
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0].second, "WString value (none) doesn't match expected value Halvo Suite");

    RuleItem number(RVN_ITEM_ID_LOCAL_REPUTATION);
    number.set_uint32(5);
    // The number 5 is not turned into the text "5"; a value of another type throws.
    EXPECT_THROW(MatchWStringItem(&host, number, u"5"), std::runtime_error);
}

TEST(RuleHelpers, FixedTextAndHexDecoding) {
    EXPECT_EQ(DoubleToFixedText(0.5), "0.500000");
    EXPECT_EQ(DoubleToFixedText(-2), "-2.000000");
    EXPECT_EQ(DoubleToFixedText(1.0 / 3), "0.333333");
    // Fixed notation never switches to an exponent, so the text grows with the number: 21 digits,
    // the point and six decimals make 28 characters here.
    EXPECT_EQ(DoubleToFixedText(1e20), "100000000000000000000.000000");

    // The result is the number of bytes written, or all-ones for an odd length, a bad digit or too
    // small a buffer. The capacity counts bytes, not digits, so "0a0b" needs 2.
    struct Case {
        const char* text;
        std::uint32_t capacity;
        std::uint32_t result;
        std::vector<std::uint8_t> written;
    } cases[] = {
        {"0aFf", 2, 2, {0x0A, 0xFF}},
        {"0g", 4, 0xFFFFFFFF, {}},
        {"abc", 4, 0xFFFFFFFF, {}},
        {"0a0b", 1, 0xFFFFFFFF, {}},
        {"0a0g", 2, 0xFFFFFFFF, {0x0A}},  // the bytes before the bad digit stay
        {"", 0, 0, {}},
        {"7F80", 2, 2, {0x7F, 0x80}},
    };
    for (const Case& c : cases) {
        std::uint8_t out[4] = {};
        EXPECT_EQ(HexTextToBytes(c.text, static_cast<std::uint32_t>(std::strlen(c.text)), out, c.capacity), c.result)
            << c.text;
        // Only the listed bytes are compared. A row with an empty list therefore checks the result
        // alone and says nothing about what the buffer holds.
        for (std::size_t i = 0; i < c.written.size(); ++i) EXPECT_EQ(out[i], c.written[i]) << c.text;
    }
    EXPECT_EQ(HexTextToBytes(nullptr, 2, nullptr, 1), 0xFFFFFFFFu);
}

// ---- shared rule helpers ----

TEST_F(Helpers, NetworkStatusCachedOnlyOnceKnown) {
    // An unknown status of 0 is the same as an empty slot, so both calls go to the host. Once it
    // answers 3, that value stays for the run: the later change to 1 is not seen, and the count
    // stops at three requests.
    EXPECT_EQ(GetNetworkStatus(&host, &ctx, target), 0);
    EXPECT_EQ(GetNetworkStatus(&host, &ctx, target), 0);
    EXPECT_EQ(asked(RVN_ITEM_ID_ZTK_NETWORK_STATUS), 2);
    host.status(target, 3);
    EXPECT_EQ(GetNetworkStatus(&host, &ctx, target), 3);
    host.status(target, 1);
    EXPECT_EQ(GetNetworkStatus(&host, &ctx, target), 3);
    EXPECT_EQ(asked(RVN_ITEM_ID_ZTK_NETWORK_STATUS), 3);
    EXPECT_EQ(ctx.helperCache[kSlotNetworkStatus], 3u);
}

TEST_F(Helpers, CertificateReputationOfflineIsFiftyElseTheDefault) {
    // With status 1 and no reputation, the caller's default is returned but not stored, so another
    // caller in the same run can still get its own default.
    host.status(target, 1);
    EXPECT_EQ(GetCertificateReputation(&host, &ctx, target, 1), 1u);
    EXPECT_EQ(ctx.certificateReputationCache, 0u);

    Rvn::RuleEventContext offline{};
    // Offline, the fixed value 50 replaces the default, and this one is cached.
    host.status(target, 3);
    EXPECT_EQ(GetCertificateReputation(&host, &offline, target, 1), 50u);
    EXPECT_EQ(offline.certificateReputationCache, 50u);

    Rvn::RuleEventContext known{};
    // The status is still 3 here, so a reputation that was read takes precedence over the offline
    // value. Bit 16 of the answer is dropped: 0x10055 becomes 0x55.
    u32(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, 0x10055);
    EXPECT_EQ(GetCertificateReputation(&host, &known, target, 1), 0x55u);
    host.answers.erase({target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION});
    EXPECT_EQ(GetCertificateReputation(&host, &known, target, 1), 0x55u);  // cached
}

TEST_F(Helpers, PeTimeStampAndReferenceTime) {
    // A missing time is not cached, so the next call on the same context finds the answer set in
    // between. After that the slot is used, even when the answer is gone.
    EXPECT_EQ(GetPeTimeStamp(&host, &ctx, target), -1);
    u64(target, RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, 1234);
    EXPECT_EQ(GetPeTimeStamp(&host, &ctx, target), 1234);
    host.answers.erase({target, RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME});
    EXPECT_EQ(GetPeTimeStamp(&host, &ctx, target), 1234);

    std::uint64_t out = 0;
    // The plausibility limit is exclusive: 1390000000 is refused and the clock is used, while one
    // second more is accepted and scaled from seconds to 100-ns units. The context is the same for
    // both, so the reference time is computed anew on each call.
    u64(target, RVN_ITEM_ID_ZTK_SERVER_TIME, 1390000000);
    EXPECT_EQ(GetReferenceTime(&host, &ctx, target, &out), g_now);
    EXPECT_EQ(out, g_now);
    u64(target, RVN_ITEM_ID_ZTK_SERVER_TIME, 1390000001);
    EXPECT_EQ(GetReferenceTime(&host, &ctx, target), 1390000001ull * kTicks);
}

TEST_F(Helpers, FileAgeFromServerFirstSeenOrCreateTime) {
    host.status(target, 1);
    // 36 hours are one and a half days, and only whole days count, so the age is 1.0. The slot
    // holds it times 100000.
    u64(target, RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME, kNowSeconds - 36 * 3600);
    EXPECT_EQ(GetFileAgeDays(&host, &ctx, target), 1.0);
    EXPECT_EQ(ctx.helperCache[kSlotFileAgeDays], 100000u);
    // Cached for the run, whichever object asks next.
    EXPECT_EQ(GetFileAgeDays(&host, &ctx, actor), 1.0);

    Rvn::RuleEventContext young{};
    // Ten hours make 0 days, and 0 in the slot means "not computed". A new file is therefore
    // looked up again on every call, which the request count below shows.
    u64(target, RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME, kNowSeconds - 10 * 3600);
    EXPECT_EQ(GetFileAgeDays(&host, &young, target), 0.0);
    const int before = asked(RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME);
    EXPECT_EQ(GetFileAgeDays(&host, &young, target), 0.0);
    EXPECT_EQ(asked(RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME), before + 1);  // 0 days is asked again

    // Status 2: the server's time is not used; the create time (100 ns since 1601) is.
    Rvn::RuleEventContext ktn{};
    host.status(target, 2);
    // 116444736000000000 is the distance from 1601 to 1970 in 100-ns units. The first-seen time of
    // ten hours ago is still set, so a result of 5 and not 0 shows that it was passed over for
    // status 2.
    u64(target, RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, (kNowSeconds - 5 * 86400) * kTicks + 116444736000000000);
    EXPECT_EQ(GetFileAgeDays(&host, &ktn, target), 5.0);

    Rvn::RuleEventContext unknown{};
    host.answers.erase({target, RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME});
    EXPECT_EQ(GetFileAgeDays(&host, &unknown, target), -1.0);
    // Exactly the epoch in file time converts to 0 seconds, which counts as no start at all and
    // gives -1.0.
    u64(target, RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, 116444736000000000);  // not after 1970
    EXPECT_EQ(GetFileAgeDays(&host, &unknown, target), -1.0);
}

// A start in the future is a new file (0 days), not one 10^14 days old; an age past 21,474
// days keeps its value instead of overflowing 32 bits.
TEST_F(Helpers, FileAgeOfFutureOrVeryOldStartsIsExact) {
    // The first-seen time stays fixed and the clock moves around it. The slot's scale makes 21475
    // days the critical row: times 100000 it is 2147500000, just above the signed 32-bit maximum
    // of 2147483647, while 21474 days would still fit. The last row adds two hours that must be
    // cut off.
    struct Case {
        std::int64_t nowAfterStartSeconds;
        double days;
    } cases[] = {
        {-3600, 0.0},
        {-400LL * 86400, 0.0},
        {20000LL * 86400, 20000.0},
        {21475LL * 86400, 21475.0},
        {30000LL * 86400 + 7200, 30000.0},
    };
    host.status(target, 1);
    u64(target, RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME, kNowSeconds);
    for (const Case& c : cases) {
        Rvn::RuleEventContext run{};
        // The sum is unsigned because kNowSeconds is. A negative offset wraps around and still
        // lands on the right second, since the true result is positive.
        g_now = static_cast<std::uint64_t>(kNowSeconds + c.nowAfterStartSeconds) * kTicks;
        EXPECT_EQ(GetFileAgeDays(&host, &run, target), c.days) << c.nowAfterStartSeconds;
    }
    // The same through the create time.
    host.status(target, 2);
    Rvn::RuleEventContext run{};
    // The loop leaves the clock about 30000 days ahead. It has to be put back, or the create time
    // one day after kNowSeconds would no longer lie in the future.
    g_now = kNowSeconds * kTicks;
    u64(target, RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, (kNowSeconds + 86400) * kTicks + 116444736000000000);
    EXPECT_EQ(GetFileAgeDays(&host, &run, target), 0.0);
}

TEST_F(Helpers, PrevalenceInOneRequestWithFutureFirstSeenAsZeroDays) {
    std::uint32_t days = 77, count = 77;
    // The extra five seconds must not count: 40 days and 5 seconds give 40. While the count is
    // missing the call fails and leaves the caller's variables at 77, so a partial result is not
    // written.
    u64(target, RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, kNowSeconds - 40 * 86400 - 5);
    EXPECT_FALSE(GetFilePrevalence(&host, &ctx, target, &days, &count));  // the count is missing
    EXPECT_EQ(days, 77u);
    u32(target, RVN_ITEM_ID_FILE_PREVALANCE_PPREV, 2000);
    host.requests.clear();
    EXPECT_TRUE(GetFilePrevalence(&host, &ctx, target, &days, &count));
    EXPECT_EQ(host.requests.size(), 2u);
    EXPECT_EQ(days, 40u);
    EXPECT_EQ(count, 2000u);

    // Subtracting a later time would wrap in unsigned arithmetic, so a future first-seen time is
    // expected as 0 days.
    u64(target, RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, kNowSeconds + 86400);
    EXPECT_TRUE(GetFilePrevalence(&host, &ctx, target, &days, &count));
    EXPECT_EQ(days, 0u);
    // A first-seen value of 0 also means 0 days, not the 20454 days between 1970 and the test's
    // clock.
    u64(target, RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, 0);
    EXPECT_TRUE(GetFilePrevalence(&host, &ctx, target, &days, &count));
    EXPECT_EQ(days, 0u);
}

TEST_F(Helpers, EnterpriseRatio) {
    struct Case {
        // An empty optional leaves the item unanswered, which is not the same as a 0: no
        // prevalence gives a ratio of 0.0, a prevalence of 0 gives -1.0.
        std::optional<std::uint32_t> prevalence;
        std::optional<std::uint64_t> size;
        std::optional<std::uint32_t> full;
        double ratio;
        std::uint64_t cached;
    } cases[] = {
        {5, 1000, {}, 0.005, 500},
        {5, 1000, 1, 1.0, 100000},
        {2000, 1000, {}, -1.0, 0},
        {{}, 1000, {}, 0.0, 0},
        {5, {}, {}, -1.0, 0},
        {0, 1000, {}, -1.0, 0},
        {1, 1000000, {}, 0.000001, 0},  // below the cache's resolution: not cached
    };
    for (const Case& c : cases) {
        host.answers.clear();
        host.lines.clear();
        if (c.prevalence) u32(target, RVN_ITEM_ID_ZTK_PREVALENCE, *c.prevalence);
        if (c.size) u64(target, RVN_ITEM_ID_ENTERPRISE_SIZE, *c.size);
        if (c.full) u32(target, RVN_ITEM_ID_ENTERPRISE_FULL_PREVALENCE, *c.full);
        Rvn::RuleEventContext run{};
        EXPECT_DOUBLE_EQ(GetEnterprisePrevalenceRatio(&host, &run, target), c.ratio);
        EXPECT_EQ(run.helperCache[kSlotEnterpriseRatio], c.cached);
        // The missing size is logged only if a prevalence was read; without one the result is
        // settled first.
        EXPECT_EQ(host.count("Enterprise size not found."), c.prevalence && !c.size ? 1 : 0);
    }
    Rvn::RuleEventContext run{};
    // The host still holds the last row's answers, which would give 0.000001. Getting 0.005 shows
    // that the slot is read first.
    run.helperCache[kSlotEnterpriseRatio] = 500;
    EXPECT_DOUBLE_EQ(GetEnterprisePrevalenceRatio(&host, &run, target), 0.005);
}

TEST_F(Helpers, SelfSignedState) {
    // The short key has the same bytes as the full one but is one byte under the SHA-1 length, so
    // the rows that use it test the length check and not a difference in content.
    const std::vector<std::uint8_t> key(20, 0xAB), other(20, 0xCD), short_key(19, 0xAB);
    struct Case {
        std::optional<std::vector<std::uint8_t>> issuer, certificate;
        std::int32_t state;
        const char* line;
    } cases[] = {
        {key, other, 2, nullptr},
        {key, key, 1, "IsSelfSignedCert : Self signed : PK Subject : 0xabababababababababababababababababababab"},
        {short_key, key, 1, "IsSelfSignedCert : Incorrect SHA1 size : pkIssuer(19) pkCert(20)"},
        {key, short_key, 1, "IsSelfSignedCert : Incorrect SHA1 size : pkIssuer(20) pkCert(19)"},
        {std::nullopt, key, -1, "CertSelfSign : DataResult Error for pkIssuer "},
        {key, std::nullopt, -1, "CertSelfSign : DataResult Error for pkCert "},
    };
    for (const Case& c : cases) {
        host.answers.clear();
        host.lines.clear();
        if (c.issuer) bytes(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1, *c.issuer);
        if (c.certificate) bytes(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, *c.certificate);
        Rvn::RuleEventContext run{};
        EXPECT_EQ(IsSelfSignedCertificate(&host, &run, target), c.state);
        // A failed read returns -1 and leaves the slot empty, so a later call can try again.
        // States 1 and 2 are kept. A key of the wrong length counts as self-signed, state 1, and
        // is kept too.
        EXPECT_EQ(run.helperCache[kSlotSelfSigned], c.state > 0 ? static_cast<std::uint64_t>(c.state) : 0u);
        if (c.line) EXPECT_EQ(host.count(c.line), 1) << c.line;
        else EXPECT_TRUE(host.lines.empty());
    }
    // Answered without values: self-signed, cached.
    host.answers.clear();
    empty(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1);
    empty(target, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1);
    EXPECT_EQ(IsSelfSignedCertificate(&host, &ctx, target), 1);
    EXPECT_EQ(ctx.helperCache[kSlotSelfSigned], 1u);
}

TEST(SharedHelpers, ReputationBandsAndTruncation) {
    // Each band is probed at its edges, where an off-by-one would show. Values above 100 fall to
    // 0, the same result as for an unknown reputation or a null pointer.
    const std::pair<std::uint32_t, std::uint32_t> bands[] = {{0, 0},   {1, 1},   {2, 15},  {15, 15}, {16, 30},
                                                             {30, 30}, {31, 50}, {69, 50}, {70, 70}, {84, 70},
                                                             {85, 85}, {98, 85}, {99, 99}, {100, 99}, {101, 0},
                                                             {0xFFFFFFFF, 0}};
    for (auto [in, out] : bands) EXPECT_EQ(NormalizeReputation(&in), out) << in;
    EXPECT_EQ(NormalizeReputation(nullptr), 0u);

    // Digits are cut, not rounded, and toward zero: -1.99 becomes -1.9, not -2.0. A request for
    // ten decimals is held to six.
    EXPECT_DOUBLE_EQ(TruncateDecimals(0.123456789, 3), 0.123);
    EXPECT_DOUBLE_EQ(TruncateDecimals(0.123456789, 10), 0.123456);
    EXPECT_DOUBLE_EQ(TruncateDecimals(-1.99, 1), -1.9);
    EXPECT_DOUBLE_EQ(TruncateDecimals(7.9, 0), 7.0);
    // Beyond the 32-bit integer part: saturated, never undefined.
    EXPECT_DOUBLE_EQ(TruncateDecimals(1e12, 2), 2147483647.0 / 100);
    EXPECT_DOUBLE_EQ(TruncateDecimals(std::nan(""), 2), 0.0);
}

// The text is made only from a digest of the named length; another length read past it.
TEST(SharedHelpers, DigestTextOnlyOfItsOwnLength) {
    std::vector<std::uint8_t> sha1(20);
    // The largest value is 19 * 13 = 247, so no byte wraps and all twenty differ. A swapped or
    // skipped byte would change the text.
    for (std::size_t i = 0; i < sha1.size(); ++i) sha1[i] = static_cast<std::uint8_t>(i * 13);
    EXPECT_EQ(Sha1ToHexText(sha1.data(), 20), u"0x000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7");
    EXPECT_EQ(Md5ToHexText(sha1.data(), 16), u"0x000D1A2734414E5B6875828F9CA9B6C3");
    EXPECT_EQ(Sha1ToHexText(nullptr, 20), u"");
    for (std::size_t length : {0, 16, 19, 32}) {
        // The heap block is exactly as long as stated, so a memory checker can report a read past
        // it. The lengths include that of the other digest kind, the likeliest mix-up.
        auto exact = std::make_unique<std::uint8_t[]>(length ? length : 1);  // no slack to read into
        EXPECT_EQ(Sha1ToHexText(exact.get(), length), u"") << length;
    }
    for (std::size_t length : {0, 15, 20}) {
        auto exact = std::make_unique<std::uint8_t[]>(length ? length : 1);
        EXPECT_EQ(Md5ToHexText(exact.get(), length), u"") << length;
    }
}

TEST_F(Helpers, TimeConversionsAndWindows) {
    EXPECT_EQ(FileTimeToUnixTime(116444736000000000), 0u);
    EXPECT_EQ(FileTimeToUnixTime(116444736000000000 + 5 * kTicks), 5u);
    EXPECT_EQ(FileTimeToUnixTimeUnchecked(116444736000000000 + 5 * kTicks), 5u);
    FILETIME ft{};
    const FILETIME back = UnixTimeToFileTime(kNowSeconds, &ft);
    // The conversion scales seconds to 100-ns units and adds the offset from 1601 to 1970. The
    // optional output receives the same value as the return.
    EXPECT_EQ(host::win::to_u64(back), kNowSeconds * kTicks + 116444736000000000);
    EXPECT_EQ(host::win::to_u64(ft), host::win::to_u64(back));

    // SYSTEMTIME lists year, month, day of week, day. The day of week must be worked out again: 60
    // days after Wednesday, 1 January 2020 is Sunday, 1 March, with 31 days of January and 29 of
    // February. Unit 0 counts 100-ns steps, so 10000000 of them add one second.
    struct Case {
        std::uint32_t unit;
        std::int64_t n;
        SYSTEMTIME expected;
    } cases[] = {
        {1, 1, {2020, 12, 4, 31, 0, 0, 0, 0}},   // 365 days in a leap year
        {2, 2, {2020, 3, 0, 1, 0, 0, 0, 0}},     // 60 days
        {3, -1, {2019, 12, 2, 31, 0, 0, 0, 0}},
        {0, 10000000, {2020, 1, 3, 1, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SYSTEMTIME t{2020, 1, 3, 1, 0, 0, 0, 0};
        ASSERT_TRUE(AddToSystemTime(&t, c.unit, c.n)) << c.unit;
        // Comparing raw bytes is sound because the structure is eight 16-bit fields without
        // padding, and it covers the day of week as well.
        EXPECT_EQ(std::memcmp(&t, &c.expected, sizeof t), 0) << c.unit << " " << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    }
    SYSTEMTIME t{2020, 1, 3, 1, 0, 0, 0, 0};
    // One year is 3.1536e14 units, so a million years already exceed 64 bits. Minus 3000 years do
    // not overflow but end before 1601. In both cases the call fails and the year is left as it
    // was.
    for (std::int64_t years : {1000000LL, 100000000LL, -3000LL}) {  // out of range, also on overflow
        EXPECT_FALSE(AddToSystemTime(&t, 1, years)) << years;
        EXPECT_EQ(t.wYear, 2020);
    }

    // Exactly 48 hours are still within two days; 49 are not. A time in the future passes even
    // with a window of 0 days.
    EXPECT_TRUE(IsWithinDays(kNowSeconds - 2 * 86400, 2));
    EXPECT_FALSE(IsWithinDays(kNowSeconds - 2 * 86400 - 3600, 2));
    EXPECT_TRUE(IsWithinDays(kNowSeconds + 86400, 0));  // in the future

    // The limit is inclusive: 10 and 5 pass at 2.0 and fail at 1.9999. With the third argument
    // raised to 11 they fail even at a limit of 10, so that argument decides as well. A negative
    // limit is not met.
    EXPECT_TRUE(IsRatioAtMost(10, 5, 1, 2.0));
    EXPECT_FALSE(IsRatioAtMost(10, 5, 1, 1.9999));
    EXPECT_FALSE(IsRatioAtMost(1, 5, 0, 10));
    EXPECT_FALSE(IsRatioAtMost(10, 5, 11, 10));
    EXPECT_FALSE(IsRatioAtMost(10, 5, 1, -1));
}

}  // namespace
