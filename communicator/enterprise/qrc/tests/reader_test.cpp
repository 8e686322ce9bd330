/*
 * Feeds literal JSON replies to the readers and checks the resulting structs, with no server
 * involved. Good replies are compared field by field, and attributes are also written out and read
 * again. Bad replies each break one rule of shape, range, size or nesting and must give false.
 * Sizes are asserted before elements are indexed, so a short result ends the test instead of
 * reading past the end.
 */
#include "communicator/enterprise/qrc/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace qrc {
namespace {

// One attribute for each type from 2 to 9, with ids 1 to 8, so the attribute at index i has type i
// + 2. Several values sit at a limit of their type, such as 4294967295 for u32.
TEST(QrcReader, LookupAnswerTypesRoundTripThroughTheWriter) {
    const std::string body =
        R"({"code":0,"attributes":[{"id":1,"type":2,"value":-5},{"id":2,"type":3,"value":-9000000000},)"
        R"({"id":3,"type":4,"value":4294967295},{"id":4,"type":5,"value":18446744073709551615},)"
        R"({"id":5,"type":6,"value":"w\u00e9"},{"id":6,"type":7,"value":"n"},{"id":7,"type":8,"value":"00FFa0"},)"
        R"({"id":8,"type":9,"value":[1,-2]}]})";
    LookupAnswer a;
    std::string error;
    ASSERT_TRUE(ReadLookupAnswer(body, a, error)) << error;
    ASSERT_EQ(a.attributes.size(), 8u);
    // The stored number is 4294967291; the cast to 32 bits brings back -5.
    EXPECT_EQ(static_cast<std::int32_t>(a.attributes[0].number), -5);
    EXPECT_EQ(static_cast<std::int64_t>(a.attributes[1].number), -9000000000);
    EXPECT_EQ(a.attributes[3].number, ~std::uint64_t{0});
    EXPECT_EQ(a.attributes[4].text, "w\xc3\xa9");
    // The length is given because the first byte is zero, and a plain literal would end there. The
    // mixed-case digits check that both cases decode.
    EXPECT_EQ(a.attributes[6].text, std::string("\x00\xff\xa0", 3));
    EXPECT_EQ(a.attributes[7].list, (std::vector<std::int32_t>{1, -2}));

    LookupAnswer again;
    // The writer yields the bare array, so it is wrapped in a reply with code 0 before being read
    // back.
    ASSERT_TRUE(ReadLookupAnswer(R"({"code":0,"attributes":)" + WriteAttributes(a.attributes) + "}", again, error));
    ASSERT_EQ(again.attributes.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(again.attributes[i].number, a.attributes[i].number) << i;
        EXPECT_EQ(again.attributes[i].text, a.attributes[i].text) << i;
    }
}

// With code 0 the missing attributes would be an error; with 3 the reader returns before looking
// for them.
TEST(QrcReader, ACodeOtherThanZeroNeedsNothingElse) {
    LookupAnswer a;
    std::string error;
    ASSERT_TRUE(ReadLookupAnswer(R"({"code":3})", a, error));
    EXPECT_EQ(a.code, 3u);
}

TEST(QrcReader, BadAnswersAreRefusedWithAReason) {
    // 131072 digits decode to 65536 bytes, one more than a payload may hold.
    const std::string big_buffer = R"({"code":0,"attributes":[{"id":1,"type":8,"value":")" +
                                   std::string(2 * 0x10000, 'a') + R"("}]})";
    // A hundred nested arrays exceed the parser's limit of 32, which makes it throw; the reader
    // must turn that into false.
    const std::string deep = R"({"code":0,"attributes":)" + std::string(100, '[') + std::string(100, ']') + "}";
    // The numeric cases lie just outside their range: 4294967296 is one past u32, 2147483648 one
    // past i32. Types 1 and 10 lie on either side of those that carry a value.
    const char* cases[] = {
        "",
        "[]",
        "{\"code\":0",
        R"({"code":-1})",
        R"({"code":4294967296})",
        R"({"code":0})",                                               // no attributes
        R"({"code":0,"attributes":{}})",
        R"({"code":0,"attributes":[{"id":1,"type":8,"value":"abc"}]})",  // odd hex
        R"({"code":0,"attributes":[{"id":1,"type":8,"value":"zz"}]})",
        R"({"code":0,"attributes":[{"id":1,"type":2,"value":2147483648}]})",
        R"({"code":0,"attributes":[{"id":1,"type":4,"value":-1}]})",
        R"({"code":0,"attributes":[{"id":1,"type":1,"value":1}]})",
        R"({"code":0,"attributes":[{"id":1,"type":10,"value":1}]})",
        R"({"code":0,"attributes":[{"id":4294967296,"type":4,"value":1}]})",
        R"({"code":0,"attributes":[{"id":1,"type":7,"value":"a\u0000b"}]})",
        R"({"code":0,"attributes":[{"id":1,"type":9,"value":[1,"x"]}]})",
        R"({"code":0,"code":0,"attributes":[]})",
        R"({"code":0,"attributes":[]} trailing)",
    };
    std::string error;
    for (const char* body : cases) {
        LookupAnswer a;
        // Cleared for each case, so a reason left by the previous one cannot satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(ReadLookupAnswer(body, a, error)) << body;
        EXPECT_FALSE(error.empty()) << body;
    }
    LookupAnswer a;
    EXPECT_FALSE(ReadLookupAnswer(big_buffer, a, error));
    EXPECT_FALSE(ReadLookupAnswer(deep, a, error));
    // One byte over the limit, so the size check refuses it before any parsing.
    EXPECT_FALSE(ReadLookupAnswer(std::string(kMaxAnswerBytes + 1, ' '), a, error));
}

// The three objects differ on purpose: one has fields and attributes, one is empty, and one has
// attributes alone. All are valid, since both members are optional.
TEST(QrcReader, PollAnswerCarriesChangesWithTheirObjects) {
    const char* body =
        R"({"code":0,"seq":7,"changes":[{"kind":1,"object":{"fields":{"updateTime":"1700000000"},)"
        R"("attributes":[{"id":2097512,"type":8,"value":"0102"}]},"first":{},"second":{"attributes":)"
        R"([{"id":2100372,"type":4,"value":1}]}}]})";
    PollAnswer a;
    std::string error;
    ASSERT_TRUE(ReadPollAnswer(body, a, error)) << error;
    EXPECT_EQ(a.seq, 7u);
    ASSERT_EQ(a.changes.size(), 1u);
    EXPECT_EQ(a.changes[0].kind, 1u);
    EXPECT_EQ(a.changes[0].changed.fields.at("updateTime"), "1700000000");
    EXPECT_EQ(a.changes[0].changed.attributes[0].text, "\x01\x02");
    EXPECT_TRUE(a.changes[0].first.attributes.empty());
    EXPECT_EQ(a.changes[0].second.attributes[0].number, 1u);

    // In order: no seq, a change without its objects, a field that is a number instead of text,
    // and changes given as an object instead of an array.
    for (const char* bad : {R"({"code":0})", R"({"code":0,"seq":1,"changes":[{"kind":1}]})",
                            R"({"code":0,"seq":1,"changes":[{"kind":1,"object":{"fields":{"a":1}},"first":{},"second":{}}]})",
                            R"({"code":0,"seq":1,"changes":{}})"}) {
        PollAnswer p;
        EXPECT_FALSE(ReadPollAnswer(bad, p, error)) << bad;
    }
}

TEST(QrcReader, ChangesAnswerPageFields) {
    ChangesAnswer a;
    std::string error;
    ASSERT_TRUE(ReadChangesAnswer(
        R"({"code":0,"time":99,"more":true,"cursor":"p-2","files":[{"id":1,"type":8,"value":"aa"}]})", a, error))
        << error;
    EXPECT_EQ(a.time, 99u);
    EXPECT_TRUE(a.more);
    EXPECT_EQ(a.cursor, "p-2");
    EXPECT_EQ(a.files.size(), 1u);
    // The reply has no certificates member, which reads as an empty list and not as an error.
    EXPECT_TRUE(a.certificates.empty());
    // In order: no time, a flag given as text, a cursor given as a number, and a file entry
    // without type or value.
    for (const char* bad : {R"({"code":0})", R"({"code":0,"time":1,"more":"yes"})",
                            R"({"code":0,"time":1,"cursor":5})", R"({"code":0,"time":1,"files":[{"id":1}]})"}) {
        ChangesAnswer c;
        EXPECT_FALSE(ReadChangesAnswer(bad, c, error)) << bad;
    }
}

}  // namespace
}  // namespace qrc
