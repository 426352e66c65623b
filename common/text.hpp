#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"

namespace trelk {

// The first byte that is not UTF-8, or the size when all of it is.
std::size_t first_invalid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 in which every character is one that shows as itself: no
// control, format, blank, unassigned or private-use character.
bool is_graphic_utf8(std::string_view bytes);

// The text for a log line: every control character, and every byte that is
// not part of a UTF-8 character, as \xHH. The rest is kept as it is.
std::string printable(std::string_view bytes);

// As printable(), but a line feed, and a carriage return before one, stay as
// they are: text of several lines keeps its lines.
std::string printable_lines(std::string_view bytes);

// The printable() (or printable_lines()) text of the longest start of bytes
// whose text fits in max_size bytes, never a character or an escape cut in
// two; taken is how many of the bytes it shows.
struct PrintableStart {
    std::string text;
    std::size_t taken = 0;
};
PrintableStart printable_start(std::string_view bytes, std::size_t max_size, bool keep_line_feeds);

// Unicode lower case of UTF-8 text, letters beyond ASCII included, by the
// full mapping: U+0130 becomes "i" and a combining dot above, and a capital
// sigma that ends a word the final small sigma.
std::string unicode_lower(std::string_view utf8);

// Each byte as the character of its code (1..255 are Latin-1).
std::string latin1_to_utf8(std::string_view bytes);

// wchar_t is UTF-32 on Linux and UTF-16 on Windows; bad units become U+FFFD.
std::string wide_to_utf8(const wchar_t* text);  // up to the first NUL
std::string wide_to_utf8(std::wstring_view text);
std::wstring utf8_to_wide(std::string_view utf8);

// UTF-16 bytes (no byte-order mark) to UTF-8, up to the first unit that
// does not decode: a lone surrogate, or a last byte without its pair.
// complete tells whether all of them did.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian, bool& complete);

// Bytes in the given encoding to UTF-8; nullopt when they do not decode.
std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding);
// UTF-8 to the given encoding; nullopt when a character has no code there.
std::optional<std::string> encode_text(std::string_view utf8, TextEncoding encoding);

#ifdef _WIN32
// A Windows code page: 0 (CP_ACP) for the ANSI one, 1 (CP_OEMCP) for the
// console's. nullopt for bytes that do
// not decode, for text that is not UTF-8, and for any character the code
// page cannot hold exactly.
std::optional<std::string> ansi_to_utf8(std::string_view bytes, unsigned code_page = 0);
std::optional<std::string> utf8_to_ansi(std::string_view utf8, unsigned code_page = 0);
#endif

}  // namespace trelk
