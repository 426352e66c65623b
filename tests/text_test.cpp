#include "common/text.hpp"

#include <gtest/gtest.h>

#include <optional>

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

// The full mapping, as Python's str.lower has it: the dotted capital I grows
// a combining dot, and a capital sigma that ends a word becomes the final one.
TEST(Text, UnicodeLowerCaseTakesTheFullMapping) {
    struct Case {
        const char* upper;
        const char* lower;
    };
    const Case cases[] = {
        {"VOLM\xC4\xB0"
         "CTL",
         "volmi\xCC\x87"
         "ctl"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ
        {"\xCE\xA3", "\xCF\x83"},                                                  // Σ alone
        {"1\xCE\xA3", "1\xCF\x83"},                                                // no letter before
        {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                                // ΑΣ.
        {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},                // ' inside a word
        {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},                                // ' is skipped before
        {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},                  // a combining accent after
        {"\xE2\x85\xA0\xCE\xA3", "\xE2\x85\xB0\xCF\x82"},                          // a roman numeral is cased
        {"a\xCE\xA3 b", "a\xCF\x82 b"},
        {"\xCE\x91\xCE\xA3\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCF\x83\xCE\xB1"},  // ΑΣΣΑ
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.upper), c.lower) << c.upper;
    EXPECT_NE(unicode_lower("VOLM\xC4\xB0"
                            "CTL"),
              unicode_lower("VolmiCtl"));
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
    EXPECT_FALSE(encode_text("\xC2\x80", TextEncoding::Cp1252)) << "U+0080 has no byte: 0x80 is the euro";
    EXPECT_FALSE(decode_text("\xE9", TextEncoding::Utf8));
    EXPECT_FALSE(
        encode_text("abc\xE9"
                    "def",
                    TextEncoding::Cp1252))
        << "not UTF-8";
}

// The five bytes without a printable character read as the C1 controls of
// the same code, as Windows reads them, and are written back as they were.
TEST(Text, Cp1252BytesWithoutAPrintableCharacterAreC1Controls) {
    for (unsigned char b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
        const std::string byte(1, static_cast<char>(b));
        const std::string utf8 = {static_cast<char>(0xC2), static_cast<char>(b)};
        EXPECT_EQ(decode_text(byte, TextEncoding::Cp1252), utf8) << int(b);
        EXPECT_EQ(encode_text(utf8, TextEncoding::Cp1252), byte) << int(b);
    }
}

TEST(Text, NulBytesAreText) {
    const std::string text("a\0b\0", 4);
    EXPECT_EQ(decode_text(text, TextEncoding::Cp1252), text);
    EXPECT_EQ(decode_text(text, TextEncoding::AnsiCodePage), text);
    EXPECT_EQ(encode_text(text, TextEncoding::AnsiCodePage), text);
    EXPECT_EQ(wide_to_utf8(std::wstring_view(L"x\0y", 3)), std::string("x\0y", 3));
}

TEST(Text, PrintableEscapesControlsAndStrayBytesOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {std::string("A1\0", 3), "A1\\x00"},
        {"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
        {"A1\xff", "A1\\xff"},
        {"\xc3\x84 \xc2\xa0 \xe2\x82\xac", "\xc3\x84 \xc2\xa0 \xe2\x82\xac"},  // letters and blanks show
        {"\xc2\x85", "\\xc2\\x85"},                                            // a C1 control
        {"\xe2\x82", "\\xe2\\x82"},                                            // a character cut short
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Text, GraphicUtf8ShowsAsItself) {
    for (const char* yes : {"A1", "\xc3\x84\xc3\x96-1", "a/b,c"}) EXPECT_TRUE(is_graphic_utf8(yes)) << yes;
    for (const char* no :
         {"a b", "A1\xc2\xa0", "A1\xff", "a\tb", "\xe2\x80\xa8", "\xe2\x80\x8b", "\xee\x80\x80"})
        EXPECT_FALSE(is_graphic_utf8(no)) << no;
}

#ifdef _WIN32
// Windows' own conversions, for code pages named here rather than the one
// this machine happens to use.
TEST(WindowsCodePages, WriteOnlyWhatTheCodePageHoldsExactly) {
    struct Case {
        unsigned code_page;
        const char* name;
        std::string utf8;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {1252, "fits", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
        {1252, "not UTF-8",
         "abc\xE9"
         "def",
         std::nullopt},
        {1252, "z with a dot has no best fit", "\xC5\xBC", std::nullopt},
        {1252, "infinity is no 8", "\xE2\x88\x9E", std::nullopt},
        {1252, "Cyrillic", "\xD0\x94", std::nullopt},
        {1252, "a question mark is one", "?", "?"},
        {932, "fits", "\xE6\x97\xA5\xE6\x9C\xAC x", "\x93\xFA\x96\x7B x"},
        {932, "yen sign is no backslash", "\xC2\xA5", std::nullopt},
        {932, "not UTF-8", "\x93\xFA", std::nullopt},
        {65001, "every character fits", "\xD0\x94 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xD0\x94 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {65001, "not UTF-8",
         "abc\xE9"
         "def",
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_to_ansi(c.utf8, c.code_page), c.bytes) << c.code_page << " " << c.name;
}

TEST(WindowsCodePages, DecodeEveryByteOrRefuse) {
    struct Case {
        unsigned code_page;
        std::string bytes;
        std::optional<std::string> utf8;
    };
    const Case cases[] = {
        {1252, std::string("a\0b\xE9", 4), std::string("a\0b\xC3\xA9", 5)},
        {932, std::string("\x93\xFA\0\x96\x7B", 5), std::string("\xE6\x97\xA5\0\xE6\x9C\xAC", 7)},
        {932, "\x93", std::nullopt},  // a lead byte without its second byte
        {65001, std::string("\xD0\x94\0", 3), std::string("\xD0\x94\0", 3)},
        {65001, "\xE9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ansi_to_utf8(c.bytes, c.code_page), c.utf8) << c.code_page;
}

// The stand-in that Linux uses for "windows" must read and write cp1252 as
// Windows itself does, byte for byte and character for character.
TEST(WindowsCodePages, Cp1252StandInAgreesWithWindows) {
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(decode_text(byte, TextEncoding::Cp1252), ansi_to_utf8(byte, 1252)) << b;
    }
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string utf8 = wide_to_utf8(std::wstring(1, static_cast<wchar_t>(cp)));
        ASSERT_EQ(encode_text(utf8, TextEncoding::Cp1252), utf8_to_ansi(utf8, 1252)) << std::hex << cp;
    }
}
#endif

}  // namespace
}  // namespace trelk
