#include "common/ini.hpp"

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/failures.hpp"
#include "test_support.hpp"

namespace trelk {
namespace {

using testing::write_bytes;

class Ini : public testing::TempDirTest {
protected:
    IniFile load(const std::string& text) {
        write_bytes("t.ini", text);
        return read_ini_file("t.ini");
    }
};

TEST_F(Ini, EntriesKeysAndSections) {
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
    ASSERT_FALSE(ini.error()) << *ini.error();
    EXPECT_EQ(ini.value("Commands", "LAUNCH_command"), "prog  --x");
    EXPECT_EQ(ini.value("Commands", "launch_file"), "main=1:2");
    EXPECT_EQ(ini.value("Commands", "spaced key"), "v # not a comment ; nor this");
    EXPECT_EQ(ini.value(" Commands ", "x"), "y");
    EXPECT_FALSE(ini.has_option("Commands", "x"));
    EXPECT_TRUE(ini.has_section("a"));
    EXPECT_EQ(ini.value("a", "k"), "");
    EXPECT_FALSE(ini.has_section("commands"));
    EXPECT_EQ(ini.section_names(), (std::vector<std::string>{"Commands", " Commands ", "a"}));
    EXPECT_EQ(ini.keys("Commands"),
              (std::vector<std::string>{"launch_command", "launch_file", "spaced key"}));
}

TEST_F(Ini, DefaultEntriesShowInEverySectionAfterOwnOnes) {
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
    EXPECT_EQ(ini.keys("s"), (std::vector<std::string>{"own", "z", "shared", "late"}));
    EXPECT_EQ(ini.value("s", "own"), "mine");
    EXPECT_EQ(ini.value("s", "shared"), "d");
    EXPECT_TRUE(ini.has_option("s", "late"));
    EXPECT_FALSE(ini.has_section("DEFAULT"));
    EXPECT_FALSE(ini.has_option("missing", "shared"));
    EXPECT_EQ(ini.value("missing", "shared", "fb"), "fb") << "a missing section gives the fallback";
    EXPECT_EQ(ini.value("s", "absent", "fb"), "fb");
    EXPECT_THROW(ini.value("s", "absent"), ConfigFailure);
    EXPECT_THROW(ini.value("missing", "shared"), ConfigFailure);
    EXPECT_EQ(ini.default_keys(), (std::vector<std::string>{"shared", "own", "late"}));
}

TEST_F(Ini, MultiLineValues) {
    struct Case {
        std::string body;
        std::string expected;
    };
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
    std::string chain = "[s]\nv0 = end\n";
    for (int i = 1; i <= 11; ++i)
        chain += "v" + std::to_string(i) + " = %(v" + std::to_string(i - 1) + ")s%%\n";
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
    ASSERT_FALSE(ini.error());
    EXPECT_EQ(ini.value("s", "path"), "/opt/bin");
    EXPECT_EQ(ini.value("s", "pct"), "100%");
    EXPECT_EQ(ini.value("s", "nested"), "/opt/bin:100%");
    EXPECT_EQ(ini.value("t", "path"), "/usr/lib");
    for (const char* key : {"bad", "badref", "self", "ping", "syntax", "other"}) {
        EXPECT_THROW(ini.value("s", key), ConfigFailure) << key;
        EXPECT_THROW(ini.value("s", key, "fallback"), ConfigFailure) << "no fallback covers " << key;
    }

    IniFile deep = load(chain);
    // v10 takes ten levels (v1 is the tenth); v11 would need an eleventh.
    EXPECT_EQ(deep.value("s", "v10"), "end" + std::string(10, '%'));
    EXPECT_THROW(deep.value("s", "v11"), ConfigFailure);
}

TEST_F(Ini, FileErrorsKeepWhatWasReadBefore) {
    override_default_encoding(TextEncoding::Utf8);  // one that has bytes that do not decode
    struct Case {
        std::string text;
        bool keeps_a;
    };
    const Case cases[] = {
        {"a = 1\n[s]\n", false},
        {"\xEF\xBB\xBF[s]\na = 1\n", false},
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
    write_bytes("bad.ini", "junk\n");
    EXPECT_THROW(read_ini_file_strict("bad.ini"), ConfigFailure);
}

TEST_F(Ini, UnreadableFilesReadAsEmpty) {
    EXPECT_FALSE(read_ini_file("missing.ini").error());
    EXPECT_TRUE(read_ini_file("missing.ini").section_names().empty());
    std::filesystem::create_directory("dir.ini");
    EXPECT_FALSE(read_ini_file("dir.ini").error());
    EXPECT_NO_THROW(read_ini_file_strict("dir.ini"));
#ifndef _WIN32
    // POSIX: a file without read permission (which root reads all the same).
    if (::geteuid() != 0) {
        write_bytes("locked.ini", "[s]\na = 1\n");
        ::chmod("locked.ini", 0);
        EXPECT_FALSE(read_ini_file("locked.ini").has_section("s"));
    }
#else
    // Windows: a file that another program holds open without sharing it.
    HANDLE held = ::CreateFileW(L"locked.ini", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    DWORD written = 0;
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
    EXPECT_EQ(ini.value("s", "name"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(load("[s]\nx = \x81\n").value("s", "x"), "\xC2\x81") << "0x81 is U+0081, as on Windows";
    override_default_encoding(TextEncoding::Utf8);
    EXPECT_TRUE(load("[s]\nx = caf\xE9\n").error()) << "not UTF-8";
}

TEST_F(Ini, IntegerValues) {
    IniFile ini = load(
        "[s]\n"
        "a = 42\nb = -7\nc = +1_000\nd = 1__0\ne = 3 # two\nf =\ng = 0x10\nh = _1\ni = 1_\n"
        "j = 99999999999999999999\nk =\n  12\n");
    ASSERT_FALSE(ini.error());
    EXPECT_EQ(ini.int_value("s", "a", 0), 42);
    EXPECT_EQ(ini.int_value("s", "b", 0), -7);
    EXPECT_EQ(ini.int_value("s", "c", 0), 1000);
    EXPECT_EQ(ini.int_value("s", "k", 0), 12);
    EXPECT_EQ(ini.int_value("s", "absent", 5), 5);
    EXPECT_EQ(ini.int_value("nosection", "a", 6), 6);
    for (const char* key : {"d", "e", "f", "g", "h", "i", "j"})
        EXPECT_THROW(ini.int_value("s", key, 0), ValueFailure) << key;
}

}  // namespace
}  // namespace trelk
