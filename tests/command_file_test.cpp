/*
 * Takes the launch script through its whole round: make_command_file writes the pre-launch lines
 * and the filled template, get_command_from_file takes the command line back out, and the judging
 * functions hold that line against the template and pick the device URLs from it. Several tests
 * are tables of cases run through one loop. The pretended system and encoding are state shared by
 * these calls, so within a test an override has to come before the calls it is meant for. Tests of
 * failing writes also compare the script's bytes with those from before the call.
 */
#include "launcher/command_file.hpp"

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <regex>
#include <thread>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "test_support.hpp"

namespace trelk {
namespace {

using testing::LogCapture;
using testing::read_bytes;
using testing::read_only_refusal;
using testing::write_bytes;
namespace fs = std::filesystem;

// Adds nothing to its base. The tests use relative names, and several count the entries of ".", so
// they depend on starting in an empty working directory of their own.
class CommandFile : public testing::TempDirTest {};

// The third name stands for a system that gets no treatment of its own: what is not "windows" here
// ends up with the .sh script.
TEST_F(CommandFile, NameFollowsTheSystem) {
    override_system_name("windows");
    EXPECT_EQ(get_command_file_name(), "launch_command.bat");
    override_system_name("linux");
    EXPECT_EQ(get_command_file_name(), "launch_command.sh");
    override_system_name("freebsd");
    EXPECT_EQ(get_command_file_name(), "launch_command.sh");
}

TEST_F(CommandFile, ReadsTheLineAfterThePreLaunchCommand) {
    // Fixed to UTF-8 because one case below needs the byte E9 to be undecodable; in a single-byte
    // code page it could pass as a letter.
    override_command_file_encoding(TextEncoding::Utf8);
    struct Case {
        const char* name;
        std::string bytes;
        std::string command;
    };
    // The pre-launch text "a\nb" takes two lines, so the command is the third. A break after it
    // comes back as one "\n" whichever form the file has, and no break is added where the file
    // ends without one. Thus "\n" means an empty command line, while "" means there is none to be
    // had. One undecodable byte spoils the whole file, even on a line after the command.
    const Case cases[] = {
        {"line feeds", "a\nb\nprog main x\nmore\n", "prog main x\n"},
        {"carriage return and line feed", "a\r\nb\r\nprog x\r\n", "prog x\n"},
        {"lone carriage returns", "a\rb\rprog x\r", "prog x\n"},
        {"last line without break", "a\nb\nprog x", "prog x"},
        {"two lines only", "a\nb\n", ""},
        {"empty third line", "a\nb\n\n", "\n"},
        {"not UTF-8 anywhere", "a\nb\nprog x\n\xE9\n", ""},
        {"UTF-8 text", "\xD0\x94\nb\nprog \xD0\x94\n", "prog \xD0\x94\n"},
    };
    for (const auto& c : cases) {
        write_bytes("cmd.sh", c.bytes);
        EXPECT_EQ(get_command_from_file("cmd.sh", "a\nb"), c.command) << c.name;
    }
    // The pre-launch command's lines come first, however many.
    const std::pair<std::string, std::string> by_pre_launch[] = {{"", "\nprog 0\n"},
                                                                 {"cd", "cd\nprog 1\n"},
                                                                 {"a\nb\nc", "a\nb\nc\nprog 3\n"},
                                                                 {"\n\n", "\n\n\nprog 3\n"}};
    // An empty pre-launch command still takes one line, and "\n\n" takes three, so the lines to
    // skip are the breaks plus one. The expected command is cut from the case's own bytes,
    // starting at "prog"; the "later" line is added to the file alone, to show that reading stops
    // after one line.
    for (const auto& [pre, bytes] : by_pre_launch) {
        write_bytes("cmd.sh", bytes + "later\n");
        EXPECT_EQ(get_command_from_file("cmd.sh", pre), bytes.substr(bytes.rfind("prog"))) << bytes;
    }
    // A path that cannot be read as a file gives an empty command and no exception, the same
    // answer as for a script that is too short.
    EXPECT_EQ(get_command_from_file("missing.sh", "a\nb"), "");
    fs::create_directory("dir.sh");
    EXPECT_EQ(get_command_from_file("dir.sh", "a\nb"), "");
}

TEST_F(CommandFile, JudgesCommandAgainstTemplate) {
    struct Case {
        const char* name;
        std::string command;
        std::string tmpl;
        bool fits;
        // The exact lines expected, in order. A refusal need not explain itself: the template that
        // starts with a space is refused with the opening line alone.
        std::vector<std::string> log;
    };
    const std::string check = "INFO - Check command structure";
    // Elements are split at single spaces, so a tab or carriage return stays inside its element
    // and an empty command is one empty element. The counts are compared first, then the first
    // elements, unless the template's first is a placeholder. That is why "prog other x" fits
    // "prog main {device_url_1}": both have three elements and begin with "prog", and the second
    // is not compared.
    const Case cases[] = {
        {"url with line feed", "prog main --first COM3\n", "prog main --first {device_url_1}", true, {check}},
        {"only first element compared", "prog other x", "prog main {device_url_1}", true, {check}},
        {"first element differs",
         "other main x",
         "prog main {device_url_1}",
         false,
         {check, "INFO - Element mismatch. Expected element: prog, received element: other"}},
        {"one element more",
         "prog main x y\n",
         "prog main {device_url_1}",
         false,
         {check, "INFO - Command structure mismatch", "INFO - Command: ['prog', 'main', 'x', 'y\\n']",
          "INFO - Template: ['prog', 'main', '{device_url_1}']"}},
        {"empty command, one-element template",
         "",
         "prog",
         false,
         {check, "INFO - Element mismatch. Expected element: prog, received element: "}},
        {"empty command, longer template",
         "",
         "prog {device_url_1}",
         false,
         {check, "INFO - Command structure mismatch", "INFO - Command: ['']",
          "INFO - Template: ['prog', '{device_url_1}']"}},
        {"template starting with a space", " x", " {device_url_1}", false, {check}},
        // The line's end is no part of the command: a lab without devices
        // must fit the script written for it.
        {"one element with line feed", "prog\n", "prog", true, {check}},
        {"one other element with line feed",
         "other\n",
         "prog",
         false,
         {check, "INFO - Element mismatch. Expected element: prog, received element: other\n"}},
        {"one element without line feed", "prog", "prog", true, {check}},
        {"placeholder first", "COM3 x\n", "{device_url_1} x", true, {check}},
        {"escapes keep the list on one line",
         "a\tb c\\d\re 'q'",
         "x",
         false,
         {check, "INFO - Command structure mismatch", "INFO - Command: ['a\\tb', 'c\\\\d\\re', '\\'q\\'']",
          "INFO - Template: ['x']"}},
    };
    for (const auto& c : cases) {
        // Made anew in each turn, so that the records compared below are those of one case and not
        // of the cases before it.
        LogCapture log;
        EXPECT_EQ(command_is_valid(c.command, c.tmpl), c.fits) << c.name;
        EXPECT_EQ(log.records(), c.log) << c.name;
    }
}

TEST_F(CommandFile, TakesUrlsAtPlaceholderPositions) {
    EXPECT_EQ(get_device_urls_from_command("prog main --first COM3\n", "prog main --first {device_url_1}"),
              std::vector<std::string>{"COM3"});
    // Split at spaces, the placeholders are elements 1 and 3 of the template, so the URLs are
    // elements 1 and 3 of the command. The last one must lose the whole "\r\n", or the break would
    // become part of the URL.
    EXPECT_EQ(get_device_urls_from_command("p com:///dev/ttyACM0 -x virtual\r\n",
                                           "p {device_url_1} -x {device_url_2}"),
              (std::vector<std::string>{"com:///dev/ttyACM0", "virtual"}));
    // A template without placeholders gives an empty list, as for a lab without devices.
    EXPECT_EQ(get_device_urls_from_command("a b", "a b"), std::vector<std::string>{});
}

// When every device has its flag, each URL belongs to the device whose
// flag it follows, wherever the pair stands among the devices' places.
TEST_F(CommandFile, UrlsAreReadByTheirFlags) {
    const std::string pair = "prog --first {device_url_1} --second {device_url_2} --log-level info";
    // Ordered by device: the first flag belongs to {device_url_1}, the second to {device_url_2}.
    // The URLs come back in this order too, not in the order in which the command has them.
    const std::vector<std::string> flags = {"--first", "--second"};
    const std::string check = "INFO - Check command structure";
    struct Case {
        const char* name;
        std::string command, tmpl;
        std::vector<std::string> args;
        // No value means that the command does not fit the template, which differs from an empty
        // list, the answer for a command that fits but has no devices.
        std::optional<std::vector<std::string>> urls;
        std::vector<std::string> log;
    };
    // With "--second B --first A" the first device gets A, though A stands last. In "prog a X a X
    // B" the flag "a X" would also match at element 1 and take "a" as its URL, leaving "X B"
    // without a flag; the reading in the template's places, X and B, wins. If a flag is empty or
    // used twice, flags cannot tell the devices apart and places decide, so "prog B --first A"
    // yields "--first" and "A", elements 2 and 3.
    const Case cases[] = {
        {"in the template's order",
         "prog --first A --second B --log-level info\n",
         pair,
         flags,
         std::vector<std::string>{"A", "B"},
         {check}},
        {"the pairs swapped",
         "prog --second B --first A --log-level info\n",
         pair,
         flags,
         std::vector<std::string>{"A", "B"},
         {check}},
        {"the last URL with its carriage return",
         "prog --second B --first A\r",
         "prog --first {device_url_1} --second {device_url_2}",
         flags,
         std::vector<std::string>{"A", "B"},
         {check}},
        {"a flag misspelt",
         "prog --frist A --second B --log-level info\n",
         pair,
         flags,
         std::nullopt,
         {check, "INFO - Element mismatch. Expected element: --first, received element: --frist"}},
        {"one flag twice",
         "prog --first A --first B --log-level info\n",
         pair,
         flags,
         std::nullopt,
         {check, "INFO - Element mismatch. Expected element: --second, received element: --first"}},
        {"a flag where a URL stands",
         "prog A --first --second B --log-level info\n",
         pair,
         flags,
         std::nullopt,
         {check, "INFO - Element mismatch. Expected element: --first, received element: A"}},
        {"flags of several elements",
         "prog -d valve B -d pump A\n",
         "prog -d pump {device_url_1} -d valve {device_url_2}",
         {"-d pump", "-d valve"},
         std::vector<std::string>{"A", "B"},
         {check}},
        {"flags of different lengths",
         "prog --b -x B --a A\n",
         "prog --a {device_url_1} --b -x {device_url_2}",
         {"--a", "--b -x"},
         std::vector<std::string>{"A", "B"},
         {check}},
        {"a flag holding another's words, in its place",
         "prog a X a X B\n",
         "prog a {device_url_1} a X {device_url_2}",
         {"a", "a X"},
         std::vector<std::string>{"X", "B"},
         {check}},
        {"the same flag for both: by place",
         "prog --pump B --pump A\n",
         "prog --pump {device_url_1} --pump {device_url_2}",
         {"--pump", "--pump"},
         std::vector<std::string>{"B", "A"},
         {check}},
        {"a device without flag: by place",
         "prog B --first A\n",
         "prog --first {device_url_1} {device_url_2}",
         {"--first", ""},
         std::vector<std::string>{"--first", "A"},
         {check}},
        {"not the template's count",
         "prog --first A\n",
         pair,
         flags,
         std::nullopt,
         {check, "INFO - Command structure mismatch", "INFO - Command: ['prog', '--first', 'A\\n']",
          "INFO - Template: ['prog', '--first', '{device_url_1}', '--second', '{device_url_2}', "
          "'--log-level', "
          "'info']"}},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        EXPECT_EQ(device_urls_of_command(c.command, c.tmpl, c.args), c.urls) << c.name;
        EXPECT_EQ(log.records(), c.log) << c.name;
    }
}

TEST_F(CommandFile, WritesPreLaunchCommandAndFilledTemplate) {
    struct Case {
        const char* name;
        const char* system;
        std::string pre;
        std::string tmpl;
        std::vector<std::string> urls;
        std::string bytes;
    };
    // The placeholder is replaced as plain text, so in "{device_url_1}} {device_url_1" the first
    // occurrence becomes "U}" and the unclosed one stays. An empty pre-launch command leaves an
    // empty first line, which the reader counts on when it skips to the command. For Windows the
    // breaks of the pre-launch text become "\r\n" as well, not just the one after the command.
    const Case cases[] = {
        {"two-line pre-launch",
         "linux",
         "cd /opt\nsource env",
         "prog {device_url_1} -x {device_url_2}",
         {"com:///dev/ttyACM0", "none"},
         "cd /opt\nsource env\nprog com:///dev/ttyACM0 -x none\n"},
        {"empty pre-launch still takes its line",
         "linux",
         "",
         "p {device_url_1}",
         {"virtual"},
         "\np virtual\n"},
        {"other braces stay literal",
         "linux",
         "a\nb",
         "p {x} {device_url_1}} {device_url_1",
         {"U"},
         "a\nb\np {x} U} {device_url_1\n"},
        {"extra urls ignored", "linux", "a\nb", "p", {"U", "V"}, "a\nb\np\n"},
        {"windows line breaks",
         "windows",
         "@echo off\nset X=1",
         "prog {device_url_1}",
         {"com:\\\\.\\COM3"},
         "@echo off\r\nset X=1\r\nprog com:\\\\.\\COM3\r\n"},
    };
    for (const auto& c : cases) {
        // The pretended system decides the line breaks, not the file's extension: the Windows case
        // writes to out.sh too.
        override_system_name(c.system);
        LaunchInfo info;
        info.pre_launch_command = c.pre;
        info.template_ = c.tmpl;
        info.device_urls = c.urls;
        make_command_file("out.sh", info);
        EXPECT_EQ(read_bytes("out.sh"), c.bytes) << c.name;
    }
}

TEST_F(CommandFile, WrittenFileReadsBackAsItsCommand) {
    for (const char* system : {"linux", "windows"}) {
        override_system_name(system);
        LaunchInfo info;
        info.pre_launch_command = "one\ntwo";
        info.template_ = "prog --port {device_url_1}";
        info.device_urls = {"com:///dev/ttyUSB0"};
        make_command_file("rt.sh", info);
        const std::string command = get_command_from_file("rt.sh", info.pre_launch_command);
        // The command comes back with "\n" on both systems, although the Windows script holds
        // "\r\n". The judging functions can therefore work on it without knowing which system
        // wrote it.
        EXPECT_EQ(command, "prog --port com:///dev/ttyUSB0\n") << system;
        EXPECT_TRUE(command_is_valid(command, info.template_));
        EXPECT_EQ(get_device_urls_from_command(command, info.template_), info.device_urls);
    }
}

// The script that was judged is the one written: one put in its place since
// it was read (by another program, or a user) is left as it is, and so is
// the script; the next run judges the new one.
TEST_F(CommandFile, AScriptReplacedSinceItWasReadIsNotWritten) {
    // The read and the write are linked by nothing but the file's name: no value is passed from
    // one call to the other. The order of the calls is therefore what this test is about: read,
    // replace, refused write, read again, accepted write.
    const std::string name = get_command_file_name();
    LaunchInfo info;
    info.template_ = "prog {device_url_1}";
    info.device_urls = {"virtual"};
    write_bytes(name, "\nprog none\n");
    // Reading is what ties the later write to this very script. The nine characters compared are
    // "prog none", without the line break.
    EXPECT_EQ(get_command_from_file(name, "").substr(0, 9), "prog none");
    write_bytes("theirs", "\nprog theirs\n");
    // A rename puts a different file under the name, instead of new bytes into the same file.
    fs::rename("theirs", name);
    try {
        make_command_file(name, info);
        ADD_FAILURE() << "written over a script that was not read";
    } catch (const RuntimeFailure& e) {
        EXPECT_NE(std::string(e.what()).find("another file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_bytes(name), "\nprog theirs\n");
    // Reading the new script makes it the one that was judged, so the write after it goes through.
    EXPECT_EQ(get_command_from_file(name, "").substr(0, 11), "prog theirs");
    make_command_file(name, info);
    EXPECT_EQ(get_device_urls_from_command(get_command_from_file(name, ""), info.template_),
              info.device_urls);
}

// Whatever the number of lines the pre-launch command takes, the command line
// is the one right after them, on either platform's line breaks.
TEST_F(CommandFile, ScriptReadsBackAsWrittenForAnyPreLaunchCommand) {
    // Writer and reader must count the lines of this text alike, or the command is looked for one
    // line off. "a\r\nb" has one break and takes two lines, "a\rb" also takes two, and "ends in a
    // break\n" takes two, of which the second is empty.
    const char* const pre_launch_commands[] = {
        "",
        "cd /lab",
        "one\ntwo",
        "one\ntwo\nthree",
        "a\nb\nc\nd\ne",
        "\nafter an empty line",
        "ends in a break\n",
        "a\r\nb",
        "a\rb",
        "\n\n",
    };
    for (const char* system : {"linux", "windows"}) {
        override_system_name(system);
        for (const char* pre : pre_launch_commands) {
            LaunchInfo info;
            info.pre_launch_command = pre;
            info.template_ = "prog --port {device_url_1}";
            info.device_urls = {"com:///dev/ttyUSB0"};
            make_command_file("rt.sh", info);
            const std::string command = get_command_from_file("rt.sh", pre);
            // PrintToString shows the line breaks of the pre-launch text as escapes, so a failing
            // case can be told from the others.
            EXPECT_EQ(command, "prog --port com:///dev/ttyUSB0\n")
                << system << " " << ::testing::PrintToString(pre);
        }
    }
}

// cmd.exe reads a batch file in the console's (OEM) code page, not in the
// ANSI one; where Windows is pretended, cp437 stands in for it.
TEST_F(CommandFile, WindowsScriptIsInTheConsoleCodePage) {
#ifdef _WIN32
    // The real console code page: the bytes below are those of the US's and
    // Western Europe's.
    if (::GetOEMCP() != 437 && ::GetOEMCP() != 850) GTEST_SKIP() << "console code page " << ::GetOEMCP();
#endif
    override_system_name("windows");
    LaunchInfo info;
    // The letter is two bytes in UTF-8, C3 BC, and the single byte 81 in code pages 437 and 850.
    // In the ANSI code page 1252 it would be FC, so the bytes compared below tell which of the two
    // kinds was used.
    info.pre_launch_command = "rem M\xC3\xBCller\nset A=1";  // Müller
    info.template_ = "prog {device_url_1} M\xC3\xBCller.txt";
    info.device_urls = {"virtual"};
    make_command_file("launch_command.bat", info);
    EXPECT_EQ(read_bytes("launch_command.bat"), "rem M\x81ller\r\nset A=1\r\nprog virtual M\x81ller.txt\r\n");
    const std::string command = get_command_from_file("launch_command.bat", info.pre_launch_command);
    EXPECT_EQ(command, "prog virtual M\xC3\xBCller.txt\n") << "read back in the code page it was written in";
    EXPECT_TRUE(command_is_valid(command, info.template_));

    // The euro sign has no code in cp437: nothing is written.
    const std::string old = read_bytes("launch_command.bat");
    // The URL alone changes; the old bytes must survive whole, so the text has to be encoded
    // before the script is touched.
    info.device_urls = {"\xE2\x82\xAC"};
    EXPECT_THROW(make_command_file("launch_command.bat", info), RuntimeFailure);
    EXPECT_EQ(read_bytes("launch_command.bat"), old);

#ifndef _WIN32
    // Linux keeps UTF-8 both ways.
    override_system_name("linux");
    info.device_urls = {"virtual"};
    make_command_file("launch_command.sh", info);
    EXPECT_EQ(read_bytes("launch_command.sh"),
              "rem M\xC3\xBCller\nset A=1\nprog virtual M\xC3\xBCller.txt\n");
#endif
}

#ifndef _WIN32
// POSIX modes and umask; symlinks need a privilege on Windows.
TEST_F(CommandFile, ReplacingKeepsModeAndFollowsSymlinks) {
    LaunchInfo info;
    info.template_ = "p {device_url_1}";
    info.device_urls = {"virtual"};

    write_bytes("exec.sh", "old\n");
    ::chmod("exec.sh", 0751);
    // The script's mode must be carried over to what replaces it: 0751 is neither the 0644 that a
    // new file gets below nor what a private temporary file would have.
    make_command_file("exec.sh", info);
    struct stat st {};
    ASSERT_EQ(::stat("exec.sh", &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permission bits with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    // A new script gets the ordinary mode, 0666 without the bits of the umask: 0666 less 022 is
    // 0644. The umask belongs to the whole process, so it is put back right after the call.
    mode_t mask = ::umask(022);
    make_command_file("new.sh", info);
    ::umask(mask);
    ASSERT_EQ(::stat("new.sh", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    fs::create_directory("real");
    write_bytes("real/target.sh", "old\n");
    fs::create_symlink("real/target.sh", "link.sh");
    make_command_file("link.sh", info);
    // The link must still be a link, with the new text in its target; replacing the link itself
    // would leave the target old.
    EXPECT_TRUE(fs::is_symlink("link.sh"));
    EXPECT_EQ(read_bytes("real/target.sh"), "\np virtual\n");

    size_t files = 0;
    // Links are ruled out first, because is_regular_file follows them and would count link.sh. The
    // folder "real" is not entered, which leaves exec.sh and new.sh, two files.
    for (auto& e : fs::directory_iterator(".")) files += e.is_symlink() || !e.is_regular_file() ? 0 : 1;
    EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}
#else
// The marks that Explorer shows (hidden, system) stay on the script.
TEST_F(CommandFile, ReplacingKeepsTheScriptsAttributes) {
    write_bytes("launch_command.bat", "old\r\n");
    const DWORD marks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(::SetFileAttributesW(L"launch_command.bat", marks));
    LaunchInfo info;
    info.template_ = "p {device_url_1}";
    info.device_urls = {"virtual"};
    make_command_file("launch_command.bat", info);
    EXPECT_EQ(read_bytes("launch_command.bat"), "\r\np virtual\r\n");
    const DWORD after = ::GetFileAttributesW(L"launch_command.bat");
    // Just the two marks are compared, since other attributes, such as the archive bit, may change
    // with a write.
    EXPECT_EQ(after & marks, marks) << after;
    ::SetFileAttributesW(L"launch_command.bat", FILE_ATTRIBUTE_NORMAL);
}
#endif

// A script without any write bit, or on Windows marked read-only, is left
// alone whoever runs the launcher: root too, whom no mode would stop.
TEST_F(CommandFile, ReadOnlyScriptIsLeftAsItWas) {
    const std::string old = "keep\nthis\nprog x\n";
    for (const char* system : {"linux", "windows"}) {
        override_system_name(system);
        const std::string name = get_command_file_name();
        write_bytes(name, old);
        // All three write bits go, the group's and the others' included, because one that remained
        // would make the script count as writable.
        fs::permissions(name, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        const auto mode = fs::status(name).permissions();
        LaunchInfo info;
        info.template_ = "p {device_url_1}";
        info.device_urls = {"virtual"};
        const std::string refusal = read_only_refusal(name);
        // The refusal can be asked for without writing, and its text must be the same as that of
        // the exception thrown below.
        EXPECT_EQ(write_refusal(name), refusal) << system;
        try {
            make_command_file(name, info);
            ADD_FAILURE() << system << ": a read-only script was written";
        } catch (const RuntimeFailure& e) {
            EXPECT_EQ(e.what(), refusal) << system;
        }
        EXPECT_EQ(read_bytes(name), old) << system;
        EXPECT_EQ(fs::status(name).permissions(), mode) << system;
        EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1)
            << system << ": no temporary file is left behind";
        // The two systems use different script names, so this one has to go before the next turn,
        // or the count of one entry would fail. It gets its write bit back first, because Windows
        // may refuse to delete a read-only file.
        fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(name);
    }
}

// Two launchers in one folder, each writing its own script: whichever wins,
// the script is one of the two, whole.
TEST_F(CommandFile, TwoWritersAtOnceNeverMixTheScript) {
    const std::string name = get_command_file_name();
    LaunchInfo a;
    // The long line makes one script much larger than the other, so a short script written over a
    // long one, or a half-written one, would match neither expected text.
    a.pre_launch_command = "cd /lab\nset MODE=" + std::string(3000, 'a');
    a.template_ = "prog main --pump {device_url_1} --valve {device_url_2}";
    a.device_urls = {"com:///dev/ttyACM0", "virtual"};
    LaunchInfo b = a;
    b.pre_launch_command = "cd /lab";
    b.device_urls = {"none", "none"};
    // The expected bytes come from the same writer, run alone. Its file is removed before the
    // race, because each pair checks that the script is the folder's one entry.
    auto text_of = [&](const LaunchInfo& info) {
        make_command_file("expected", info);
        return read_bytes("expected");
    };
    const std::string text_a = text_of(a);
    const std::string text_b = text_of(b);
    fs::remove("expected");

    // Which thread wins differs from run to run, so the race is repeated.
    for (int pair = 0; pair < 60; ++pair) {
        // A starting gate: each thread adds one and then spins until it sees two, so that both
        // enter the writer at nearly the same moment.
        std::atomic<int> ready{0};
        std::string failure_a, failure_b;
        auto writer = [&](const LaunchInfo& info, std::string& failure) {
            return std::thread([&] {
                ++ready;
                while (ready < 2) std::this_thread::yield();
                // An exception that left the thread's function would end the process, so the
                // message is kept and checked after the join. Each thread writes to a string of
                // its own, which needs no lock.
                try {
                    make_command_file(name, info);
                } catch (const RuntimeFailure& e) {
                    failure = e.what();
                }
            });
        };
        std::thread first = writer(a, failure_a);
        std::thread second = writer(b, failure_b);
        first.join();
        second.join();
        const std::string script = read_bytes(name);
        ASSERT_TRUE(script == text_a || script == text_b) << "pair " << pair << ": " << script.substr(0, 80);
        EXPECT_EQ(failure_a, "") << "pair " << pair;
        EXPECT_EQ(failure_b, "") << "pair " << pair;
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator("."))
            entries.push_back(entry.path().filename().u8string());
        ASSERT_EQ(entries, std::vector<std::string>{name})
            << "pair " << pair << ": no temporary file is left behind";
    }
}

// A user's own file, or folder, of a name that an older version used for its
// temporary file is none of the writer's business.
TEST_F(CommandFile, UsersFilesBesideTheScriptAreLeftAlone) {
    const std::string name = get_command_file_name();
    const std::string beside = name + ".tmp-trelk";
    LaunchInfo info;
    info.template_ = "p {device_url_1}";
    info.device_urls = {"virtual"};
    write_bytes(name, "old\n");
    write_bytes(beside, "the user's notes\n");
    make_command_file(name, info);
    EXPECT_EQ(read_bytes(beside), "the user's notes\n");
    EXPECT_EQ(get_command_from_file(name, ""), "p virtual\n");

    fs::remove(beside);
    fs::create_directory(beside);
    // A different URL shows that the second write took place; with the old one, the script from
    // the first write would pass as well.
    info.device_urls = {"none"};
    make_command_file(name, info);
    EXPECT_TRUE(fs::is_directory(beside));
    EXPECT_EQ(get_command_from_file(name, ""), "p none\n");
}

// A failure names the system's reason, not only a number.
// A URL is one word to the shell, or it is not written: a port named to run
// a command would run it each time the lab starts. Ordinary URLs are
// written as they always were.
TEST_F(CommandFile, AUrlTheShellWouldReadIsNeverWritten) {
    struct Case {
        const char* system;
        std::string url;
        // Besides these two, "?" stands for a refusal whose beginning alone is checked, as used
        // for the single characters added below.
        std::string refusal;  // after "the URL "; empty: written as it is
    };
    // The message names the first character refused: the URL with ";touch${IFS}x;" is reported for
    // its ";", not for the "$" after it. Control characters are shown as escapes. Each system has
    // its own set, so ";", "(", "*" and "$" are written as they are for cmd but refused for sh.
    std::vector<Case> cases = {
        {"linux", "com:///dev/ttyACM0", ""},
        {"linux", "com:///dev/serial/by-id/usb-Volmi_Pump_1.0-if00:x+y,z=%@^", ""},
        {"linux", "virtual", ""},
        {"linux", "none", ""},
        {"linux", "com:///dev/ttyX;touch${IFS}x;",
         "'com:///dev/ttyX;touch${IFS}x;' of device 2 holds ';', which sh would read as more than a URL"},
        {"linux", "com:///dev/ttyX\r",
         "'com:///dev/ttyX\\r' of device 2 holds '\\r', which sh would read as more than a URL"},
        {"linux", "com:///dev/tty\x1b]0;",
         "'com:///dev/tty\\x1b]0;' of device 2 holds '\\x1b', which sh would read as more than a URL"},
        {"windows", "com:\\\\.\\COM3", ""},
        {"windows", "com:\\\\.\\COM3;x(y)*$", ""},
        {"windows", "com:\\\\.\\COM3&calc",
         "'com:\\\\.\\COM3&calc' of device 2 holds '&', which cmd would read as more than a URL"},
        {"windows", "com:\\\\.\\%PATH%",
         "'com:\\\\.\\%PATH%' of device 2 holds '%', which cmd would read as more than a URL"},
    };
#ifndef _WIN32
    // Written in the system's encoding: Windows' code page may not hold it.
    cases.push_back({"linux", "com:///dev/tty\xD0\x94", ""});
#endif
    // Every character the shell reads, anywhere in the URL.
    for (char c : std::string(" \t\n;&|<>()$`\\\"'*?[]#~{}!"))
        cases.push_back({"linux", std::string("com:///dev/tty") + c + "x", "?"});
    // No parentheses, semicolon or backslash here: the table above has them in Windows URLs that
    // must be written unchanged.
    for (char c : std::string(" \t\n%^&|<>\"!"))
        cases.push_back({"windows", std::string("com:\\\\.\\COM") + c + "3", "?"});
    for (const auto& c : cases) {
        override_system_name(c.system);
        const std::string name = get_command_file_name();
        // Made into a string first, since comparing two char pointers with == would compare
        // addresses and not text.
        const std::string breaks = std::string(c.system) == "windows" ? "\r\n" : "\n";
        const std::string old = "cd /lab" + breaks + breaks + "keep" + breaks;
        write_bytes(name, old);
        LaunchInfo info;
        info.template_ = "prog --first {device_url_1} --second {device_url_2}";
        // The URL under test is the second, which is why the refusals speak of device 2. The first
        // is ordinary, so the check has to go past it.
        info.device_urls = {"none", c.url};
        try {
            // Either outcome is checked in full. If the call returns, the case must have expected
            // that and the file holds the new command; if it throws, a refusal must have been
            // expected and the old bytes are still there.
            make_command_file(name, info);
            EXPECT_EQ(c.refusal, "") << c.url << " was written";
            EXPECT_EQ(read_bytes(name), breaks + "prog --first none --second " + c.url + breaks) << c.url;
        } catch (const RuntimeFailure& e) {
            EXPECT_NE(c.refusal, "") << c.url << ": " << e.what();
            const std::string start = "Cannot write " + name + ": the URL ";
            if (c.refusal == "?")
                EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
            else
                EXPECT_EQ(std::string(e.what()), start + c.refusal) << c.url;
            EXPECT_EQ(read_bytes(name), old) << c.url;
        }
        fs::remove(name);
    }
}

// A script of 16 MiB whose command line is spaces is millions of empty
// elements: judged without a string for each, and logged in a few KiB.
TEST_F(CommandFile, AHugeCommandIsLoggedInAFewKilobytes) {
    // 16 << 20 is 16777216 spaces, which split into 16777217 empty elements, one more than the
    // spaces. The log lists 512 of them and gives the other 16776705 as a number.
    const std::string spaces(16 << 20, ' ');
    // Long enough to be cut in the log: 1024 bytes are shown and the other 98976 are counted.
    const std::string word(100000, 'x');
    struct Case {
        std::string command, tmpl;
        std::string ends;  // how the longest line ends
    };
    const Case cases[] = {
        {spaces, "prog {device_url_1}",
         "... (" + std::to_string(spaces.size() + 1 - 512) + " elements more)]"},
        {word + " x", "prog {device_url_1}", "... (" + std::to_string(word.size() - 1024) + " bytes more)"},
        {word, "prog", "... (" + std::to_string(word.size() - 1024) + " bytes more)"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(command_is_valid(c.command, c.tmpl));
        // Without flags the URLs would be taken by place, but the command does not fit, so there
        // is no value. Its log lines join those of the call above, and the longest line is sought
        // among both.
        EXPECT_FALSE(device_urls_of_command(c.command, c.tmpl, {}));
        std::string longest;
        for (const auto& line : log.records())
            if (line.size() > longest.size()) longest = line;
        EXPECT_LT(longest.size(), 4096u) << longest.substr(0, 200);
        EXPECT_GE(longest.size(), c.ends.size());
        // The min keeps the start position from wrapping below zero when a line is shorter than
        // its expected end: EXPECT_GE reports that but does not stop the test, and substr would
        // throw.
        EXPECT_EQ(longest.substr(longest.size() - std::min(longest.size(), c.ends.size())), c.ends)
            << longest.substr(0, 200);
    }
    // Fitting, the URL is whole, however long.
    EXPECT_EQ(get_device_urls_from_command("prog " + word, "prog {device_url_1}"),
              std::vector<std::string>{word});
}

TEST_F(CommandFile, FailedWriteSaysWhy) {
    LaunchInfo info;
    info.template_ = "p";
    try {
        make_command_file("no/such/dir/" + get_command_file_name(), info);
        ADD_FAILURE() << "written into a folder that does not exist";
    } catch (const RuntimeFailure& e) {
        const std::string message = e.what();
        EXPECT_TRUE(
            std::regex_search(message, std::regex("^Cannot write .*launch_command\\.(sh|bat): .*[a-z]{4}")))
            << message;
        // A bare "error 2" would satisfy the pattern above, whose four letters "erro" supplies, so
        // that form has to be ruled out separately.
        EXPECT_FALSE(std::regex_search(message, std::regex("error [0-9]+$"))) << message;
    }
}

TEST_F(CommandFile, FailedWriteKeepsTheOldFile) {
    const std::string old = "keep\nthis\nprog x\n";
    write_bytes("launch_command.sh", old);

    // Two placeholders and one URL: the opposite of extra URLs, which are ignored, a missing one
    // stops the write.
    LaunchInfo missing_url;
    missing_url.template_ = "p {device_url_1} {device_url_2}";
    missing_url.device_urls = {"virtual"};
    EXPECT_THROW(make_command_file("launch_command.sh", missing_url), RuntimeFailure);

    override_system_name("windows");
    LaunchInfo unencodable;
    unencodable.template_ = "p {device_url_1}";
    // A Cyrillic letter in valid UTF-8, which Windows-1252 has no code for. The failure therefore
    // comes from encoding the text, not from decoding it.
    unencodable.device_urls = {"\xD0\x94"};
    override_default_encoding(TextEncoding::Cp1252);
    EXPECT_THROW(make_command_file("launch_command.sh", unencodable), RuntimeFailure);
    // Both overrides are taken back, so that the cases below fail for their own reasons and not
    // for the code page.
    override_default_encoding(std::nullopt);
    override_system_name("linux");

    // Whatever the encoding, text that is not UTF-8 is never written in part.
    LaunchInfo broken;
    broken.template_ = "p {device_url_1}";
    // The literal is in two pieces because a hex escape takes as many hex digits as follow:
    // "\xE9def" would be one escape, not the byte E9 and three letters.
    broken.device_urls = {
        "abc\xE9"
        "def"};
    EXPECT_THROW(make_command_file("launch_command.sh", broken), RuntimeFailure);

    LaunchInfo fine;
    fine.template_ = "p";
    EXPECT_THROW(make_command_file("no/such/dir/launch_command.sh", fine), RuntimeFailure);
    EXPECT_EQ(read_bytes("launch_command.sh"), old);
    // One entry means that none of the four failures left a temporary file, and that the missing
    // folder was not created on the way.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace trelk
