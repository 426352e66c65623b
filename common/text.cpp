#include "common/text.hpp"

#include <utf8proc.h>

#include <array>
#include <climits>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

namespace trelk {
namespace {

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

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

#ifdef _WIN32
std::optional<std::wstring> code_page_to_wide(std::string_view bytes, UINT code_page) {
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

UINT resolve_code_page(unsigned code_page) { return code_page == CP_ACP ? GetACP() : code_page; }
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

bool is_valid_utf8(std::string_view bytes) {
    return for_each_code_point(bytes, [](char32_t) {});
}

std::string unicode_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t cp) {
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    });
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) append_utf8(out, b);
    return out;
}

std::string wide_to_utf8(const wchar_t* text) {
    if (!text) return std::string();
    return wide_to_utf8(std::wstring_view(text));
}

std::string wide_to_utf8(std::wstring_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t* p = text.data() + i;
        char32_t cp = static_cast<char32_t>(*p);
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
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
        if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) cp = 0xFFFD;
        append_utf8(out, cp);
    }
    return out;
}

std::wstring utf8_to_wide(std::string_view utf8) {
    std::wstring out;
    for_each_code_point(utf8, [&](char32_t cp) {
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out += static_cast<wchar_t>(0xD800 + (cp >> 10));
                out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
                return;
            }
        }
        out += static_cast<wchar_t>(cp);
    });
    return out;
}

std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            if (!is_valid_utf8(bytes)) return std::nullopt;
            return std::string(bytes);
        case TextEncoding::Cp1252: {
            std::string out;
            for (unsigned char b : bytes) {
                append_utf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : char32_t{b});
            }
            return out;
        }
        case TextEncoding::AnsiCodePage:
#ifdef _WIN32
            return ansi_to_utf8(bytes, 0);
#else
            return decode_text(bytes, TextEncoding::Cp1252);
#endif
    }
    return std::nullopt;
}

std::optional<std::string> encode_text(std::string_view utf8, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            if (!is_valid_utf8(utf8)) return std::nullopt;
            return std::string(utf8);
        case TextEncoding::Cp1252: {
            std::string out;
            bool unmappable = false;
            bool ok = for_each_code_point(utf8, [&](char32_t cp) {
                if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
                    out += static_cast<char>(cp);
                    return;
                }
                for (size_t i = 0; i < kCp1252High.size(); ++i) {
                    if (kCp1252High[i] == cp) {
                        out += static_cast<char>(0x80 + i);
                        return;
                    }
                }
                unmappable = true;
            });
            if (!ok || unmappable) return std::nullopt;
            return out;
        }
        case TextEncoding::AnsiCodePage:
#ifdef _WIN32
            return utf8_to_ansi(utf8, 0);
#else
            return encode_text(utf8, TextEncoding::Cp1252);
#endif
    }
    return std::nullopt;
}

}  // namespace trelk
