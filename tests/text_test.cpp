#include "common/text.hpp"

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("ascii"));
    EXPECT_TRUE(is_valid_utf8("\xD0\x94\xD0\xB0\xD0\xBB\xD0\xB5\xD0\xB5"));
    EXPECT_FALSE(is_valid_utf8("\xE9"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
    EXPECT_FALSE(is_valid_utf8("ok\xF0\x9F\x98"));  // cut short
}

TEST(Text, UnicodeLowerCase) {
    EXPECT_EQ(unicode_lower("VolmiCTL"), "volmictl");
    EXPECT_EQ(unicode_lower("\xC3\x84\xC3\x96"), "\xC3\xA4\xC3\xB6");  // ÄÖ -> äö
    EXPECT_EQ(unicode_lower("\xD0\x94\xD0\x90"), "\xD0\xB4\xD0\xB0");  // ДА -> да
    EXPECT_EQ(unicode_lower("already lower 123"), "already lower 123");
}

TEST(Text, Latin1AndWideText) {
    EXPECT_EQ(latin1_to_utf8("A\xC4\xFF"), "A\xC3\x84\xC3\xBF");
    EXPECT_EQ(wide_to_utf8(L"caf\u00E9 \u20AC \U0001F600 %s"),
              "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 %s");
    EXPECT_EQ(wide_to_utf8(nullptr), "");
    EXPECT_EQ(utf8_to_wide("\xD0\x94x"), std::wstring(L"\u0414x"));
}

TEST(Text, Cp1252RoundTripAndGaps) {
    const std::string utf8 = "caf\xC3\xA9 \xE2\x82\xAC";
    auto bytes = encode_text(utf8, TextEncoding::Cp1252);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "caf\xE9 \x80");
    EXPECT_EQ(decode_text(*bytes, TextEncoding::Cp1252), utf8);
    EXPECT_FALSE(encode_text("\xD0\x94", TextEncoding::Cp1252)) << "Cyrillic has no cp1252 code";
    EXPECT_FALSE(decode_text("\x8D", TextEncoding::Cp1252));
    EXPECT_FALSE(decode_text("\xE9", TextEncoding::Utf8));
}

}  // namespace
}  // namespace trelk
