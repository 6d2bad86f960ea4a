#include <gtest/gtest.h>

#include "config/model/Scramble.h"

namespace korvex {
namespace {

// Account key codes used below: 't' 56, 'b' 38, 'q' 53, 'l' 48 (lower case
// letters are 37..62). Legacy key codes: 'Q' 27, 'b' 38.
//
// ScrambleV2 of "ab":
//   'a' 37 + 't' 56 = 93 mod 63 = 30 -> 'T' (11..36 are 'A'..'Z')
//   'b' 38 + 'b' 38 = 76 mod 63 = 13 -> 'C'
// ScrambleV2 of "Pw8!":
//   'P' 26 + 56 = 82 mod 63 = 19 -> 'I'
//   'w' 59 + 38 = 97 mod 63 = 34 -> 'X'
//   '8'  9 + 53 = 62             -> 62 + 60 = 'z'
//   '!' 33 + 128 = 161 (>= 128, left alone) -> 161 - 128 = '!'
struct Vector {
    const char* plain;
    const char* scrambled;
};

class ScrambleV2Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(ScrambleV2Vectors, EncodesAndDecodesTheHandComputedForm) {
    EXPECT_EQ(ScrambleV2Encode(GetParam().plain), GetParam().scrambled);
    EXPECT_EQ(ScrambleV2Decode(GetParam().scrambled), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Hand, ScrambleV2Vectors,
                         ::testing::Values(Vector{"ab", "TC"}, Vector{"Pw8!", "IXz!"}, Vector{"", ""}));

// ScrambleV1 decoding of "Zz" (8-bit arithmetic, a result above 128 gets 63 added):
//   'Z' 36 - 't' 56 = -20 = 236 > 128 -> 236 + 63 = 299 = 43; 43 - 'Q' 27 = 16 -> 'F'
//   'z' 62 - 'b' 38 = 24; 24 - 'b' 38 = -14 = 242 > 128 -> 242 + 63 = 305 = 49 -> 49 + 60 = 'm'
// ScrambleV1 decoding of "0":
//   '0' 1 - 56 = -55 = 201 -> 264 = 8; 8 - 27 = -19 = 237 -> 300 = 44 -> 44 + 60 = 'h'
class ScrambleV1Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(ScrambleV1Vectors, DecodesTheHandComputedForm) {
    EXPECT_EQ(ScrambleV1Decode(GetParam().scrambled), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Hand, ScrambleV1Vectors, ::testing::Values(Vector{"Fm", "Zz"}, Vector{"h", "0"}));

struct StoreCase {
    const char* name;
    std::string password;
    uint32_t scheme;
};

class PasswordStorage : public ::testing::TestWithParam<StoreCase> {};

TEST_P(PasswordStorage, StoresScrambledOnlyWhenTheRoundTripHolds) {
    const StoredPassword stored = StorePassword(GetParam().password);
    EXPECT_EQ(stored.scheme, GetParam().scheme);
    if (stored.scheme == kPasswordScrambleV2 && !GetParam().password.empty()) {
        EXPECT_NE(stored.text, GetParam().password);
    }
    if (stored.scheme == kPasswordPlain) {
        EXPECT_EQ(stored.text, GetParam().password);
    }
    EXPECT_EQ(RestorePassword(stored.text, stored.scheme), GetParam().password);
}

INSTANTIATE_TEST_SUITE_P(
    All, PasswordStorage,
    ::testing::Values(StoreCase{"letters_and_digits", "Summer2024secret", kPasswordScrambleV2},
                      StoreCase{"punctuation_passes_through", "a b!c~d-e", kPasswordScrambleV2},
                      // '9' meets key 'q' 53: 10 + 53 = 63 = 0, which maps to a space
                      StoreCase{"code_zero_becomes_space", "Pw9", kPasswordPlain},
                      StoreCase{"above_127", "p\xC3\xA4ssword", kPasswordPlain},
                      StoreCase{"empty", "", kPasswordScrambleV2}),
    [](const auto& info) { return std::string(info.param.name); });

// ScrambleV3 (within the 62 digits and letters, each code less one):
//   'P' 25 + 't' 55 = 80 mod 62 = 18 -> 19 'I'; 'w' 58 + 'b' 37 = 95 mod 62 = 33 -> 34 'X';
//   '9' 9 + 'q' 52 = 61 -> 62 'z'. Scheme 2 cannot carry this text (above).
TEST(SecretStorage, CarriesEveryTextScrambled) {
    EXPECT_EQ(ScrambleV3Encode("Pw9"), "IXz");
    EXPECT_EQ(ScrambleV3Decode("IXz"), "Pw9");
    const std::string token = "Pw9//0gLx-7Rk_QqYw3pT9vZ.a0AfB_byC" + std::string(300, 'Z');
    EXPECT_EQ(StorePassword(token).scheme, kPasswordPlain) << "scheme 2 carried it: the case no longer shows the need";
    const StoredPassword stored = StoreSecret(token);
    EXPECT_EQ(stored.scheme, kPasswordScrambleV3);
    EXPECT_EQ(stored.text.find("0gLx"), std::string::npos) << stored.text;
    EXPECT_EQ(RestorePassword(stored.text, stored.scheme), token);
}

TEST(PasswordRestore, UnknownSchemeMeansPlainText) {
    EXPECT_EQ(RestorePassword("TC", 7), "TC");
    EXPECT_EQ(RestorePassword("TC", kPasswordScrambleV2), "ab");
    EXPECT_EQ(RestorePassword("Zz", kPasswordScrambleV1), "Fm");
}

}  // namespace
}  // namespace korvex
