#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"

namespace trelk {

bool is_valid_utf8(std::string_view bytes);

// Unicode lower case of UTF-8 text, letters beyond ASCII included.
std::string unicode_lower(std::string_view utf8);

// Each byte as the character of its code (1..255 are Latin-1).
std::string latin1_to_utf8(std::string_view bytes);

// wchar_t is UTF-32 on Linux and UTF-16 on Windows; bad units become U+FFFD.
std::string wide_to_utf8(const wchar_t* text);  // up to the first NUL
std::string wide_to_utf8(std::wstring_view text);
std::wstring utf8_to_wide(std::string_view utf8);

// Bytes in the given encoding to UTF-8; nullopt when they do not decode.
std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding);
// UTF-8 to the given encoding; nullopt when a character has no code there.
std::optional<std::string> encode_text(std::string_view utf8, TextEncoding encoding);

#ifdef _WIN32
// A Windows code page, 0 for the ANSI code page. nullopt for bytes that do
// not decode, for text that is not UTF-8, and for any character the code
// page cannot hold exactly.
std::optional<std::string> ansi_to_utf8(std::string_view bytes, unsigned code_page = 0);
std::optional<std::string> utf8_to_ansi(std::string_view utf8, unsigned code_page = 0);
#endif

}  // namespace trelk
