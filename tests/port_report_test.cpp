// trelk-ports in-process: its options, its errors and --watch, against the
// stand-in library and made-up ports.
#include "tools/port_report.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <functional>
#include <sstream>

#include "launcher/device_memory.hpp"
#include "report_support.hpp"

namespace trelk {
namespace {

using testing::usb;
using testing::write_bytes;

// What one run of the tool gave: its exit status and what it wrote to each of its two streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
    // Reads the whole output as one document. Output that is not a single JSON document gives an
    // empty object, so the several documents of a watch must be parsed line by line instead.
    QJsonObject json() const { return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object(); }
};

// Runs the tool once within this process. `load` takes the place of loading the device library:
// the default succeeds by doing nothing, and one that throws plays a library that cannot be
// loaded.
Outcome run_tool(
    SerialPorts& ports, std::vector<std::string> args = {}, std::function<void()> load = [] {}) {
    testing::LogCapture log;  // the launcher's log, kept out of the test's output
    std::ostringstream out, err;
    const int status = ports_tool(args, ports, out, err, load);
    return {status, out.str(), err.str()};
}

class Ports : public testing::ReportTest {
protected:
    // Binds run_tool to the fixture's ports; a test changes `ports.ports` between runs to plug and
    // unplug devices.
    Outcome run(
        std::vector<std::string> args = {}, std::function<void()> load = [] {}) {
        return run_tool(ports, std::move(args), std::move(load));
    }
};

class PortsOfALab : public testing::LabReportTest {
protected:
    Outcome run(
        std::vector<std::string> args = {}, std::function<void()> load = [] {}) {
        return run_tool(ports, std::move(args), std::move(load));
    }
};

TEST_F(Ports, TheReportAsTextOrAsJsonAndTheExitStatus) {
    sim(testing::sim_one_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    for (const auto& c : testing::script_situations()) {
        // Both runs start from this one arrangement, so text and JSON must reach the same status.
        arrange(c);
        const Outcome text = run();
        EXPECT_EQ(text.status, c.status) << c.name << "\n" << text.out;
        // find() giving 0 means that the report starts with the list of ports.
        EXPECT_EQ(text.out.find("Serial ports:\n"), 0u) << c.name << "\n" << text.out;
        EXPECT_NE(text.out.find("\nLaunch script launch_command.sh\n"), std::string::npos) << c.name;
        const Outcome json = run({"--json"});
        EXPECT_EQ(json.status, c.status) << c.name;
        // The status is also part of the document, so a reader of the JSON need not keep the exit
        // code.
        EXPECT_EQ(json.json()["exit_status"].toInt(), c.status) << c.name << "\n" << json.out;
    }
}

// A launch.ini broken on one line is named first, as text and as JSON; a
// script that fits what was read above it still would be kept, and any
// other would not be written over.
TEST_F(Ports, ALaunchIniBrokenOnALineIsNamed) {
    sim(testing::sim_one_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    // The script names the port that is there, so the status below depends only on where
    // launch.ini is broken.
    testing::script_with("com:///dev/ttyACM0");
    struct Case {
        const char* name;
        std::string launch_ini;
        int status;
        std::string fault;
    };
    const std::string ini = testing::kLaunchIni;
    const Case cases[] = {
        {"below what the script needs", ini + "oops\n", 0,
         "launch.ini, line 8: not an entry, section header or comment: oops"},
        {"above it", std::string(ini).replace(ini.find("device_arg_1 = "), 15, "device_arg_1 "), 1,
         "launch.ini, line 4: not an entry, section header or comment: device_arg_1 --pump"},
    };
    for (const auto& c : cases) {
        write_bytes("launch.ini", c.launch_ini);
        const Outcome text = run();
        EXPECT_EQ(text.status, c.status) << c.name << "\n" << text.out;
        // rfind() with position 0 looks only at the start: the fault must come before the ports.
        EXPECT_EQ(text.out.rfind("launch.ini is read only in part: " + c.fault +
                                     "; the entries from that line on are not used\n\nSerial ports:\n",
                                 0),
                  0u)
            << c.name << "\n"
            << text.out;
        // Compares two truths, so the sentence must be there when the status is 1 and must be
        // absent when it is 0.
        EXPECT_EQ(text.out.find("the launcher would write nothing until launch.ini is put right") !=
                      std::string::npos,
                  c.status == 1)
            << c.name << "\n"
            << text.out;
        const Outcome json = run({"--json"});
        // The JSON field holds the bare fault, without the sentence that the text puts around it.
        EXPECT_EQ(json.json()["launch_ini_fault"].toString().toStdString(), c.fault) << c.name << "\n"
                                                                                     << json.out;
        EXPECT_EQ(json.json()["exit_status"].toInt(), c.status) << c.name;
    }
}

TEST_F(Ports, UsageAndConfigurationErrorsExitWithTwo) {
    EXPECT_EQ(run({"--help"}).status, 0);
    EXPECT_NE(run({"--help"}).out.find("Usage: trelk-ports [--json]"), std::string::npos);
    // The whole output is compared: the version run prints this line and no report.
    EXPECT_EQ(run({"--version"}).out, "trelk-ports 0.1.5\n");

    const Outcome unknown = run({"--frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("trelk-ports: unknown argument --frobnicate"), std::string::npos);

    // A library that fails to load is told on the error stream and gives status 2, but the report
    // is still printed.
    const Outcome no_library = run({}, [] { throw RuntimeFailure("cannot open debian/libvolmibase.so"); });
    EXPECT_EQ(no_library.status, 2);
    EXPECT_EQ(no_library.err,
              "trelk-ports: Cannot load the device library: cannot open debian/libvolmibase.so\n");
    EXPECT_NE(no_library.out.find("The device library is missing"), std::string::npos) << no_library.out;

    // The value is well formed as an entry but is not a number; the error has to quote it.
    write_bytes("launch.ini", "[Commands]\nnum_devices = many\n");
    const Outcome bad = run();
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("trelk-ports: "), std::string::npos);
    EXPECT_NE(bad.err.find("many"), std::string::npos) << bad.err;

    // Comes last because the earlier runs need a launch.ini to read.
    std::filesystem::remove("launch.ini");
    const Outcome no_ini = run();
    EXPECT_EQ(no_ini.status, 2);
    EXPECT_NE(no_ini.err.find("no launch.ini in "), std::string::npos) << no_ini.err;
}

TEST_F(Ports, WritesNoFile) {
    sim(testing::sim_one_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    auto listing = [] {
        std::vector<std::string> names;
        // trace.txt is left out of the comparison, so its appearing during a run does not count as
        // a file the tool wrote.
        for (const auto& entry : std::filesystem::directory_iterator("."))
            if (entry.path().filename() != "trace.txt") names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order; without sorting, two equal listings could
        // differ.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    run();
    run({"--json"});
    EXPECT_EQ(listing(), before);
}

// The rules need only the lab's files: no library, no port opened, no file written.
TEST_F(Ports, UdevRulesAloneWithoutTheDeviceLibrary) {
    // Kept to show at the end that launch.ini was not written, not even with the same content.
    const auto before = std::filesystem::last_write_time("launch.ini");
    // The loader throws, so status 0 and an empty error stream show that a missing library does
    // not matter here.
    const Outcome rules = run({"--udev-rules"}, [] { throw RuntimeFailure("cannot open it"); });
    EXPECT_EQ(rules.status, 0) << rules.err;
    EXPECT_EQ(rules.err, "");
    EXPECT_NE(rules.out.find("\n# Device type a\nSUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1234\", "
                             "ATTRS{idProduct}==\"5678\", GROUP=\"dialout\""),
              std::string::npos)
        << rules.out;
    EXPECT_FALSE(std::filesystem::exists(kDeviceMemoryFile));
    EXPECT_EQ(std::filesystem::last_write_time("launch.ini"), before);
    EXPECT_NE(run({"--help"}).out.find("--udev-rules"), std::string::npos);
    // Who reads the rules' header and who reads --help run one command.
    const auto trigger = rules.out.find("sudo udevadm trigger");
    ASSERT_NE(trigger, std::string::npos) << rules.out;
    // Cuts the command from "sudo udevadm trigger" to the end of its line. The help must hold it
    // with a space before and a line feed after, so neither text can have extra options.
    const std::string command = rules.out.substr(trigger, rules.out.find('\n', trigger) - trigger);
    EXPECT_NE(run({"--help"}).out.find(" " + command + "\n"), std::string::npos) << command;

    // Each of the other modes is refused beside --udev-rules, whichever it is, with the same
    // message.
    for (const char* other : {"--json", "--watch"}) {
        const Outcome both = run({"--udev-rules", other});
        EXPECT_EQ(both.status, 2) << other;
        EXPECT_EQ(both.err, "trelk-ports: --udev-rules goes alone\n") << other;
    }
    std::filesystem::remove("launch.ini");
    const Outcome no_ini = run({"--udev-rules"});
    EXPECT_EQ(no_ini.status, 2);
    EXPECT_NE(no_ini.err.find("no launch.ini in "), std::string::npos) << no_ini.err;
}

TEST_F(Ports, UdevRulesWarnOfARuleLeftOutForItsLength) {
    // Writes a memory of one device whose serial is far too long for a rule, so its stable link
    // has to be left out.
    testing::write_bytes(kDeviceMemoryFile,
                         device_memory_text({{0,
                                              [] {
                                                  RememberedDevice device;
                                                  device.url = device.device.uri = "com:///dev/ttyUSB0";
                                                  device.type = "a";
                                                  device.device.usb_serial = std::string(17000, 'S');
                                                  return device;
                                              }()}},
                                            std::nullopt));
    const Outcome rules = run({"--udev-rules"});
    // A link left out is a warning, not an error: the status stays 0 and the other rules are still
    // printed.
    EXPECT_EQ(rules.status, 0) << rules.err;
    EXPECT_EQ(rules.err.rfind("trelk-ports: warning: no stable link for the USB serial SSSS", 0), 0u)
        << rules.err.substr(0, 300);
    // The serial alone has 17000 characters, so staying under 1024 means that the warning shortens
    // it.
    EXPECT_LT(rules.err.size(), 1024u);
    EXPECT_NE(rules.out.find("GROUP=\"dialout\""), std::string::npos);
    // No SYMLINK at all: the link is dropped whole, not written with a shortened serial.
    EXPECT_EQ(rules.out.find("SYMLINK"), std::string::npos);
}

// What a lab file says reaches the technician's terminal escaped.
TEST_F(Ports, AFaultyLaunchIniIsToldEscaped) {
    // The third line is a terminal control sequence that is not a valid entry, so the fault
    // message has to quote it.
    testing::write_bytes("launch.ini", "[Commands]\nnum_devices = 1\n\x1b]0;owned\x07\n");
    const Outcome told = run();
    EXPECT_NE(
        told.out.find("launch.ini is read only in part: launch.ini, line 3: not an entry, section header or "
                      "comment: \\x1b]0;owned\\x07; "),
        std::string::npos)
        << told.out;
    // Checks both streams together: the raw escape character must not get through in any other
    // place either.
    EXPECT_EQ((told.out + told.err).find('\x1b'), std::string::npos);
}

TEST_F(PortsOfALab, WithoutTheDeviceLibraryThePortsAreStillListed) {
    // Given with usb0 first, yet the text below starts with ttyACM0: the report does not keep the
    // order in which the ports were given.
    ports.ports = {usb0, acm0};
    // A directory that is not there, so the message can be checked for the path that was tried.
    // The setting outlasts the runs, which is why the last line of the test puts it back.
    override_data_directory(here + "/nowhere");
    const auto no_library = [] { throw RuntimeFailure("cannot open it"); };
    const Outcome text = run({}, no_library);
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out.find("Serial ports:\n  " + node("ttyACM0")), 0u) << text.out;
    EXPECT_NE(text.out.find("\nThe device library is missing: it was looked for as " + here +
                            "/nowhere/debian/libvolmibase.so; no device can be checked without it.\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.err, "trelk-ports: Cannot load the device library: cannot open it\n");
    EXPECT_TRUE(ports.opened.empty()) << "nothing is opened to list the ports";

    const Outcome json = run({"--json"}, no_library);
    EXPECT_EQ(json.status, 2);
    const QJsonObject doc = json.json();
    ASSERT_EQ(doc["ports"].toArray().size(), 2) << json.out;
    // The default of true makes a missing "loaded" field fail the check, where a plain toBool()
    // would read it as false and pass.
    EXPECT_FALSE(doc["library"].toObject()["loaded"].toBool(true));
    EXPECT_EQ(doc["library"].toObject()["error"].toString(), "cannot open it");
    EXPECT_EQ(doc["exit_status"].toInt(), 2);
    override_data_directory(testing::build_dir());
}

TEST_F(PortsOfALab, WatchTellsOnlyWhatChangedWhenAPortAppearsOrGoes) {
    // The script names ttyACM1 before that port exists, so the first listing reports it as not
    // there and plugging it in changes the verdict.
    testing::script_with("com://" + node("ttyACM1"));
    ports.ports = {acm0};
    // Each wait is one poll: the technician plugs the valve in, waits, pulls the pump.
    std::vector<std::function<void()>> steps = {
        [&] {},
        [&] {
            ports.ports = {acm0, acm1};
        },
        [&] {},
        [&] { ports.ports = {acm1}; },
    };
    size_t step = 0;
    size_t opens_after_plugging = 0;
    size_t opens_before_pulling = 0;
    // Called between two looks at the ports. It runs the next step and returns true to go on; once
    // the four steps are used up, it returns false and the watch ends.
    const auto wait = [&] {
        if (step == steps.size()) return false;
        // Taken after the look that saw the new port. Step 2 changes nothing, so the count at step
        // 3, after one more look, must be the same. The pull comes only after that second count.
        if (step == 2) opens_after_plugging = calls("open ");
        if (step == 3) opens_before_pulling = calls("open ");
        steps[step++]();
        return true;
    };
    testing::LogCapture log;
    std::ostringstream out, err;
    // Calls the tool directly, because run_tool has no parameter for the wait.
    const int status = ports_tool(
        {"--watch"}, ports, out, err, [] {}, wait);
    EXPECT_EQ(status, 0) << "the last listing keeps the script\n" << out.str();
    const std::string said = err.str();
    // The first and the last place found are the same, so the line occurs once.
    EXPECT_EQ(said.find("trelk-ports: watching the serial ports"), said.rfind("trelk-ports: watching"))
        << "said once, however many looks\n"
        << said;
    const std::string text = out.str();
    // Divides the output: what stands before the first change is the full listing, and what
    // follows is only changes.
    const auto first_change = text.find("\nChanged at ");
    ASSERT_NE(first_change, std::string::npos) << text;
    const std::string initial = text.substr(0, first_change);
    EXPECT_NE(initial.find("  the script has com://" + node("ttyACM1") + ": that port is not there\n"),
              std::string::npos)
        << initial;
    const std::string acm0_line =
        node("ttyACM0") + " (" + by_id("usb-Volmi_Pump_0042-if00") + "): 1234:5678; opens";
    const std::string acm1_line =
        node("ttyACM1") + " (" + by_id("usb-Volmi_Valve_0043-if00") + "): 1234:5678; opens";
    const std::string changes = text.substr(first_change);
    // Two changes, each with the time, the port line and the blocks that changed.
    const auto second_change = changes.find("\nChanged at ", 1);
    ASSERT_NE(second_change, std::string::npos) << changes;
    // Four waits but two changes: the polls after the two empty steps must print nothing.
    EXPECT_EQ(changes.find("\nChanged at ", second_change + 1), std::string::npos)
        << "a poll without a change prints nothing\n"
        << changes;
    const std::string plugged = changes.substr(0, second_change);
    const std::string pulled = changes.substr(second_change);
    // The port line follows the time at once, with "+ " for a port that appeared; a port that went
    // gets "- ". The block of the device concerned comes right after it.
    EXPECT_NE(plugged.find(":\n+ " + acm1_line + "\nDevice 1 (--pump): type a,"), std::string::npos)
        << plugged;
    EXPECT_NE(
        plugged.find("  the script has com://" + node("ttyACM1") + ": that port is there and accepted\n"),
        std::string::npos)
        << plugged;
    EXPECT_NE(plugged.find("Launch script launch_command.sh\n  would be kept"), std::string::npos) << plugged;
    EXPECT_EQ(plugged.find(acm0_line), std::string::npos) << "the pump's port did not change\n" << plugged;
    EXPECT_NE(pulled.find(":\n- " + acm0_line + "\nDevice 1 (--pump): "), std::string::npos) << pulled;
    // The script names ttyACM1, which is still there after the pump is pulled, so its block is not
    // repeated.
    EXPECT_EQ(pulled.find("Launch script"), std::string::npos) << "the script's verdict did not change\n"
                                                               << pulled;
    EXPECT_EQ(opens_before_pulling, opens_after_plugging) << "a poll that changes nothing searches nothing";

    // Puts the ports and the step counter back, so that the same four steps can be played again
    // for JSON. `wait` holds them by reference and starts over.
    ports.ports = {acm0};
    step = 0;
    std::ostringstream json_out;
    ports_tool(
        {"--json", "--watch"}, ports, json_out, err, [] {}, wait);
    // Each document takes one line, so the output can be split at line feeds and parsed piece by
    // piece.
    std::istringstream documents(json_out.str());
    std::vector<QJsonObject> docs;
    for (std::string line; std::getline(documents, line);)
        docs.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    ASSERT_EQ(docs.size(), 3u) << "one document at the start and one per change\n" << json_out.str();
    // The documents follow the steps: one port at the start, two after plugging and one after
    // pulling. Each holds the whole state, unlike the text, which gives only the changes.
    EXPECT_EQ(docs[1]["ports"].toArray().size(), 2);
    EXPECT_EQ(docs[2]["ports"].toArray().size(), 1);
    EXPECT_EQ(docs[2]["exit_status"].toInt(), 0);

    // Both are refused before any watching starts: a word is not a number, and 0 is not above 0.
    EXPECT_EQ(run({"--watch=soon"}).status, 2);
    EXPECT_EQ(run({"--watch=0"}).status, 2);
}

// Only decimal seconds, and no more than a watch can be: "0x10" is not
// 16 s, and no number runs past what the clock holds.
TEST_F(Ports, WatchSecondsAreDecimalAndBounded) {
    // The form is checked before the size: 1e10 is refused for how it is written, although it is
    // also above the limit. Only plain decimals that are too large, from just over 1000000, get
    // the other message.
    const std::string wants = "trelk-ports: --watch wants decimal seconds above 0 (such as 30 or 2.5), not ";
    // The value with a zero byte is built with its length, since a plain literal would end at that
    // byte. It starts with a valid 5, so the whole text has to be read, and the message shows the
    // rest as \x0a\x00.
    const struct {
        std::string seconds, err;
    } cases[] = {
        {"1e10", wants + "1e10\n"},
        {"inf", wants + "inf\n"},
        {"nan", wants + "nan\n"},
        {"0x10", wants + "0x10\n"},
        {" 5", wants + " 5\n"},
        {"-1", wants + "-1\n"},
        {"1,5", wants + "1,5\n"},
        {"", wants + "\n"},
        {std::string("5\n\0", 3), wants + "5\\x0a\\x00\n"},
        {"1000000.001", "trelk-ports: --watch takes at most 1000000 s, not 1000000.001\n"},
        {"99999999999999999999999",
         "trelk-ports: --watch takes at most 1000000 s, not 99999999999999999999999\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run({"--watch=" + c.seconds});
        EXPECT_EQ(outcome.status, 2) << c.seconds;
        // Compared whole, so nothing else may be written to the error stream, such as the line
        // that announces a watch.
        EXPECT_EQ(outcome.err, c.err) << c.seconds;
    }
}

}  // namespace
}  // namespace trelk
