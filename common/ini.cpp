#include "common/ini.hpp"

#include <limits>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

constexpr int kMaxInterpolationDepth = 10;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

size_t indent_of(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && is_blank(line[n])) ++n;
    return n;
}

// Splits at "\n", "\r\n" and a lone "\r"; the breaks themselves are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
    size_t used = pieces.size();
    while (used > 1 && pieces[used - 1].empty()) --used;
    std::string out;
    for (size_t i = 0; i < used; ++i) {
        if (i) out += '\n';
        out += pieces[i];
    }
    return out;
}

std::string at_line(const std::string& source, size_t line_no, const std::string& what) {
    return source + ", line " + std::to_string(line_no) + ": " + what;
}

}  // namespace

const std::string* IniFile::Section::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

IniFile IniFile::parse(std::string_view text, const std::string& source) {
    IniFile ini;
    Section* section = nullptr;
    std::string* value = nullptr;  // the value continuation lines extend
    std::vector<std::string> pieces;
    size_t indent_level = 0;

    auto finish_value = [&] {
        if (value) *value = join_pieces(pieces);
        value = nullptr;
        pieces.clear();
    };

    auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t line_no = i + 1;
        std::string_view line = lines[i];
        std::string_view stripped = strip(line);

        if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) continue;
        if (stripped.empty()) {
            if (value) pieces.emplace_back();
            continue;
        }
        size_t indent = indent_of(line);
        if (value && indent > indent_level) {
            pieces.emplace_back(stripped);
            continue;
        }
        finish_value();
        indent_level = indent;

        if (stripped[0] == '[') {
            size_t close = stripped.find(']', 1);
            if (close != std::string_view::npos && close > 1) {
                std::string name(stripped.substr(1, close - 1));
                if (name == "DEFAULT") {
                    section = &ini.defaults_;
                    continue;
                }
                if (ini.find_section(name)) {
                    ini.error_ = at_line(source, line_no, "section '" + name + "' already exists");
                    return ini;
                }
                ini.sections_.push_back(Section{name, {}});
                section = &ini.sections_.back();
                continue;
            }
        }
        if (!section) {
            ini.error_ = at_line(source, line_no, "text before the first section header");
            return ini;
        }
        size_t delim = stripped.find_first_of("=:");
        if (delim == std::string_view::npos) {
            ini.error_ =
                at_line(source, line_no, "not an entry, section header or comment: " + std::string(stripped));
            return ini;
        }
        std::string key = unicode_lower(strip(stripped.substr(0, delim)));
        if (key.empty()) {
            ini.error_ = at_line(source, line_no, "entry without a key");
            return ini;
        }
        if (section->find(key)) {
            ini.error_ = at_line(source, line_no,
                                 "key '" + key + "' already exists in section '" + section->name + "'");
            return ini;
        }
        section->entries.emplace_back(key, std::string());
        value = &section->entries.back().second;
        pieces.emplace_back(strip(stripped.substr(delim + 1)));
    }
    finish_value();
    return ini;
}

const IniFile::Section* IniFile::find_section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const std::string* IniFile::find_raw(const Section* section, std::string_view key) const {
    if (section)
        if (auto v = section->find(key)) return v;
    return defaults_.find(key);
}

bool IniFile::has_section(std::string_view section) const {
    return section != "DEFAULT" && find_section(section) != nullptr;
}

bool IniFile::has_option(std::string_view section, std::string_view key) const {
    std::string k = unicode_lower(key);
    if (section == "DEFAULT") return defaults_.find(k) != nullptr;
    const Section* s = find_section(section);
    return s && find_raw(s, k);
}

std::string IniFile::value(std::string_view section, std::string_view key) const {
    std::string k = unicode_lower(key);
    const Section* s = section == "DEFAULT" ? nullptr : find_section(section);
    if (!s && section != "DEFAULT") throw ConfigFailure("No section: '" + std::string(section) + "'");
    const std::string* raw = find_raw(s, k);
    if (!raw) throw ConfigFailure("No option '" + k + "' in section: '" + std::string(section) + "'");
    return expand(s, k, *raw);
}

std::string IniFile::value(std::string_view section, std::string_view key, std::string_view fallback) const {
    if (section != "DEFAULT" && !has_section(section)) return std::string(fallback);
    if (!has_option(section, key)) return std::string(fallback);
    return value(section, key);
}

std::int64_t IniFile::int_value(std::string_view section, std::string_view key, std::int64_t fallback) const {
    if (section != "DEFAULT" && !has_section(section)) return fallback;
    if (!has_option(section, key)) return fallback;
    std::string text = value(section, key);
    auto number = parse_decimal_integer(text);
    if (!number)
        throw ValueFailure("'" + unicode_lower(key) + "' in section '" + std::string(section) +
                           "' is not a usable integer: '" + text + "'");
    return *number;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    const Section* s = section == "DEFAULT" ? &defaults_ : find_section(section);
    if (!s) throw ConfigFailure("No section: '" + std::string(section) + "'");
    std::vector<std::string> out;
    for (const auto& e : s->entries) out.push_back(e.first);
    if (s != &defaults_)
        for (const auto& e : defaults_.entries)
            if (!s->find(e.first)) out.push_back(e.first);
    return out;
}

std::vector<std::string> IniFile::section_names() const {
    std::vector<std::string> out;
    for (const auto& s : sections_) out.push_back(s.name);
    return out;
}

std::vector<std::string> IniFile::default_keys() const { return keys("DEFAULT"); }

std::string IniFile::expand(const Section* section, std::string_view key, const std::string& raw) const {
    std::string out;
    expand_into(section, key, raw, 1, out);
    return out;
}

void IniFile::expand_into(const Section* section, std::string_view key, std::string_view rest, int depth,
                          std::string& out) const {
    auto where = [&] {
        return "'" + std::string(key) + "' in section '" +
               (section ? section->name : std::string("DEFAULT")) + "'";
    };
    if (depth > kMaxInterpolationDepth)
        throw ConfigFailure("Value of " + where() + " refers too deeply (more than " +
                            std::to_string(kMaxInterpolationDepth) + " levels, or a cycle)");
    while (!rest.empty()) {
        size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out += rest;
            return;
        }
        out += rest.substr(0, p);
        rest.remove_prefix(p);
        char c = rest.size() > 1 ? rest[1] : '\0';
        if (c == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (c == '(') {
            size_t close = rest.find(')', 2);
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
                rest[close + 1] != 's')
                throw ConfigFailure("Value of " + where() + " has a bad '%' reference: '" +
                                    std::string(rest) + "'");
            std::string ref = unicode_lower(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            const std::string* v = find_raw(section, ref);
            if (!v)
                throw ConfigFailure("Value of " + where() + " refers to '" + ref +
                                    "', which is in neither the section nor DEFAULT");
            if (v->find('%') != std::string::npos)
                expand_into(section, key, *v, depth + 1, out);
            else
                out += *v;
        } else {
            throw ConfigFailure("Value of " + where() + " has a '%' that must be written '%%': '" +
                                std::string(rest) + "'");
        }
    }
}

IniFile read_ini_file(const std::filesystem::path& path) {
    const auto read = read_file_bytes(path);
    if (!read) return IniFile();
    const std::string& bytes = *read;
    const std::string source = path.filename().string();

    // Decode line by line so that what precedes undecodable text still reads.
    const TextEncoding encoding = default_encoding();
    std::string text;
    size_t start = 0;
    size_t line_no = 1;
    while (start < bytes.size()) {
        size_t end = bytes.find_first_of("\r\n", start);
        size_t stop = end == std::string::npos ? bytes.size() : end + 1;
        if (end != std::string::npos && bytes[end] == '\r' && stop < bytes.size() && bytes[stop] == '\n')
            ++stop;
        auto decoded = decode_text(std::string_view(bytes).substr(start, stop - start), encoding);
        if (!decoded) {
            IniFile ini = IniFile::parse(text, source);
            if (!ini.error_)
                ini.error_ = source + ", line " + std::to_string(line_no) + ": text cannot be decoded";
            return ini;
        }
        text += *decoded;
        start = stop;
        ++line_no;
    }
    return IniFile::parse(text, source);
}

IniFile read_ini_file_strict(const std::filesystem::path& path) {
    IniFile ini = read_ini_file(path);
    if (ini.error()) throw ConfigFailure(*ini.error());
    return ini;
}

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    std::string_view s = strip(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum still fits.
    std::int64_t acc = 0;
    bool prev_digit = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (!prev_digit || i + 1 >= s.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
        prev_digit = true;
    }
    if (!negative) {
        if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        acc = -acc;
    }
    return acc;
}

}  // namespace trelk
