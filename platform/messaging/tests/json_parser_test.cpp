/*
 * Checks JSONParser, which accepts a root of any type, reads and writes members of an object root,
 * and moves UTF-16 text to and from C streams. Most tests parse or set values and compare the
 * serialized text, with out parameters preset to reveal unwanted writes. The file tests go through
 * a temporary stream and an encoder that produces the expected bytes. In contrast to
 * JSONFormatter, a copy refers to the same document, and reading an absent array fails.
 */
#include <cstdio>

#include "platform/messaging/json_parser.h"

namespace json_parser_test {

using Orvik::JSONParser;

// Owns a temporary stream and closes it when the test scope ends. Use it in place and do not copy
// it, because both copies would close the same stream.
struct TempFile {
    FILE* f = std::tmpfile();
    ~TempFile() {
        if (f) std::fclose(f);
    }
    // The rewind puts the position back at the start, so the parser reads what was just written.
    void write(const std::string& bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
    }
    // Rewinds first because a preceding write leaves the position at the end; C also requires a
    // reposition or flush between writing and reading one stream. Reads in blocks until fread
    // returns 0.
    std::string read_all() {
        std::rewind(f);
        std::string out;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        return out;
    }
};

// Writes the low byte of each unit first whatever the host's byte order: the brace 0x7B becomes
// the bytes 7B 00.
std::string utf16le(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// An escaped surrogate must be half of an escaped pair: a lone one is bad text, not a
// reason to end the process. Raw units are taken as they are.
TEST(JsonParser, EscapedSurrogatesMustPair) {
    const std::u16string refused[] = {
        uR"({"a":"\udc00"})", uR"({"a":"x\uDFFFy"})", uR"({"a":"\ud800"})", uR"({"a":"\ud800x"})",
        uR"({"a":"\udc00\ud800"})", uR"(["\\", "\udc01"])",
    };
    for (const auto& text : refused) {
        JSONParser p;
        EXPECT_FALSE(p.parse(text)) << std::string(text.begin(), text.end());
    }
    JSONParser p;
    std::u16string v;
    // The first value is a proper pair that becomes one emoji. In the second the backslash itself
    // is escaped, so udc00 after it is ordinary text and must not be refused.
    ASSERT_TRUE(p.parse(uR"({"a":"\ud83d\ude00","b":"\\udc00"})"));
    EXPECT_TRUE(p.readString(u"a", v));
    EXPECT_EQ(v, u"\U0001F600");
    EXPECT_TRUE(p.readString(u"b", v));
    EXPECT_EQ(v, uR"(\udc00)");
    ASSERT_TRUE(p.parse(u"{\"a\":\"\xDC00\"}"));
    EXPECT_TRUE(p.readString(u"a", v));
    EXPECT_EQ(v, u"\xDC00");
}

TEST(JsonParser, NewParserHoldsNull) {
    JSONParser p;
    EXPECT_TRUE(p.isEmpty());
    EXPECT_EQ(p.toString(), u"null");
    bool b = true;
    std::u16string s = u"keep";
    std::int32_t i = 7;
    // With a null root there is no member to find: the getters return false and leave s and i as
    // they were.
    EXPECT_FALSE(p.getBool(u"x", b));
    EXPECT_FALSE(p.readString(u"x", s));
    EXPECT_FALSE(p.getInt(u"x", i));
    EXPECT_FALSE(p.getValueAsString(u"x", s));
    EXPECT_EQ(s, u"keep");
    EXPECT_EQ(i, 7);

    // The first set turns the null root into an object. clear, in turn, leaves an empty object and
    // not null; isEmpty is true for both.
    p.setInt(u"x", 5);
    EXPECT_EQ(p.toString(), u"{\"x\":5}");
    EXPECT_FALSE(p.isEmpty());
    p.clear();
    EXPECT_EQ(p.toString(), u"{}");
    EXPECT_TRUE(p.isEmpty());
}

TEST(JsonParser, AnyRootParsesButMembersNeedAnObject) {
    JSONParser p;
    ASSERT_TRUE(p.parse(u"[1,2]"));
    std::int32_t i = 0;
    EXPECT_FALSE(p.getInt(u"0", i));
    // isEmpty looks at members, so an array root with two elements still counts as empty.
    EXPECT_TRUE(p.isEmpty());
    p.setInt(u"a", 1);  // the array root becomes an object
    EXPECT_EQ(p.toString(), u"{\"a\":1}");
    EXPECT_FALSE(p.parse(static_cast<const char16_t*>(nullptr)));
    EXPECT_FALSE(p.parse(u"{\"a\":1} x"));
    // Neither the null pointer nor the text with trailing content replaced the document.
    EXPECT_EQ(p.toString(), u"{\"a\":1}");
    EXPECT_FALSE(p.parse(u"{\"a\":" + std::u16string(500, u'[') + std::u16string(500, u']') + u"}"));
}

TEST(JsonParser, TypedGettersAndValueText) {
    JSONParser p;
    ASSERT_TRUE(p.parse(u"{\"f\":5.0,\"i\":5,\"n\":null,\"a\":[1,2],\"o\":{\"k\":true},\"s\":\"a\\u0000b\"}"));
    std::int32_t i = 0;
    double d = 0;
    // Types are strict both ways: 5.0 is not an integer, and 5 is not a double.
    EXPECT_FALSE(p.getInt(u"f", i));
    EXPECT_FALSE(p.getDouble(u"i", d));
    EXPECT_TRUE(p.getDouble(u"f", d));
    std::u16string s;
    // A null member is found and reads as empty text with a true result, unlike a missing member,
    // which returns false. Arrays and objects come back as their JSON text.
    EXPECT_TRUE(p.getValueAsString(u"n", s));
    EXPECT_EQ(s, u"");
    EXPECT_TRUE(p.getValueAsString(u"a", s));
    EXPECT_EQ(s, u"[1,2]");
    EXPECT_TRUE(p.getValueAsString(u"o", s));
    EXPECT_EQ(s, u"{\"k\":true}");
    EXPECT_TRUE(p.getValueAsString(u"i", s));
    EXPECT_EQ(s, u"5");
    // Strings read out end at their first NUL.
    EXPECT_TRUE(p.readString(u"s", s));
    EXPECT_EQ(s, u"a");
    bool b = false;
    EXPECT_FALSE(p.getBool(static_cast<const char16_t*>(nullptr), b));
}

TEST(JsonParser, ArraysWithAndWithoutInnerNames) {
    JSONParser p;
    ASSERT_TRUE(p.parse(u"{\"l\":[{\"n\":\"a\"},{\"n\":\"b\"}],\"m\":[{\"n\":\"a\"},{\"x\":1}],\"v\":[1,2,\"3\"]}"));
    std::vector<std::u16string> out;
    // With an inner name, the string is taken from that member of each element object.
    EXPECT_TRUE(p.getStringArray(u"l", out, u"n"));
    EXPECT_EQ(out, (std::vector<std::u16string>{u"a", u"b"}));
    out.clear();
    // The second element has no n, so the read fails after "a" was already added.
    EXPECT_FALSE(p.getStringArray(u"m", out, u"n"));
    EXPECT_EQ(out, std::vector<std::u16string>{u"a"});
    std::vector<std::int32_t> ints;
    // 1 and 2 are stored before the string "3" ends the read; it is not converted to a number.
    EXPECT_FALSE(p.getIntArray(u"v", ints));
    EXPECT_EQ(ints, (std::vector<std::int32_t>{1, 2}));
    EXPECT_FALSE(p.getStringArray(u"absent", out));

    JSONParser q;
    // An inner name wraps the string in an object with that one member, the shape getStringArray
    // reads back. An empty inner name stores the bare string.
    q.appendString(u"list", u"one", u"n");
    q.appendString(u"list", u"two", u"n");
    q.appendString(u"plain", u"x", u"");
    EXPECT_EQ(q.toString(), u"{\"list\":[{\"n\":\"one\"},{\"n\":\"two\"}],\"plain\":[\"x\"]}");
    std::vector<std::u16string> back;
    EXPECT_TRUE(q.getStringArray(u"list", back, u"n"));
    EXPECT_EQ(back, (std::vector<std::u16string>{u"one", u"two"}));

    // Null pointers in the list are skipped and leave no gap or null in the array.
    q.setStringArray(u"raw", std::vector<const char16_t*>{u"a", nullptr, u"b"});
    q.setIntArray(u"ints", {3, -4});
    EXPECT_EQ(q.toString(),
              u"{\"list\":[{\"n\":\"one\"},{\"n\":\"two\"}],\"plain\":[\"x\"],\"raw\":[\"a\",\"b\"],\"ints\":[3,-4]}");
}

TEST(JsonParser, ObjectArrayElementsAreRebuiltMemberByMember) {
    JSONParser p;
    ASSERT_TRUE(p.parse(u"{\"l\":[{\"s\":\"x\",\"n\":[1,{\"d\":2}],\"s\":\"dup\"},{}],\"bad\":[{},3]}"));
    std::vector<std::u16string> out;
    EXPECT_TRUE(p.getObjectArray(u"l", out));
    // The duplicate name replaces the first (and moves to the end). An element without
    // members leaves its fresh parser's root as it was made: null.
    EXPECT_EQ(out, (std::vector<std::u16string>{u"{\"n\":[1,{\"d\":2}],\"s\":\"dup\"}", u"null"}));
    out.clear();
    EXPECT_FALSE(p.getObjectArray(u"bad", out));
    // The empty object was rebuilt and added before the number 3 ended the read.
    EXPECT_EQ(out.size(), 1u);
}

TEST(JsonParser, JsonSettersIgnoreTextThatDoesNotParse) {
    JSONParser p;
    // The text is parsed and stored as a JSON value, not as a string. If it is null or does not
    // parse, no member is created, which is why bad and null are missing below.
    p.setJson(u"j", u"{\"a\":[1]}");
    p.setJson(u"bad", u"{");
    p.setJson(u"null", nullptr);
    // Creates the array and adds the number 1; the later text nope leaves the array unchanged.
    p.appendJson(u"arr", u"1");
    p.appendJson(u"arr", u"{\"b\":2}");
    p.appendJson(u"arr", u"nope");
    EXPECT_EQ(p.toString(), u"{\"j\":{\"a\":[1]},\"arr\":[1,{\"b\":2}]}");
    p.setString(static_cast<const char16_t*>(nullptr), u"x");
    p.setString(u"s", std::u16string(u"a\0b", 3));
    EXPECT_EQ(p.toString(), u"{\"j\":{\"a\":[1]},\"arr\":[1,{\"b\":2}],\"s\":\"a\"}");
    // The order was j, arr, s. The last member, s, takes the place of j, and the new j goes to the
    // end: s, arr, j.
    p.setJson(u"j", u"2");  // replaces and moves to the end
    EXPECT_EQ(p.toString(), u"{\"s\":\"a\",\"arr\":[1,{\"b\":2}],\"j\":2}");
}

TEST(JsonParser, FilesAreUtf16LittleEndianWithAnOptionalMark) {
    const std::u16string text = u"{\"k\":\"v\u00e9\"}";
    for (bool mark : {true, false}) {
        TempFile file;
        file.write((mark ? std::string("\xFF\xFE") : std::string()) + utf16le(text));
        JSONParser p;
        ASSERT_TRUE(p.parseFile(file.f)) << mark;
        EXPECT_EQ(p.toString(), text);
    }
    // Half a unit, a NUL inside, a null stream: refused.
    TempFile odd;
    // Two units make four bytes, and the extra x makes five, which is no whole number of units.
    odd.write(utf16le(u"{}") + "x");
    JSONParser p;
    EXPECT_FALSE(p.parseFile(odd.f));
    TempFile nul;
    // The length 4 keeps the NUL and the brace after it in the string.
    nul.write(utf16le(std::u16string(u"{}\0{", 4)));
    EXPECT_FALSE(p.parseFile(nul.f));
    EXPECT_FALSE(p.parseFile(nullptr));

    // Written back: the mark, then the text, longer than one 256-byte block.
    JSONParser big;
    // The text is 300 letters plus 8 characters of JSON around them, so 308 units or 616 bytes
    // have to be written.
    big.setString(u"s", std::u16string(300, u'x'));
    TempFile out;
    big.writeFile(out.f);
    std::fflush(out.f);
    EXPECT_EQ(out.read_all(), std::string("\xFF\xFE") + utf16le(big.toString()));
}

// The value set through b shows up in a. Code that needs an independent document cannot get one by
// plain copying.
TEST(JsonParser, CopiesShareTheDocument) {
    JSONParser a;
    a.setInt(u"x", 1);
    JSONParser b = a;
    b.setInt(u"y", 2);
    EXPECT_EQ(a.toString(), u"{\"x\":1,\"y\":2}");
}

}  // namespace json_parser_test
