/*
 * Checks the INI reader from raw bytes to answers: text goes into a file in a test folder, is read
 * into an IniFile, and is then asked for sections, keys, values, integers and places. A fault in
 * the text ends the reading and stays in error() beside the entries read before it, while a fault
 * in a value's '%' references comes out as an exception at look-up. Tests that depend on the
 * encoding set it before they load, because decoding faults are already in error() when the load
 * returns. Texts given to IniFile::parse need no file.
 */
#include "common/ini.hpp"

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/failures.hpp"
#include "test_support.hpp"

namespace trelk {
namespace {

using testing::write_bytes;

class Ini : public testing::TempDirTest {
protected:
    // Rewrites the same t.ini at each call, so a test can load several texts in turn. Messages
    // from the reader carry that name, which the byte-order mark test relies on when it compares a
    // whole message.
    IniFile load(const std::string& text) {
        write_bytes("t.ini", text);
        return read_ini_file("t.ini");
    }
};

TEST_F(Ini, EntriesKeysAndSections) {
    // In launch_file the colon comes before the equals sign, so it ends the key and the value
    // keeps main=1:2 whole. Blanks around keys and values go, but the two inside prog  --x stay.
    IniFile ini = load(
        "; leading comment\n"
        "[Commands]\n"
        "Launch_Command = prog  --x \n"
        "launch_file: main=1:2\n"
        "spaced key   =   v # not a comment ; nor this\n"
        "[ Commands ]\n"
        "x = y\n"
        "[a] rest of the line ignored\n"
        "k=\n");
    // The dereference runs only when the assertion fails, which is when there is a message to
    // print.
    ASSERT_FALSE(ini.error()) << *ini.error();
    EXPECT_EQ(ini.value("Commands", "LAUNCH_command"), "prog  --x");
    EXPECT_EQ(ini.value("Commands", "launch_file"), "main=1:2");
    EXPECT_EQ(ini.value("Commands", "spaced key"), "v # not a comment ; nor this");
    // Section names are taken exactly, blanks and case included, so [Commands] and [ Commands ]
    // are two sections and x belongs to the second alone. Keys, in contrast, are found whatever
    // their case.
    EXPECT_EQ(ini.value(" Commands ", "x"), "y");
    EXPECT_FALSE(ini.has_option("Commands", "x"));
    EXPECT_TRUE(ini.has_section("a"));
    // A key with nothing after its equals sign is present with an empty value, which is not the
    // same as an absent key.
    EXPECT_EQ(ini.value("a", "k"), "");
    EXPECT_FALSE(ini.has_section("commands"));
    EXPECT_EQ(ini.section_names(), (std::vector<std::string>{"Commands", " Commands ", "a"}));
    EXPECT_EQ(ini.keys("Commands"),
              (std::vector<std::string>{"launch_command", "launch_file", "spaced key"}));
}

TEST_F(Ini, KeysInLowerCaseWhateverTheirLength) {
    override_default_encoding(TextEncoding::Utf8);  // UTF-8 files, as on Linux or with code page 65001
    const std::string upper_a = "\xc3\x84", lower_a = "\xc3\xa4";
    // U+023A takes two bytes, its lower case three; U+0130 two, and three
    // (an i and a combining dot above).
    const std::string odd = "\xc8\xba\xc4\xb0", odd_lower = "\xe2\xb1\xa5i\xcc\x87";
    // The last key becomes the same as the first once both are in lower case, so repeats have to
    // be looked for after the conversion. The three entries before it stay readable.
    IniFile ini = load("[s]\n" + upper_a + "bc = 1\n" + odd + "x: 2\nplain = 3\n" + lower_a + "BC = again\n");
    ASSERT_TRUE(ini.error()) << "the last key repeats the first";
    EXPECT_EQ(ini.keys("s"), (std::vector<std::string>{lower_a + "bc", odd_lower + "x", "plain"}));
    // The name asked for is put in lower case like the stored one. The answer 1 rather than again
    // shows that the repeated entry did not replace the first.
    EXPECT_EQ(ini.value("s", upper_a + "BC"), "1");
    EXPECT_EQ(ini.value("s", odd + "X"), "2");
    EXPECT_EQ(ini.value("s", "PLAIN"), "3");
}

TEST_F(Ini, DefaultEntriesShowInEverySectionAfterOwnOnes) {
    // [DEFAULT] may come back later in the file and add entries, whereas a second [s] would be a
    // fault.
    IniFile ini = load(
        "[DEFAULT]\n"
        "shared = d\n"
        "own = from default\n"
        "[s]\n"
        "own = mine\n"
        "z = 1\n"
        "[DEFAULT]\n"
        "late = l\n");
    ASSERT_FALSE(ini.error());
    // Own keys come first in file order, then the defaults in theirs. The key own is in both
    // places but is listed once, at its own position, and shared and late follow it.
    EXPECT_EQ(ini.keys("s"), (std::vector<std::string>{"own", "z", "shared", "late"}));
    EXPECT_EQ(ini.value("s", "own"), "mine");
    EXPECT_EQ(ini.value("s", "shared"), "d");
    EXPECT_TRUE(ini.has_option("s", "late"));
    // [DEFAULT] lends its entries to the sections that exist; it is not a section itself, and it
    // does not bring a missing one into being.
    EXPECT_FALSE(ini.has_section("DEFAULT"));
    EXPECT_FALSE(ini.has_option("missing", "shared"));
    EXPECT_EQ(ini.value("missing", "shared", "fb"), "fb") << "a missing section gives the fallback";
    EXPECT_EQ(ini.value("s", "absent", "fb"), "fb");
    // Without a fallback, an absent key and a missing section both end in ConfigFailure.
    EXPECT_THROW(ini.value("s", "absent"), ConfigFailure);
    EXPECT_THROW(ini.value("missing", "shared"), ConfigFailure);
    EXPECT_EQ(ini.default_keys(), (std::vector<std::string>{"shared", "own", "late"}));
}

TEST_F(Ini, MultiLineValues) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // A line deeper than its key continues the value. In the case that starts with a blank, k
    // stands at column 1, so b at column 2 continues it and c at column 1 starts a new entry.
    // Blank lines inside a value stay and those at its end go, while a comment line leaves no
    // trace. The last case shows that a lone carriage return ends a line too.
    const Case cases[] = {
        {"k = first\n  second\n", "first\nsecond"},
        {"k =\n  one\n  two\n", "\none\ntwo"},
        {"k = a\n\n  b\n\n\n", "a\n\nb"},
        {"k = a\n  # skipped comment\n  b\n", "a\nb"},
        {"k = a\n\tb\n", "a\nb"},
        {" k = a\n  b\n c = 1\n", "a\nb"},
        {"k = a\r\n  b\r  c\n", "a\nb\nc"},
    };
    for (const auto& c : cases) {
        IniFile ini = load("[s]\n" + c.body);
        ASSERT_FALSE(ini.error()) << c.body << *ini.error();
        EXPECT_EQ(ini.value("s", "k"), c.expected) << c.body;
    }
}

TEST_F(Ini, ExpansionAtLookUp) {
    // Each value adds one '%' to the one before: v1 is end%, v2 is end%% and so on. The length of
    // the result therefore tells how many levels were expanded.
    std::string chain = "[s]\nv0 = end\n";
    for (int i = 1; i <= 11; ++i)
        chain += "v" + std::to_string(i) + " = %(v" + std::to_string(i - 1) + ")s%%\n";
    // The same reference can give different text in each section: root is /opt in [s], taken from
    // [DEFAULT], and /usr in [t], which has its own. Names inside a reference ignore case, as
    // %(ROOT)s shows.
    IniFile ini = load(
        "[DEFAULT]\n"
        "root = /opt\n"
        "[s]\n"
        "path = %(ROOT)s/bin\n"
        "pct = 100%%\n"
        "nested = %(path)s:%(pct)s\n"
        "bad = 5%\n"
        "badref = %(nothing)s\n"
        "self = %(self)s\n"
        "ping = %(pong)s\n"
        "pong = %(ping)s\n"
        "syntax = %(open\n"
        "other = %x\n"
        "[t]\n"
        "root = /usr\n"
        "path = %(root)s/lib\n");
    // The broken references below do not count as faults of the file. They matter only when a
    // value that uses them is looked up, so the other entries stay usable.
    ASSERT_FALSE(ini.error());
    EXPECT_EQ(ini.value("s", "path"), "/opt/bin");
    EXPECT_EQ(ini.value("s", "pct"), "100%");
    EXPECT_EQ(ini.value("s", "nested"), "/opt/bin:100%");
    EXPECT_EQ(ini.value("t", "path"), "/usr/lib");
    // A fallback stands in for an absent key, not for a key whose value cannot be expanded;
    // otherwise a typing error in the file would pass unnoticed. The pair ping and pong must end
    // in an exception rather than in endless recursion.
    for (const char* key : {"bad", "badref", "self", "ping", "syntax", "other"}) {
        EXPECT_THROW(ini.value("s", key), ConfigFailure) << key;
        EXPECT_THROW(ini.value("s", key, "fallback"), ConfigFailure) << "no fallback covers " << key;
    }

    IniFile deep = load(chain);
    // v10 takes ten levels (v1 is the tenth); v11 would need an eleventh.
    EXPECT_EQ(deep.value("s", "v10"), "end" + std::string(10, '%'));
    EXPECT_THROW(deep.value("s", "v11"), ConfigFailure);
}

TEST_F(Ini, ReusedValuesKeepTheDepthLimit) {
    // x needs the ten levels; w reaches the same chain one level deeper.
    std::string text = "[s]\nv0 = end\n";
    // With these, x counts as v10 did in the chain above: x and v9 down to v1 are ten values that
    // hold a reference.
    for (int i = 1; i <= 9; ++i)
        text += "v" + std::to_string(i) + " = %(v" + std::to_string(i - 1) + ")s%%\n";
    text += "x = %(v9)s%%\nw = %(v9)s%(x)s\n";
    IniFile ini = load(text);
    ASSERT_FALSE(ini.error());
    EXPECT_EQ(ini.value("s", "x"), "end" + std::string(10, '%'));
    // Expanding w meets v9 twice. Directly, it fits within the limit; through x, the path is w, x,
    // v9 down to v1, eleven values with a reference. Having expanded v9 once must not let the
    // deeper path through.
    EXPECT_THROW(ini.value("s", "w"), ConfigFailure);
}

// Each value names the next COUNT times, LEVELS values deep; the last is `last`.
std::string fan_out(int count, int levels, const std::string& last) {
    // The length of v1 is count to the power of levels, times the length of last. With count 2,
    // levels 2 and last ab, v1 names v2 twice and v2 names v3 twice, so v1 expands to 2 * 2 * 2 =
    // 8 characters.
    std::string text = "[Commands]\n";
    for (int i = 1; i <= levels; ++i) {
        text += "v" + std::to_string(i) + " = ";
        for (int j = 0; j < count; ++j) text += "%(v" + std::to_string(i + 1) + ")s";
        text += "\n";
    }
    return text + "v" + std::to_string(levels + 1) + " = " + last + "\n";
}

TEST_F(Ini, ExpandedValuesHaveASizeLimit) {
    struct Case {
        int count, levels;
        std::string last;
        size_t size;  // expected size of v1, or 0 when it is refused
    };
    // Nine levels stay within the depth limit, so the refusals here come from the size. Six levels
    // of eight references make 262144 copies: with four characters each that is 1048576, exactly 1
    // MiB and accepted, and with five it is 1310720 and refused.
    const Case cases[] = {
        {6, 9, "xxxxxxxx", 0},            // 80 MB
        {8, 9, "xxxxxxxx", 0},            // 1 GB
        {8, 6, "xxxx", size_t{1} << 20},  // just the limit
        {8, 6, "xxxxx", 0},
        {8, 9, "", 1},  // 134 million references to nothing, and a '%'
    };
    for (const auto& c : cases) {
        // An empty last is written as %% here, so that the bottom value is one character long
        // after expansion. The truly empty one is loaded separately below.
        IniFile ini = load(fan_out(c.count, c.levels, c.last.empty() ? "%%" : c.last));
        ASSERT_FALSE(ini.error());
        const std::string what = std::to_string(c.count) + "x" + std::to_string(c.levels) + " " + c.last;
        // A size of 1 marks the row with the empty last; it is not the expected length. Eight to
        // the ninth is 134217728 signs, which must be refused.
        if (c.size == 1) {
            // "%%" expands to one '%' per reference: past the limit again.
            EXPECT_THROW(ini.value("Commands", "v1"), ConfigFailure) << what;
            continue;
        }
        if (c.size) {
            EXPECT_EQ(ini.value("Commands", "v1").size(), c.size) << what;
            continue;
        }
        try {
            ini.value("Commands", "v1");
            // Reached only if the look-up returned, since a refusal jumps straight to the handler.
            ADD_FAILURE() << what << " was expanded";
        } catch (const ConfigFailure& e) {
            const std::string message = e.what();
            // The message has to name v1, the key that was asked for, whichever deeper value the
            // expansion had reached when it passed the limit.
            EXPECT_NE(message.find("'v1'"), std::string::npos) << message;
            EXPECT_NE(message.find("1 MiB"), std::string::npos) << message;
        }
    }
    // References to empty values cost nothing, however many paths lead there.
    std::string text = fan_out(8, 9, "");
    // v10 is empty, so the values above it are empty as well. The limit counts the characters
    // produced, not the references followed.
    IniFile empty = load(text);
    EXPECT_EQ(empty.value("Commands", "v1"), "");
    // A value as large as it is in the file is no expansion to refuse.
    IniFile big = load("[s]\nk = " + std::string(3 << 20, 'a') + "%%\n");
    // Three times the limit, yet accepted, because no reference makes it grow. The doubled sign at
    // the end becomes one, which is the extra character.
    EXPECT_EQ(big.value("s", "k").size(), (size_t{3} << 20) + 1);
}

TEST_F(Ini, ManyKeysAndSections) {
    // No time is measured. A search through the earlier keys for each new one would take about 200
    // million comparisons here and show as a slow test.
    const int n = 20000;
    std::string keys = "[DEFAULT]\nshared = d\nKEY_7 = from default\n[s]\n";
    std::string sections;
    for (int i = 0; i < n; ++i) {
        // The numbers run downwards, from Key_20000 = 0 to Key_1 = 19999, so a listing in file
        // order cannot be mistaken for a sorted one.
        keys += "Key_" + std::to_string(n - i) + " = " + std::to_string(i) + "\n";
        sections += "[sec " + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
    }
    IniFile ini = load(keys);
    ASSERT_FALSE(ini.error());
    const auto listed = ini.keys("s");
    // There are n own keys plus shared. KEY_7 from [DEFAULT] adds nothing to the count, because
    // [s] has a key_7 of its own, and that one gives the value.
    ASSERT_EQ(listed.size(), size_t(n + 1));
    EXPECT_EQ(listed.front(), "key_" + std::to_string(n));
    EXPECT_EQ(listed[n - 1], "key_1");
    EXPECT_EQ(listed.back(), "shared");
    EXPECT_EQ(ini.value("s", "KEY_7"), std::to_string(n - 7));

    IniFile repeated = load(keys + "key_" + std::to_string(n / 2) + " = again\nafter = 1\n");
    ASSERT_TRUE(repeated.error());
    EXPECT_NE(repeated.error()->find("line " + std::to_string(n + 5)), std::string::npos)
        << *repeated.error();
    EXPECT_EQ(repeated.value("s", "key_1"), std::to_string(n - 1));
    EXPECT_FALSE(repeated.has_option("s", "after"));

    // A repeated section is found by its name even among 20000, and it adds no second entry to the
    // list of names.
    IniFile many = load(sections + "[sec 17]\n");
    ASSERT_TRUE(many.error());
    EXPECT_NE(many.error()->find("'sec 17'"), std::string::npos) << *many.error();
    EXPECT_EQ(many.section_names().size(), size_t(n));
    EXPECT_EQ(many.value("sec 12345", "k"), "12345");
}

// Python's str.isspace: the characters Unicode calls white space.
const char* const kBlanks[] = {
    "\t",           "\v",           "\f",           "\x1c",
    "\x1d",         "\x1e",         "\x1f",         " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
    "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

TEST_F(Ini, UnicodeWhiteSpaceIsBlank) {
    override_default_encoding(TextEncoding::Utf8);  // UTF-8 files, as on Linux or with code page 65001
    // Taking each entry as a std::string makes the plus signs below join texts. Line feed and
    // carriage return are not in the table because they end lines.
    for (const std::string b : kBlanks) {
        // Depth is counted in characters, not bytes. The key indented has two spaces before it, so
        // second with three blanks continues it and next with two starts a new entry. A blank that
        // takes three bytes in UTF-8 puts six bytes before next; counted that way, next would be
        // swallowed by the value above.
        IniFile ini =
            load(b + "[s]" + b + "\n" + b + "# comment\n" + b + ";" + b + "\n" + "  indented = first\n" + b +
                 b + b + "second\n" + b + b + "next = 1\n" + b + "Key" + b + "=" + b + "v a" + b + "\n");
        ASSERT_FALSE(ini.error()) << ::testing::PrintToString(b) << ": " << *ini.error();
        EXPECT_EQ(ini.keys("s"), (std::vector<std::string>{"indented", "next", "key"}))
            << ::testing::PrintToString(b);
        EXPECT_EQ(ini.value("s", "key"), "v a") << ::testing::PrintToString(b);
        EXPECT_EQ(ini.value("s", "indented"), "first\nsecond") << ::testing::PrintToString(b);
        EXPECT_EQ(ini.int_value("s", "next", 0), 1);
    }
}

TEST_F(Ini, OtherInvisibleCharactersAreNotBlank) {
    override_default_encoding(TextEncoding::Utf8);  // UTF-8 files, as on Linux or with code page 65001
    // zero width space, Mongolian vowel separator, word joiner, byte-order mark
    for (const std::string c : {"\xe2\x80\x8b", "\xe1\xa0\x8e", "\xe2\x81\xa0", "\xef\xbb\xbf"}) {
        // The character stays part of the key and of the value. On the third line it hides the
        // comment sign, and since that line has no equals sign or colon either, it is a fault. The
        // byte-order mark counts as text here because it is not at the start of the file.
        IniFile ini = load("[s]\n" + c + "k = v" + c + "\n" + c + "# not a comment\n");
        ASSERT_TRUE(ini.error()) << ::testing::PrintToString(c);
        EXPECT_EQ(ini.keys("s"), (std::vector<std::string>{c + "k"})) << ::testing::PrintToString(c);
        EXPECT_EQ(ini.value("s", c + "k"), "v" + c);
    }
}

TEST_F(Ini, FileErrorsKeepWhatWasReadBefore) {
    override_default_encoding(TextEncoding::Utf8);  // one that has bytes that do not decode
    struct Case {
        std::string text;
        bool keeps_a;
    };
    // In the first row the entry comes before any section, so nothing is kept. In the others the
    // fault comes after a = 1. A and a are the same key, and [DEFAULT] may be repeated but a key
    // within it may not. The byte E9 followed by a line feed is not UTF-8.
    const Case cases[] = {
        {"a = 1\n[s]\n", false},
        {"[s]\na = 1\njust words\n", true},
        {"[s]\na = 1\n= value\n", true},
        {"[s]\na = 1\n: value\n", true},
        {"[s]\na = 1\n[s]\n", true},
        {"[s]\na = 1\nA = 2\n", true},
        {"[s]\na = 1\n[]\n", true},
        {"[s]\na = 1\nb = caf\xE9\nc = 3\n", true},
        {"[DEFAULT]\nx = 1\n[s]\na = 1\n[DEFAULT]\nx = 2\n", true},
    };
    for (const auto& c : cases) {
        IniFile ini = load(c.text);
        ASSERT_TRUE(ini.error()) << c.text;
        EXPECT_EQ(ini.has_option("s", "a"), c.keeps_a) << c.text;
        if (c.keeps_a) {
            EXPECT_EQ(ini.value("s", "a"), "1");
        }
        EXPECT_FALSE(ini.has_option("s", "c")) << "reading stops at the fault";
    }
    // The strict reader throws for a fault in the text, where read_ini_file would return it in
    // error().
    write_bytes("bad.ini", "junk\n");
    EXPECT_THROW(read_ini_file_strict("bad.ini"), ConfigFailure);
}

#ifndef _WIN32
// POSIX modes and users; Windows has its own counterpart in UnreadableFilesReadAsEmpty.
// Reads the file in a child process that, when this one is root, first
// becomes an unprivileged user: root reads a file whatever its mode.
// Answers "section", "empty", "error" or what went wrong in the child. The
// child ends with codes of its own, never returning into the test runner.
std::string read_as_user(const char* file) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups go first and the user last: after setuid the process would no longer have the
        // right to change its groups. If one of the steps fails, the child stops before it reads,
        // since a read as root would prove nothing.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(40);
        try {
            // The answer can travel back only as an exit status, so each outcome has its own
            // number, turned into a word by the switch below.
            const IniFile ini = read_ini_file(file);
            ::_exit(ini.error() ? 42 : ini.has_section("s") ? 43 : 44);
        } catch (...) {
            ::_exit(41);
        }
    }
    int status = 0;
    // A failed fork gives -1, and waitpid with -1 would wait for any child at all, so that case is
    // tested first.
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "no child";
    // The exit status has a meaning only if the child ended by itself; a signal is reported by its
    // number instead.
    if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
        case 40: return "cannot drop privileges";
        case 41: return "exception";
        case 42: return "error";
        case 43: return "section";
        case 44: return "empty";
        default: return "status " + std::to_string(WEXITSTATUS(status));
    }
}
#endif

TEST_F(Ini, UnreadableFilesReadAsEmpty) {
    // A file that is not there reads like an empty one: no fault and no sections. Code that must
    // tell the two apart has to look at the path itself.
    EXPECT_FALSE(read_ini_file("missing.ini").error());
    EXPECT_TRUE(read_ini_file("missing.ini").section_names().empty());
    std::filesystem::create_directory("dir.ini");
    EXPECT_FALSE(read_ini_file("dir.ini").error());
    // Even the strict reader accepts a folder. It objects to faulty text, and here there is no
    // text.
    EXPECT_NO_THROW(read_ini_file_strict("dir.ini"));
#ifndef _WIN32
    // The unprivileged reader must reach the folder, so that only the file's
    // own mode keeps it out; the readable file shows that it does.
    ::chmod(dir().c_str(), 0755);
    write_bytes("open.ini", "[s]\na = 1\n");
    ::chmod("open.ini", 0644);
    EXPECT_EQ(read_as_user("open.ini"), "section");
    // The mode is taken away after the writing, because an ordinary user could not open a file of
    // mode 0 to fill it.
    write_bytes("locked.ini", "[s]\na = 1\n");
    ::chmod("locked.ini", 0);
    EXPECT_EQ(read_as_user("locked.ini"), "empty");
#else
    // Windows: a file that another program holds open without sharing it.
    HANDLE held = ::CreateFileW(L"locked.ini", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // The count is the text without its closing zero: four bytes for the header line and six for
    // the entry.
    ASSERT_TRUE(::WriteFile(held, "[s]\na = 1\n", 10, &written, nullptr));
    EXPECT_FALSE(read_ini_file("locked.ini").has_section("s"));
    ::CloseHandle(held);
    EXPECT_TRUE(read_ini_file("locked.ini").has_section("s")) << "readable once let go";
#endif
}

TEST_F(Ini, DecodesInTheDefaultEncoding) {
    override_default_encoding(TextEncoding::Cp1252);
    IniFile ini = load("[s]\nname = caf\xE9 \x80\n");
    ASSERT_FALSE(ini.error());
    // Values come out in UTF-8 whatever the file was in: E9 becomes the two bytes of U+00E9, and
    // 80, the euro sign in this code page, the three bytes of U+20AC.
    EXPECT_EQ(ini.value("s", "name"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(load("[s]\nx = \x81\n").value("s", "x"), "\xC2\x81") << "0x81 is U+0081, as on Windows";
    override_default_encoding(TextEncoding::Utf8);
    EXPECT_TRUE(load("[s]\nx = caf\xE9\n").error()) << "not UTF-8";
}

// What Notepad writes today: UTF-8 without a byte-order mark, whatever the
// code page. Text that is not UTF-8 still reads in the code page.
TEST_F(Ini, Utf8TextIsReadAsUtf8InAnyCodePage) {
    for (auto encoding : {TextEncoding::Cp1252, TextEncoding::AnsiCodePage, TextEncoding::Utf8}) {
        override_default_encoding(encoding);
        // The literal is split before the d because a hexadecimal escape takes in as many hex
        // digits as follow, and d is one.
        IniFile ini = load(
            "[s]\npath = C:\\\xC5\x81\xC3\xB3"
            "d\xC5\xBA\n");  // C:\Łódź
        ASSERT_FALSE(ini.error()) << static_cast<int>(encoding);
        EXPECT_EQ(ini.value("s", "path"),
                  "C:\\\xC5\x81\xC3\xB3"
                  "d\xC5\xBA")
            << static_cast<int>(encoding);
    }
    override_default_encoding(TextEncoding::Cp1252);
    // The byte E9 with a line feed after it is not valid UTF-8, so the code page decides.
    EXPECT_EQ(load("[s]\nx = caf\xE9\n").value("s", "x"), "caf\xC3\xA9");
}

// Puts the byte-order mark first and then two bytes for each character: A becomes 00 41 in
// big-endian order and 41 00 in little-endian. It is meant for ASCII, as a byte of a longer UTF-8
// sequence would become a character of its own.
std::string utf16(const std::string& ascii, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
}

// Notepad's byte-order marks: UTF-8's is no text, UTF-16's say how to read.
TEST_F(Ini, ByteOrderMarksTellTheEncoding) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string value;
    };
    // Pieces with zero bytes are built with their length, since a plain literal would end at the
    // first zero. In the last row the units D83D and DE00 form one character, U+1F600, which takes
    // four bytes in UTF-8.
    const Case cases[] = {
        {"UTF-8", "\xEF\xBB\xBF[s]\nx = caf\xC3\xA9\n", "caf\xC3\xA9"},
        {"UTF-8 without a break", "\xEF\xBB\xBF[s]\nx = 1", "1"},
        {"UTF-16 LE", utf16("[s]\r\nx = caf", false) + std::string("\xE9\0\r\0\n\0", 6), "caf\xC3\xA9"},
        {"UTF-16 BE", utf16("[s]\nx = caf", true) + std::string("\0\xE9\0\n", 4), "caf\xC3\xA9"},
        {"UTF-16 LE beyond 16 bits", utf16("[s]\nx = ", false) + std::string("\x3D\xD8\x00\xDE", 4),
         "\xF0\x9F\x98\x80"},
    };
    for (auto encoding : {TextEncoding::Utf8, TextEncoding::Cp1252}) {
        override_default_encoding(encoding);
        for (const auto& c : cases) {
            IniFile ini = load(c.bytes);
            EXPECT_FALSE(ini.error()) << c.name << ": " << ini.error().value_or("");
            // The fallback keeps a failed read from throwing, so the report names the case and the
            // loop goes on.
            EXPECT_EQ(ini.value("s", "x", "missing"), c.value) << c.name;
        }
    }

    // Broken UTF-16: what comes before the faulty line still reads.
    const std::string lone_surrogate = utf16("[s]\nx = 1\ny = ", false) + std::string("\x00\xD8\n\0", 4);
    // The single byte at the end is half a unit, so the last line cannot be decoded.
    const std::string odd_size = utf16("[s]\nx = 1\ny = 2", false) + "\n";
    for (const std::string& bytes : {lone_surrogate, odd_size}) {
        IniFile ini = load(bytes);
        EXPECT_EQ(ini.error(), std::optional<std::string>("t.ini, line 3: text cannot be decoded"));
        EXPECT_EQ(ini.value("s", "x", "missing"), "1");
        EXPECT_FALSE(ini.has_option("s", "y"));
    }
    // The mark only counts at the start.
    EXPECT_TRUE(load("[s]\n\xEF\xBB\xBFx = 1\n").has_option("s", "\xEF\xBB\xBFx"));
}

TEST_F(Ini, IntegerValues) {
    // Underscores may stand singly between digits, so 1_000 passes while 1__0, _1 and 1_ do not.
    // The value of e includes its # two, because a comment needs a line of its own. The value of j
    // is beyond 64 bits. The value of k starts with a line break, which does no harm.
    IniFile ini = load(
        "[s]\n"
        "a = 42\nb = -7\nc = +1_000\nd = 1__0\ne = 3 # two\nf =\ng = 0x10\nh = _1\ni = 1_\n"
        "j = 99999999999999999999\nk =\n  12\n");
    ASSERT_FALSE(ini.error());
    EXPECT_EQ(ini.int_value("s", "a", 0), 42);
    EXPECT_EQ(ini.int_value("s", "b", 0), -7);
    EXPECT_EQ(ini.int_value("s", "c", 0), 1000);
    EXPECT_EQ(ini.int_value("s", "k", 0), 12);
    // The fallback is for a missing key or section. Text that is there but is no integer throws,
    // even though a fallback is given.
    EXPECT_EQ(ini.int_value("s", "absent", 5), 5);
    EXPECT_EQ(ini.int_value("nosection", "a", 6), 6);
    for (const char* key : {"d", "e", "f", "g", "h", "i", "j"})
        EXPECT_THROW(ini.int_value("s", key, 0), ValueFailure) << key;
}

// Where an entry stands, for messages: its key's line, whatever ends the
// lines before it and however the key is written.
TEST_F(Ini, EachEntryKnowsItsLine) {
    const IniFile ini = IniFile::parse(
        "; lab\r\n[s]\r\na = 1\rB = 2\n\n  \nmulti =\n  one\n  two\n\xC3\x84rger = 3\n"
        "Wide =\n  x\n[DEFAULT]\nd = 4\n",
        "lab.ini");
    ASSERT_FALSE(ini.error());
    const std::pair<const char*, const char*> cases[] = {
        {"a", "lab.ini, line 3"},     {"b", "lab.ini, line 4"},
        {"multi", "lab.ini, line 7"}, {"\xC3\xA4rger", "lab.ini, line 10"},
        {"wide", "lab.ini, line 11"}, {"d", "lab.ini, line 14"},
        {"absent", "lab.ini"},
    };
    for (const auto& [key, place] : cases) EXPECT_EQ(ini.place("s", key), place) << key;
    EXPECT_EQ(ini.place("nosection", "a"), "lab.ini");
    const IniFile bad = IniFile::parse("[s]\n\nn = two\nv = 5%\n", "lab.ini");
    // The first pair spells out its type so that the type of the list can be deduced; the second
    // is then given in braces alone.
    for (const auto& [key, message] :
         {std::pair<const char*, const char*>{
              "n", "lab.ini, line 3: 'n' in section 's' is not a usable integer: 'two'"},
          {"v", "lab.ini, line 4: Value of 'v' in section 's' has a '%' that must be written '%%': '%'"}}) {
        try {
            // The two keys fail in different steps: n reads well as text but is no integer, while
            // v fails in its expansion. The casts give both branches the type void, because an
            // integer and a string have no common type to share.
            key == std::string("n") ? static_cast<void>(bad.int_value("s", key, 0))
                                    : static_cast<void>(bad.value("s", key));
            ADD_FAILURE() << key;
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace
}  // namespace trelk
