// The INI reader on any bytes: read as a file, then every key of every section
// looked up with and without a fallback and as an integer.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/failures.hpp"
#include "common/ini.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using trelk::fuzz::check;

// A look-up's result, or the kind and text of the failure it raised. Any
// other exception escapes and counts as a crash.
struct Outcome {
    // One of "value", "config failure" or "value failure". Kept apart from the text, so a value
    // that happens to spell out a failure's message does not compare equal to that failure.
    std::string kind;
    std::string text;
    bool operator==(const Outcome& o) const { return kind == o.kind && text == o.text; }
};

// The look-up runs inside the try and must give something that converts to a string, which is why
// integer look-ups are wrapped in std::to_string.
template <class Lookup>
Outcome outcome(Lookup lookup) {
    try {
        return {"value", lookup()};
    } catch (const trelk::ConfigFailure& e) {
        return {"config failure", e.what()};
    } catch (const trelk::ValueFailure& e) {
        return {"value failure", e.what()};
    }
}

// Changes only a to z, so "port_1" becomes "PORT_1" while the bytes of characters beyond ASCII
// stay whole.
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Two literals, because a hex escape takes every hex digit after it: in one piece, the "fa" of
// "fallback" would become part of the escape.
const char* const kFallback =
    "\x01"
    "fallback";
const std::int64_t kIntFallback = -424242;

// Takes a listed section or DEFAULT. The plain look-up of each key is the yardstick for its other
// look-ups.
void check_section(const trelk::IniFile& ini, const std::string& section) {
    const std::vector<std::string> keys = ini.keys(section);
    check(std::set<std::string>(keys.begin(), keys.end()).size() == keys.size(), "a key is listed twice");
    for (const auto& key : keys) {
        check(ini.has_option(section, key), "a listed key exists", key);
        const Outcome plain = outcome([&] { return ini.value(section, key); });
        const Outcome with_fallback = outcome([&] { return ini.value(section, key, kFallback); });
        // A fallback is for missing keys only: a listed key whose value cannot be read must fail
        // with the same text, not quietly give the fallback.
        check(plain == with_fallback, "look-ups with and without a fallback agree", key);
        check(plain.kind != "value failure", "a plain look-up raises no value failure", key);
        // Failure texts are compared as well, so a message must not depend on the letter case the
        // caller used.
        check(outcome([&] { return ini.value(section, ascii_upper(key)); }) == plain,
              "keys are found in any letter case", key);

        const Outcome number =
            outcome([&] { return std::to_string(ini.int_value(section, key, kIntFallback)); });
        // Three cases: a failed value fails the same way as an integer, a value such as "42" must
        // give 42, and one such as "abc" must raise a value failure, never the integer fallback.
        if (plain.kind != "value") {
            check(number.kind == plain.kind, "an integer look-up fails as the value does", key);
        } else if (auto parsed = trelk::parse_decimal_integer(plain.text)) {
            check(number == Outcome{"value", std::to_string(*parsed)}, "an integer reads as its text", key);
        } else {
            check(number.kind == "value failure", "a value that is no integer is a value failure", key);
        }
    }
    // The input can hold this very key, so its absence is tested before anything is expected of
    // it.
    const std::string absent = "\x02 no such key";
    if (!ini.has_option(section, absent)) {
        check(ini.value(section, absent, kFallback) == kFallback, "a missing key gives the fallback");
        check(ini.int_value(section, absent, kIntFallback) == kIntFallback,
              "a missing key gives the integer fallback");
        check(outcome([&] { return ini.value(section, absent); }).kind == "config failure",
              "a missing key without a fallback is a configuration failure");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trelk::fuzz::enter_scratch_folder();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    trelk::fuzz::write_file("t.ini", bytes);
    // No try around the reading: malformed text has to come back through error(), and an exception
    // here ends the run as a crash.
    const trelk::IniFile ini = trelk::read_ini_file("t.ini");

    // UTF-8 text decodes to itself, so the file and the text read alike;
    // a file's UTF-8 byte-order mark is no text.
    if (trelk::is_valid_utf8(bytes)) {
        // On input shorter than three bytes, compare() takes what there is and finds it unequal,
        // so substr(3) is reached only when the mark is there.
        const bool marked = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
        const trelk::IniFile direct = trelk::IniFile::parse(marked ? bytes.substr(3) : bytes, "t.ini");
        check(direct.section_names() == ini.section_names(), "file and text give the same sections");
        check(direct.error() == ini.error(), "file and text give the same error");
    }

    for (const auto& section : ini.section_names()) {
        check(ini.has_section(section), "a listed section exists", section);
        check(section != "DEFAULT", "DEFAULT is no section of its own");
        check_section(ini, section);
    }
    // DEFAULT is never among the listed sections, as checked above, so its own keys need this
    // separate call.
    check_section(ini, "DEFAULT");

    const std::string absent = "\x02 no such section";
    if (!ini.has_section(absent)) {
        check(!ini.has_option(absent, "k"), "a missing section has no keys");
        check(ini.value(absent, "k", kFallback) == kFallback, "a missing section gives the fallback");
        check(ini.int_value(absent, "k", kIntFallback) == kIntFallback,
              "a missing section gives the integer fallback");
    }
    return 0;
}
