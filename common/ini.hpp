#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ini_index.hpp"

namespace trelk {

// One INI file in memory. Values are kept raw and expanded ('%%', '%(key)s')
// on each look-up, so a bad '%' only fails the value that is read.
class IniFile {
public:
    // '%' references may make a value grow to at most this (or to its own
    // size in the file, when that is larger); beyond, the look-up fails.
    static constexpr std::size_t kMaxExpandedSize = std::size_t{1} << 20;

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
    // A present value that is no decimal integer: ValueFailure, which names
    // the file and the line, as a value whose '%' fails does.
    std::int64_t int_value(std::string_view section, std::string_view key, std::int64_t fallback) const;

    // Own keys in file order, then DEFAULT's keys the section lacks.
    std::vector<std::string> keys(std::string_view section) const;

    // "launch.ini, line 5": where the entry that value(section, key) reads
    // stands; the file's name alone when there is none.
    std::string place(std::string_view section, std::string_view key) const;

    std::vector<std::string> section_names() const;
    std::vector<std::string> default_keys() const;

private:
    friend IniFile read_ini_file(std::string_view file_name);
    struct Expansion;

    // Takes the text and reads it where it lies: entries point into it, and
    // only lower-cased keys and multi-line values are copied, so a file of
    // any shape costs little more than its own size.
    static IniFile parse_text(std::string text, const std::string& source);

    // A piece of text_ or, with kInExtra set in offset, of extra_. Offsets
    // stay valid while the strings grow.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    static constexpr std::uint32_t kInExtra = 0x80000000u;
    static constexpr std::uint32_t kDefaultSection = 0xFFFFFFFFu;

    // Twelve bytes, so that a file of tiny entries costs little more than itself.
    struct Entry {
        std::uint32_t key;  // where the key (lower case) starts; it ends before "=" or ":"
        Span value;         // raw, before expansion
    };
    static_assert(sizeof(Entry) == 12, "an entry costs twelve bytes");
    struct Section {
        Span name;
        std::uint32_t first;  // own entries: entries_[first, first + count)
        std::uint32_t count;
    };

    std::string_view view(Span span) const;
    std::string_view key_of(const Entry& entry) const;
    std::optional<std::uint32_t> find_section(std::string_view name) const;
    const Entry* find_own(std::uint32_t section, std::string_view key) const;
    const Entry* find_raw(std::optional<std::uint32_t> section, std::string_view key) const;
    std::string section_label(std::optional<std::uint32_t> section) const;
    std::string place_of(const Entry& entry) const;
    std::string expand(std::optional<std::uint32_t> section, const std::string& key, std::string_view raw,
                       const Entry& entry) const;
    void add_section(std::string_view name, Span span);
    void add_entry(std::uint32_t section, std::uint32_t key, Span value);

    std::string source_;  // the file's name, as messages give it
    std::string text_;
    std::string extra_;
    std::deque<Entry> entries_;   // the sections' own entries, section by section in file order
    std::deque<Entry> defaults_;  // DEFAULT's entries in file order
    std::deque<Section> sections_;
    IniIndex section_index_;  // sections_ numbers
    IniIndex key_index_;      // (section, key): entries_ number, or defaults_ number | kDefaultItem
    std::optional<std::string> error_;
};

// The file of that name (UTF-8). A file that is missing or cannot be opened
// reads as empty, silently. Its text is UTF-8 when it is valid UTF-8 or has
// UTF-8's byte-order mark, UTF-16 after UTF-16's mark, else in the platform's
// default encoding; text that does not decode is a file error.
IniFile read_ini_file(std::string_view file_name);

// As read_ini_file, but a file error is thrown as ConfigFailure.
IniFile read_ini_file_strict(std::string_view file_name);

// Decimal integer: blanks around it, optional sign, single underscores
// between digits. nullopt when the text is no such number or too large.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

}  // namespace trelk
