/*
 * Checks the string helpers for path clean-up, path normalising and Base64 decoding, and the
 * out-parameter adapter for unique pointers. The path tests run tables of input and expected
 * output through one loop, so a new case is one more row. The last test counts destructor calls to
 * see who frees an object.
 */
#include "service/ComponentManager/string_helpers.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/win/errors.h"

namespace string_helpers_test {

TEST(StringHelpers, TrailingBackslashKeepsRoots) {
    struct Case {
        std::u16string in;
        HRESULT hr;
        std::u16string out;
    };
    // A root keeps its backslash: "D:\" and "\\server\share\" come back unchanged with S_OK, while
    // "D:\dir\" loses its last character. A server without a share, or an empty string, gives
    // E_FAIL and must also stay untouched.
    const Case cases[] = {
        {u"D:\\dir\\", S_OK, u"D:\\dir"},
        {u"D:\\", S_OK, u"D:\\"},
        {u"D:\\dir", S_OK, u"D:\\dir"},
        {u"\\\\server\\share\\", S_OK, u"\\\\server\\share\\"},
        {u"\\\\server\\share\\dir\\", S_OK, u"\\\\server\\share\\dir"},
        {u"\\\\server\\", E_FAIL, u"\\\\server\\"},
        {u"\\\\?\\D:\\", S_OK, u"\\\\?\\D:\\"},
        {u"\\\\?\\D:\\x\\", S_OK, u"\\\\?\\D:\\x"},
        {u"\\\\?\\UNC\\server\\share\\", S_OK, u"\\\\?\\UNC\\server\\share\\"},
        {u"", E_FAIL, u""},
    };
    for (const auto& c : cases) {
        // The helper edits its argument in place, so each case works on a copy.
        std::u16string p = c.in;
        EXPECT_EQ(halvo::remove_trailing_backslash(p), c.hr);
        EXPECT_EQ(p, c.out);
    }
}

TEST(StringHelpers, LongPathNormalize) {
    struct Case {
        std::u16string in, out;
    };
    // Doubled separators collapse and a trailing one goes, but a bare share gains one:
    // "\\server\share" becomes "\\server\share\".
    const Case cases[] = {
        {u"D:\\dir\\\\sub\\", u"D:\\dir\\sub"},
        {u"D:\\", u"D:\\"},
        {u"\\\\server\\share\\dir\\\\", u"\\\\server\\share\\dir"},
        {u"\\\\server\\share", u"\\\\server\\share\\"},
    };
    for (const auto& c : cases) {
        std::u16string out;
        EXPECT_EQ(halvo::long_path_normalize(c.in, out), S_OK) << std::string(c.in.begin(), c.in.end());
        EXPECT_EQ(out, c.out);
    }
}

// The span only borrows the characters; the literals passed here outlive it.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(StringHelpers, Base64IntoUtf16) {
    // The six digits decode to the bytes 68 00 69 00, which read as little-endian UTF-16 are "hi".
    EXPECT_EQ(halvo::base64_decode_wide(bytes("aABpAA")), u"hi");        // no padding
    EXPECT_EQ(halvo::base64_decode_wide(bytes("aABp\r\nAA==")), u"hi");  // line breaks and padding skipped
    EXPECT_EQ(halvo::base64_decode_wide(bytes("")), u"");
    EXPECT_EQ(halvo::base64_decode_wide(bytes(std::string_view("aABpAGEA\0aABp", 13))), u"hia");  // stops at a NUL between groups
    EXPECT_EQ(halvo::base64_decode_wide(bytes("aAB")), u"h");  // odd last byte dropped
}

struct Obj {
    static inline int gone = 0;
    ~Obj() { ++gone; }
};
void make(Obj** out) { *out = new Obj; }
void nothing(Obj**) {}

TEST(StringHelpers, OutParamTakesWhatWasReturned) {
    Obj::gone = 0;  // counted afresh on every run in this process
    auto p = std::make_unique<Obj>();
    Obj* first = p.get();
    make(halvo::out_param(p));
    // The addresses are sure to differ only if the old object outlives the allocation in make,
    // since a freed address can be handed out again.
    EXPECT_NE(p.get(), first);
    EXPECT_EQ(Obj::gone, 1);
    Obj* second = p.get();
    // A callee that writes nothing must leave the pointer with the object it already owned.
    nothing(halvo::out_param(p));
    EXPECT_EQ(p.get(), second);
}

}  // namespace string_helpers_test
