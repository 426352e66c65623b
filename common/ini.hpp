#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelk {

// One INI file in memory. Values are kept raw and expanded ('%%', '%(key)s')
// on each look-up, so a bad '%' only fails the value that is read.
class IniFile {
public:
    // Reads the text up to its first fault; error() then tells the fault.
    static IniFile parse(std::string_view text, const std::string& source = "<text>");

    // The fault that ended reading, if any (text before the first section,
    // a malformed line, a repeated section or key, undecodable text).
    const std::optional<std::string>& error() const { return error_; }

    bool has_section(std::string_view section) const;
    bool has_option(std::string_view section, std::string_view key) const;

    // Missing section or key: ConfigFailure.
    std::string value(std::string_view section, std::string_view key) const;
    // Missing section or key: the fallback. '%' errors still fail.
    std::string value(std::string_view section, std::string_view key, std::string_view fallback) const;
    // A present value that is no decimal integer: ValueFailure.
    std::int64_t int_value(std::string_view section, std::string_view key, std::int64_t fallback) const;

    // Own keys in file order, then DEFAULT's keys the section lacks.
    std::vector<std::string> keys(std::string_view section) const;

    std::vector<std::string> section_names() const;
    std::vector<std::string> default_keys() const;

private:
    friend IniFile read_ini_file(const std::filesystem::path& path);

    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;  // key (lower case), raw value
        const std::string* find(std::string_view key) const;
    };

    const Section* find_section(std::string_view name) const;
    const std::string* find_raw(const Section* section, std::string_view key) const;
    std::string expand(const Section* section, std::string_view key, const std::string& raw) const;
    void expand_into(const Section* section, std::string_view key, std::string_view rest, int depth,
                     std::string& out) const;

    std::vector<Section> sections_;
    Section defaults_{"DEFAULT", {}};
    std::optional<std::string> error_;
};

// A file that is missing or cannot be opened reads as empty, silently.
// Undecodable text in the platform's default encoding is a file error.
IniFile read_ini_file(const std::filesystem::path& path);

// As read_ini_file, but a file error is thrown as ConfigFailure.
IniFile read_ini_file_strict(const std::filesystem::path& path);

// Decimal integer: blanks around it, optional sign, single underscores
// between digits. nullopt when the text is no such number or too large.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

}  // namespace trelk
