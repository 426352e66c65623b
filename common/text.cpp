#include "common/text.hpp"

#include <utf8proc.h>

#include <array>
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

// cp1252 bytes 0x80..0x9F; 0 marks the five bytes without a character.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

#ifdef _WIN32
std::optional<std::string> ansi_to_utf8(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        wide.data(), n);
    return wide_to_utf8(wide.c_str());
}

std::optional<std::string> utf8_to_ansi(std::string_view utf8) {
    std::wstring wide = utf8_to_wide(utf8);
    if (wide.empty()) return std::string();
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                &lossy);
    if (n <= 0 || lossy) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}
#endif

}  // namespace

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
    std::string out;
    if (!text) return out;
    for (const wchar_t* p = text; *p; ++p) {
        char32_t cp = static_cast<char32_t>(*p);
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                char32_t low = static_cast<char32_t>(p[1]) & 0xFFFF;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++p;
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
                char32_t cp = b;
                if (b >= 0x80 && b <= 0x9F) {
                    cp = kCp1252High[b - 0x80];
                    if (cp == 0) return std::nullopt;
                }
                append_utf8(out, cp);
            }
            return out;
        }
        case TextEncoding::AnsiCodePage:
#ifdef _WIN32
            return ansi_to_utf8(bytes);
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
                    if (kCp1252High[i] != 0 && kCp1252High[i] == cp) {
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
            return utf8_to_ansi(utf8);
#else
            return encode_text(utf8, TextEncoding::Cp1252);
#endif
    }
    return std::nullopt;
}

}  // namespace trelk
