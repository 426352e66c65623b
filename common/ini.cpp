/*
 * Reads INI text into sections and entries and answers look-ups in which "%(name)s" references are
 * expanded, with DEFAULT's entries standing in for keys a section lacks. Bytes are decoded to
 * UTF-8, split into lines and stored as offsets: into text_, the decoded file, or with the
 * kInExtra bit set into extra_, which holds lowered keys and joined multi-line values. Most faults
 * in the text stop the parse and stay in error_, next to the entries read before them, and the
 * strict reader turns error_ into an exception. A look-up lowers its key, finds candidates by hash
 * in the section and then in DEFAULT, and expands the raw text afresh on each call.
 */
#include "common/ini.hpp"

#include <utf8proc.h>

#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

// The value looked up is level 1, and a referenced value adds a level only if it holds a '%'
// itself. Ten such values in a chain still expand, the eleventh fails.
constexpr int kMaxInterpolationDepth = 10;

// White space as Unicode has it (what Python's str.isspace says): the
// separators, and the characters that bidirectional text treats as white
// space or as paragraph and segment breaks.
bool is_unicode_blank(utf8proc_int32_t cp) {
    const utf8proc_property_t* p = utf8proc_get_property(cp);
    return p->category == UTF8PROC_CATEGORY_ZS || p->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
           p->bidi_class == UTF8PROC_BIDI_CLASS_B || p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

bool is_ascii_blank(unsigned char c) {
    // Tab to carriage return is 0x09 to 0x0D. 0x1C to 0x1F are the separators that Python's
    // str.isspace counts as well.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

// Length in bytes of the blank that starts at s[i], or 0.
size_t blank_at(std::string_view s, size_t i) {
    // i must be below s.size(), as the byte is read unchecked.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_ascii_blank(c) ? 1 : 0;
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Malformed bytes give a negative count and so are no blank.
    return n > 0 && is_unicode_blank(cp) ? static_cast<size_t>(n) : 0;
}

// Length in bytes of the blank that ends right before s[end], or 0.
size_t blank_before(std::string_view s, size_t end) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) return is_ascii_blank(c) ? 1 : 0;
    // Steps back over at most three continuation bytes to the lead byte. For U+3000 (E3 80 80)
    // start ends at end - 3.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = blank_at(s, start);
    // The character found must end exactly at end. Otherwise the last byte is a stray one that
    // belongs to no whole character, and it is kept.
    return start + n == end ? n : 0;
}

// The answer is a view into the same storage, even when nothing is left of it. The parser depends
// on that, as it turns such views back into offsets into the text.
std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e)
        if (size_t n = blank_at(s, b))
            b += n;
        else
            break;
    while (e > b)
        if (size_t n = blank_before(s, e))
            e -= n;
        else
            break;
    return s.substr(b, e - b);
}

// Leading blanks, each character one, whatever its length in bytes.
size_t indent_of(std::string_view line) {
    // A tab counts as one, like a no-break space of two bytes. Only comparisons between lines
    // matter, not columns on a screen.
    size_t count = 0;
    for (size_t i = 0; i < line.size(); ++count)
        if (size_t n = blank_at(line, i))
            i += n;
        else
            break;
    return count;
}

// Keys are stored and looked up in this form, so "Name" and "name" are one key. Section names do
// not pass through here and keep their case. One byte beyond ASCII sends the whole key to
// unicode_lower.
std::string lower_key(std::string_view key) {
    for (char c : key)
        if (static_cast<unsigned char>(c) >= 0x80) return unicode_lower(key);
    std::string out(key);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string at_line(const std::string& source, size_t line_no, const std::string& what) {
    return source + ", line " + std::to_string(line_no) + ": " + what;
}

// Where a line ends and where the next begins ("\n", "\r\n", a lone "\r").
struct LineEnd {
    size_t end;
    size_t next;
};
// Without a break before the end of the text both offsets are its size, which ends the callers'
// loops. "\r\n" is one break, so it adds one line and not two.
LineEnd line_end(std::string_view text, size_t start) {
    size_t i = start;
    while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    if (i == text.size()) return {i, i};
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return {i, i + 2};
    return {i, i + 1};
}

// Key items: the entries of sections, or with this bit DEFAULT's.
constexpr std::uint32_t kDefaultItem = std::uint32_t{1} << 24;

std::uint64_t hash_name(std::string_view name) { return ini_index_hash(name, 0); }
// The section is mixed into the seed, so that one key used in many sections gets different hashes.
// The sum is made in 64 bits and starts at 1, which keeps section 0 off the seed 0 that section
// names use.
std::uint64_t hash_key(std::uint32_t section, std::string_view key) {
    return ini_index_hash(key, (std::uint64_t{section} + 1) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

// The view lasts only until the buffer it points into grows or goes away.
std::string_view IniFile::view(Span span) const {
    const std::string& from = span.offset & kInExtra ? extra_ : text_;
    return std::string_view(from).substr(span.offset & ~kInExtra, span.size);
}

// An entry stores where its key begins but not its length. The key runs to the first '=' or ':'
// and is stripped: from "name = x" comes "name " and then "name". This holds because the parser
// splits at that same first delimiter, and keys put in extra_ get a '=' after them.
std::string_view IniFile::key_of(const Entry& entry) const {
    const std::string_view from = entry.key & kInExtra ? extra_ : text_;
    const size_t start = entry.key & ~kInExtra;
    return strip(from.substr(start, from.find_first_of("=:", start) - start));
}

IniFile IniFile::parse(std::string_view text, const std::string& source) {
    return parse_text(std::string(text), source);
}

IniFile IniFile::parse_text(std::string text, const std::string& source) {
    IniFile ini;
    ini.source_ = source;
    // Offsets into the text must leave the kInExtra bit clear, as that bit tells the two buffers
    // apart.
    if (text.size() >= kInExtra) {
        ini.error_ = source + ": the text is too large to read";
        return ini;
    }
    ini.text_ = std::move(text);
    const std::string_view all = ini.text_;
    // The piece must be a view into text_. Offsets, unlike pointers, stay right when the IniFile
    // is moved or copied.
    auto span_of = [&](std::string_view piece) {
        return Span{static_cast<std::uint32_t>(piece.data() - all.data()),
                    static_cast<std::uint32_t>(piece.size())};
    };

    std::optional<std::uint32_t> section;
    // Points into entries_ or defaults_, which may move when they grow. It is therefore cleared
    // before a new entry is added and set again afterwards.
    Entry* value = nullptr;  // the entry whose value continuation lines extend
    size_t blank_lines = 0;  // blank lines seen inside that value, not yet part of it
    size_t indent_level = 0;

    auto extend_value = [&](std::string_view piece) {
        if (!(value->value.offset & kInExtra)) {
            // From now on the value lives at the end of extra_, where it grows,
            // after where it began in the text, for messages that name its line.
            const std::string_view first = ini.view(value->value);
            const std::uint32_t in_text = value->value.offset;
            // place_of reads these bytes back from right before the value, so nothing may come
            // between them and it.
            ini.extra_.append(reinterpret_cast<const char*>(&in_text), sizeof in_text);
            value->value.offset = static_cast<std::uint32_t>(ini.extra_.size()) | kInExtra;
            // first still points into text_, so growing extra_ does not disturb it.
            ini.extra_.append(first);
        }
        // One break ends the previous piece and one more stands for each blank line between: "a",
        // two blank lines and "b" give "a\n\n\nb".
        ini.extra_.append(blank_lines + 1, '\n');
        ini.extra_.append(piece);
        // The value reaches to the end of extra_. That is right because only the latest entry is
        // extended, and nothing else is appended while it is open.
        value->value.size = static_cast<std::uint32_t>(ini.extra_.size() - (value->value.offset & ~kInExtra));
        blank_lines = 0;
        if (ini.extra_.size() >= kInExtra) throw ConfigFailure(source + ": the text is too large to read");
    };

    size_t line_no = 0;
    for (size_t start = 0; start < all.size();) {
        const LineEnd end = line_end(all, start);
        const std::string_view line = all.substr(start, end.end - start);
        start = end.next;
        ++line_no;
        const std::string_view stripped = strip(line);

        // A comment line leaves the open value open, so "a = 1", "# x", "  2" gives a the value
        // "1\n2". Only whole lines are comments: "a = 1 ; x" keeps "1 ; x".
        if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) continue;
        if (stripped.empty()) {
            if (value) ++blank_lines;
            continue;
        }
        const size_t indent = indent_of(line);
        // This test comes before those for headers and entries, so under "a = 1" a line "  b = 2"
        // is more of a's value, not a key. Right after a header no value is open, and an indented
        // line is read as an entry.
        if (value && indent > indent_level) {
            extend_value(stripped);
            continue;
        }
        value = nullptr;  // blank lines at a value's end are dropped
        blank_lines = 0;
        indent_level = indent;

        if (stripped[0] == '[') {
            // The name ends at the first ']' and the rest of the line is ignored. With no ']' or
            // an empty name, as in "[] = 1", the line is tried as an entry instead.
            size_t close = stripped.find(']', 1);
            if (close != std::string_view::npos && close > 1) {
                const std::string_view name = stripped.substr(1, close - 1);
                // DEFAULT may be opened several times and its entries add up, while any other
                // section may appear only once.
                if (name == "DEFAULT") {
                    section = kDefaultSection;
                    continue;
                }
                if (ini.find_section(name)) {
                    ini.error_ =
                        at_line(source, line_no, "section '" + std::string(name) + "' already exists");
                    return ini;
                }
                if (ini.sections_.size() + 1 >= IniIndex::kItemLimit) {
                    ini.error_ = at_line(source, line_no, "too many sections");
                    return ini;
                }
                ini.add_section(name, span_of(name));
                section = static_cast<std::uint32_t>(ini.sections_.size() - 1);
                continue;
            }
        }
        if (!section) {
            ini.error_ = at_line(source, line_no, "text before the first section header");
            return ini;
        }
        // The first delimiter of either kind splits the line, so "a:b=c" is key "a" with the value
        // "b=c".
        size_t delim = stripped.find_first_of("=:");
        if (delim == std::string_view::npos) {
            ini.error_ =
                at_line(source, line_no, "not an entry, section header or comment: " + std::string(stripped));
            return ini;
        }
        const std::string_view key_text = strip(stripped.substr(0, delim));
        const std::string key = lower_key(key_text);
        if (key.empty()) {
            ini.error_ = at_line(source, line_no, "entry without a key");
            return ini;
        }
        // Only the same section is searched, so a section may override a key of DEFAULT. The key
        // is already lowered, so "Name" after "name" is a duplicate.
        if (ini.find_own(*section, key)) {
            ini.error_ =
                at_line(source, line_no,
                        "key '" + key + "' already exists in section '" + ini.section_label(section) + "'");
            return ini;
        }
        // Entry numbers must stay below bit 24, which marks DEFAULT's items in the index.
        if ((*section == kDefaultSection ? ini.defaults_.size() : ini.entries_.size()) + 1 >= kDefaultItem) {
            ini.error_ = at_line(source, line_no, "too many entries");
            return ini;
        }
        std::uint32_t key_offset = span_of(key_text).offset;
        if (key != key_text) {
            // Stored with the delimiter after it, as the key is in the text.
            key_offset = static_cast<std::uint32_t>(ini.extra_.size()) | kInExtra;
            ini.extra_ += key;
            ini.extra_ += '=';
        }
        // A lowered key must be in extra_ by now, as add_entry reads it back through key_of to
        // hash it.
        ini.add_entry(*section, key_offset, span_of(strip(stripped.substr(delim + 1))));
        value = *section == kDefaultSection ? &ini.defaults_.back() : &ini.entries_.back();
    }
    return ini;
}

void IniFile::add_section(std::string_view name, Span span) {
    // The callback lists the sections already stored. The new one is not among them, as it is
    // pushed only afterwards.
    section_index_.add(hash_name(name), static_cast<std::uint32_t>(sections_.size()), [this](auto put) {
        for (std::uint32_t i = 0; i < sections_.size(); ++i) put(hash_name(view(sections_[i].name)), i);
    });
    // A section's entries are the run of count entries from first. With two entries in the first
    // section, it has first 0 and count 2, and the next starts at first 2. The runs stay unbroken
    // because no section but DEFAULT can be reopened, and DEFAULT's entries are kept apart.
    sections_.push_back(Section{span, static_cast<std::uint32_t>(entries_.size()), 0});
}

void IniFile::add_entry(std::uint32_t section, std::uint32_t key, Span value) {
    const bool is_default = section == kDefaultSection;
    const std::uint32_t item = is_default ? static_cast<std::uint32_t>(defaults_.size()) | kDefaultItem
                                          : static_cast<std::uint32_t>(entries_.size());
    // An entry does not carry its section: the index is rebuilt from the
    // sections' ranges.
    key_index_.add(hash_key(section, key_of(Entry{key, value})), item, [this](auto put) {
        for (std::uint32_t s = 0; s < sections_.size(); ++s)
            for (std::uint32_t i = sections_[s].first; i < sections_[s].first + sections_[s].count; ++i)
                put(hash_key(s, key_of(entries_[i])), i);
        for (std::uint32_t j = 0; j < defaults_.size(); ++j)
            put(hash_key(kDefaultSection, key_of(defaults_[j])), j | kDefaultItem);
    });
    if (is_default) {
        defaults_.push_back(Entry{key, value});
    } else {
        entries_.push_back(Entry{key, value});
        ++sections_[section].count;
    }
}

std::optional<std::uint32_t> IniFile::find_section(std::string_view name) const {
    std::optional<std::uint32_t> found;
    section_index_.find(hash_name(name), [&](std::uint32_t i) {
        // Different names may share a hash, so the name itself decides.
        if (view(sections_[i].name) != name) return false;
        found = i;
        return true;
    });
    return found;
}

// The key must already be lowered. This looks in the one section given, without falling back to
// DEFAULT.
const IniFile::Entry* IniFile::find_own(std::uint32_t section, std::string_view key) const {
    const Entry* found = nullptr;
    key_index_.find(hash_key(section, key), [&](std::uint32_t item) {
        const bool is_default = item & kDefaultItem;
        if (is_default != (section == kDefaultSection)) return false;
        // One unsigned comparison checks both ends of the run. With first 5 and count 2, item 6
        // gives 1 and passes, while item 3 wraps to a huge number and is refused.
        if (!is_default && item - sections_[section].first >= sections_[section].count) return false;
        const Entry& e = is_default ? defaults_[item & ~kDefaultItem] : entries_[item];
        if (key_of(e) != key) return false;
        found = &e;
        return true;
    });
    return found;
}

// No section means DEFAULT alone.
const IniFile::Entry* IniFile::find_raw(std::optional<std::uint32_t> section, std::string_view key) const {
    if (section)
        if (const Entry* e = find_own(*section, key)) return e;
    return find_own(kDefaultSection, key);
}

std::string IniFile::place(std::string_view section, std::string_view key) const {
    // An unknown section must not pass for DEFAULT, though both leave s empty. It gets the file's
    // name without a line.
    const auto s = section == "DEFAULT" ? std::nullopt : find_section(section);
    const Entry* entry = section != "DEFAULT" && !s ? nullptr : find_raw(s, lower_key(key));
    return entry ? place_of(*entry) : source_;
}

// The value's first piece is on the key's line: in the text, or in extra_
// right after where it began in the text.
std::string IniFile::place_of(const Entry& entry) const {
    std::uint32_t offset = entry.value.offset;
    if (offset & kInExtra)
        std::memcpy(&offset, extra_.data() + (offset & ~kInExtra) - sizeof offset, sizeof offset);
    size_t line = 1;
    for (size_t i = 0; i < offset && i < text_.size(); ++i)
        if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) ++line;
    return source_ + ", line " + std::to_string(line);
}

std::string IniFile::section_label(std::optional<std::uint32_t> section) const {
    if (!section || *section == kDefaultSection) return "DEFAULT";
    return std::string(view(sections_[*section].name));
}

bool IniFile::has_section(std::string_view section) const {
    return section != "DEFAULT" && find_section(section).has_value();
}

// Keys inherited from DEFAULT count as the section's own, but only if the section exists.
bool IniFile::has_option(std::string_view section, std::string_view key) const {
    const std::string k = lower_key(key);
    if (section == "DEFAULT") return find_own(kDefaultSection, k) != nullptr;
    const auto s = find_section(section);
    return s && find_raw(s, k);
}

std::string IniFile::value(std::string_view section, std::string_view key) const {
    const std::string k = lower_key(key);
    const auto s = section == "DEFAULT" ? std::nullopt : find_section(section);
    if (!s && section != "DEFAULT") throw ConfigFailure("No section: '" + std::string(section) + "'");
    const Entry* raw = find_raw(s, k);
    if (!raw) throw ConfigFailure("No option '" + k + "' in section: '" + std::string(section) + "'");
    try {
        return expand(s, k, view(raw->value), *raw);
    } catch (const std::bad_alloc&) {
        throw ConfigFailure("Not enough memory to expand '" + k + "' in section '" + std::string(section) +
                            "'");
    }
}

// The fallback is for a missing section or key only. A value that is there but cannot be expanded
// still throws.
std::string IniFile::value(std::string_view section, std::string_view key, std::string_view fallback) const {
    if (section != "DEFAULT" && !has_section(section)) return std::string(fallback);
    if (!has_option(section, key)) return std::string(fallback);
    return value(section, key);
}

// As with strings, the fallback covers only what is missing. A value that is present but empty or
// no integer throws, with the line it stands on.
std::int64_t IniFile::int_value(std::string_view section, std::string_view key, std::int64_t fallback) const {
    if (section != "DEFAULT" && !has_section(section)) return fallback;
    if (!has_option(section, key)) return fallback;
    std::string text = value(section, key);
    auto number = parse_decimal_integer(text);
    if (!number)
        throw ValueFailure(place(section, key) + ": '" + lower_key(key) + "' in section '" +
                           std::string(section) + "' is not a usable integer: '" + text + "'");
    return *number;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> out;
    if (section == "DEFAULT") {
        for (const auto& e : defaults_) out.emplace_back(key_of(e));
        return out;
    }
    const auto s = find_section(section);
    if (!s) throw ConfigFailure("No section: '" + std::string(section) + "'");
    const Section& own = sections_[*s];
    for (std::uint32_t i = 0; i < own.count; ++i) out.emplace_back(key_of(entries_[own.first + i]));
    // DEFAULT's keys follow the section's own, without those it overrides, so no key is listed
    // twice.
    for (const auto& e : defaults_)
        if (!find_own(*s, key_of(e))) out.emplace_back(key_of(e));
    return out;
}

std::vector<std::string> IniFile::section_names() const {
    std::vector<std::string> out;
    out.reserve(sections_.size());
    for (const auto& s : sections_) out.emplace_back(view(s.name));
    return out;
}

std::vector<std::string> IniFile::default_keys() const { return keys("DEFAULT"); }

// One look-up's expansion. Each referenced key is expanded once and then
// reused, so a value that names another many times over costs the size of
// its result, not the number of paths to it; and the result is measured as
// it grows, so a value that would grow too large fails before the memory is
// spent.
struct IniFile::Expansion {
    const IniFile& ini;
    // References are looked up from the section first asked, even inside a value taken from
    // DEFAULT. With "path = %(dir)s/x" in DEFAULT and "dir = /a" in the section, path is "/a/x".
    std::optional<std::uint32_t> section;
    // A reference to the caller's string, so an Expansion must not outlive the look-up.
    const std::string& key;
    size_t limit;
    std::string place;  // "launch.ini, line 5": where the value looked up stands

    struct Done {
        std::string text;
        int levels;  // levels of expansion it takes, itself included
    };
    std::unordered_map<std::string, Done> done;
    std::unordered_set<std::string> open;  // being expanded: meeting one again is a cycle

    std::string where() const { return "'" + key + "' in section '" + ini.section_label(section) + "'"; }

    [[noreturn]] void too_deep() const {
        throw ConfigFailure(place + ": Value of " + where() + " refers too deeply (more than " +
                            std::to_string(kMaxInterpolationDepth) + " levels, or a cycle)");
    }

    void append(std::string& out, std::string_view piece) const {
        // out grows only through here and so stays within limit, which keeps the subtraction from
        // wrapping. Nested texts are held to the same limit.
        if (piece.size() > limit - out.size())
            throw ConfigFailure(place + ": Value of " + where() + " grows past " +
                                std::to_string(limit >> 20) + " MiB (" + std::to_string(limit) +
                                " bytes) when its references are expanded");
        out += piece;
    }

    // Appends rest, expanded at level depth, to out; answers the levels it took.
    int expand(std::string_view rest, int depth, std::string& out) {
        int levels = 1;
        while (!rest.empty()) {
            size_t p = rest.find('%');
            if (p == std::string_view::npos) {
                append(out, rest);
                break;
            }
            append(out, rest.substr(0, p));
            rest.remove_prefix(p);
            // A '%' at the very end yields '\0' and ends in the last branch as a fault.
            char c = rest.size() > 1 ? rest[1] : '\0';
            if (c == '%') {
                append(out, "%");
                rest.remove_prefix(2);
            } else if (c == '(') {
                size_t close = rest.find(')', 2);
                // Only "%(name)s" with a name passes: "%()s", "%(a" and "%(a)d" are faults.
                if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
                    rest[close + 1] != 's')
                    throw ConfigFailure(place + ": Value of " + where() + " has a bad '%' reference: '" +
                                        std::string(rest) + "'");
                std::string ref = lower_key(rest.substr(2, close - 2));
                rest.remove_prefix(close + 2);
                const Entry* e = ini.find_raw(section, ref);
                if (!e)
                    throw ConfigFailure(place + ": Value of " + where() + " refers to '" + ref +
                                        "', which is in neither the section nor DEFAULT");
                const std::string_view v = ini.view(e->value);
                // A value without '%' is copied at once. It takes no level and needs no place in
                // done.
                if (v.find('%') == std::string_view::npos) {
                    append(out, v);
                    continue;
                }
                auto it = done.find(ref);
                if (it == done.end()) {
                    // A key that is already open is a cycle, caught on its second meeting and not
                    // only at the depth limit.
                    if (depth + 1 > kMaxInterpolationDepth || !open.insert(ref).second) too_deep();
                    std::string text;
                    int below = expand(v, depth + 1, text);
                    open.erase(ref);
                    it = done.emplace(ref, Done{std::move(text), below}).first;
                }
                // A text first expanded near the top may be met again further down. At depth 8,
                // one that takes 3 levels would reach level 11, so it fails just as a fresh
                // expansion would.
                if (depth + it->second.levels > kMaxInterpolationDepth) too_deep();
                levels = std::max(levels, 1 + it->second.levels);
                append(out, it->second.text);
            } else {
                throw ConfigFailure(place + ": Value of " + where() +
                                    " has a '%' that must be written '%%': '" + std::string(rest) + "'");
            }
        }
        return levels;
    }
};

std::string IniFile::expand(std::optional<std::uint32_t> section, const std::string& key,
                            std::string_view raw, const Entry& entry) const {
    if (raw.find('%') == std::string_view::npos) return std::string(raw);
    // A raw value already longer than kMaxExpandedSize may still take up its own length.
    Expansion expansion{*this, section, key, std::max(kMaxExpandedSize, raw.size()), place_of(entry), {}, {}};
    // The key itself counts as open, so "a = %(a)s" fails at once, and so does a pair of keys that
    // refer to each other.
    expansion.open.insert(key);
    std::string out;
    expansion.expand(raw, 1, out);
    return out;
}

namespace {

// Text up to a fault ends before the line that holds it; the answer is that
// line's number.
size_t cut_before_faulty_line(std::string& text) {
    // Keeps everything up to and including the last break. "a\nb\ncd" becomes "a\nb\n" and the
    // answer is 3.
    const size_t last_break = text.find_last_of("\r\n");
    const size_t cut = last_break == std::string::npos ? 0 : last_break + 1;
    size_t line = 1;
    for (size_t i = 0; i < cut; ++i)
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= cut || text[i + 1] != '\n'))) ++line;
    text.resize(cut);
    return line;
}

bool starts_with(const std::string& bytes, std::string_view prefix) {
    return bytes.compare(0, prefix.size(), prefix) == 0;
}

// The file's bytes as UTF-8 text, up to the line of the first fault, and that
// line's number (0 when all of it decodes).
std::pair<std::string, size_t> decode_ini_bytes(std::string bytes) {
    // Notepad marks its UTF-8 and its "Unicode" (UTF-16) with byte-order marks.
    const bool utf8_mark = starts_with(bytes, "\xEF\xBB\xBF");
    if (utf8_mark) bytes.erase(0, 3);
    if (!utf8_mark && (starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF"))) {
        bool complete = false;
        // The mark FE FF stands for big-endian, FF FE for little-endian. The mark itself is left
        // out of the text.
        std::string text = utf16_to_utf8(std::string_view(bytes).substr(2), bytes[0] == '\xFE', complete);
        if (complete) return {std::move(text), 0};
        const size_t line = cut_before_faulty_line(text);
        return {std::move(text), line};
    }
    const size_t bad = first_invalid_utf8(bytes);
    if (bad == bytes.size()) return {std::move(bytes), 0};
    // With a UTF-8 mark, or UTF-8 as the default, there is no other encoding to try, so the bad
    // byte is a fault.
    if (utf8_mark || default_encoding() == TextEncoding::Utf8) {
        bytes.resize(bad);
        const size_t line = cut_before_faulty_line(bytes);
        return {std::move(bytes), line};
    }
    // Not UTF-8: the code page's, as files were written before UTF-8.
    const TextEncoding encoding = default_encoding();
    std::string text;
    size_t line_no = 1;
    // Decoding line by line gives the fault its line number and keeps the lines before it.
    for (size_t start = 0; start < bytes.size(); ++line_no) {
        const size_t stop = line_end(bytes, start).next;
        auto decoded = decode_text(std::string_view(bytes).substr(start, stop - start), encoding);
        if (!decoded) return {std::move(text), line_no};
        text += *decoded;
        start = stop;
    }
    return {std::move(text), 0};
}

}  // namespace

// Throws only for some failures, such as lack of memory. A read that fails with FileNotRead or a
// fault in the text is left in error_, and a file that yields no bytes object at all gives an
// empty IniFile without an error.
IniFile read_ini_file(std::string_view file_name) {
    const std::string source = path_to_utf8(path_from_utf8(file_name).filename());
    try {
        std::optional<std::string> read;
        try {
            read = read_file_bytes(file_name);
        } catch (const FileNotRead& e) {
            IniFile ini;
            ini.error_ = e.what();
            return ini;
        }
        if (!read) return IniFile();
        auto [text, bad_line] = decode_ini_bytes(std::move(*read));
        IniFile ini = IniFile::parse_text(std::move(text), source);
        // The text was cut before the undecodable line, so a fault the parser found in it comes
        // earlier and is the one reported.
        if (bad_line && !ini.error_) ini.error_ = at_line(source, bad_line, "text cannot be decoded");
        return ini;
    } catch (const std::bad_alloc&) {
        throw RuntimeFailure("Not enough memory to read " + std::string(file_name));
    }
}

IniFile read_ini_file_strict(std::string_view file_name) {
    IniFile ini = read_ini_file(file_name);
    if (ini.error()) throw ConfigFailure(*ini.error());
    return ini;
}

// Takes blanks around the number, one sign, leading zeros and single underscores between digits,
// and answers nothing for other text or a number outside 64 bits.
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
            // An underscore needs a digit on both sides: "1_000" is 1000, while "_1", "1_" and
            // "1__0" are refused.
            if (!prev_digit || i + 1 >= s.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests before multiplying, as signed overflow is undefined. The division rounds towards
        // zero: with acc at -922337203685477580 a digit 8 still fits and gives the minimum, while
        // a 9 is refused.
        if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        acc = acc * 10 - d;
        prev_digit = true;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 is refused without a
        // minus sign and accepted with one.
        if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        acc = -acc;
    }
    return acc;
}

}  // namespace trelk
