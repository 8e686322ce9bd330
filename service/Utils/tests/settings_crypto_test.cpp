/*
 * Exercises the encryption of settings text at two levels: halvo::SymCryptoHelper, which turns
 * text into hex digits and back, and the lower CQvCryptoSymmetricWin cipher with its status codes.
 * Tests that need known output take their key from test_key. Decryption runs the same path
 * backwards: digits to bytes, bytes through the cipher, padding off, text out. Failure cases check
 * the boolean result and the captured log together.
 */
#include <gtest/gtest.h>

#include "service/Utils/settings_crypto.h"
#include "service/Utils/tests/utils_test_support.h"

namespace settings_crypto_test {

using utils_test_support::LogCapture;

// The 32 bytes 00, 01 and so on up to 1F: a full AES-256 key that can be given to any other AES
// tool to recompute the expected strings.
std::vector<std::uint8_t> test_key() {
    std::vector<std::uint8_t> k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

}  // namespace settings_crypto_test

TEST(SettingsCrypto, StoredFormatIsUpperCaseHexOfAes256CbcWithAZeroIv) {
    using namespace settings_crypto_test;
    halvo::SymCryptoHelper h;
    ASSERT_TRUE(h.Initialize(test_key()));
    std::u16string hex;
    // Values made with another AES implementation: the stored format is the standard one.
    ASSERT_TRUE(h.EncryptToHex(std::string("hello"), hex));
    EXPECT_EQ(hex, u"91684487C34C3456EB4E901CEF884A1E");
    // Wide text is encrypted as UTF-8: these 9 characters make 15 bytes, which one padding byte
    // fills to a single 16-byte block, so 32 digits. As UTF-16 they would be 18 bytes and need 64
    // digits.
    ASSERT_TRUE(h.EncryptToHex(std::u16string(u"Grüße, 世界"), hex));
    EXPECT_EQ(hex, u"F78FB4E6D563C39F780D836E91CE83B8");

    std::u16string back;
    ASSERT_TRUE(h.DecryptHex(u"91684487c34c3456eb4e901cef884a1e", back));  // either case reads
    EXPECT_EQ(back, u"hello");
}

TEST(SettingsCrypto, RoundTripsAndLengths) {
    using namespace settings_crypto_test;
    struct Case {
        std::u16string text;
        // Padding adds 1 to 16 bytes, so n UTF-8 bytes give (n / 16 + 1) * 32 digits. 15 bytes
        // still fit one block; 16 bytes need a second block of padding alone; the long text is 41
        // bytes, hence 48 and 96 digits.
        std::size_t digits;
    } cases[] = {
        {u"a", 32},
        {u"fifteen bytes!!", 32},
        {u"sixteen bytes!!!", 64},
        {u"äöü€𝄞 and more than sixteen bytes", 96},
        {std::u16string(1, char16_t(0xDC80)), 32},  // a byte that is not UTF-8 survives
    };
    halvo::SymCryptoHelper keyed, builtin;
    ASSERT_TRUE(keyed.Initialize(test_key()));
    ASSERT_TRUE(builtin.Initialize());
    for (auto& c : cases) {
        for (halvo::SymCryptoHelper* h : {&keyed, &builtin}) {
            std::u16string hex, again, back;
            ASSERT_TRUE(h->EncryptToHex(c.text, hex));
            EXPECT_EQ(hex.size(), c.digits);
            // The second call on the same helper must start from the zero IV again; chaining on
            // from the previous ciphertext would change the result.
            ASSERT_TRUE(h->EncryptToHex(c.text, again));
            EXPECT_EQ(hex, again);  // equal texts give equal values
            ASSERT_TRUE(h->DecryptHex(hex, back));
            EXPECT_EQ(back, c.text);
        }
    }
    // The two keys differ.
    std::u16string a, b;
    ASSERT_TRUE(keyed.EncryptToHex(std::u16string(u"x"), a));
    ASSERT_TRUE(builtin.EncryptToHex(std::u16string(u"x"), b));
    EXPECT_NE(a, b);
}

TEST(SettingsCrypto, WithoutInitializeWideTextAndDecryptionUseTheBuiltInKey) {
    std::u16string hex, back;
    {
        halvo::SymCryptoHelper h;
        ASSERT_TRUE(h.EncryptToHex(std::u16string(u"cloud config"), hex));
    }
    halvo::SymCryptoHelper reader;
    ASSERT_TRUE(reader.DecryptHex(hex, back));
    EXPECT_EQ(back, u"cloud config");
    halvo::SymCryptoHelper explicit_builtin;
    ASSERT_TRUE(explicit_builtin.Initialize());
    std::u16string same;
    ASSERT_TRUE(explicit_builtin.EncryptToHex(std::u16string(u"cloud config"), same));
    EXPECT_EQ(same, hex);
}

TEST(SettingsCrypto, FailuresAreFalseWithOneLine) {
    using namespace settings_crypto_test;
    struct Case {
        const char* what;
        std::function<bool(halvo::SymCryptoHelper&)> call;
        // The messages show which step refuses: three digits fail in the hex conversion, while 30
        // digits convert to 15 bytes and fail only at decryption, because 15 is no multiple of the
        // 16-byte block.
        const char16_t* message;
    } cases[] = {
        {"empty text", [](auto& h) { std::u16string o; return h.EncryptToHex(std::u16string(), o); },
         u"Failed to encrypt data"},
        {"narrow text before Initialize",
         [](auto&) {
             // This case needs a helper without a key, so it ignores the one passed in. Narrow
             // text has no fallback to the built-in key, unlike wide text.
             halvo::SymCryptoHelper fresh;
             std::vector<std::uint8_t> o;
             return fresh.Encrypt(std::string("x"), o);
         },
         u"Failed to encrypt data"},
        {"odd length", [](auto& h) { std::u16string o; return h.DecryptHex(u"ABC", o); }, u"invalid input"},
        {"not whole blocks", [](auto& h) { std::u16string o; return h.DecryptHex(std::u16string(30, u'A'), o); },
         u"Couldn't decrypt data"},
        {"empty value", [](auto& h) { std::u16string o; return h.DecryptHex(u"", o); }, u"invalid argument to stoi"},
        {"empty bytes", [](auto& h) { std::u16string o; return h.Decrypt({}, o); }, u"Couldn't decrypt data"},
        {"short key", [](auto& h) { return h.Initialize(std::vector<std::uint8_t>(16, 1)); }, u"failed to set key"},
        {"long key", [](auto& h) { return h.Initialize(std::vector<std::uint8_t>(33, 1)); }, u"failed to set key"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        halvo::SymCryptoHelper h;
        ASSERT_TRUE(h.Initialize(test_key()));
        LogCapture log;
        EXPECT_FALSE(c.call(h));
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.message);
        EXPECT_EQ(lines[0].level, 4);
    }
}

TEST(SettingsCrypto, ConvertToBytesTakesTwoHexDigitsPerByteAndNothingElse) {
    struct Case {
        const char16_t* text;
        bool ok;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {u"00FFa5", true, {0x00, 0xFF, 0xA5}},
        {u"+F", false, {}},   // a sign
        {u"-1", false, {}},
        {u" F", false, {}},   // a blank
        {u"F ", false, {}},
        {u"1G", false, {}},   // stops early
        {u"0x", false, {}},
        {u"ÄÄ", false, {}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        // The 9 shows that success replaces the old content and failure leaves it as it was.
        std::vector<std::uint8_t> out{9};
        EXPECT_EQ(halvo::SymCryptoHelper::ConvertToBytes(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.bytes : std::vector<std::uint8_t>{9});
    }
    std::u16string hex = u"stale";
    EXPECT_TRUE(halvo::SymCryptoHelper::ConvertToHex({0x0A, 0xBC}, hex));
    EXPECT_EQ(hex, u"0ABC");
}

TEST(SettingsCrypto, CorruptOrForeignValuesAreErrorsNotExceptions) {
    using namespace settings_crypto_test;
    halvo::SymCryptoHelper h;
    ASSERT_TRUE(h.Initialize(test_key()));
    std::u16string hex;
    ASSERT_TRUE(h.EncryptToHex(std::u16string(u"a secret credential value"), hex));
    // Flip each digit of the last block in turn: the padding no longer checks out (or,
    // rarely, it does and gives other text); never an exception.
    int refused = 0;
    // 25 bytes of text pad to 32, so hex has 64 digits and the loop covers 32 to 63. The first
    // block stays intact; the damaged one decrypts to unrelated bytes, whose padding is valid only
    // by chance.
    for (std::size_t i = hex.size() - 32; i < hex.size(); ++i) {
        std::u16string bad = hex;
        // The replacement is again a hex digit and always differs from the old one, so a refusal
        // comes from the cipher step and not from the hex conversion.
        bad[i] = bad[i] == u'0' ? u'1' : u'0';
        std::u16string out;
        bool ok = false;
        EXPECT_NO_THROW(ok = h.DecryptHex(bad, out));
        if (!ok) ++refused;
        else EXPECT_NE(out, u"a secret credential value");
    }
    // More than half of the 32 flips must be refused; requiring all of them would forbid the
    // chance hits.
    EXPECT_GT(refused, 16);
    // Under another key.
    halvo::SymCryptoHelper other;
    ASSERT_TRUE(other.Initialize(std::vector<std::uint8_t>(32, 0xEE)));
    std::u16string out;
    // A wrong key may also hit valid padding by chance, so success alone is allowed; success with
    // the original text is not.
    EXPECT_NO_THROW(EXPECT_FALSE(other.DecryptHex(hex, out) && out == u"a secret credential value"));
}

TEST(SettingsCrypto, CipherStatusNames) {
    using QvCryptoLib::CErrorBase;
    using QvCryptoLib::CWinError;
    struct Case {
        // 0xC0001234 has no mapping of its own and falls back to the invalid-state code.
        NTSTATUS status;
        QvCryptoLib::QVCRYPTO_STATUS code;
        const char* name;
    } cases[] = {
        {STATUS_SUCCESS, 0, "STATUS_SUCCESS"},
        {STATUS_NOT_SUPPORTED, 0x80000001u, "STATUS_NOT_SUPPORTED"},
        {STATUS_BUFFER_TOO_SMALL, 0x80000004u, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_DATA_ERROR, 0x80000008u, "STATUS_DATA_ERROR"},
        {STATUS_INVALID_PARAMETER, 0x8000000Au, "STATUS_INVALID_PARAMETER"},
        {STATUS_NOT_FOUND, 0x8000000Cu, "STATUS_NOT_FOUND"},
        {static_cast<NTSTATUS>(0xC0001234u), 0x8000000Du, "STATUS_INVALID_STATE"},
    };
    for (auto c : cases) {
        EXPECT_EQ(CWinError(c.status).code(), c.code);
        EXPECT_STREQ(CErrorBase::name(c.code), c.name);
    }
    EXPECT_STREQ(CErrorBase::name(0x80000042u), "STATUS_UNKNOWN");

    // The raw cipher has to be used in the order Initialize, SetKeyIV, Encrypt; before that it
    // reports no algorithm and refuses to encrypt.
    QvCryptoLib::CQvCryptoSymmetricWin cipher;
    EXPECT_EQ(cipher.GetAlgorithmId(), QvCryptoLib::CRYPTO_SYMMETRIC_ALG_NONE);
    const std::uint8_t* out = nullptr;
    std::size_t n = 0;
    std::uint8_t in[1] = {1};
    EXPECT_EQ(cipher.Encrypt(in, 1, &out, &n), QvCryptoLib::QVCRYPTO_STATUS_INVALID_STATE);  // no key
    std::uint32_t iv = 0, key = 0;
    ASSERT_EQ(cipher.Initialize(iv, key), 0u);
    EXPECT_EQ(iv, 16u);
    EXPECT_EQ(key, 32u);
    EXPECT_EQ(cipher.GetAlgorithmId(), QvCryptoLib::CRYPTO_SYMMETRIC_ALG_AES256_CBC);
    EXPECT_EQ(std::u16string(cipher.GetAlgorithmName()), u"AES256_CBC");
    EXPECT_EQ(cipher.SetKeyIV(nullptr), QvCryptoLib::QVCRYPTO_STATUS_INVALID_PARAMETER);
    auto k = settings_crypto_test::test_key();
    ASSERT_EQ(cipher.SetKeyIV(k.data()), 0u);
    EXPECT_EQ(cipher.Encrypt(in, 0, &out, &n), QvCryptoLib::QVCRYPTO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cipher.Encrypt(in, 1, &out, &n), 0u);
    EXPECT_EQ(n, 16u);
}
