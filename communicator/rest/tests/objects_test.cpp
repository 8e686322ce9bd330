// Query objects, reply objects and the duplicate report filter.
#include <gtest/gtest.h>

#include <json/json.h>

#include "communicator/rest/duplicate_filter.h"
#include "communicator/rest/query_objects.h"
#include "communicator/rest/tests/rest_doubles.h"
#include "reputation/runtime/rvn_rts.h"

namespace halvo::rest {
namespace {

// The expected texts list members in alphabetical order because a JSON object keeps its keys
// sorted, whatever the order in which they were set.
TEST(RestQueryObject, MembersByKindAndProtocol) {
    struct Case {
        std::uint8_t protocol3;
        LookupQuery query;
        const char* json;
    } cases[] = {
        {1, {1, "aa", 1}, R"({"prev":1,"val":"aa"})"},
        {0, {1, "aa", 0}, R"({"md5":"aa","op":"file","prev":0})"},
        {0, {2, "bb", 0}, R"({"op":"cert","sha1":"bb"})"},
        {0, {3, "http://x/", 0}, R"({"op":"url","url":"http://x/"})"},
        {0, {4, "1.2.3.4", 0}, R"({"ip":"1.2.3.4","op":"ip"})"},
        {1, {5, "sig", 0}, R"({"conid":"sig"})"},
        {1, {6, "none", 0}, "null"},
    };
    // The same file query gives "val" in protocol 3 but "md5" with an "op" in the other one. The
    // last number of the query appears as "prev" for files only, and a kind with no members of its
    // own, such as 6, stays null.
    for (const Case& c : cases) {
        CKtnQueryObject query(c.protocol3, c.query);
        EXPECT_EQ(testing::compact(query.GetJson()), c.json);
    }
}

TEST(RestQueryObject, MetadataGoesInOnlyWithAValueAndIsCopiedAtEachRead) {
    CKtnQueryObject query(1, LookupQuery{1, "aa", 1});
    // An empty value is refused before anything is written, so "qmd" is not even created.
    EXPECT_FALSE(query.AddMetadata("fsize", ""));
    EXPECT_FALSE(query.GetJson().isMember("qmd"));
    EXPECT_TRUE(query.AddMetadata("7", "cHJvZA=="));
    EXPECT_EQ(query.GetJson()["qmd"]["7"].asString(), "cHJvZA==");
    // "0" is a value like any other: only empty text is refused.
    query.AddMetadata("1", "0");
    // Two entries, "7" and "1". The reads in between do not stop the object from growing, and the
    // refused "fsize" left no trace.
    EXPECT_EQ(query.GetJson()["qmd"].size(), 2u);
}

TEST(RestResponseObject, TypedReads) {
    Json::Value v = testing::objects_of(
        R"({"rep":64,"cat":[1,2,3,4,5],"geo":"DE","empty":"","prev":{"lseen":9},"flag":"yes","num":"12",
            "big":18446744073709551615,"notprev":5})");
    CKtnResponseObject reply(v);

    // The -1 values are markers: with a limit of 2, five numbers in the reply fill two slots and
    // the third must stay untouched.
    std::int32_t categories[3] = {-1, -1, -1};
    EXPECT_TRUE(reply.GetIntArray("cat", nullptr, categories, 2));
    EXPECT_EQ(categories[0], 1);
    EXPECT_EQ(categories[1], 2);
    EXPECT_EQ(categories[2], -1);

    std::int64_t n = -5;
    EXPECT_TRUE(reply.GetInt64("prev", "fseen", &n));  // absent from a present object: 0
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(reply.GetInt64("prev", "lseen", &n));
    EXPECT_EQ(n, 9);
    // Set back to a marker, since the next read must leave it alone: when the outer member is
    // absent the result is false and the output is not written, unlike an absent inner member,
    // which gives true and 0.
    n = -5;
    EXPECT_FALSE(reply.GetInt64("missing", nullptr, &n));
    EXPECT_EQ(n, -5);
    // Members of another type than a number are type errors for the caller.
    EXPECT_THROW(reply.GetInt64("num", nullptr, &n), Json::LogicError);
    // 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit range, so it throws rather than
    // wrapping to -1.
    EXPECT_THROW(reply.GetInt64("big", nullptr, &n), Json::LogicError);
    // "notprev" holds the number 5, and looking up a member inside a number is a type error, not
    // an absence.
    EXPECT_THROW(reply.GetInt64("notprev", "lseen", &n), Json::LogicError);

    bool b = false;
    // Text can count as true: "yes" is read as a set flag.
    EXPECT_TRUE(reply.GetBool("flag", nullptr, &b));
    EXPECT_TRUE(b);
    // b is still true from the read above, so the false below proves that an absent inner member
    // is written out as false.
    EXPECT_TRUE(reply.GetBool("prev", "nothing", &b));
    EXPECT_FALSE(b);

    char* text = nullptr;
    // A number is not turned into text; the call reports false and there is nothing to free.
    EXPECT_FALSE(reply.GetString("rep", nullptr, &text));
    ASSERT_TRUE(reply.GetString("empty", nullptr, &text));
    EXPECT_STREQ(text, "");
    // Each successful GetString hands the caller a buffer of its own, also for an empty string. It
    // has to be released with RvnFree before the pointer is used again.
    Rvn::RvnFree(text);
    ASSERT_TRUE(reply.GetString("geo", nullptr, &text));
    EXPECT_STREQ(text, "DE");
    Rvn::RvnFree(text);
}

// The clock the filters read, in nanoseconds. It is shared by the tests of this file and keeps its
// value between them, so a test that depends on time sets it first.
std::atomic<std::uint64_t> g_now{0};
std::uint64_t fake_now() { return g_now.load(); }
constexpr std::uint64_t kSecond = 1000000000ull;

TEST(RestDuplicateFilter, ReportsDifferingOnlyInChangingMembersAreOne) {
    // For id and target it matters whether they are equal, not what they are: 7/7 and 9/9 match,
    // 7/8 and 9/3 match, 7/7 and 7/8 do not. 4294967297 is 2^32 + 1, so cut to 32 bits it would
    // wrongly equal an id of 1.
    struct Case {
        const char* first;
        const char* second;
        bool duplicate;
    } cases[] = {
        {R"({"rid":1,"a":2})", R"({"rid":-99,"a":2})", true},
        {R"({"time":5,"a":2})", R"({"time":6,"a":2})", true},
        {R"({"pid":"1:2","a":2})", R"({"pid":"3:4","a":2})", true},
        {R"({"id":7,"target":7})", R"({"id":9,"target":9})", true},
        {R"({"id":7,"target":8})", R"({"id":9,"target":3})", true},
        {R"({"id":7,"target":7})", R"({"id":7,"target":8})", false},
        // Numbers beyond 32 bits are numbers, not their low 32 bits.
        {R"({"id":1,"target":4294967297})", R"({"id":1,"target":1})", false},
        {R"({"id":0,"target":4294967296})", R"({"id":0,"target":0})", false},
        {R"({"a":1})", R"({"a":2})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        // A new filter for each case, so that no report of an earlier case can make the first one
        // here a duplicate.
        DuplicateFilter filter(fake_now);
        EXPECT_FALSE(filter.IsDuplicateReport(c.first));
        EXPECT_EQ(filter.IsDuplicateReport(c.second), c.duplicate);
    }
}

TEST(RestDuplicateFilter, WindowCountsFromTheFirstSendingAndCapacityBounds) {
    g_now = 1000 * kSecond;
    DuplicateFilter filter(fake_now);
    // A window of 60 seconds and room for two reports.
    filter.Configure(60, 2);
    EXPECT_FALSE(filter.IsDuplicateReport("r1"));
    g_now += 30 * kSecond;
    EXPECT_TRUE(filter.IsDuplicateReport("r1"));
    g_now += 30 * kSecond;
    EXPECT_TRUE(filter.IsDuplicateReport("r1"));  // exactly at the window's end: still fresh
    // One nanosecond past the 60 seconds. The repeats at 30 and 60 seconds did not extend the
    // window, otherwise this would still be a duplicate.
    g_now += 1;
    EXPECT_FALSE(filter.IsDuplicateReport("r1"));  // expired: sent again, and a new window starts
    EXPECT_TRUE(filter.IsDuplicateReport("r1"));

    EXPECT_FALSE(filter.IsDuplicateReport("r2"));
    EXPECT_FALSE(filter.IsDuplicateReport("r3"));  // r1 falls out
    // r1 was pushed out by r3, so it counts as new although its window is still open. Taking it in
    // again pushes out another, and the size stays at 2.
    EXPECT_FALSE(filter.IsDuplicateReport("r1"));
    EXPECT_EQ(filter.size(), 2u);

    // Configuring anew with a window of 0 drops what was held and turns the filter off: the same
    // report passes twice with the clock standing still.
    filter.Configure(0, 2);
    EXPECT_EQ(filter.size(), 0u);
    EXPECT_FALSE(filter.IsDuplicateReport("r1"));
    EXPECT_FALSE(filter.IsDuplicateReport("r1"));
}

}  // namespace
}  // namespace halvo::rest
