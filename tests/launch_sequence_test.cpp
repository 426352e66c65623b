/*
 * Runs the whole launch sequence on real files with fake collaborators, and compares exit status,
 * log, error report, what the window was given and the bytes left on disk. A test sets the
 * fixture's inputs (ports or devices, the window's answer, the button), writes launch.ini and
 * perhaps a script, then calls a run helper, which refills the log. The fakes append to shared
 * members, so a test that runs twice clears the ones it compares again. The device check is also
 * called directly, once with the real search on simulated ports. The last fixture swaps in devices
 * with serial numbers, to follow what launch_devices.ini remembers from one run to the next.
 */
#include "launcher/launch_sequence.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <new>

#include "common/failures.hpp"
#include "fake_serial_ports.hpp"
#include "launcher/command_file.hpp"
#include "main_window/search/search_reasons.hpp"
#include "sim_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace trelk {
namespace {

using testing::LogCapture;
using testing::read_bytes;
using testing::read_only_refusal;
using testing::write_bytes;
namespace fs = std::filesystem;

// The second device has no device_arg_2, so its URL stands bare at the end of the command. The
// indented last line continues pre_launch_command, which therefore gives two lines of the script.
const char* kIni =
    "[Commands]\nlaunch_command = prog\nlaunch_file = main\nnum_devices = 2\ndevice_arg_1 = --pump\n"
    "device_type_1 = a\ndevice_type_2 = a\npre_launch_command = cd /lab\n  export X=1\n";
// What kIni must give as a template: one placeholder per device, numbered from 1, the first behind
// its argument and the second without one.
const char* kTemplateLog = "INFO - Command template: prog main --pump {device_url_1} {device_url_2}";

// Holds the inputs of a run and the record of what the sequence asked for. The fakes read the
// inputs when they are called, so a test may change them between two runs without setting the
// fakes again.
class LaunchSequence : public testing::TempDirTest {
protected:
    // The base set-up goes first, before anything is written. Tests that need another launch.ini
    // overwrite this one.
    void SetUp() override {
        TempDirTest::SetUp();
        // Pins the system so that the script is launch_command.sh with line feeds on whatever host
        // the tests run.
        override_system_name("linux");
        write_bytes("launch.ini", kIni);
        collaborators.find_devices = [this](const std::string& type) {
            // Recorded before the throw, so a search that fails is counted as well.
            searches.push_back(type);
            if (fail_search) throw RuntimeFailure(fail_search_message);
            return devices_on(ports);
        };
        collaborators.show_window = [this](std::int64_t n, const std::vector<std::string>& types,
                                           const std::vector<std::string>& warnings, const DeviceHints& hints,
                                           const std::string& script_refusal, PortSearchObserver*) {
            // Calls pile up over several runs, while the hints, warnings and refusal below hold
            // the last call only.
            window_calls.emplace_back(n, types);
            window_hints = hints;
            window_warnings = warnings;
            window_refusal = script_refusal;
            return chosen(answer);
        };
    }
    // Devices that nothing identifies, on these ports.
    static std::vector<FoundDevice> devices_on(const std::vector<std::string>& uris) {
        std::vector<FoundDevice> devices;
        // Serial number 0, no USB serial and empty names: such a device has no identity that could
        // be remembered.
        for (const auto& uri : uris) devices.push_back({uri, 0, std::nullopt, "", ""});
        return devices;
    }
    // The window's answer: by its button, unless it gives no entry.
    WindowAnswer chosen(const std::vector<std::string>& urls) const {
        // An empty answer with button false is a closed window; the same empty answer with button
        // true is a confirmed choice of no devices. An answer with entries counts as confirmed
        // whatever button says.
        WindowAnswer given;
        given.check_list = urls;
        given.confirmed = button || !urls.empty();
        return given;
    }
    // Lets exceptions through, for tests that expect one. When the run throws, the assignment to
    // log is skipped, and log still holds the records of the run before.
    int run_it() {
        LogCapture capture;
        int status = run_launch_sequence(collaborators);
        log = capture.records();
        return status;
    }
    // The run as the program makes it: every failure reported, a status.
    int run_reported(std::string& report) {
        std::FILE* to = std::tmpfile();
        EXPECT_NE(to, nullptr);
        LogCapture capture;
        const int status = run_and_report(collaborators, to);
        log = capture.records();
        // Writing leaves the position at the end of the file, and a stream must be repositioned
        // between writing and reading.
        std::rewind(to);
        report.clear();
        // fgetc gives an int so that EOF differs from a byte of value 0xFF; a char here could end
        // the loop early.
        for (int ch; (ch = std::fgetc(to)) != EOF;) report += static_cast<char>(ch);
        std::fclose(to);
        return status;
    }

    // Handed to each run as it is; a test replaces single functions in it to change one behaviour
    // and keep the rest.
    LaunchCollaborators collaborators;
    // URIs that the fake search returns for whatever type it is asked about.
    std::vector<std::string> ports;
    bool fail_search = false;
    // Text of the thrown failure; the log line puts it after the type and adds a full stop.
    std::string fail_search_message;
    // URLs the window returns, one per device in order; the run accepts them only if their number
    // is num_devices.
    std::vector<std::string> answer;
    bool button = false;  // pressed on a window without devices
    // Types in the order of the searches, over all runs of a test; not cleared by the run helpers.
    std::vector<std::string> searches;
    // The count and the types per position, for each opening of the window. An empty list proves
    // that the user was not asked.
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> window_calls;
    std::vector<std::string> window_warnings;
    DeviceHints window_hints;
    std::string window_refusal;
    // Records of the last run that returned, each with its level in front, such as "INFO - ".
    std::vector<std::string> log;
};

// The shortest way through: the script has the template's shape, its first URL is a port found
// now, and its second is "none", which needs no port. Nothing is asked and nothing written.
TEST_F(LaunchSequence, FittingCommandWithItsDevicesEndsAtOnce) {
    const std::string script = "cd /lab\nexport X=1\nprog main --pump com:///dev/ttyACM1 none\n";
    write_bytes("launch_command.sh", script);
    ports = {"com:///dev/ttyACM1"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(read_bytes("launch_command.sh"), script);
    EXPECT_TRUE(window_calls.empty());
    EXPECT_EQ(searches, std::vector<std::string>{"a"}) << "one search for the type of both positions";
    // Compares the complete log, so one extra record on this path fails the test, as does a
    // changed order.
    EXPECT_EQ(log, (std::vector<std::string>{"INFO - Get launch info", kTemplateLog,
                                             "INFO - Get command from existing file",
                                             "INFO - Validate command", "INFO - Check command structure",
                                             "INFO - Everything is OK. Existing command can be launched."}));
}

TEST_F(LaunchSequence, TheDeadlineOfLaunchIniReachesTheLibraryBeforeAnySearch) {
    // The added line starts in the first column, so it is a key of its own in [Commands] and not a
    // further line of pre_launch_command.
    write_bytes("launch.ini", std::string(kIni) + "device_timeout = 1.5\n");
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump none none\n");
    // Both fakes write into one list, since separate lists would not show which call came first.
    std::vector<std::string> events;
    collaborators.set_call_deadline = [&](std::chrono::milliseconds deadline) {
        events.push_back("deadline " + std::to_string(deadline.count()));
    };
    collaborators.find_devices = [&](const std::string& type) {
        events.push_back("search " + type);
        return std::vector<FoundDevice>{};
    };
    EXPECT_EQ(run_it(), 0);
    // 1.5 seconds become 1500 milliseconds. The type is searched although both URLs are "none",
    // and once for its two positions.
    EXPECT_EQ(events, (std::vector<std::string>{"deadline 1500", "search a"}));
}

// ttyACM0 is in the script but only ttyACM1 is found, so position 1 fails and the window decides.
// The new script differs from the old one in that URL alone.
TEST_F(LaunchSequence, MovedDeviceAsksTheUserAndWritesANewFile) {
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump com:///dev/ttyACM0 virtual\n");
    ports = {"com:///dev/ttyACM1"};
    answer = {"com:///dev/ttyACM1", "virtual"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(read_bytes("launch_command.sh"),
              "cd /lab\nexport X=1\nprog main --pump com:///dev/ttyACM1 virtual\n");
    ASSERT_EQ(window_calls.size(), 1u);
    // The type is repeated for each position, not listed once, so that the window can pair types
    // with devices by index.
    EXPECT_EQ(window_calls[0], std::make_pair(std::int64_t{2}, std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(window_refusal, "") << "a script that can be written";
    // Only the end of the log is compared: the reason of the refusal, the question, the writing.
    // "virtual" at position 2 adds no record.
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"INFO - com:///dev/ttyACM0 not found on local machine",
                                        "INFO - Ask user for device URLs", "INFO - Make new command file"}));
}

// launch.ini asks for two devices. The answers with one and three entries count as confirmed in
// the fake, so it is their number that makes them unusable.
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
        // Without a script each case is sure to reach the window, and a file found afterwards
        // could only come from the run.
        std::filesystem::remove("launch_command.sh");
        answer = c.answer;
        EXPECT_EQ(run_it(), kExitCancelled) << c.name;
        EXPECT_FALSE(std::filesystem::exists("launch_command.sh")) << c.name;
        EXPECT_EQ(log.back(), "INFO - Incorrect manual device setup. Exiting...") << c.name;
        // The question is the record just before the last, so nothing else is logged between
        // asking and giving up.
        EXPECT_EQ(log[log.size() - 2], "INFO - Ask user for device URLs") << c.name;
    }
}

TEST_F(LaunchSequence, NoDevices) {
    // There is no num_devices at all here, which is not the same as num_devices = 0: an existing
    // script may be kept, but a new one is refused.
    write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nlaunch_file = main\n");
    // No pre-launch command: its empty line, then the command line.
    write_bytes("launch_command.sh", "\nprog anything\n");
    // The script says "anything" where launch_file says "main", and it is kept all the same;
    // "other x" below, with another program, goes to the window.
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");
    // With no positions to check there is no type to search.
    EXPECT_TRUE(searches.empty());

    // Without num_devices the window takes no choice, and the run says why.
    write_bytes("launch_command.sh", "\nother x\n");
    std::string report;
    // The fake window is closed without its button, yet the status is kExitError and not
    // kExitCancelled: the missing count decides, not the answer.
    EXPECT_EQ(run_reported(report), kExitError);
    ASSERT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(window_calls[0].first, 0);
    EXPECT_EQ(report,
              "trelk-launcher: Error: launch.ini has no num_devices in its [Commands] section: nothing is "
              "written until it is there (num_devices = 0 for a lab without devices)\n");
    EXPECT_EQ(read_bytes("launch_command.sh"), "\nother x\n");
}

// A lab without devices: the button on the empty window writes the script
// of its command alone, and the next run keeps it.
TEST_F(LaunchSequence, ALabWithoutDevicesIsWrittenAndThenKept) {
    // An explicit zero is what permits writing. The expected script is the one pre-launch line and
    // then the bare command.
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 0\npre_launch_command = cd /lab\n");
    write_bytes("launch_command.sh", "other\n");
    // The empty answer has the right number of entries for zero devices; the button alone tells it
    // from a closed window.
    button = true;
    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_EQ(log.back(), "INFO - Make new command file");
    EXPECT_EQ(read_bytes("launch_command.sh"), "cd /lab\nprog\n");
    // Cleared so that the check below sees the second run only, which must find the script written
    // by the first one fitting.
    window_calls.clear();
    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");
    EXPECT_TRUE(window_calls.empty());
    EXPECT_TRUE(searches.empty());
}

// No port is given to the fake search, so both URLs pass because they are pseudo-URLs and not
// because they are found.
TEST_F(LaunchSequence, PseudoUrlsPassWhileTheSearchesWork) {
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump none virtual\n");
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");

    // With a failing search the same script no longer passes, even though neither URL needs a
    // port. The run asks the user and still ends normally with the answer.
    fail_search = true;
    fail_search_message = "Unsupported system";
    answer = {"none", "none"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO - Could not find ports for a: Unsupported system."),
              log.end());
    EXPECT_EQ(log.back(), "INFO - Make new command file");
}

// Calls check_devices without launch.ini, script or window, to pin what passes and the exact
// record for each reason to fail.
TEST_F(LaunchSequence, CheckOfDeviceUrls) {
    struct Case {
        const char* name;
        std::int64_t num_devices;
        std::vector<std::string> types;
        // May be shorter than num_devices or name a port twice; both are among the cases.
        std::vector<std::string> urls;
        bool fail_search;
        bool passes;
        std::vector<std::string> log;
    };
    // Positions in the records count from 1: "p0" at indexes 1 and 2 is "Devices 2 and 3". Where a
    // type is missing as well, only that is reported, although the URLs repeat too. "Virtual" with
    // a capital is no pseudo-URL, so it is looked up as a port and not found. An empty failure
    // text leaves "a: ." in the record.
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
        {"pseudo-urls repeat",
         4,
         {"a", "a", "a", "a"},
         {"virtual", "none", "virtual", "none"},
         false,
         true,
         {}},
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
        // The one port that exists, so "p0" never fails for being absent and the other reasons can
        // be seen alone.
        ports = {"p0"};
        // Lives for one turn of the loop, so each case is compared with its own records.
        LogCapture capture;
        // The empty memory binds no position to a device, so only URLs and types count. The last
        // argument is false: the check stops at its first failure.
        EXPECT_EQ(check_devices(info, collaborators.find_devices, DeviceMemory(), false).passed, c.passes)
            << c.name;
        EXPECT_EQ(capture.records(), c.log) << c.name;
    }
}

// Each type is searched once in a check, and its answer serves each of its
// positions, in order, as a search per position did; a failed search fails
// each position of its type that the check reaches.
TEST_F(LaunchSequence, EachTypeIsSearchedOncePerCheck) {
    struct Case {
        const char* name;
        std::vector<std::string> types, urls;
        // False stops at the first failure; true goes on through all positions, as is needed
        // before moved devices can be followed.
        bool every_position;
        std::vector<std::string> searches;
        // One entry per position. False also stands for a position the check never reached, so it
        // does not prove that the device is there.
        std::vector<bool> failed;
        std::vector<std::string> log;
    };
    // In "the first failure ends the check", position 2 asks for "gone", which type a lacks; type
    // b is then never searched and position 3 stays false. In the last case "broken" is searched
    // once, but its failure is logged for positions 1 and 3, whose "none" and "virtual" do not
    // save them.
    const Case cases[] = {
        {"two of one type", {"a", "a"}, {"p1", "p0"}, false, {"a"}, {false, false}, {}},
        {"types interleaved",
         {"a", "b", "a", "b"},
         {"p0", "b0", "p1", "none"},
         false,
         {"a", "b"},
         {false, false, false, false},
         {}},
        {"the first failure ends the check",
         {"a", "a", "b"},
         {"p0", "gone", "b0"},
         false,
         {"a"},
         {false, true, false},
         {"INFO - gone not found on local machine"}},
        {"every position, each failure said at its own",
         {"a", "b", "a"},
         {"gone", "b0", "lost"},
         true,
         {"a", "b"},
         {true, false, true},
         {"INFO - gone not found on local machine", "INFO - lost not found on local machine"}},
        {"a failed search fails each of its positions",
         {"broken", "a", "broken"},
         {"none", "p0", "virtual"},
         true,
         {"broken", "a"},
         {true, false, true},
         {"INFO - Could not find ports for broken: no such file.",
          "INFO - Could not find ports for broken: no such file."}},
    };
    // Ports by type. A type that is not a key here makes the search below throw, which is how
    // "broken" fails.
    const std::map<std::string, std::vector<std::string>> found = {{"a", {"p0", "p1"}}, {"b", {"b0"}}};
    for (const auto& c : cases) {
        LaunchInfo info;
        info.num_devices = static_cast<std::int64_t>(c.types.size());
        info.device_types = c.types;
        info.device_urls = c.urls;
        std::vector<std::string> searched;
        // Used in place of the fixture's search because that one gives the same ports, or the same
        // failure, for every type.
        const FindDevicesFn find = [&](const std::string& type) {
            searched.push_back(type);
            if (!found.count(type)) throw RuntimeFailure("no such file");
            std::vector<FoundDevice> devices;
            for (const auto& uri : found.at(type)) devices.push_back({uri, 0, std::nullopt, "", ""});
            return devices;
        };
        LogCapture capture;
        const DeviceCheck check = check_devices(info, find, DeviceMemory(), c.every_position);
        EXPECT_EQ(searched, c.searches) << c.name;
        EXPECT_EQ(check.failed, c.failed) << c.name;
        EXPECT_EQ(capture.records(), c.log) << c.name;
        for (std::size_t position = 0; position < check.found.size(); ++position) {
            // A position has no result when its search failed or was not made. If "broken" had
            // one, found.at below would throw and fail the test.
            if (!check.found[position]) continue;
            std::vector<std::string> uris;
            for (const auto& device : *check.found[position]) uris.push_back(device.uri);
            // Order counts here: the ports must come back as the search gave them, for the second
            // position of a type as for the first.
            EXPECT_EQ(uris, found.at(c.types[position])) << c.name << ", position " << position + 1;
        }
    }
}

// The check with the real search, the stand-in library and two pumps of one
// type: each port is opened once, each device verified (opened twice by the
// library) and logged once.
class CheckWithTheLibrary : public testing::SimTest {
protected:
    // Configuration, simulated library and fake ports must agree: the two ids in the configuration
    // are those of both ports, and each port has a device section under its URL.
    void SetUp() override {
        SimTest::SetUp();
        override_system_name("linux");
        // The configuration for type a, the only type these tests use.
        write_bytes("a_config.ini", testing::volmi_config("0x2fe3", "0x0100"));
        // The serial numbers 11 and 12 differ, so the results show which device came from which
        // port.
        sim("version = 01.02.03\n"
            "[device com:///dev/ttyACM0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\nserial_number = 11\n"
            "[device com:///dev/ttyACM1]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\nserial_number = "
            "12\n");
        // Listed with ttyACM1 first on purpose: the expected order, ttyACM0 first, cannot come
        // from this list.
        ports.ports = {testing::usb("/dev/ttyACM1", 0x2fe3, 0x100),
                       testing::usb("/dev/ttyACM0", 0x2fe3, 0x100)};
    }
    testing::FakeSerialPorts ports;
};

TEST_F(CheckWithTheLibrary, TwoDevicesOfOneTypeAreEachOpenedAndVerifiedOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        bool every_position;
        std::vector<bool> failed;
    };
    // The first two cases show that without a memory either order of two present devices passes.
    // In the third both URLs are gone, and with every_position both are marked.
    const Case cases[] = {
        {"the script fits", {"com:///dev/ttyACM0", "com:///dev/ttyACM1"}, false, {false, false}},
        {"swapped by hand, still both there",
         {"com:///dev/ttyACM1", "com:///dev/ttyACM0"},
         false,
         {false, false}},
        {"following moved devices, both gone",
         {"com:///dev/ttyACM5", "com:///dev/ttyACM6"},
         true,
         {true, true}},
    };
    for (const auto& c : cases) {
        LaunchInfo info;
        info.num_devices = 2;
        info.device_types = {"a", "a"};
        info.device_urls = c.urls;
        // The opened ports and the library's trace pile up, so both start empty for each case;
        // otherwise the counts below would grow with each turn.
        ports.opened.clear();
        clear_trace();
        LogCapture capture;
        // The lambda fits the real search to the type the check takes, with the fake ports in
        // place of the machine's.
        const DeviceCheck check = check_devices(
            info, [this](const std::string& type) { return find_volmi_devices(type, ports); }, DeviceMemory(),
            c.every_position);
        EXPECT_EQ(check.failed, c.failed) << c.name;
        EXPECT_EQ(ports.opened, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"})) << c.name;
        // Two devices times two openings. One search per position would double this to eight.
        EXPECT_EQ(calls("open "), 4u) << c.name << ": on construction and in the verified opening";
        const auto records = capture.records();
        // One record for each device and not for each position: two, where a second search for
        // position 2 would make four.
        EXPECT_EQ(std::count(records.begin(), records.end(),
                             "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"),
                  2)
            << c.name;
        // The result is there for failed positions too, so a caller can look for the moved device
        // in it without searching again.
        for (std::size_t position = 0; position < 2; ++position) {
            ASSERT_TRUE(check.found[position]) << c.name;
            ASSERT_EQ(check.found[position]->size(), 2u) << c.name;
            EXPECT_EQ((*check.found[position])[0].uri, "com:///dev/ttyACM0") << c.name;
            EXPECT_EQ((*check.found[position])[1].serial_number, 12u) << c.name;
        }
    }
}

// A script edited to give one port two roles is asked about, not kept: the
// application would drive one device as both.
TEST_F(LaunchSequence, OnePortInTwoRolesOpensTheWindow) {
    // Port p0 exists and the script has the right shape, so the repeated URL is the only reason
    // left to ask.
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog main --pump p0 p0\n");
    ports = {"p0"};
    answer = {"p0", "none"};
    EXPECT_EQ(run_it(), 0);
    // Device 1 is named with its argument from device_arg_1; device 2 has none in kIni and is
    // named by its number alone.
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO - Devices 1 (--pump) and 2 are both given p0"),
              log.end());
    EXPECT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(log.back(), "INFO - Make new command file");
}

// device_type_2 missing: device 3 is still searched as its own type, device
// 2 has none, and the window is told each device's type at its position.
TEST_F(LaunchSequence, ADeviceWithoutTypeLeavesTheOthersInPlace) {
    // The key device_typ_2 is not device_type_2, so its value b must turn up nowhere: position 2
    // gets an empty type.
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 3\ndevice_type_1 = a\ndevice_typ_2 = b\n"
                "device_type_3 = c\npre_launch_command = cd /lab\n  export X=1\n");
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog virtual none virtual\n");
    answer = {"virtual", "none", "virtual"};
    EXPECT_EQ(run_it(), kExitOk);
    // The check stops at device 2, so c is not searched. This fixture's window does not search
    // either, hence the single entry.
    EXPECT_EQ(searches, std::vector<std::string>{"a"});
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "INFO - Could not find ports for device 2: no device type is configured for it."),
              log.end());
    ASSERT_EQ(window_calls.size(), 1u);
    // The empty string keeps its place. Left out, c would slide to position 2 and the window would
    // offer the wrong ports there.
    EXPECT_EQ(window_calls[0].second, (std::vector<std::string>{"a", "", "c"}));
}

// What launch.ini lacks reaches the window's dialog as well as the log.
TEST_F(LaunchSequence, MissingSectionReachesTheWindow) {
    // The section is [Command], without the s, so none of its keys is read, num_devices included.
    write_bytes("launch.ini", "[Command]\nlaunch_command = prog\nnum_devices = 1\n");
    write_bytes("launch_command.sh", "a\nb\nother x\n");
    std::string report;
    EXPECT_EQ(run_reported(report), kExitError);
    // Index 1 because the first record is "Get launch info": the warning comes before anything
    // else is done with the configuration.
    EXPECT_EQ(log[1], "WARNING - launch.ini has no [Commands] section");
    ASSERT_EQ(window_calls.size(), 1u);
    // The window says it, as what it means: nothing can be written.
    EXPECT_TRUE(window_warnings.empty());
    // The window gets a fact with its arguments, not a finished sentence, and the list of plain
    // warnings stays empty so that nothing is said twice.
    EXPECT_EQ(window_hints.notes,
              (std::vector<Fact>{{FactKind::NoCommandsPart, {"launch.ini", "Commands"}}}));
}

// A key a typo or two from one of the launcher's is named, with its line;
// without num_devices the empty window's button writes nothing.
TEST_F(LaunchSequence, ANearKeyIsNamedAndNoCountWritesNothing) {
    struct Case {
        const char* name;
        std::string ini;
        // Compared in order as well: the missing count comes before the near key.
        std::vector<Fact> notes;
        int status;  // with the button pressed; -1: the run fails
    };
    const Fact near_key{FactKind::KeyNear, {"num_device", "launch.ini", "3", "num_devices"}};
    const Fact no_count{FactKind::NoDeviceCount, {"launch.ini", "Commands", "num_devices"}};
    const Case cases[] = {
        {"num_device", "[Commands]\nlaunch_command = prog\nnum_device = 2\n", {no_count, near_key}, -1},
        {"no count at all", "[Commands]\nlaunch_command = prog\n", {no_count}, -1},
        {"num_devices = 0 is a lab without devices",
         "[Commands]\nlaunch_command = prog\nnum_devices = 0\n",
         {},
         kExitOk},
        {"a typo in a numbered key",
         "[Commands]\nlaunch_command = prog\nnum_devices = 0\ndevice_tipe_1 = a\nfollow_moved_device = yes\n"
         "device_type_9 = a\nmy_own_key = 1\n",
         {{FactKind::KeyNear, {"device_tipe_1", "launch.ini", "4", "device_type_1"}},
          {FactKind::KeyNear, {"follow_moved_device", "launch.ini", "5", "follow_moved_devices"}}},
         kExitOk},
    };
    for (const auto& c : cases) {
        write_bytes("launch.ini", c.ini);
        // Another program than launch.ini names, so the script never fits and each case reaches
        // the window.
        write_bytes("launch_command.sh", "\nother x\n");
        // The button makes the empty answer a confirmed one, so a script left unchanged is due to
        // the missing count and not to a closed window.
        button = true;
        window_calls.clear();
        std::string report;
        const int status = run_reported(report);
        ASSERT_EQ(window_calls.size(), 1u) << c.name;
        EXPECT_EQ(window_hints.notes, c.notes) << c.name;
        for (const auto& note : c.notes) {
            // Only the near keys are looked for in the log as warnings; the missing count is
            // covered by the error report further down.
            if (note.kind == FactKind::KeyNear) {
                EXPECT_NE(std::find(log.begin(), log.end(), "WARNING - " + fact_text(note)), log.end())
                    << c.name;
            }
        }
        if (c.status < 0) {
            EXPECT_EQ(status, kExitError) << c.name;
            EXPECT_EQ(read_bytes("launch_command.sh"), "\nother x\n") << c.name << ": nothing written";
            EXPECT_NE(report.find("nothing is written until it is there"), std::string::npos) << report;
        } else {
            EXPECT_EQ(status, c.status) << c.name;
            // The empty first line stands for the absent pre_launch_command.
            EXPECT_EQ(read_bytes("launch_command.sh"), "\nprog\n") << c.name;
        }
    }
    // The loop takes its expected text from fact_text; here the sentence itself is spelled out, so
    // a change of its wording is noticed.
    const std::string said = "WARNING - num_device in launch.ini, line 3: did you mean num_devices?";
    write_bytes("launch.ini", cases[0].ini);
    run_it();
    EXPECT_NE(std::find(log.begin(), log.end(), said), log.end());
}

// A template whose first element stands in braces fits the empty command
// of a missing script, or of one without a command line: neither is kept.
TEST_F(LaunchSequence, AMissingScriptNeverFits) {
    // A placeholder as the first element accepts whatever stands there, an empty command included,
    // so the comparison alone would let these scripts pass.
    write_bytes("launch.ini", "[Commands]\nlaunch_command = {app}\nnum_devices = 0\n");
    // No file, an empty file, and a file with only the empty pre-launch line.
    const std::optional<std::string> scripts[] = {std::nullopt, "", "\n"};
    for (const auto& script : scripts) {
        std::filesystem::remove("launch_command.sh");
        if (script) write_bytes("launch_command.sh", *script);
        window_calls.clear();
        // Cancelled because the fake window is closed without the button, which also shows that
        // the run came as far as the window.
        EXPECT_EQ(run_it(), kExitCancelled) << ::testing::PrintToString(script);
        EXPECT_EQ(window_calls.size(), 1u) << ::testing::PrintToString(script);
        EXPECT_EQ(
            std::find(log.begin(), log.end(), "INFO - Everything is OK. Existing command can be launched."),
            log.end())
            << ::testing::PrintToString(script);
        // The run neither creates a missing script nor removes an empty one.
        EXPECT_EQ(std::filesystem::exists("launch_command.sh"), script.has_value());
    }
}

// Without launch.ini (none, or another thing by that name) there is nothing
// to write a script from: the run ends before the window, naming it.
TEST_F(LaunchSequence, NoLaunchIniEndsTheRunWithoutWriting) {
    // As UTF-8, to match the folder's name in the message.
    const std::string lab = std::filesystem::current_path().u8string();
    // Each entry puts something, or nothing, in the place of launch.ini and gives the start of the
    // expected message. The named pipe matters because opening one for reading waits for a writer:
    // it has to be recognised by its kind before it is opened, or the run would hang. Windows has
    // no mkfifo.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] {}, "no launch.ini in " + lab + ": run it in the lab folder"},
        {[] { std::filesystem::create_directory("launch.ini"); }, "launch.ini is a folder"},
#ifndef _WIN32
        {[] { ASSERT_EQ(::mkfifo("launch.ini", 0644), 0); }, "launch.ini is not a regular file"},
#endif
    };
    // If a window did open it would be confirmed, so the missing script below cannot be put down
    // to a cancelled choice.
    button = true;
    for (const auto& [prepare, said] : cases) {
        // remove_all also takes the folder made by the case before.
        std::filesystem::remove_all("launch.ini");
        prepare();
        window_calls.clear();
        std::string report;
        EXPECT_EQ(run_reported(report), kExitError) << said;
        EXPECT_EQ(report, "trelk-launcher: Error: " + said + "; nothing is written without launch.ini\n");
        EXPECT_TRUE(window_calls.empty()) << said;
        EXPECT_FALSE(std::filesystem::exists("launch_command.sh")) << said;
    }
}

// sh ends lines at line feeds only: a script with carriage returns means
// to it another command line than the one the launcher reads, and is asked
// about on Linux. On Windows, cmd reads them as line ends too.
TEST_F(LaunchSequence, ACarriageReturnIsNotALineEndToSh) {
    write_bytes(
        "launch.ini",
        "[Commands]\nlaunch_command = prog\nnum_devices = 1\ndevice_arg_1 = --first\ndevice_type_1 = a\n");
    // Both URLs used in the scripts exist, so a refusal can only come from the carriage returns.
    ports = {"com:///dev/ttyACM0", "com:///dev/ttyACM9"};
    struct Case {
        const char* system;
        std::string script;
        bool kept;
    };
    // In the third case a reader that ends lines at carriage returns sees a command with ttyACM0
    // only, while sh sees one longer line that goes on to ttyACM9. The first and last cases differ
    // in system and line ends, and both are kept.
    const Case cases[] = {
        {"linux", "\nprog --first com:///dev/ttyACM0\n", true},
        {"linux", "\r\nprog --first com:///dev/ttyACM0\r\n", false},
        {"linux", "\nprog --first com:///dev/ttyACM0\rcom:///dev/ttyACM9\n", false},
        {"linux", "\rprog --first com:///dev/ttyACM0\n", false},
        {"windows", "\r\nprog --first com:///dev/ttyACM0\r\n", true},
    };
    for (const auto& c : cases) {
        override_system_name(c.system);
        // Asked for after the system is set, since the name depends on it: .sh on Linux, .bat on
        // Windows.
        const std::string name = get_command_file_name();
        // Both names are removed, so a script from the other system's case is not left lying
        // there.
        std::filesystem::remove("launch_command.sh");
        std::filesystem::remove("launch_command.bat");
        write_bytes(name, c.script);
        window_calls.clear();
        answer = {};
        EXPECT_EQ(run_it(), c.kept ? kExitOk : kExitCancelled) << ::testing::PrintToString(c.script);
        EXPECT_EQ(window_calls.size(), c.kept ? 0u : 1u) << ::testing::PrintToString(c.script);
        // The text names launch_command.sh, which holds because the cases that are not kept are
        // all Linux ones.
        if (!c.kept) {
            EXPECT_NE(
                std::find(log.begin(), log.end(),
                          "INFO - launch_command.sh has carriage returns, which sh reads as part of its "
                          "lines: its command line is not the one read"),
                log.end())
                << ::testing::PrintToString(log);
        }
        // Kept or refused, the bytes stay as they were; the run does not tidy line ends by itself.
        EXPECT_EQ(read_bytes(name), c.script);
    }
}

// SetUp writes no script, so the window is reached at once. The two answers fill the template's
// placeholders in order, and the indentation of the second pre-launch line is gone in the script.
TEST_F(LaunchSequence, NoCommandFileAsksTheUser) {
    answer = {"virtual", "none"};
    EXPECT_EQ(run_it(), 0);
    EXPECT_EQ(read_bytes("launch_command.sh"), "cd /lab\nexport X=1\nprog main --pump virtual none\n");
}

TEST_F(LaunchSequence, WindowsWritesTheBatchFile) {
    override_system_name("windows");
    // In plain characters the URL is com:\\.\COM3. The fake search finds no ports, and the answer
    // is written all the same.
    answer = {"com:\\\\.\\COM3", "none"};
    EXPECT_EQ(run_it(), 0);
    // Each line ends in carriage return and line feed, the pre-launch lines too, whose text is
    // otherwise taken over unchanged.
    EXPECT_EQ(read_bytes("launch_command.bat"),
              "cd /lab\r\nexport X=1\r\nprog main --pump com:\\\\.\\COM3 none\r\n");
    EXPECT_FALSE(std::filesystem::exists("launch_command.sh"));
}

TEST_F(LaunchSequence, ConfigurationAndWriteErrorsEndTheRun) {
    const std::string script = "keep\nme\nprog main --pump x y\n";
    write_bytes("launch_command.sh", script);
    write_bytes("launch.ini", "[Commands]\nnum_devices = two\n");
    // Caught by hand because the text is checked as well as the type. ADD_FAILURE covers a run
    // that does not throw.
    try {
        run_it();
        ADD_FAILURE();
    } catch (const ValueFailure& e) {
        EXPECT_EQ(error_report(e),
                  "trelk-launcher: Invalid value: launch.ini, line 2: 'num_devices' in section 'Commands' is "
                  "not a usable integer: 'two'");
    }
    // A percent sign with nothing valid after it breaks the value's syntax, which is another
    // failure type than a number that cannot be read.
    write_bytes("launch.ini", "[Commands]\npre_launch_command = 100%\n");
    EXPECT_THROW(run_it(), ConfigFailure);
    // Covers both faulty configurations: each ended its run before the user was asked.
    EXPECT_TRUE(window_calls.empty());

    // A write that fails keeps the old script.
    write_bytes("launch.ini", kIni);
    collaborators.show_window = [this](std::int64_t, const std::vector<std::string>&,
                                       const std::vector<std::string>&, const DeviceHints&,
                                       const std::string&, PortSearchObserver*) {
        return chosen({"\xE9", "none"});  // not UTF-8: cannot be written
    };
    EXPECT_THROW(run_it(), RuntimeFailure);
    // This script has three lines of its own, so a file emptied or half written before the failure
    // would show.
    EXPECT_EQ(read_bytes("launch_command.sh"), script);
}

// A script that cannot be written is known before the window: the window
// says so, and whatever the user does there, the run ends with the error,
// the script as it was (on Windows: marked read-only; elsewhere: no write
// bit, which stops root too).
TEST_F(LaunchSequence, AScriptThatCannotBeWrittenIsToldToTheWindowAndEndsTheRun) {
    // Its command does not fit launch.ini, so all four combinations of system and answer open the
    // window.
    const std::string old = "old\nscript\nother x\n";
    for (const char* system : {"linux", "windows"}) {
        for (const auto& given : {std::vector<std::string>{"virtual", "none"}, std::vector<std::string>{}}) {
            override_system_name(system);
            const std::string name =
                system == std::string("windows") ? "launch_command.bat" : "launch_command.sh";
            const std::string what = std::string(system) + (given.empty() ? ", window closed" : ", button");
            write_bytes(name, old);
            // Takes the write bit from owner, group and others alike.
            fs::permissions(name, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
            window_calls.clear();
            window_refusal.clear();
            answer = given;
            std::FILE* report = std::tmpfile();
            ASSERT_NE(report, nullptr);
            const int status = run_and_report(collaborators, report);
            std::rewind(report);
            std::string text;
            for (int ch; (ch = std::fgetc(report)) != EOF;) text += static_cast<char>(ch);
            std::fclose(report);

            const std::string refusal = read_only_refusal(name);
            EXPECT_EQ(window_calls.size(), 1u) << what;
            EXPECT_EQ(window_refusal, refusal) << what;
            // The error wins over the answer: a closed window, which otherwise gives
            // kExitCancelled, ends here with kExitError too.
            EXPECT_EQ(status, kExitError) << what;
            EXPECT_EQ(text, "trelk-launcher: Error: " + refusal + "\n") << what;
            EXPECT_EQ(read_bytes(name), old) << what;
            // The devices are not remembered either, since a memory must not speak of a script
            // that was never written.
            EXPECT_FALSE(fs::exists("launch_devices.ini")) << what;
            // Windows does not delete a file marked read-only, so the mark is taken off before the
            // file is removed for the next turn.
            fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
            fs::remove(name);
        }
    }
}

// One bad byte on line 5 of launch.ini. The check goes on with what was
// read; the window says where launch.ini is wrong, as a refusal over it,
// and nothing the user does there writes a script from half of launch.ini.
TEST_F(LaunchSequence, HalfReadLaunchIniReachesTheWindowAndWritesNothing) {
    override_default_encoding(TextEncoding::Utf8);  // UTF-8 files, as on Linux or with code page 65001
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nlaunch_file = main\nnum_devices = 1\n"
                "device_arg_1 = --p\xc3\x28ump\ndevice_type_1 = a\n");
    const std::string old = "cd /lab\nexport X=1\nprog main --pump virtual none\n";
    write_bytes("launch_command.sh", old);
    // One entry, as num_devices = 1 asks for: the answer itself is usable, and only the half-read
    // file stops the writing.
    answer = {"virtual"};
    std::string report;
    EXPECT_EQ(run_reported(report), kExitError);
    const std::string fault = "launch.ini, line 5: text cannot be decoded";
    // Ends the test before the two records below are indexed in a log that is too short.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "WARNING - Failed to read file launch.ini");
    EXPECT_EQ(log[2], "WARNING - " + fault + "; the entries from that line on are not used");
    ASSERT_EQ(window_calls.size(), 1u);
    EXPECT_TRUE(window_warnings.empty()) << "the refusal says it, once";
    const std::string refusal =
        fault +
        "; nothing is written from a launch.ini read only in part: put that line right "
        "and run the launcher again";
    // The window and the final report carry the same sentence, so the user reads one explanation
    // and not two.
    EXPECT_EQ(window_refusal, refusal);
    EXPECT_EQ(report, "trelk-launcher: Error: " + refusal + "\n");
    EXPECT_EQ(read_bytes("launch_command.sh"), old);
    EXPECT_FALSE(fs::exists("launch_devices.ini"));
}

// Running out of memory names the step that was running, never a bare
// std::bad_alloc.
TEST_F(LaunchSequence, OutOfMemoryNamesTheStep) {
    struct Case {
        const char* name;
        // Replaces one collaborator by one that throws; the other stays as the fixture made it.
        std::function<void(LaunchCollaborators&)> break_it;
        std::string report;  // empty: the run still ends normally
        std::string logged;  // a line the log must hold
        std::string script;  // the command file, none when empty
    };
    // The two steps end differently. Nothing can replace the window's answer, so its failure ends
    // the run. A failed search only fails the check: the window opens, answers "none" twice, and
    // the run ends with 0.
    const Case cases[] = {
        {"in the window",
         [](LaunchCollaborators& c) {
             // The return type is spelled out because a lambda that only throws would be deduced
             // to return void, which does not fit the collaborator's type.
             c.show_window = [](std::int64_t, const std::vector<std::string>&,
                                const std::vector<std::string>&, const DeviceHints&, const std::string&,
                                PortSearchObserver*) -> WindowAnswer { throw std::bad_alloc(); };
         },
         "trelk-launcher: Error: out of memory while asking the user for device URLs\n", "", ""},
        {"in a port search",
         [](LaunchCollaborators& c) {
             c.find_devices = [](const std::string&) -> std::vector<FoundDevice> { throw std::bad_alloc(); };
         },
         "", "INFO - Could not find ports for a: out of memory while searching its ports.",
         "cd /lab\nexport X=1\nprog main --pump none none\n"},
    };
    // Each case starts from this copy; otherwise the broken window of the first case would still
    // be there in the second.
    const LaunchCollaborators working = collaborators;
    for (const auto& c : cases) {
        std::filesystem::remove("launch_command.sh");
        // The second case needs a fitting script, so that the check gets as far as the search.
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

// Two pumps of one type in two roles, each known by its serial number.
class KnownDevices : public LaunchSequence {
protected:
    // Both devices have an argument and additional_args follows them, so a wrong order in the
    // written command shows. Tests append keys at the end or replace pieces of this text, and the
    // result stays within [Commands].
    static constexpr const char* kLab =
        "[Commands]\nlaunch_command = prog\nnum_devices = 2\ndevice_arg_1 = --first\ndevice_type_1 = a\n"
        "device_arg_2 = --second\ndevice_type_2 = a\nadditional_args = --log-level info\n"
        "pre_launch_command = cd /lab\n  export LAB_MODE=demo\n";
    static constexpr const char* kAcm0 = "com:///dev/ttyACM0";
    static constexpr const char* kAcm1 = "com:///dev/ttyACM1";
    static constexpr const char* kAcm2 = "com:///dev/ttyACM2";

    // Replaces launch.ini and both fakes of the base. Here `devices` is used in place of `ports`,
    // hints_given in place of window_hints, and the window's warnings are not recorded.
    void SetUp() override {
        LaunchSequence::SetUp();
        write_bytes("launch.ini", kLab);
        collaborators.find_devices = [this](const std::string& type) {
            searches.push_back(type);
            return devices;
        };
        // The window searches as the real one does, and is heard doing it.
        collaborators.show_window = [this](std::int64_t n, const std::vector<std::string>& types,
                                           const std::vector<std::string>&, const DeviceHints& hints,
                                           const std::string& refusal, PortSearchObserver* observer) {
            window_calls.emplace_back(n, types);
            window_refusal = refusal;
            hints_given.push_back(hints);
            // Reports each device once per position, so twice for two positions of one type.
            // Without these calls the run would not hear which devices the window found.
            for (const auto& type : types)
                for (const auto& device : devices) observer->found(type, device);
            return chosen(answer);
        };
    }
    // Serial 0 stands for a device that reports none; such a device is known by its USB serial, if
    // it has one.
    static FoundDevice pump(const std::string& uri, std::uint32_t serial,
                            std::optional<std::string> usb_serial = std::nullopt) {
        return FoundDevice{uri, serial, std::move(usb_serial), "VolmiCtl", "1.2.3"};
    }
    // Builds the expected script from kLab by hand, so the program's output is compared with an
    // independent text. Mode and level are the parts tests change in launch.ini.
    static std::string script(const std::string& first, const std::string& second,
                              const std::string& mode = "demo", const std::string& level = "info") {
        return "cd /lab\nexport LAB_MODE=" + mode + "\nprog --first " + first + " --second " + second +
               " --log-level " + level + "\n";
    }
    // The script as the window writes it, and the devices remembered with it.
    void choose(const std::string& first, const std::string& second) {
        // With the script gone the window has to open. launch_devices.ini stays, so what earlier
        // choices taught the launcher is still in force.
        std::filesystem::remove("launch_command.sh");
        answer = {first, second};
        ASSERT_EQ(run_it(), kExitOk);
        ASSERT_EQ(read_bytes("launch_command.sh"), script(first, second));
        // The tests count window openings from the state that a choice leaves behind.
        window_calls.clear();
    }
    bool said(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    std::vector<std::string> warnings_logged() const {
        std::vector<std::string> out;
        // rfind with start 0 can match only at the beginning, so this tests for a prefix.
        for (const auto& line : log)
            if (line.rfind("WARNING - ", 0) == 0) out.push_back(line);
        return out;
    }
    // Marks the memory's file, to see whether a run writes it again.
    void age_memory() {
        // A whole day back, so a new writing is seen however coarse the file system's times are. A
        // call needs a memory file that exists.
        aged_ = std::filesystem::last_write_time("launch_devices.ini") - std::chrono::hours(24);
        std::filesystem::last_write_time("launch_devices.ini", aged_);
    }
    bool memory_untouched() const { return std::filesystem::last_write_time("launch_devices.ini") == aged_; }

    // What both the search and the window find now; set it before choose, which takes the
    // identities from it.
    std::vector<FoundDevice> devices;
    std::vector<DeviceHints> hints_given;

private:
    std::filesystem::file_time_type aged_;
};

TEST_F(KnownDevices, TheWindowsChoiceIsRememberedWithTheScript) {
    // The first device has both kinds of serial, the second only a USB serial with a percent sign,
    // which the INI syntax treats as special.
    devices = {pump(kAcm0, 1001, "A1"), pump(kAcm1, 0, "B%2")};
    choose(kAcm0, kAcm1);
    const std::string memory = read_bytes("launch_devices.ini");
    EXPECT_EQ(memory.rfind("# trelk-launcher writes this file", 0), 0u) << memory;
    EXPECT_NE(memory.find("Delete this file to make the launcher forget"), std::string::npos);
    // The digest of the whole script ties the memory to it: after a hand edit the two no longer
    // match.
    const std::string digest = script_digest(script(kAcm0, kAcm1));
    EXPECT_NE(memory.find("\n[launcher]\nformat = 1\nscript_digest = " + digest + "\n"), std::string::npos)
        << memory;
    // Section numbers count from 1 like the device numbers in messages, whereas the map read back
    // below counts from 0.
    EXPECT_NE(memory.find("\n[device_1]\nurl = com:///dev/ttyACM0\ntype = a\nserial_number = 1001\n"
                          "usb_serial = A1\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n"),
              std::string::npos)
        << memory;
    // No serial_number line, since the device reports none, and the percent sign is doubled so
    // that it reads back as one.
    EXPECT_NE(memory.find("\n[device_2]\nurl = com:///dev/ttyACM1\ntype = a\nusb_serial = B%%2\n"),
              std::string::npos)
        << memory;
    // Read back as written.
    const DeviceMemory read = read_device_memory();
    EXPECT_EQ(read.state, DeviceMemory::State::Ours);
    EXPECT_EQ(read.script_digest, digest);
    ASSERT_EQ(read.devices.size(), 2u);
    // The device's own serial number is preferred to its USB serial, A1, when both are known.
    EXPECT_EQ(device_identity(read.devices.at(0).device), "serial number 1001");
    EXPECT_EQ(device_identity(read.devices.at(1).device), "USB serial B%2");

    // "virtual" and "none" are no device: the one given before stays remembered.
    choose("virtual", kAcm1);
    ASSERT_EQ(read_device_memory().devices.count(0), 1u);
    EXPECT_EQ(device_identity(read_device_memory().devices.at(0).device), "serial number 1001");
    // Until the user confirms another one for it.
    choose(kAcm1, kAcm0);
    // Position 1 now holds the device on ttyACM1, whose identity replaces serial number 1001.
    EXPECT_EQ(device_identity(read_device_memory().devices.at(0).device), "USB serial B%2");
}

TEST_F(KnownDevices, ASwappedPairIsAskedAndTheSamePairKeepsTheFastPath) {
    devices = {pump(kAcm0, 1001), pump(kAcm1, 1002)};
    choose(kAcm0, kAcm1);
    // From here on a rewritten memory shows by its time, even with unchanged content.
    age_memory();

    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");
    EXPECT_TRUE(window_calls.empty());
    EXPECT_TRUE(memory_untouched()) << "the common run writes nothing";

    // After a reboot the kernel numbers the ports the other way round.
    devices = {pump(kAcm0, 1002), pump(kAcm1, 1001)};
    // The user puts the pair right: serial number 1001 is on ttyACM1 now.
    answer = {kAcm1, kAcm0};
    EXPECT_EQ(run_it(), kExitOk);
    // Both URLs exist and have the right type, so only the remembered serial numbers can show the
    // swap. The check stops at the first position, hence a message for device 1.
    EXPECT_TRUE(
        said("INFO - Device 1 (--first) on com:///dev/ttyACM0 is serial number 1002, not the one it "
             "was given, serial number 1001"))
        << ::testing::PrintToString(log);
    EXPECT_EQ(window_calls.size(), 1u);
    EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm1, kAcm0));
    const DeviceMemory memory = read_device_memory();
    // The memory follows the choice: the same device 1001 at position 1, under its new URL.
    EXPECT_EQ(memory.devices.at(0).url, kAcm1);
    EXPECT_EQ(memory.devices.at(0).device.serial_number, 1001u);
}

TEST_F(KnownDevices, TheWindowIsToldWhichDeviceEachPositionIsBoundTo) {
    struct Case {
        const char* name;
        std::vector<FoundDevice> now;
        std::string script;  // as it is now; empty: as written
        // The identity each position is bound to, empty where there is no binding. A binding says
        // what belongs there, not that it is present.
        std::vector<std::string> bound;
    };
    // In the second case the script's first URL is no longer the remembered one, so that position
    // is unbound, while the unchanged second keeps its device. In the third, 1001 is on both ports
    // and cannot identify one, so position 1 is unbound; position 2 still expects 1002, which is
    // on no port, and that opens the window.
    const Case cases[] = {
        {"a swapped pair",
         {pump(kAcm0, 1002), pump(kAcm1, 1001)},
         "",
         {"serial number 1001", "serial number 1002"}},
        {"a hand edit unbinds its position only, the later one is past the check's failure",
         {pump(kAcm0, 1001), pump(kAcm1, 1002)},
         script(kAcm2, kAcm1),
         {"", "serial number 1002"}},
        {"two devices with one serial are not told apart",
         {pump(kAcm0, 1001), pump(kAcm1, 1001)},
         "",
         {"", "serial number 1002"}},
    };
    for (const auto& c : cases) {
        // Back to the original pair before choosing, because the case before left its own devices
        // here.
        devices = {pump(kAcm0, 1001), pump(kAcm1, 1002)};
        choose(kAcm0, kAcm1);
        if (!c.script.empty()) write_bytes("launch_command.sh", c.script);
        devices = c.now;
        hints_given.clear();
        answer = {};
        EXPECT_EQ(run_it(), kExitCancelled) << c.name;
        ASSERT_EQ(hints_given.size(), 1u) << c.name;
        EXPECT_EQ(hints_given[0].bound_identities, c.bound) << c.name;
        EXPECT_EQ(hints_given[0].device_args, (std::vector<std::string>{"--first", "--second"})) << c.name;
    }
}

TEST_F(KnownDevices, AnOldScriptWithoutTheFileKeepsTheFastPathAndIsLearnt) {
    devices = {pump(kAcm0, 0, "A1"), pump(kAcm1, 0, "B2")};
    // Written by the test and not by a choice, so no launch_devices.ini exists yet.
    write_bytes("launch_command.sh", script(kAcm0, kAcm1));
    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");
    EXPECT_TRUE(warnings_logged().empty());
    // The fast path remembers what it found, without touching the script or asking.
    EXPECT_EQ(read_device_memory().devices.size(), 2u);

    // The same two USB serials with their ports exchanged; what was learnt in the first run is
    // enough to notice.
    devices = {pump(kAcm0, 0, "B2"), pump(kAcm1, 0, "A1")};
    answer = {};
    EXPECT_EQ(run_it(), kExitCancelled) << "a later swap is caught";
    EXPECT_TRUE(
        said("INFO - Device 1 (--first) on com:///dev/ttyACM0 is USB serial B2, not the one it was "
             "given, USB serial A1"));
    EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm0, kAcm1));
}

// A script edited by hand is the user's word: not bound, kept, and learnt.
TEST_F(KnownDevices, AHandEditedScriptIsKept) {
    devices = {pump(kAcm0, 1001), pump(kAcm1, 1002)};
    choose(kAcm0, kAcm1);
    // The URLs change places while the devices stay. Compared with the memory, both positions hold
    // the wrong device, but the script's digest no longer matches, so the memory does not speak
    // against it.
    write_bytes("launch_command.sh", script(kAcm1, kAcm0));
    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.");
    EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm1, kAcm0));
    // Position 1 has learnt the device on ttyACM1, so later runs are checked against the edit.
    EXPECT_EQ(read_device_memory().devices.at(0).device.serial_number, 1002u);
}

// Devices that report the same identity, or none, cannot be told apart:
// they are checked as today, and never followed on a guess.
TEST_F(KnownDevices, DevicesThatCannotBeToldApartAreCheckedAsToday) {
    struct Case {
        const char* name;
        std::vector<FoundDevice> before, after;
    };
    // Two kinds of the same trouble: one serial number shared by both devices, and serial 0 with
    // no USB serial.
    const Case cases[] = {
        {"the same serial number", {pump(kAcm0, 7), pump(kAcm1, 7)}, {pump(kAcm1, 7), pump(kAcm2, 7)}},
        {"no serial at all", {pump(kAcm0, 0), pump(kAcm1, 0)}, {pump(kAcm1, 0), pump(kAcm2, 0)}},
    };
    for (const auto& c : cases) {
        // Takes out the follow_moved_devices line that the case before added.
        write_bytes("launch.ini", kLab);
        devices = c.before;
        choose(kAcm0, kAcm1);
        // Swapped: both URLs are still ports of the type.
        std::swap(devices[0].serial_number, devices[1].serial_number);
        // The two serial numbers are equal, so after the exchange the search returns just what it
        // did before, and the script is kept.
        EXPECT_EQ(run_it(), kExitOk) << c.name;
        EXPECT_TRUE(window_calls.empty()) << c.name;

        // One moved, with following on: asked about, not guessed.
        write_bytes("launch.ini", std::string(kLab) + "follow_moved_devices = yes\n");
        // ttyACM0 is gone and ttyACM2 is new. A guess would take ttyACM2 for device 1, but it
        // might as well be device 2.
        devices = c.after;
        answer = {};
        EXPECT_EQ(run_it(), kExitCancelled) << c.name;
        EXPECT_TRUE(said("INFO - com:///dev/ttyACM0 not found on local machine")) << c.name;
        EXPECT_EQ(window_calls.size(), 1u) << c.name;
        EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm0, kAcm1)) << c.name;
    }
}

TEST_F(KnownDevices, AMovedDeviceIsFollowedWhenAskedToAndAskedAboutByDefault) {
    devices = {pump(kAcm0, 1001), pump(kAcm1, 1002)};
    choose(kAcm0, kAcm1);
    // Serial number 1001 has gone from ttyACM0 to ttyACM2, and 1002 has stayed where it was.
    devices = {pump(kAcm1, 1002), pump(kAcm2, 1001)};

    answer = {};
    EXPECT_EQ(run_it(), kExitCancelled);
    EXPECT_EQ(window_calls.size(), 1u) << "by default the window opens as today";
    window_calls.clear();

    // The value is "On" here, "yes" and "1" in other tests: all of them switch following on.
    write_bytes("launch.ini", std::string(kLab) + "follow_moved_devices = On\n");
    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_TRUE(window_calls.empty());
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"INFO - Device 1 (--first) moved from com:///dev/ttyACM0 to "
                                        "com:///dev/ttyACM2",
                                        "INFO - Make new command file"}));
    EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm2, kAcm1));
    // The URL and the digest are both renewed, so the rewritten script counts as the launcher's
    // own in the next run.
    EXPECT_EQ(read_device_memory().devices.at(0).url, kAcm2);
    EXPECT_EQ(read_device_memory().script_digest, script_digest(script(kAcm2, kAcm1)));

    // A swapped pair is put right too.
    devices = {pump(kAcm1, 1001), pump(kAcm2, 1002)};
    // Each device now sits on the port the other had. Both moves have to be worked out before
    // writing; done one at a time, the first would give ttyACM1 to two devices.
    EXPECT_EQ(run_it(), kExitOk);
    EXPECT_TRUE(said("INFO - Device 1 (--first) moved from com:///dev/ttyACM2 to com:///dev/ttyACM1"));
    EXPECT_TRUE(said("INFO - Device 2 (--second) moved from com:///dev/ttyACM1 to com:///dev/ttyACM2"));
    EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm1, kAcm2));
    EXPECT_TRUE(window_calls.empty());
}

TEST_F(KnownDevices, FollowingOnlyWhenEveryFailureIsABoundDeviceFoundOnce) {
    struct Case {
        const char* name;
        std::vector<FoundDevice> now;
    };
    // In the third case 1001 can be found on ttyACM1, but 1002 is nowhere. Following device 1
    // alone would put both roles on ttyACM1, so one unsolved failure stops the following as a
    // whole.
    const Case cases[] = {
        {"the device is gone", {pump(kAcm1, 1002)}},
        {"its serial number on two other ports",
         {pump(kAcm1, 1002), pump(kAcm2, 1001), pump("com:///dev/ttyACM3", 1001)}},
        {"it moved onto the other's port, which holds another", {pump(kAcm1, 1001), pump(kAcm2, 1003)}},
        {"it moved onto a port whose name sh would run",
         {pump(kAcm1, 1002), pump("com:///dev/ttyX;touch${IFS}x;", 1001)}},
    };
    for (const auto& c : cases) {
        // The first choice is made without following, which is switched on only for the run under
        // test.
        write_bytes("launch.ini", kLab);
        devices = {pump(kAcm0, 1001), pump(kAcm1, 1002)};
        choose(kAcm0, kAcm1);
        write_bytes("launch.ini", std::string(kLab) + "follow_moved_devices = 1\n");
        devices = c.now;
        answer = {};
        EXPECT_EQ(run_it(), kExitCancelled) << c.name;
        EXPECT_EQ(window_calls.size(), 1u) << c.name;
        EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm0, kAcm1)) << c.name;
    }
}

// A URL that sh would read as more than a URL is never kept in the script
// nor written there: its port is found, but the script would run a command.
TEST_F(KnownDevices, APortNameTheShellWouldReadIsNeitherKeptNorWritten) {
    // A semicolon ends a command in sh, so the text after it would run as a second one.
    const std::string odd = "com:///dev/ttyX;touch${IFS}x;";
    // The odd port is really found and of the right type, so the search gives no ground for
    // refusing it.
    devices = {pump(kAcm0, 1001), pump(odd, 1002)};
    const std::string planted = script(kAcm0, odd);
    write_bytes("launch_command.sh", planted);
    answer = {};
    EXPECT_EQ(run_it(), kExitCancelled);
    EXPECT_EQ(window_calls.size(), 1u);
    // Names the first character that sh would take in its own sense, and the device whose URL
    // holds it.
    EXPECT_TRUE(
        said("INFO - In launch_command.sh, the URL 'com:///dev/ttyX;touch${IFS}x;' of device 2 holds "
             "';', which sh would read as more than a URL"))
        << ::testing::PrintToString(log);
    EXPECT_FALSE(said("INFO - Everything is OK. Existing command can be launched."));

    // Chosen in the window, it is refused with a message; the script stays.
    answer = {kAcm0, odd};
    std::string report;
    // An answer from the window gets the same test as a script read from disk, and fails before
    // the file is touched.
    EXPECT_EQ(run_reported(report), kExitError);
    EXPECT_EQ(
        report,
        "trelk-launcher: Error: Cannot write launch_command.sh: the URL 'com:///dev/ttyX;touch${IFS}x;' of "
        "device 2 holds ';', which sh would read as more than a URL\n");
    EXPECT_EQ(read_bytes("launch_command.sh"), planted);
}

// A changed launch.ini reaches a script the launcher wrote, with the same
// URLs and without the window; a script edited by hand is kept.
TEST_F(KnownDevices, AChangedLaunchIniReachesTheScriptTheLauncherWrote) {
    struct Case {
        const char* name;
        // A piece of kLab and its replacement; the piece has to occur there, as replace throws
        // when find returns npos.
        std::string from, to;
        std::string script;
    };
    // Neither change touches the devices or the command's start, so the old script still fits.
    // Only a comparison with what would be written now shows the difference.
    const Case cases[] = {
        {"pre_launch_command", "LAB_MODE=demo", "LAB_MODE=production", script(kAcm0, kAcm1, "production")},
        {"additional_args", "--log-level info", "--log-level debug", script(kAcm0, kAcm1, "demo", "debug")},
    };
    for (const auto& c : cases) {
        write_bytes("launch.ini", kLab);
        devices = {pump(kAcm0, 1001), pump(kAcm1, 1002)};
        choose(kAcm0, kAcm1);
        std::string lab = kLab;
        lab.replace(lab.find(c.from), c.from.size(), c.to);
        write_bytes("launch.ini", lab);
        EXPECT_EQ(run_it(), kExitOk) << c.name;
        EXPECT_TRUE(window_calls.empty()) << c.name;
        EXPECT_EQ(
            std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"INFO - launch.ini changed since launch_command.sh was written: it is "
                                      "written again for the same devices",
                                      "INFO - Make new command file"}))
            << c.name;
        EXPECT_EQ(read_bytes("launch_command.sh"), c.script) << c.name;
        // The digest is that of the new script, so the next change of launch.ini will reach it as
        // well.
        EXPECT_EQ(read_device_memory().script_digest, script_digest(c.script)) << c.name;

        // Edited by hand, then launch.ini changed back: the user's script stays.
        const std::string edited = c.script + "# mine\n";
        write_bytes("launch_command.sh", edited);
        write_bytes("launch.ini", kLab);
        EXPECT_EQ(run_it(), kExitOk) << c.name;
        // The script still has the earlier setting and launch.ini has gone back to the old one,
        // yet the script is not written again.
        EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.") << c.name;
        EXPECT_EQ(read_bytes("launch_command.sh"), edited) << c.name;
    }
}

// A launch.ini that breaks the INI rules after some line: a script that
// fits what was read is still kept, but nothing is ever written from such
// a reading, neither the script nor launch_devices.ini.
TEST_F(KnownDevices, AHalfReadLaunchIniWritesNothing) {
    struct Case {
        const char* name;
        // An empty `from` means that `to` is appended at the end.
        std::string from, to;  // in kLab, the line to break
        std::vector<FoundDevice> now;
        int status;
    };
    // The line of device 2's argument; the last case takes the equals sign out of it.
    const std::string first = "device_arg_2 = --second\n";
    const Case cases[] = {
        {"a script that fits what was read", "", "oops\n", {pump(kAcm0, 1001), pump(kAcm1, 1002)}, kExitOk},
        {"launch.ini changed above the broken line",
         "LAB_MODE=demo\n",
         "LAB_MODE=production\noops\n",
         {pump(kAcm0, 1001), pump(kAcm1, 1002)},
         kExitError},
        {"a device moved, to be followed",
         "",
         "follow_moved_devices = yes\noops\n",
         {pump(kAcm1, 1002), pump(kAcm2, 1001)},
         kExitError},
        {"the script no longer fits what was read",
         first,
         "device_arg_2 --second\n",
         {pump(kAcm0, 1001), pump(kAcm1, 1002)},
         kExitError},
    };
    for (const auto& c : cases) {
        write_bytes("launch.ini", kLab);
        devices = {pump(kAcm0, 1001), pump(kAcm1, 1002)};
        choose(kAcm0, kAcm1);
        // The memory's time is set back after the choice, so only the run under test can renew it.
        age_memory();
        std::string lab = kLab;
        if (c.from.empty())
            lab += c.to;
        else
            lab.replace(lab.find(c.from), c.from.size(), c.to);
        write_bytes("launch.ini", lab);
        devices = c.now;
        // Two different ports, as many as num_devices asks for: the answer would be accepted if
        // launch.ini had been read whole.
        answer = {kAcm2, kAcm1};
        window_refusal.clear();
        std::string report;
        EXPECT_EQ(run_reported(report), c.status) << c.name << ::testing::PrintToString(log);
        EXPECT_EQ(read_bytes("launch_command.sh"), script(kAcm0, kAcm1)) << c.name;
        EXPECT_TRUE(memory_untouched()) << c.name;
        EXPECT_EQ(window_calls.size(), c.status == kExitOk ? 0u : 1u) << c.name;
        if (c.status == kExitOk) continue;
        // Only the start is compared, since the line number and the fault differ from case to
        // case.
        EXPECT_EQ(window_refusal.rfind("launch.ini, line ", 0), 0u) << c.name << ": " << window_refusal;
        EXPECT_EQ(report, "trelk-launcher: Error: " + window_refusal + "\n") << c.name;
    }
}

// What is wrong with launch_devices.ini is one warning at most: the run
// then goes as today.
TEST_F(KnownDevices, AnUnusableMemoryIsOneWarningAndTheRunGoesAsToday) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string warning;
        // Whether the run replaces the file: a damaged one of the launcher's own is written again,
        // another's file or a folder is left as it is.
        bool written_anew;
    };
    // The first line marks the file as the launcher's. The cases with it are called damaged, the
    // one without it foreign.
    const std::string ours = "# trelk-launcher writes this file whenever it writes the launch script:\n";
    const Case cases[] = {
        {"damaged: a broken line",
         [&] { write_bytes("launch_devices.ini", ours + "[launcher]\nformat = 1\n[device_1\nurl\n"); },
         "WARNING - launch_devices.ini is damaged (launch_devices.ini, line 4: ", true},
        {"damaged: not UTF-8",
         [&] { write_bytes("launch_devices.ini", ours + "[launcher]\nformat = 1\n\xff\xfe\n"); },
         "WARNING - launch_devices.ini is damaged (its text is not UTF-8)", true},
        {"damaged: no serial number",
         [&] {
             write_bytes("launch_devices.ini", ours + "[launcher]\nformat = 1\n[device_1]\nurl = " + kAcm0 +
                                                   "\ntype = a\nserial_number = twelve\n");
         },
         "WARNING - launch_devices.ini is damaged ([device_1] serial_number is not a serial number: twelve)",
         true},
        {"damaged: a bad percent sign",
         [&] { write_bytes("launch_devices.ini", ours + "[launcher]\nformat = 1%\n"); },
         "WARNING - launch_devices.ini is damaged (", true},
        {"foreign",
         [&] { write_bytes("launch_devices.ini", "[device_1]\nurl = com:///dev/ttyACM1\ntype = a\n"); },
         "WARNING - launch_devices.ini was not written by trelk-launcher; no device is remembered, and it is "
         "left as it is. Move it away to let the launcher remember the devices",
         false},
        {"a folder", [&] { std::filesystem::create_directory("launch_devices.ini"); },
         "WARNING - launch_devices.ini cannot be read (it is a folder); no device is remembered, and it is "
         "left "
         "as it is",
         false},
    };
    for (const auto& c : cases) {
        // remove_all rather than remove, so that whatever the case before left under this name is
        // gone.
        std::filesystem::remove_all("launch_devices.ini");
        c.make();
        devices = {pump(kAcm1, 1001), pump(kAcm0, 1002)};
        // This script fits and both its ports are found, so the memory is the only thing out of
        // order.
        write_bytes("launch_command.sh", script(kAcm0, kAcm1));
        EXPECT_EQ(run_it(), kExitOk) << c.name;
        EXPECT_EQ(log.back(), "INFO - Everything is OK. Existing command can be launched.") << c.name;
        const auto warnings = warnings_logged();
        ASSERT_EQ(warnings.size(), 1u) << c.name << ::testing::PrintToString(log);
        // A prefix, because some of the expected texts stop before the details of the fault.
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << c.name << ": " << warnings[0];
        // A memory written again holds both devices. One left alone yields no such pair when it is
        // read.
        EXPECT_EQ(read_device_memory().devices.size() == 2, c.written_anew) << c.name;
    }
}

// A memory that cannot be written is one warning, and no failure; one that
// is left alone is not even tried.
TEST_F(KnownDevices, AMemoryThatCannotBeWrittenIsOneWarning) {
    LogCapture capture;
    // The folder does not exist, so the writing fails at once; the caller gets false and no
    // exception.
    EXPECT_FALSE(write_device_memory(DeviceMemory(), "text", "no-such-folder/launch_devices.ini"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    // The reason after the colon depends on the system and is not compared.
    EXPECT_EQ(records[0].rfind(
                  "WARNING - The devices could not be remembered in no-such-folder/launch_devices.ini: ", 0),
              0u)
        << records[0];
    DeviceMemory foreign;
    foreign.state = DeviceMemory::State::LeftAlone;
    // The path is usable this time, so only the state keeps the file from being made.
    EXPECT_FALSE(write_device_memory(foreign, "text", "launch_devices.ini"));
    EXPECT_FALSE(std::filesystem::exists("launch_devices.ini"));
}

}  // namespace
}  // namespace trelk
