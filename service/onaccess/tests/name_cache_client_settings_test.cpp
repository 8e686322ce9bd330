/*
 * Checks that scrambled client credentials are restored in place and that the stored cache
 * multiplier becomes the right factor. The helper below scrambles known text with the constants of
 * the code under test, so a round trip must give the text back. One test builds its input by hand,
 * because the helper does not cover a unit that equals the step. The last test takes plain numbers
 * and shares nothing with the others.
 */
#include "service/onaccess/name_cache_client_settings.h"

#include <gtest/gtest.h>

namespace name_cache_client_settings_test {

namespace k = halvo::client_setting_scrambling;

// Scrambles as the credentials arrive: the first unit XORed with the key, the others with
// the mask made from the plain first unit.
std::u16string scramble(const std::u16string& plain) {
    std::u16string s = plain;
    // The step is made from the plain first unit, which the reader recovers first by undoing the
    // key. The text must not be empty, since s[0] is written without a check.
    const std::uint32_t step = static_cast<std::uint32_t>(plain[0]) * k::kMaskMultiplier + k::kMaskIncrement;
    s[0] = static_cast<char16_t>(plain[0] ^ k::kFirstUnitKey);
    for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char16_t>(plain[i] ^ static_cast<std::uint16_t>(step));
    return s;
}

TEST(ClientSettings, CredentialsOfTheTwoKindsAreUnscrambledInPlace) {
    const std::u16string plain = u"client-7\u00e9\u4e2d";
    for (int kind : {halvo::kClientIdentitySetting, halvo::kClientPasswordSetting}) {
        std::u16string text = scramble(plain);
        // Without this check a scrambling that changed nothing would let the comparison below pass
        // with no work done.
        ASSERT_NE(text, plain);
        halvo::unscramble_client_setting(kind, text);
        EXPECT_EQ(text, plain) << kind;
    }
    for (int kind : {0, 1, 4}) {
        // The copy is taken from the scrambled text, so the check shows that other kinds are left
        // exactly as they came.
        std::u16string text = scramble(plain), before = text;
        halvo::unscramble_client_setting(kind, text);
        EXPECT_EQ(text, before) << kind;
    }
    std::u16string empty;
    halvo::unscramble_client_setting(halvo::kClientPasswordSetting, empty);
    EXPECT_TRUE(empty.empty());
    // With a single unit only the key applies; there is no later unit for the mask.
    std::u16string one = scramble(u"x");
    halvo::unscramble_client_setting(halvo::kClientPasswordSetting, one);
    EXPECT_EQ(one, u"x");
}

TEST(ClientSettings, AUnitEqualToTheWholeStepIsXoredWithTheFixedByte) {
    // A first unit whose step result fits in 16 bits, so a unit can equal it.
    char16_t first = 0;
    std::uint32_t step = 0;
    // Zero marks "not found", so u = 0 is passed over. The loop ends before the step is computed
    // again, so step still belongs to the unit that was found.
    for (std::uint32_t u = 0; u < 0x10000 && !first; ++u) {
        step = u * k::kMaskMultiplier + k::kMaskIncrement;
        if (step <= 0xFFFF && u != 0) first = static_cast<char16_t>(u);
    }
    ASSERT_NE(first, 0) << "no first unit gives a 16-bit step with these constants";
    const auto mask = static_cast<std::uint16_t>(step);
    // The second unit equals the mask, so a plain XOR would turn it into 0; the expected text has
    // the step XORed with the collision byte instead. The third unit shows that the ordinary mask
    // still applies afterwards.
    std::u16string text = {static_cast<char16_t>(first ^ k::kFirstUnitKey), static_cast<char16_t>(step),
                           static_cast<char16_t>(u'a' ^ mask)};
    halvo::unscramble_client_setting(halvo::kClientIdentitySetting, text);
    EXPECT_EQ(text, (std::u16string{first, static_cast<char16_t>(step ^ k::kMaskCollisionByte), u'a'}));
}

TEST(ClientSettings, CacheMultiplierReadsHundredthsAndNegativesAsFractions) {
    struct Case {
        std::int32_t stored;
        double factor;
    };
    // Zero and above are divided by 100, so 150 gives 1.5. Below zero 100 is divided by the
    // magnitude, so -400 gives 100 / 400 = 0.25, and -100 meets 100 at 1.0.
    for (const Case c : {Case{0, 0.0}, Case{100, 1.0}, Case{150, 1.5}, Case{-200, 0.5}, Case{-100, 1.0},
                         Case{-400, 0.25}, Case{1, 0.01}})
        EXPECT_DOUBLE_EQ(halvo::cache_size_multiplier_transform(c.stored), c.factor) << c.stored;
    EXPECT_EQ(std::u16string(halvo::kRvnCacheSizeMultiplier.name), u"rvn_cache_size_multiplier");
    EXPECT_DOUBLE_EQ(halvo::kRvnCacheSizeMultiplier.transformed_default(), 0.0);
}

}  // namespace name_cache_client_settings_test
