/*
 * Checks how JSONFormatter builds, reads and serializes a JSON object: member order, number types,
 * string escaping, strict parsing, nesting depth and copying. The tests fill a builder through
 * setters or parse, then compare the exact toString text or read values back through typed
 * getters. Out parameters hold a known value beforehand, so a refused read that changed them would
 * show. Since whole strings are compared, a change in member order breaks these tests as surely as
 * a wrong value does.
 */
#include "host/text/utf.h"
#include "platform/messaging/json_formatter.h"

namespace json_formatter_test {

using Orvik::JSONFormatter;

// Returns depth opening brackets followed by as many closing ones, so nested(2) is [[]]. Callers
// put it inside an object, which makes the document one level deeper than depth.
std::u16string nested(std::size_t depth) {
    return std::u16string(depth, u'[') + std::u16string(depth, u']');
}

// A set on an existing name removes the old member and appends the new one. The removal fills the
// gap with the last member, so with two members the result looks like a plain shift; three are
// needed to see the swap.
TEST(JsonFormatter, SettingAnExistingMemberMovesItToTheEnd) {
    JSONFormatter f;
    EXPECT_EQ(f.toString(), u"{}");
    f.setInt(u"a", 1);
    f.setInt(u"b", 2);
    f.setInt(u"a", 3);
    EXPECT_EQ(f.toString(), u"{\"b\":2,\"a\":3}");

    // a, b, c; set a → c, b, a: the former last member takes the freed place.
    JSONFormatter g;
    g.setInt(u"a", 1);
    g.setInt(u"b", 2);
    g.setInt(u"c", 3);
    g.setString(u"a", u"x");
    EXPECT_EQ(g.toString(), u"{\"c\":3,\"b\":2,\"a\":\"x\"}");
    // Setting the last member keeps the order.
    g.setBool(u"a", true);
    EXPECT_EQ(g.toString(), u"{\"c\":3,\"b\":2,\"a\":true}");
    // Letter case makes another member.
    g.setInt(u"A", 0);
    EXPECT_EQ(g.toString(), u"{\"c\":3,\"b\":2,\"a\":true,\"A\":0}");
}

TEST(JsonFormatter, NumbersQualifyForTheWidthsTheyFit) {
    JSONFormatter f;
    f.setInt(u"i", 5);
    f.setUInt(u"u", 4000000000u);
    f.setInt64(u"neg", -5);
    f.setUInt64(u"big", 18446744073709551615ull);
    f.setDouble(u"d", 5.0);
    std::int32_t i32 = 99;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double d = 0;
    // No conversion takes place: 5 was stored as an integer, so it cannot be read as a double, and
    // d stays 0.
    EXPECT_FALSE(f.getDouble(u"i", d));
    EXPECT_EQ(d, 0);
    EXPECT_TRUE(f.getInt64(u"u", i64));
    EXPECT_EQ(i64, 4000000000);
    EXPECT_TRUE(f.getUInt64(u"u", u64));
    EXPECT_EQ(u64, 4000000000u);
    // 4000000000 is above the signed 32-bit maximum of 2147483647, while both 64-bit reads accept
    // it. The refused read leaves i32 at 99.
    EXPECT_FALSE(f.getInt(u"u", i32));
    EXPECT_EQ(i32, 99);
    EXPECT_FALSE(f.getUInt(u"neg", u32));
    EXPECT_TRUE(f.getInt(u"neg", i32));
    EXPECT_EQ(i32, -5);
    // 18446744073709551615 is the unsigned 64-bit maximum and has no signed 64-bit form.
    EXPECT_FALSE(f.getInt64(u"big", i64));
    EXPECT_TRUE(f.getDouble(u"d", d));
    EXPECT_FALSE(f.getInt(u"d", i32));
    // Parsed numbers: a fraction or exponent makes a floating-point number only.
    ASSERT_TRUE(f.parse(u"{\"x\":5.0,\"y\":1e2,\"z\":-2147483648}"));
    EXPECT_FALSE(f.getInt(u"x", i32));
    EXPECT_FALSE(f.getUInt64(u"y", u64));
    EXPECT_TRUE(f.getInt(u"z", i32));
    // Built by subtraction because 2147483648 does not fit a 32-bit int, so the minimum cannot be
    // written as one int literal.
    EXPECT_EQ(i32, -2147483647 - 1);
    std::u16string s = u"keep";
    EXPECT_FALSE(f.getString(u"z", s));
    EXPECT_EQ(s, u"keep");
}

TEST(JsonFormatter, StringsAreEscapedAndKeptWhole) {
    JSONFormatter f;
    // The NUL is added as a separate character, since a string built from a literal pointer would
    // stop at it. In the output the slash, the accented letter and the emoji stay raw, while
    // quote, backslash and control characters are escaped.
    const std::u16string tricky = std::u16string(u"q\"b\\s/\n\t\x01") + char16_t(0) + u"z\u00e9\U0001F600";
    f.setString(u"s", tricky);
    EXPECT_EQ(f.toString(), u"{\"s\":\"q\\\"b\\\\s/\\n\\t\\u0001\\u0000z\u00e9\U0001F600\"}");
    std::u16string back;
    ASSERT_TRUE(f.getString(u"s", back));
    EXPECT_EQ(back, tricky);  // full stored length

    JSONFormatter g;
    ASSERT_TRUE(g.parse(f.toString()));
    ASSERT_TRUE(g.getString(u"s", back));
    EXPECT_EQ(back, tricky);
    // A caller's name ends at its first NUL.
    g.setInt(std::u16string(u"n\0ignored", 9), 1);
    std::int32_t v = 0;
    EXPECT_TRUE(g.getInt(u"n", v));
}

TEST(JsonFormatter, ParseIsStrictAndKeepsTheContentOnFailure) {
    JSONFormatter f;
    f.setInt(u"keep", 1);
    // Covers an empty text, roots that are not objects, content after the root, a trailing comma,
    // single quotes, NaN, a comment and a lone escaped surrogate.
    for (const std::u16string bad : {u"", u"[1,2]", u"{}x", u"{} {}", u"{\"a\":1,}", u"{'a':1}", u"{\"a\":NaN}",
                                     u"{/*c*/}", u"\"s\"", u"{\"a\":\"\\uD800\"}"}) {
        EXPECT_FALSE(f.parse(bad)) << host::text::to_utf8(bad);
        // Compared after each refused text, so a parse that cleared or partly filled the builder
        // before failing would be noticed.
        EXPECT_EQ(f.toString(), u"{\"keep\":1}");
    }
    EXPECT_TRUE(f.parse(u" \t\r\n{\"a\" : [ 1 , 2 ] }\n"));
    EXPECT_EQ(f.toString(), u"{\"a\":[1,2]}");
    // The text ends at its first NUL.
    EXPECT_TRUE(f.parse(std::u16string(u"{}\0garbage", 10)));
}

TEST(JsonFormatter, NestingIsBounded) {
    JSONFormatter f;
    // The outer object counts as a level: 127 arrays plus the object make 128 and pass, 128 arrays
    // plus the object make 129 and fail.
    EXPECT_TRUE(f.parse(u"{\"a\":" + nested(127) + u"}"));
    EXPECT_FALSE(f.parse(u"{\"a\":" + nested(128) + u"}"));
    // Hundreds of thousands of brackets: refused, not a crash.
    EXPECT_FALSE(f.parse(u"{\"a\":" + nested(200000) + u"}"));
    // Brackets inside strings do not count.
    EXPECT_TRUE(f.parse(u"{\"a\":\"" + std::u16string(1000, u'[') + u"\\\"{\"}"));
}

TEST(JsonFormatter, Arrays) {
    JSONFormatter f;
    std::vector<std::u16string> list = {u"pre"};
    // An absent name counts as success and adds nothing to the list.
    EXPECT_TRUE(f.getStringArray(u"absent", list));
    EXPECT_EQ(list, std::vector<std::u16string>{u"pre"});
    ASSERT_TRUE(f.parse(u"{\"m\":[\"x\",1,\"y\"],\"n\":5}"));
    // Elements are appended until one has the wrong type: "x" is added, 1 ends the read, and "y"
    // is not reached. Callers must expect a partly extended list on failure.
    EXPECT_FALSE(f.getStringArray(u"m", list));
    EXPECT_EQ(list, (std::vector<std::u16string>{u"pre", u"x"}));
    EXPECT_FALSE(f.getStringArray(u"n", list));

    // Appending to an absent name creates the array first.
    f.appendString(u"new", u"one");
    EXPECT_EQ(f.toString(), u"{\"m\":[\"x\",1,\"y\"],\"n\":5,\"new\":[\"one\"]}");
    f.appendString(u"new", u"two");
    f.appendString(u"n", u"refused");  // not an array: left alone
    EXPECT_EQ(f.toString(), u"{\"m\":[\"x\",1,\"y\"],\"n\":5,\"new\":[\"one\",\"two\"]}");

    // Setting m lets the last member, new, take its place, giving new, n, m. Setting n then moves
    // m into the middle, giving new, m, n. The value b, NUL, c is cut to b.
    f.setStringArray(u"m", {});
    f.setStringArray(u"n", {u"a", std::u16string(u"b\0c", 3)});
    EXPECT_EQ(f.toString(), u"{\"new\":[\"one\",\"two\"],\"m\":[],\"n\":[\"a\",\"b\"]}");
}

TEST(JsonFormatter, ObjectsAreDeepCopies) {
    JSONFormatter inner;
    inner.setString(u"name", u"x");
    JSONFormatter outer;
    outer.setObject(u"o", inner);
    outer.appendObject(u"list", inner);
    // The change must not reach the two copies stored above; the next append takes the new value.
    inner.setString(u"name", u"changed");
    outer.appendObject(u"list", inner);
    EXPECT_EQ(outer.toString(), u"{\"o\":{\"name\":\"x\"},\"list\":[{\"name\":\"x\"},{\"name\":\"changed\"}]}");

    JSONFormatter got;
    // Shows that getObject replaces the target's content instead of merging into it.
    got.setInt(u"old", 1);
    ASSERT_TRUE(outer.getObject(u"o", got));
    EXPECT_EQ(got.toString(), u"{\"name\":\"x\"}");
    std::vector<JSONFormatter> items;
    ASSERT_TRUE(outer.getObjectArray(u"list", items));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].toString(), u"{\"name\":\"changed\"}");
    // Copies do not share storage.
    JSONFormatter copy(outer);
    copy.setInt(u"o", 0);
    EXPECT_EQ(outer.toString().find(u"\"o\":0"), std::u16string::npos);
    // A builder appended to itself, and an object member read into itself.
    outer.appendObject(u"list", outer);
    // Source and target are the same builder, so the member has to be taken out before the old
    // content is dropped.
    ASSERT_TRUE(outer.getObject(u"o", outer));
    EXPECT_EQ(outer.toString(), u"{\"name\":\"x\"}");

    JSONFormatter mixed;
    ASSERT_TRUE(mixed.parse(u"{\"l\":[{},2]}"));
    std::vector<JSONFormatter> some;
    EXPECT_FALSE(mixed.getObjectArray(u"l", some));
    // The {} was already appended when the number 2 ended the read.
    EXPECT_EQ(some.size(), 1u);
}

}  // namespace json_formatter_test
