/*
 * Checks how launch.ini in the current folder becomes a LaunchInfo: a command template with one
 * placeholder per device, the device types, the pre-launch command and a few options. Each test
 * writes the file, calls get_launch_info_from_config, and compares the result with the log and,
 * where asked for, the list of warnings for the user. Faults fall into two groups: a bad device
 * count or a bad '%' in a command ends the run with an exception, while a missing or half-read
 * file and bad optional settings give warnings and defaults. The log is captured before the call,
 * and its order counts.
 */
#include "launcher/launch_config.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/failures.hpp"
#include "test_support.hpp"

namespace trelk {
namespace {

using testing::LogCapture;
using testing::write_bytes;

class LaunchConfig : public testing::TempDirTest {};

TEST_F(LaunchConfig, BuildsTemplateTypesAndPreLaunchCommand) {
    struct Case {
        const char* name;
        std::string commands;
        std::string tmpl;
        std::vector<std::string> types;
        std::int64_t num_devices;
        std::string pre_launch;
    };
    // The parts are joined by single spaces in the order command, file, devices, additional
    // arguments. An argument stands just before the placeholder of its own device, so --first
    // comes before {device_url_1} and the second device has none. The space before a placeholder
    // or before additional_args is there even when nothing precedes it, but launch_file alone gets
    // none.
    const Case cases[] = {
        {"full example",
         "launch_command = prog\nlaunch_file = main\nnum_devices = 2\ndevice_arg_1 = --first\n"
         "device_type_1 = a\ndevice_type_2 = b\nadditional_args = --quiet\n",
         "prog main --first {device_url_1} {device_url_2} --quiet",
         {"a", "b"},
         2,
         ""},
        {"only launch_file", "launch_file = main.py\n", "main.py", {}, 0, ""},
        {"one device, nothing before", "num_devices = 1\n", " {device_url_1}", {""}, 1, ""},
        {"only additional_args", "additional_args = --quiet\n", " --quiet", {}, 0, ""},
        {"zero devices ignores device keys",
         "launch_command = p\nnum_devices = 0\ndevice_arg_1 = x\ndevice_type_1 = a\n",
         "p",
         {},
         0,
         ""},
        {"negative count acts as none",
         "launch_command = p\nnum_devices = -3\ndevice_type_1 = a\n",
         "p",
         {},
         -3,
         ""},
        {"each device keeps its position",
         "launch_command = p\nnum_devices = 4\ndevice_type_1 = a\ndevice_type_3 = c\ndevice_type_4 =\n",
         "p {device_url_1} {device_url_2} {device_url_3} {device_url_4}",
         {"a", "", "c", ""},
         4,
         ""},
        {"keys are case-insensitive",
         "LAUNCH_COMMAND = p\nNum_Devices = 1_0\nDEVICE_TYPE_1 = a\n",
         "p {device_url_1} {device_url_2} {device_url_3} {device_url_4} {device_url_5} {device_url_6} "
         "{device_url_7} {device_url_8} {device_url_9} {device_url_10}",
         {"a", "", "", "", "", "", "", "", "", ""},
         10,
         ""},
        {"two-line pre-launch command",
         "pre_launch_command = cd /opt\n  source env.sh\n",
         "",
         {},
         0,
         "cd /opt\nsource env.sh"},
        {"pre-launch command starting empty",
         "pre_launch_command =\n  one\n  two\n",
         "",
         {},
         0,
         "\none\ntwo"},
        {"doubled percent signs", "pre_launch_command = set X=%%PATH%%\n", "", {}, 0, "set X=%PATH%"},
        {"inner spaces and braces kept",
         "launch_command = prog {literal} x\nlaunch_file = a  b\n",
         "prog {literal} x a  b",
         {},
         0,
         ""},
    };
    for (const auto& c : cases) {
        write_bytes("launch.ini", "[Commands]\n" + c.commands);
        LaunchInfo info = get_launch_info_from_config();
        EXPECT_EQ(info.template_, c.tmpl) << c.name;
        // There is one type for each device, empty where the file gives none, so that a position
        // in the list matches a device number. With a count of zero or below the list is empty,
        // although num_devices keeps the number as written, -3 in one case.
        EXPECT_EQ(info.device_types, c.types) << c.name;
        EXPECT_EQ(info.num_devices, c.num_devices) << c.name;
        EXPECT_EQ(info.pre_launch_command, c.pre_launch) << c.name;
        // Reading the file yields the template only; the finished command and the device addresses
        // are still empty at this point.
        EXPECT_TRUE(info.command.empty()) << c.name;
        EXPECT_TRUE(info.device_urls.empty()) << c.name;
    }
}

TEST_F(LaunchConfig, LogsProgressAndTemplate) {
    write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nnum_devices = 1\n");
    // Has to exist before the call whose messages it is to collect.
    LogCapture log;
    get_launch_info_from_config();
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO - Get launch info",
                                                       "INFO - Command template: prog {device_url_1}"}));
}

TEST_F(LaunchConfig, FollowMovedDevicesIsOnOffOrAWarning) {
    struct Case {
        const char* line;  // empty: the key is not there
        bool on;
        bool warns;
    };
    // A bad value of this option leaves it off and the launch goes on. That holds even for a
    // reference to a missing key, which in num_devices would end the run.
    const Case cases[] = {
        {"", false, false},           {"1", true, false},       {"YES", true, false}, {"True", true, false},
        {"on", true, false},          {"0", false, false},      {"No", false, false}, {"FALSE", false, false},
        {"off", false, false},        {"2", false, true},       {"y", false, true},   {"", false, false},
        {"%(nothing)s", false, true}, {"enabled", false, true},
    };
    for (const auto& c : cases) {
        const std::string line = *c.line ? std::string("follow_moved_devices = ") + c.line + "\n" : "";
        write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nnum_devices = 0\n" + line);
        LogCapture log;
        EXPECT_EQ(get_launch_info_from_config().follow_moved_devices, c.on) << c.line;
        const auto records = log.records();
        // A search backwards from position 0 can match only at the start of the record, so this is
        // a test for a prefix.
        const bool warned = std::any_of(records.begin(), records.end(), [](const std::string& r) {
            return r.rfind("WARNING - launch.ini, line 4: ", 0) == 0 &&
                   r.find("follow_moved_devices") != r.npos;
        });
        EXPECT_EQ(warned, c.warns) << c.line;
    }
}

// A launch.ini that gives no devices for want of the file, its section or
// its count says so, in the log and to the user, instead of an empty window.
TEST_F(LaunchConfig, MissingFileSectionOrCountIsSaid) {
    const std::string lab = std::filesystem::current_path().u8string();
    const std::string half_read =
        "launch.ini, line 1: text before the first section header; the entries from that line on are not "
        "used";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string tmpl;
        std::vector<std::string> warnings;
        bool half_read;  // the fixed "Failed to read" line comes first
    };
    // A vector, since the cases that exist only on POSIX systems are added further down.
    std::vector<Case> cases = {
        {"no launch.ini", [] {}, "", {"no launch.ini in " + lab + ": run it in the lab folder"}, false},
        {"launch.ini is a folder",
         [] { std::filesystem::create_directory("launch.ini"); },
         "",
         {"launch.ini is a folder"},
         false},
        {"lower-case section",
         [] { write_bytes("launch.ini", "[commands]\nlaunch_command = p\n"); },
         "",
         {"launch.ini has no [Commands] section"},
         false},
        {"misspelt section",
         [] { write_bytes("launch.ini", "[Command]\nnum_devices = 1\n"); },
         "",
         {"launch.ini has no [Commands] section"},
         false},
        {"no num_devices",
         [] { write_bytes("launch.ini", "[Commands]\nlaunch_command = p\n"); },
         "p",
         {"launch.ini has no num_devices in its [Commands] section"},
         false},
        {"num_devices from DEFAULT",
         [] { write_bytes("launch.ini", "[DEFAULT]\nnum_devices = 0\n[Commands]\n"); },
         "",
         {},
         false},
        {"byte-order mark",
         [] { write_bytes("launch.ini", "\xEF\xBB\xBF[Commands]\nlaunch_command = p\n"); },
         "p",
         {"launch.ini has no num_devices in its [Commands] section"},
         false},
        {"text before the first section",
         [] { write_bytes("launch.ini", "p\n[Commands]\nlaunch_command = p\n"); },
         "",
         {half_read},
         true},
    };
#ifndef _WIN32
    // A file there that cannot be read is not said to be missing or empty.
    cases.push_back({"launch.ini is a loop of links",
                     [] { std::filesystem::create_symlink("launch.ini", "launch.ini"); },
                     "",
                     {"launch.ini cannot be read: Too many levels of symbolic links"},
                     false});
    // Opening a FIFO to read waits until somebody opens it to write, so the kind of file must be
    // found out before it is opened; otherwise this case would hang.
    cases.push_back({"launch.ini is a FIFO",
                     [] { ASSERT_EQ(::mkfifo("launch.ini", 0644), 0); },
                     "",
                     {"launch.ini is not a regular file"},
                     false});
    // Root reads it all the same; the end-to-end test reads it as nobody.
    if (::geteuid() != 0)
        cases.push_back({"launch.ini without read permission",
                         [] {
                             // The file is written first and then closed to its owner, who could
                             // not write to it afterwards.
                             write_bytes("launch.ini", "[Commands]\nnum_devices = 0\n");
                             std::filesystem::permissions("launch.ini", std::filesystem::perms::none);
                         },
                         "",
                         {"launch.ini cannot be read: Permission denied"},
                         false});
#endif
    for (const auto& c : cases) {
        // Clears what the previous case left, be it a file, a folder, a FIFO or a link. A link is
        // removed itself, not followed, so the loop does no harm here.
        std::filesystem::remove_all("launch.ini");
        c.prepare();
        LogCapture log;
        std::vector<std::string> warnings;
        // The caller's list gets the same texts as the log, but without the level in front and
        // without the fixed line about the failed read.
        LaunchInfo info = get_launch_info_from_config(&warnings);
        EXPECT_EQ(info.template_, c.tmpl) << c.name;
        EXPECT_EQ(info.num_devices, 0) << c.name;
        EXPECT_EQ(warnings, c.warnings) << c.name;
        // Only where there is no file at all is there nothing to write from.
        const std::set<std::string> no_file = {"no launch.ini", "launch.ini is a folder",
                                               "launch.ini is a FIFO"};
        // Set for a missing file, a folder and a FIFO, and then it repeats the first warning. A
        // file that exists but cannot be opened, or a loop of links, leaves it unset, because
        // something is there that might be overwritten.
        EXPECT_EQ(info.no_file,
                  no_file.count(c.name) ? std::optional<std::string>(c.warnings.at(0)) : std::nullopt)
            << c.name;
        std::vector<std::string> expected{"INFO - Get launch info"};
        // When the text is at fault, that is the one thing reported. The [Commands] section after
        // the faulty line is not read either, but no second warning says that it is missing, as
        // that would point the user to the wrong cause.
        if (c.half_read) expected.push_back("WARNING - Failed to read file launch.ini");
        for (const auto& w : c.warnings) expected.push_back("WARNING - " + w);
        // The template is logged even when it is empty, and it comes after the warnings about the
        // file.
        expected.push_back("INFO - Command template: " + c.tmpl);
        EXPECT_EQ(log.records(), expected) << c.name;
    }
}

// Notepad's byte-order marks, UTF-8's and UTF-16's: the file is used as written.
TEST_F(LaunchConfig, ByteOrderMarkedLaunchIniIsUsed) {
    const std::string text = "[Commands]\r\nlaunch_command = p\r\nnum_devices = 0\r\n";
    std::string utf16 = "\xFF\xFE";
    // The text is plain ASCII, so a zero byte after each character gives little-endian UTF-16, as
    // the mark in front says.
    for (char c : text) utf16 += std::string{c, '\0'};
    for (const std::string& bytes : {"\xEF\xBB\xBF" + text, utf16}) {
        write_bytes("launch.ini", bytes);
        LogCapture log;
        EXPECT_EQ(get_launch_info_from_config().template_, "p");
        // Two records and no warning between them show that the section and the count were both
        // found, with the mark kept out of the section name.
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"INFO - Get launch info", "INFO - Command template: p"}));
    }
}

TEST_F(LaunchConfig, BrokenLineKeepsEntriesBeforeIt) {
    // The third line is no entry, so the launch_file after it is not used and the template ends
    // with prog.
    write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nnot an entry\nlaunch_file = main\n");
    LogCapture log;
    LaunchInfo info = get_launch_info_from_config();
    EXPECT_EQ(info.template_, "prog");
    // The first record is the start message, so the warning is at index 1.
    EXPECT_EQ(log.records()[1], "WARNING - Failed to read file launch.ini");
}

// The fixed warning does not say where: the next one names the file, the
// line and the cause, and the caller gets it to show the user.
TEST_F(LaunchConfig, HalfReadFileSaysWhereAndWhy) {
    override_default_encoding(TextEncoding::Utf8);  // UTF-8 files, as on Linux or with code page 65001
    struct Case {
        std::string text;
        std::string template_;  // from the entries before the fault
        std::string detail;
    };
    const Case cases[] = {
        {"[Commands]\nlaunch_command = prog\nlaunch_file = main\nnum_devices = 1\ndevice_arg_1 = "
         "--p\xc3\x28ump\n",
         "prog main {device_url_1}", "launch.ini, line 5: text cannot be decoded"},
        {"[Commands]\nlaunch_command = prog\nnot an entry\n", "prog",
         "launch.ini, line 3: not an entry, section header or comment: not an entry"},
        {"[Commands]\nlaunch_command = prog\nlaunch_command = other\n", "prog",
         "launch.ini, line 3: key 'launch_command' already exists in section 'Commands'"},
    };
    for (const auto& c : cases) {
        write_bytes("launch.ini", c.text);
        LogCapture log;
        std::vector<std::string> warnings;
        LaunchInfo info = get_launch_info_from_config(&warnings);
        const std::string detail = c.detail + "; the entries from that line on are not used";
        EXPECT_EQ(info.template_, c.template_) << c.detail;
        const auto records = log.records();
        // Stops here if records are missing, because the next checks use indexes 1 and 2.
        ASSERT_GE(records.size(), 3u) << c.detail;
        EXPECT_EQ(records[1], "WARNING - Failed to read file launch.ini");
        EXPECT_EQ(records[2], "WARNING - " + detail);
        // The user gets one text, with the place and the cause. The fixed line stays in the log.
        EXPECT_EQ(warnings, std::vector<std::string>{detail});
    }
}

// Each failure names the file and the line of the entry, whatever ends
// that line and however the key is written.
TEST_F(LaunchConfig, BadDeviceCountsAndPercentSignsEndTheRun) {
    struct Case {
        std::string commands;
        bool value_failure;  // else a configuration failure
        int line;
    };
    const Case cases[] = {
        {"num_devices = two\n", true, 2},
        {"num_devices =\n", true, 2},
        {"num_devices = 2 # two devices\n", true, 2},
        {"num_devices = 4097\n", true, 2},
        {"num_devices = 99999999999999999999999\n", true, 2},
        {"num_devices = %(x)s\n", false, 2},
        {"pre_launch_command = set X=%PATH%\n", false, 2},
        {"; the count\r\nNUM_DEVICES = two\r\n", true, 3},
        {"launch_command = p\r\rnum_devices = two\r", true, 4},
        {"pre_launch_command =\n    cd /lab\n    echo 100%\nnum_devices = 1\n", false, 2},
        {"num_devices = 1\nPre_Launch_Command =\n    cd /lab\n    echo 100%\n", false, 3},
        {"launch_command = p\n[DEFAULT]\nnum_devices = two\n", true, 4},
    };
    for (const auto& c : cases) {
        write_bytes("launch.ini", "[Commands]\n" + c.commands);
        const std::string place = "launch.ini, line " + std::to_string(c.line) + ": ";
        // The kind of failure counts as well as its text: a count that is no usable number is a
        // ValueFailure, a value that cannot be expanded a ConfigFailure.
        try {
            get_launch_info_from_config();
            ADD_FAILURE() << c.commands << ": no failure";
        } catch (const ValueFailure& e) {
            EXPECT_TRUE(c.value_failure) << c.commands;
            EXPECT_EQ(std::string(e.what()).rfind(place, 0), 0u) << e.what();
        } catch (const ConfigFailure& e) {
            EXPECT_FALSE(c.value_failure) << c.commands;
            EXPECT_EQ(std::string(e.what()).rfind(place, 0), 0u) << e.what();
        }
    }
    // The pre-launch command is expanded after the template has been logged, so the log already
    // holds the template when the exception leaves.
    write_bytes("launch.ini", "[Commands]\nlaunch_command = p\npre_launch_command = %oops\n");
    LogCapture log;
    EXPECT_THROW(get_launch_info_from_config(), ConfigFailure);
    EXPECT_EQ(log.records().back(), "INFO - Command template: p")
        << "the error comes right after the template";
}

// How long each call into the device library may take: decimal seconds above
// zero; anything else is warned about and the default, 10 s, is used. The
// quiet read before the library's loading gives the same without a word.
TEST_F(LaunchConfig, DeviceTimeoutReadAndRefused) {
    using std::chrono::milliseconds;
    struct Case {
        std::string line;  // empty: no such key
        milliseconds timeout;
        bool warned;
    };
    // A positive time is not rounded down to zero: 0.0001 s is a tenth of a millisecond and
    // becomes 1 ms. Zero itself, signs, exponents, units and a decimal comma are refused.
    const Case cases[] = {
        {"", milliseconds(10000), false},
        {"device_timeout = 2", milliseconds(2000), false},
        {"DEVICE_TIMEOUT = 2.5", milliseconds(2500), false},
        {"device_timeout = .25", milliseconds(250), false},
        {"device_timeout = 30.", milliseconds(30000), false},
        {"device_timeout = 0.0001", milliseconds(1), false},
        {"device_timeout = 600", milliseconds(600000), false},
        {"device_timeout = 0", milliseconds(10000), true},
        {"device_timeout = 0.000", milliseconds(10000), true},
        {"device_timeout = -5", milliseconds(10000), true},
        {"device_timeout = +5", milliseconds(10000), true},
        {"device_timeout =", milliseconds(10000), true},
        {"device_timeout = five", milliseconds(10000), true},
        {"device_timeout = 5 s", milliseconds(10000), true},
        {"device_timeout = 1e3", milliseconds(10000), true},
        {"device_timeout = 1,5", milliseconds(10000), true},
        {"device_timeout = 1.2.3", milliseconds(10000), true},
        {"device_timeout = %(nothing)s", milliseconds(10000), true},
    };
    const std::string kWarning = "WARNING - launch.ini, line 3: ";
    for (const auto& c : cases) {
        // The count is given so that no warning about its absence can disturb the number of
        // records checked below.
        write_bytes("launch.ini", "[Commands]\nnum_devices = 0\n" + c.line + "\n");
        LogCapture log;
        // The quiet read runs first, while the log is still empty, so a message from it would be
        // seen.
        EXPECT_EQ(device_timeout_of_launch_ini(), c.timeout) << c.line;
        EXPECT_TRUE(log.records().empty()) << c.line << ": the quiet read says nothing";
        EXPECT_EQ(get_launch_info_from_config().device_timeout, c.timeout) << c.line;
        const auto records = log.records();
        // A refused value adds a third record, after the start message and the template; an
        // accepted one leaves those two.
        const bool warned = records.size() == 3 && records[2].rfind(kWarning, 0) == 0 &&
                            records[2].find("device_timeout") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.line;
        if (warned) {
            EXPECT_NE(records[2].find("; the default, 10 s, is used"), std::string::npos) << records[2];
        } else {
            EXPECT_EQ(records.size(), 2u) << c.line;
        }
    }
    write_bytes("launch.ini", "[Commands]\nnum_devices = 0\ndevice_timeout = 0\n");
    LogCapture log;
    get_launch_info_from_config();
    EXPECT_EQ(log.records()[2],
              "WARNING - launch.ini, line 3: device_timeout is not a positive number of seconds: 0; "
              "the default, 10 s, is used");
    // A hung device would hold the lab that long: beyond ten minutes, ten.
    for (const char* seconds : {"600.001", "99999999999", "99999999999999999999999999"}) {
        // The first value is one millisecond too long, and the last has 26 digits, more than a
        // 64-bit integer can hold. Both must end at the same ceiling instead of overflowing, and
        // the warning repeats the number as it was written.
        write_bytes("launch.ini",
                    std::string("[Commands]\nnum_devices = 0\ndevice_timeout = ") + seconds + "\n");
        EXPECT_EQ(device_timeout_of_launch_ini(), milliseconds(600000)) << seconds;
        LogCapture too_long;
        EXPECT_EQ(get_launch_info_from_config().device_timeout, milliseconds(600000)) << seconds;
        ASSERT_EQ(too_long.records().size(), 3u) << too_long.text();
        EXPECT_EQ(too_long.records()[2], "WARNING - device_timeout in launch.ini is " + std::string(seconds) +
                                             " s, longer than a lab can wait for one call; 600 s is used");
    }
    for (const char* unreadable : {"", "junk before any section\n[Commands]\ndevice_timeout = 3\n"}) {
        write_bytes("launch.ini", unreadable);
        EXPECT_EQ(device_timeout_of_launch_ini(), milliseconds(10000));
    }
    std::filesystem::remove("launch.ini");
    // A missing file gives the default too, not an exception.
    EXPECT_EQ(device_timeout_of_launch_ini(), milliseconds(10000));
}

TEST_F(LaunchConfig, LargestDeviceCountStillWorks) {
    // The largest count accepted; the test of bad counts has 4097 refused. Looking for the last
    // placeholder shows that the template was built to its end.
    write_bytes("launch.ini", "[Commands]\nnum_devices = 4096\n");
    LaunchInfo info = get_launch_info_from_config();
    EXPECT_EQ(info.num_devices, kMaxDevices);
    EXPECT_NE(info.template_.find("{device_url_4096}"), std::string::npos);
}

}  // namespace
}  // namespace trelk
