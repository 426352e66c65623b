/*
 * Converts text between UTF-8 and single-byte code pages, UTF-16, Latin-1 and wide strings, and
 * also checks, lowercases and escapes UTF-8 for display. decode_text() and encode_text() choose
 * the converter: the Windows code pages go through the system's API on Windows and through the
 * tables here elsewhere. Those two answer nullopt rather than lose a character, while other
 * conversions substitute a replacement or stop early, so callers must know which kind they use.
 * utf8proc supplies the decoding and the character properties. Only constant tables are shared
 * between calls.
 */
#include "common/text.hpp"

#include <utf8proc.h>

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace trelk {
namespace {

// Four bytes are the longest UTF-8 sequence. Callers must not pass a surrogate: utf8proc would
// encode it as bytes that are not valid UTF-8.
void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Calls f for each code point in order and stops with false at the first ill-formed sequence, when
// f has already seen all before it. For a, b, 0xFF, c it gets a and b only. A caller that ignores
// the answer works on that beginning.
template <class F>
bool for_each_code_point(std::string_view utf8, F&& f) {
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    auto left = static_cast<utf8proc_ssize_t>(utf8.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        f(static_cast<char32_t>(cp));
        p += n;
        left -= n;
    }
    return true;
}

// cp1252 bytes 0x80..0x9F. The five bytes without a printable character
// stand for the C1 controls of the same code, as on Windows.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// cp437 bytes 0x80..0xFF: the console code page of Windows in the US, and
// the one that stands in for a console code page where Windows is pretended.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The character of a byte >= 0x80 in one of the single-byte code pages.
char32_t high_char(TextEncoding encoding, unsigned char b) {
    if (encoding == TextEncoding::Cp437) return kCp437High[b - 0x80];
    // From 0xA0 up cp1252 agrees with Latin-1, so the byte is its own code point: 0xE9 gives
    // U+00E9. Below that the table decides: 0x80 gives U+20AC. b must be at least 0x80, or the
    // index wraps.
    return b <= 0x9F ? kCp1252High[b - 0x80] : char32_t{b};
}

// Cannot fail, as both tables cover every high byte. Byte 0x80 becomes U+20AC in cp1252 and U+00C7
// in cp437.
std::string decode_single_byte(std::string_view bytes, TextEncoding encoding) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? char32_t{b} : high_char(encoding, b));
    return out;
}

// Exact or nothing: nullopt when the input is not valid UTF-8 or holds a character the code page
// lacks.
std::optional<std::string> encode_single_byte(std::string_view utf8, TextEncoding encoding) {
    std::string out;
    out.reserve(utf8.size());
    // The walk cannot be stopped from inside the callback, so a miss is remembered here and the
    // partial output is thrown away at the end.
    bool unmappable = false;
    bool ok = for_each_code_point(utf8, [&](char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            return;
        }
        // Searches the decoding table backwards, so that both directions agree without a second
        // table. It costs up to 128 tries for each character beyond ASCII.
        for (unsigned b = 0x80; b <= 0xFF; ++b) {
            if (high_char(encoding, static_cast<unsigned char>(b)) == cp) {
                out += static_cast<char>(b);
                return;
            }
        }
        unmappable = true;
    });
    if (!ok || unmappable) return std::nullopt;
    return out;
}

// Letters that have case, by their category or their mappings (so that
// roman numerals and circled letters count, as in Unicode's Cased).
bool is_cased(char32_t cp) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    const utf8proc_category_t category = utf8proc_category(c);
    // The ordinal indicators and the squared and negative capitals of
    // Unicode's Cased have neither.
    const bool marked_case = cp == 0x00AA || cp == 0x00BA || (cp >= 0x1F130 && cp <= 0x1F149) ||
                             (cp >= 0x1F150 && cp <= 0x1F169) || (cp >= 0x1F170 && cp <= 0x1F189);
    // The mapping tests catch what the categories miss: the roman numeral U+2167 is a number by
    // category, yet it lowercases to U+2177.
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
           category == UTF8PROC_CATEGORY_LT || marked_case || utf8proc_tolower(c) != c ||
           utf8proc_toupper(c) != c;
}

// What a word may hold between its letters without ending: marks, format
// characters, modifiers, and the apostrophes, dots and colons of Unicode's
// Case_Ignorable.
bool is_case_ignorable(char32_t cp) {
    // Listed singly because their categories also hold characters that do end a word, such as the
    // comma.
    static constexpr char32_t kPunctuation[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                                0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                                0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
    for (char32_t p : kPunctuation)
        if (cp == p) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK: return true;
        default: return false;
    }
}

// A capital sigma is final when a cased letter comes before it and none
// after it, skipping what a word may hold between its letters.
bool is_final_sigma(const std::vector<char32_t>& text, size_t at) {
    // In ΟΔΟΣ the sigma is at 3: the omicron before it is cased and nothing follows, so it is
    // final. A sigma that opens the text never is, as i reaches 0.
    size_t i = at;
    while (i > 0 && is_case_ignorable(text[i - 1])) --i;
    if (i == 0 || !is_cased(text[i - 1])) return false;
    size_t j = at + 1;
    while (j < text.size() && is_case_ignorable(text[j])) ++j;
    return j == text.size() || !is_cased(text[j]);
}

#ifdef _WIN32
// The first call measures, the second fills. MB_ERR_INVALID_CHARS makes bytes the code page does
// not define an error instead of a replacement character.
std::optional<std::wstring> code_page_to_wide(std::string_view bytes, UINT code_page) {
    // The API treats a length of zero as an error, so empty text is answered before it is called.
    if (bytes.empty()) return std::wstring();
    if (bytes.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(bytes.size());
    int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), n) != n)
        return std::nullopt;
    return wide;
}

// CP_ACP and CP_OEMCP are placeholders. The real number is needed because either may turn out to
// be UTF-8, which utf8_to_ansi() must treat differently.
UINT resolve_code_page(unsigned code_page) {
    if (code_page == CP_ACP) return GetACP();
    if (code_page == CP_OEMCP) return GetOEMCP();
    return code_page;
}
#endif

}  // namespace

#ifdef _WIN32
std::optional<std::string> ansi_to_utf8(std::string_view bytes, unsigned code_page) {
    auto wide = code_page_to_wide(bytes, resolve_code_page(code_page));
    if (!wide) return std::nullopt;
    return wide_to_utf8(std::wstring_view(*wide));  // NUL bytes are text too
}

std::optional<std::string> utf8_to_ansi(std::string_view utf8, unsigned code_page) {
    // A walk that stopped early would write a script cut short.
    if (!is_valid_utf8(utf8)) return std::nullopt;
    const std::wstring wide = utf8_to_wide(utf8);
    // The input is known to be valid here, so an empty result means empty input, which the API
    // would refuse.
    if (wide.empty()) return std::string();
    if (wide.size() > INT_MAX) return std::nullopt;
    const UINT cp = resolve_code_page(code_page);
    const int size = static_cast<int>(wide.size());
    // UTF-8 holds every character, and Windows refuses both the best-fit
    // flag and the "used default" answer for it. Elsewhere a look-alike
    // (z for a z with a dot, 8 for infinity) must not pass for the character.
    const bool is_utf8 = cp == CP_UTF8;
    const DWORD flags = is_utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL lossy = FALSE;
    BOOL* used_default = is_utf8 ? nullptr : &lossy;
    int n = WideCharToMultiByte(cp, flags, wide.data(), size, nullptr, 0, nullptr, used_default);
    // The measuring call already tells whether a default character had to be used, so lossy text
    // is turned away before anything is allocated.
    if (n <= 0 || lossy) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(cp, flags, wide.data(), size, out.data(), n, nullptr, used_default) != n || lossy)
        return std::nullopt;
    // Only text that reads back as written is held exactly.
    auto back = code_page_to_wide(out, cp);
    if (!back || *back != wide) return std::nullopt;
    return out;
}
#endif

// Answers the offset where the first ill-formed sequence starts, or the full size when there is
// none. For a, b, 0xC3 it is 2: the lead byte has lost its continuation.
std::size_t first_invalid_utf8(std::string_view bytes) {
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Most text is ASCII: no decoding for it.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
        if (n <= 0) return i;
        i += static_cast<std::size_t>(n);
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == bytes.size(); }

// True for empty text. Separators count as not graphic, so even a plain space makes the answer
// false.
bool is_graphic_utf8(std::string_view bytes) {
    bool graphic = true;
    const bool valid = for_each_code_point(bytes, [&](char32_t cp) {
        switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
            case UTF8PROC_CATEGORY_CC:
            case UTF8PROC_CATEGORY_CF:
            case UTF8PROC_CATEGORY_CS:
            case UTF8PROC_CATEGORY_CO:
            case UTF8PROC_CATEGORY_CN:
            case UTF8PROC_CATEGORY_ZS:
            case UTF8PROC_CATEGORY_ZL:
            case UTF8PROC_CATEGORY_ZP: graphic = false; break;
            default: break;
        }
    });
    return valid && graphic;
}

// Copies text for display, writing control characters and ill-formed bytes as \x and two hex
// digits. max_size limits the output in bytes, not characters. With a limit of 5, the bytes a, b,
// 0x1B give "ab" and taken 2, because the escape needs 4 more. A backslash passes unchanged, so
// the result cannot be turned back into the original bytes.
PrintableStart printable_start(std::string_view bytes, std::size_t max_size, bool keep_line_feeds) {
    static const char kHex[] = "0123456789abcdef";
    PrintableStart start;
    std::string& out = start.text;
    out.reserve(bytes.size() < max_size ? bytes.size() : max_size);
    auto fits = [&](std::size_t more) { return out.size() + more <= max_size; };
    auto escape = [&](std::string_view raw) {
        for (char c : raw) {
            const auto u = static_cast<unsigned char>(c);
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    };
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
        if (n <= 0) {
            // Only one byte is consumed, so decoding resumes at the very next byte and valid text
            // after a stray one is still shown.
            if (!fits(4)) break;
            escape(bytes.substr(i, 1));
            ++i;
            continue;
        }
        const std::string_view character = bytes.substr(i, static_cast<size_t>(n));
        // A carriage return is kept only right before a line feed. Alone it would move a terminal
        // back to the start of the line, where later text overwrites what was shown, so it is
        // escaped.
        const bool line_end =
            keep_line_feeds && (cp == '\n' || (cp == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'));
        if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CC && !line_end) {
            // Each raw byte takes four characters. The control U+009B is two bytes in UTF-8 and
            // becomes \xc2\x9b, eight characters.
            if (!fits(4 * character.size())) break;
            escape(character);
        } else {
            // A character goes in whole or not at all, so a cut never splits a UTF-8 sequence.
            if (!fits(character.size())) break;
            out += character;
        }
        i += static_cast<size_t>(n);
    }
    // On an early break i still points at the first character that did not fit. format_record()
    // subtracts this from the message size to tell how many bytes were left out.
    start.taken = i;
    return start;
}

// No limit applies, so the whole input is shown. Line feeds are escaped too, as \x0a.
std::string printable(std::string_view bytes) {
    return printable_start(bytes, std::string::npos, false).text;
}

std::string printable_lines(std::string_view bytes) {
    return printable_start(bytes, std::string::npos, true).text;
}

// The text is decoded in full first, because the form of a sigma depends on characters on both
// sides of it. The input should be valid UTF-8: the walk ends at an ill-formed sequence and the
// result with it.
std::string unicode_lower(std::string_view utf8) {
    std::vector<char32_t> text;
    text.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t cp) { text.push_back(cp); });
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t cp = text[i];
        // U+0130 lowercases to two code points, i and the combining dot U+0307 (bytes CC 87),
        // which a mapping from one code point to one cannot give.
        if (cp == 0x0130) {
            out += "i\xCC\x87";
        } else if (cp == 0x03A3) {
            // U+03C2 is the form that ends a word, U+03C3 the one used elsewhere.
            append_utf8(out, is_final_sigma(text, i) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
    }
    return out;
}

// Converts up to the first unpaired surrogate or cut-off unit and returns what came before;
// complete tells whether all of the input was used. A byte order mark is not removed but comes out
// as U+FEFF.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian, bool& complete) {
    auto unit = [&](size_t i) -> char32_t {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian.
        return big_endian ? char32_t(first << 8 | second) : char32_t(second << 8 | first);
    };
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (cp >= 0xDC00 && cp <= 0xDFFF) break;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A pair fills bytes i to i + 3, so all four must be there before the second unit is
            // read.
            if (i + 3 >= bytes.size()) break;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) break;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, cp);
    }
    // An odd last byte ends the loop with i one short of the size, so it counts as incomplete just
    // as a break does.
    complete = i == bytes.size();
    return out;
}

// Latin-1 bytes are their own code points, so this cannot fail. Each takes at most two bytes of
// UTF-8, which the reserve allows for.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) append_utf8(out, b);
    return out;
}

// Null gives empty text. The length is found by the first NUL, while the overload below keeps NULs
// as characters.
std::string wide_to_utf8(const wchar_t* text) {
    if (!text) return std::string();
    return wide_to_utf8(std::wstring_view(text));
}

std::string wide_to_utf8(std::wstring_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t* p = text.data() + i;
        char32_t cp = static_cast<char32_t>(*p);
        // A 2-byte wchar_t holds UTF-16 units that may form pairs; a wider one holds a whole code
        // point.
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // At the end of the text low is 0, which fails the range test, so a high surrogate
                // with nothing after it becomes U+FFFD.
                char32_t low = i + 1 < text.size() ? static_cast<char32_t>(p[1]) & 0xFFFF : 0;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                } else {
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
        }
        // With a wide wchar_t this is the check that catches surrogates and values above 0x10FFFF.
        if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) cp = 0xFFFD;
        append_utf8(out, cp);
    }
    return out;
}

// Stops silently at an ill-formed sequence, so a caller that needs all of the text must check it
// first, as utf8_to_ansi() does.
std::wstring utf8_to_wide(std::string_view utf8) {
    std::wstring out;
    for_each_code_point(utf8, [&](char32_t cp) {
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                // The reverse of joining a pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits
                // 0x3D give D83D and lower ten bits 0x200 give DE00.
                out += static_cast<wchar_t>(0xD800 + (cp >> 10));
                out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
                return;
            }
        }
        out += static_cast<wchar_t>(cp);
    });
    return out;
}

// Answers nullopt for bytes the encoding does not define. The two table encodings define every
// byte and so always succeed.
std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            if (!is_valid_utf8(bytes)) return std::nullopt;
            return std::string(bytes);
        case TextEncoding::Cp1252:
        case TextEncoding::Cp437: return decode_single_byte(bytes, encoding);
        case TextEncoding::AnsiCodePage:
#ifdef _WIN32
            return ansi_to_utf8(bytes, CP_ACP);
#else
            // Off Windows there is no system code page to ask, so cp1252 takes its place here and
            // cp437 for the console's.
            return decode_text(bytes, TextEncoding::Cp1252);
#endif
        case TextEncoding::OemCodePage:
#ifdef _WIN32
            return ansi_to_utf8(bytes, CP_OEMCP);
#else
            return decode_text(bytes, TextEncoding::Cp437);
#endif
    }
    // Reached only by a value outside the enumeration. With no default case above, compilers can
    // warn when a new encoding is not handled.
    return std::nullopt;
}

// The reverse of decode_text(), with nullopt when the input is not valid UTF-8 or a character has
// no place in the encoding.
std::optional<std::string> encode_text(std::string_view utf8, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            if (!is_valid_utf8(utf8)) return std::nullopt;
            return std::string(utf8);
        case TextEncoding::Cp1252:
        case TextEncoding::Cp437: return encode_single_byte(utf8, encoding);
        case TextEncoding::AnsiCodePage:
#ifdef _WIN32
            return utf8_to_ansi(utf8, CP_ACP);
#else
            return encode_text(utf8, TextEncoding::Cp1252);
#endif
        case TextEncoding::OemCodePage:
#ifdef _WIN32
            return utf8_to_ansi(utf8, CP_OEMCP);
#else
            return encode_text(utf8, TextEncoding::Cp437);
#endif
    }
    return std::nullopt;
}

}  // namespace trelk
