#include "launcher/launch_sequence.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <new>

#include "common/failures.hpp"
#include "test_support.hpp"

namespace trelk {
namespace {

using testing::LogCapture;
using testing::read_bytes;
using testing::write_bytes;

const char* kIni =
    "[Commands]\nlaunch_command = prog\nlaunch_file = main\nnum_devices = 2\ndevice_arg_1 = --pump\n"
    "device_type_1 = a\ndevice_type_2 = a\npre_launch_command = cd /lab\n  export X=1\n";
const char* kTemplateLog = "INFO - Command template: prog main --pump {device_url_1} {device_url_2}";

class LaunchSequence : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        override_system_name("linux");
        write_bytes("launch.ini", kIni);
        collaborators.find_ports = [this](const std::string& type) {
            searches.push_back(type);
            if (fail_search) throw RuntimeFailure(fail_search_message);
            return ports;
        };
        collaborators.show_window = [this](std::int64_t n, const std::vector<std::string>& types,
                                           const std::vector<std::string>& warnings, const DeviceHints&) {
            window_calls.emplace_back(n, types);
            window_warnings = warnings;
            return answer;
        };
    }
    int run_it() {
        LogCapture capture;
        int status = run_launch_sequence(collaborators);
        log = capture.records();
        return status;
    }

    LaunchCollaborators collaborators;
    std::vector<std::string> ports;
    bool fail_search = false;
    std::string fail_search_message;
    std::vector<std::string> answer;
    std::vector<std::string> searches;
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> window_calls;
    std::vector<std::string> window_warnings;
    std::vector<std::string> log;
};

TEST_F(LaunchSequence, FittingCommandWithItsDevicesEndsAtOnce) {
    const std::string script = "cd /lab\nexport X=1\nprog main --pump com:///dev/ttyACM1 none\n";
    write_bytes("launch_command.sh", script);
    ports = {"com:///dev/ttyACM1"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(read_bytes("launch_command.sh"), script);
    EXPECT_TRUE(window_calls.empty());
    EXPECT_EQ(searches, (std::vector<std::string>{"a", "a"}))
        << "one search per position, shared type or not";
    EXPECT_EQ(log, (std::vector<std::string>{"INFO - Get launch info", kTemplateLog,
                                             "INFO - Get command from existing file",
                                             "INFO - Validate command", "INFO - Check command structure",
                                             "INFO - Everything is OK. Existing command can be launched."}));
}

TEST_F(LaunchSequence, TheDeadlineOfLaunchIniReachesTheLibraryBeforeAnySearch) {
    write_bytes("launch.ini", std::string(kIni) + "device_timeout = 1.5\n");
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump none none\n");
    std::vector<std::string> events;
    collaborators.set_call_deadline = [&](std::chrono::milliseconds deadline) {
        events.push_back("deadline " + std::to_string(deadline.count()));
    };
    collaborators.find_ports = [&](const std::string& type) {
        events.push_back("search " + type);
        return std::vector<std::string>{};
    };
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"deadline 1500", "search a", "search a"}));
}

TEST_F(LaunchSequence, MovedDeviceAsksTheUserAndWritesANewFile) {
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump com:///dev/ttyACM0 virtual\n");
    ports = {"com:///dev/ttyACM1"};
    answer = {"com:///dev/ttyACM1", "virtual"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(read_bytes("launch_command.sh"),
              "cd /lab\nexport X=1\nprog main --pump com:///dev/ttyACM1 virtual\n");
    ASSERT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(window_calls[0], std::make_pair(std::int64_t{2}, std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"INFO - com:///dev/ttyACM0 not found on local machine",
                                        "INFO - Ask user for device URLs", "INFO - Make new command file"}));
}

TEST_F(LaunchSequence, UnusableAnswersLeaveTheFileAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
    };
    const Case cases[] = {
        {"window closed without the button", {}},
        {"too few entries", {"virtual"}},
        {"too many entries", {"virtual", "none", "none"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove("launch_command.sh");
        answer = c.answer;
        EXPECT_EQ(run_it(), kExitCancelled) << c.name;
        EXPECT_FALSE(std::filesystem::exists("launch_command.sh")) << c.name;
        EXPECT_EQ(log.back(), "INFO - Incorrect manual device setup. Exiting...") << c.name;
        EXPECT_EQ(log[log.size() - 2], "INFO - Ask user for device URLs") << c.name;
    }
}

TEST_F(LaunchSequence, NoDevices) {
    write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nlaunch_file = main\n");
    // No pre-launch command: its empty line, then the command line.
    write_bytes("launch_command.sh", "\nprog anything\n");
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");
    EXPECT_TRUE(searches.empty());

    write_bytes("launch_command.sh", "\nother x\n");
    EXPECT_EQ(run_it(), kExitCancelled);
    ASSERT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(window_calls[0].first, 0);
    EXPECT_EQ(log.back(), "INFO - Incorrect manual device setup. Exiting...");
    EXPECT_EQ(read_bytes("launch_command.sh"), "\nother x\n");
}

TEST_F(LaunchSequence, PseudoUrlsPassWhileTheSearchesWork) {
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump none virtual\n");
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");

    fail_search = true;
    fail_search_message = "Unsupported system";
    answer = {"none", "none"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO - Could not find ports for a: Unsupported system."),
              log.end());
    EXPECT_EQ(log.back(), "INFO - Make new command file");
}

TEST_F(LaunchSequence, CheckOfDeviceUrls) {
    struct Case {
        const char* name;
        std::int64_t num_devices;
        std::vector<std::string> types;
        std::vector<std::string> urls;
        bool fail_search;
        bool passes;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"no devices", 0, {}, {}, false, true, {}},
        {"negative count", -2, {}, {}, false, true, {}},
        {"same port twice",
         3,
         {"a", "a", "a"},
         {"virtual", "p0", "p0"},
         false,
         false,
         {"INFO - Devices 2 and 3 are both given p0"}},
        {"pseudo-urls repeat", 4, {"a", "a", "a", "a"}, {"virtual", "none", "virtual", "none"}, false, true, {}},
        {"missing type",
         2,
         {"a"},
         {"p0", "p0"},
         false,
         false,
         {"INFO - Could not find ports for device 2: no device type is configured for it."}},
        {"empty type",
         3,
         {"a", "", "c"},
         {"p0", "p0", "p0"},
         false,
         false,
         {"INFO - Could not find ports for device 2: no device type is configured for it."}},
        {"search fails without text",
         1,
         {"a"},
         {"p0"},
         true,
         false,
         {"INFO - Could not find ports for a: ."}},
        {"not enough urls",
         2,
         {"a", "a"},
         {"p0"},
         false,
         false,
         {"INFO - Not enough devices. Expected: 2, received: 1"}},
        {"unknown url", 1, {"a"}, {"COM3"}, false, false, {"INFO - COM3 not found on local machine"}},
        {"exact comparison",
         1,
         {"a"},
         {"Virtual"},
         false,
         false,
         {"INFO - Virtual not found on local machine"}},
    };
    for (const auto& c : cases) {
        LaunchInfo info;
        info.num_devices = c.num_devices;
        info.device_types = c.types;
        info.device_urls = c.urls;
        fail_search = c.fail_search;
        fail_search_message = "";
        ports = {"p0"};
        LogCapture capture;
        EXPECT_EQ(check_device_urls(info, collaborators.find_ports), c.passes) << c.name;
        EXPECT_EQ(capture.records(), c.log) << c.name;
    }
}

// A script edited to give one port two roles is asked about, not kept: the
// application would drive one device as both.
TEST_F(LaunchSequence, OnePortInTwoRolesOpensTheWindow) {
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump p0 p0\n");
    ports = {"p0"};
    answer = {"p0", "none"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO - Devices 1 (--pump) and 2 are both given p0"), log.end());
    EXPECT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(log.back(), "INFO - Make new command file");
}

// device_type_2 missing: device 3 is still searched as its own type, device
// 2 has none, and the window is told each device's type at its position.
TEST_F(LaunchSequence, ADeviceWithoutTypeLeavesTheOthersInPlace) {
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 3\ndevice_type_1 = a\ndevice_typ_2 = b\n"
                "device_type_3 = c\npre_launch_command = cd /lab\n  export X=1\n");
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog virtual none virtual\n");
    answer = {"virtual", "none", "virtual"};
    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_EQ(searches, std::vector<std::string>{"a"});
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "INFO - Could not find ports for device 2: no device type is configured for it."),
              log.end());
    ASSERT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(window_calls[0].second, (std::vector<std::string>{"a", "", "c"}));
}

// What launch.ini lacks reaches the window's dialog as well as the log.
TEST_F(LaunchSequence, MissingSectionReachesTheWindow) {
    write_bytes("launch.ini", "[Command]\nlaunch_command = prog\nnum_devices = 1\n");
    write_bytes("launch_command.sh", "a\nb\nother x\n");
    EXPECT_EQ(run_it(), kExitCancelled);
    EXPECT_EQ(log[1], "WARNING - launch.ini has no [Commands] section");
    ASSERT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(window_warnings, std::vector<std::string>{"launch.ini has no [Commands] section"});
}

TEST_F(LaunchSequence, NoCommandFileAsksTheUser) {
    answer = {"virtual", "none"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(read_bytes("launch_command.sh"), "cd /lab\nexport X=1\nprog main --pump virtual none\n");
}

TEST_F(LaunchSequence, WindowsWritesTheBatchFile) {
    override_system_name("windows");
    answer = {"com:\\\\.\\COM3", "none"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(read_bytes("launch_command.bat"),
              "cd /lab\r\nexport X=1\r\nprog main --pump com:\\\\.\\COM3 none\r\n");
    EXPECT_FALSE(std::filesystem::exists("launch_command.sh"));
}

TEST_F(LaunchSequence, ConfigurationAndWriteErrorsEndTheRun) {
    const std::string script = "keep\nme\nprog main --pump x y\n";
    write_bytes("launch_command.sh", script);
    write_bytes("launch.ini", "[Commands]\nnum_devices = two\n");
    try {
        run_it();
        ADD_FAILURE();
    } catch (const ValueFailure& e) {
        EXPECT_EQ(error_report(e),
                  "trelk-launcher: Invalid value: 'num_devices' in section 'Commands' is not a usable "
                  "integer: 'two'");
    }
    write_bytes("launch.ini", "[Commands]\npre_launch_command = 100%\n");
    EXPECT_THROW(run_it(), ConfigFailure);
    EXPECT_TRUE(window_calls.empty());

    // A write that fails keeps the old script.
    write_bytes("launch.ini", kIni);
    collaborators.show_window = [](std::int64_t, const std::vector<std::string>&,
                                   const std::vector<std::string>&, const DeviceHints&) {
        return std::vector<std::string>{"\xE9", "none"};  // not UTF-8: cannot be written
    };
    EXPECT_THROW(run_it(), RuntimeFailure);
    EXPECT_EQ(read_bytes("launch_command.sh"), script);
}

// The lab: one bad byte on line 5 of launch.ini. The run goes on
// with what was read, and the window is told why, to show before the user
// presses the button.
TEST_F(LaunchSequence, HalfReadLaunchIniReachesTheWindow) {
    override_default_encoding(TextEncoding::Utf8);  // UTF-8 files, as on Linux or with code page 65001
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nlaunch_file = main\nnum_devices = 1\n"
                "device_arg_1 = --p\xc3\x28ump\ndevice_type_1 = a\n");
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump virtual none\n");
    answer = {"virtual"};
    EXPECT_EQ(run_it(), 0);
    const std::string detail =
        "launch.ini, line 5: text cannot be decoded; the entries from that line on are not used";
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "WARNING - Failed to read file launch.ini");
    EXPECT_EQ(log[2], "WARNING - " + detail);
    ASSERT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(window_warnings, std::vector<std::string>{detail});
}

// Running out of memory names the step that was running, never a bare
// std::bad_alloc.
TEST_F(LaunchSequence, OutOfMemoryNamesTheStep) {
    struct Case {
        const char* name;
        std::function<void(LaunchCollaborators&)> break_it;
        std::string report;  // empty: the run still ends normally
        std::string logged;  // a line the log must hold
        std::string script;  // the command file, none when empty
    };
    const Case cases[] = {
        {"in the window",
         [](LaunchCollaborators& c) {
             c.show_window = [](std::int64_t, const std::vector<std::string>&, const std::vector<std::string>&,
                                const DeviceHints&) -> std::vector<std::string> {
                 throw std::bad_alloc();
             };
         },
         "trelk-launcher: Error: out of memory while asking the user for device URLs\n", "", ""},
        {"in a port search",
         [](LaunchCollaborators& c) {
             c.find_ports = [](const std::string&) -> std::vector<std::string> { throw std::bad_alloc(); };
         },
         "", "INFO - Could not find ports for a: out of memory while searching its ports.",
         "cd /lab\nexport X=1\nprog main --pump none none\n"},
    };
    const LaunchCollaborators working = collaborators;
    for (const auto& c : cases) {
        std::filesystem::remove("launch_command.sh");
        if (!c.script.empty()) write_bytes("launch_command.sh", c.script);
        answer = {"none", "none"};
        collaborators = working;
        c.break_it(collaborators);
        std::FILE* report = std::tmpfile();
        ASSERT_NE(report, nullptr);
        LogCapture capture;
        const int status = run_and_report(collaborators, report);
        const auto logged = capture.records();
        std::rewind(report);
        std::string text;
        for (int ch; (ch = std::fgetc(report)) != EOF;) text += static_cast<char>(ch);
        std::fclose(report);
        EXPECT_EQ(text, c.report) << c.name;
        EXPECT_EQ(status, c.report.empty() ? 0 : 1) << c.name;
        if (!c.logged.empty()) {
            EXPECT_NE(std::find(logged.begin(), logged.end(), c.logged), logged.end()) << c.name;
        }
    }
}

}  // namespace
}  // namespace trelk
