// The report of trelk-ports as text for a technician.
#include "tools/report_text.hpp"

#include <sstream>

#include "report_support.hpp"

namespace trelk {
namespace {

using testing::LabReportTest;
using testing::ReportTest;
using testing::usb;

// Goes through write_text, so the tests see the same escaping and layout that a reader of the
// output gets.
std::string text_of(const Report& report) {
    std::ostringstream out;
    write_text(out, report);
    return out.str();
}

class ReportAsText : public ReportTest {
protected:
    // Each call builds a new report, so the tests keep the result in a variable and search that
    // one text.
    std::string text() { return text_of(report()); }
};

class LabReportAsText : public LabReportTest {
protected:
    std::string text() { return text_of(report()); }
};

// Runs every row through the same lab. The row's name is added to the failures, since the line of
// the check alone would not tell which row it was.
TEST_F(ReportAsText, VerdictForEachPortSituation) {
    for (const auto& c : testing::port_situations()) {
        arrange(c);
        const std::string out = text();
        // The searches below start here, because the listing above also has lines that begin with
        // /dev/ttyACM0.
        const auto device = out.find("Device 1 (--pump): type a, config file a_config.ini");
        // Ends the test at once: with no heading there is no position to search from, and the
        // checks below would fail for that reason alone.
        ASSERT_NE(device, std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find("\n  " + c.text + "\n", device), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find("Serial ports:\n  /dev/ttyACM0: "), std::string::npos) << c.name;
        // Whether a port of other ids is open-tested at all is the search's
        // business; a port of this device's ids always is.
        if (c.verdict != "ids_differ") {
            const std::string listing = c.opens == testing::PortOpens::Refused
                                            ? "cannot be opened: Permission denied: /dev/ttyACM0"
                                            : "opens";
            EXPECT_NE(out.find("; " + listing + "\n"), std::string::npos) << c.name << "\n" << out;
        }
        if (!c.why.empty()) {
            // No line feed at the end, as the reason may go on with a folder path that differs
            // from run to run.
            EXPECT_NE(out.find("\n  why: " + c.why, device), std::string::npos) << c.name << "\n" << out;
        } else {
            EXPECT_EQ(out.find("\n  why: ", device), std::string::npos) << c.name << "\n" << out;
        }
        if (!c.note.empty()) {
            // The note has to follow the heading directly, and the heading shows none:none for the
            // ids that are not set.
            EXPECT_NE(out.find(" USB ids none:none\n  note: " + c.note + "\n", device), std::string::npos)
                << c.name << "\n"
                << out;
            // A note that also came up as the reason would tell the reader the same thing twice.
            EXPECT_EQ(out.find("why: " + c.note), std::string::npos) << c.name << ": said once\n" << out;
        } else {
            EXPECT_EQ(out.find("note: "), std::string::npos) << c.name << "\n" << out;
        }
    }
}

// The port exists, so "not there" would be the wrong answer. The reason the search gave has to
// come back in two places: under the device and in the part on the launch script.
TEST_F(ReportAsText, AScriptPortThatIsThereButRejectedSaysWhy) {
    sim(testing::sim_one_device("controller_name = Other\n"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    testing::script_with("com:///dev/ttyACM0");
    const std::string out = text();
    // One string for both places, so the test fails if the two wordings drift apart.
    const std::string why =
        "rejected: the device on it reports Other, while a_config.ini expects VolmiCtl "
        "(Name in [Global])";
    EXPECT_NE(out.find("\n  the script has com:///dev/ttyACM0: that port is there but " + why + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("\n  would not be kept: device 1's URL com:///dev/ttyACM0 names a port that is there but " +
                 why + "\n"),
        std::string::npos)
        << out;
}

// Checks order and wording together: the ports were given as ttyS0, ttyACM0, ttyUSB0 and come out
// sorted. The last line is cut after the semicolon, which leaves open whether that port opens.
TEST_F(ReportAsText, ThePortListingShowsWhatTheSystemReports) {
    arrange_a_described_listing();
    const std::string out = text();
    EXPECT_NE(out.find("Serial ports:\n"
                       "  /dev/ttyACM0 (serial number 0042): 2fe3:0100, manufacturer Volmi, product Pump "
                       "\"A\", serial number 0042; opens\n"
                       "  /dev/ttyS0: 2fe3:0100; cannot be opened: Permission denied: /dev/ttyS0\n"
                       "  /dev/ttyUSB0: USB ids cannot be read; "),
              std::string::npos)
        << out;
}

// The bytes that would steer a terminal: controls other than the line feed.
std::string raw_controls(const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A plain char may be signed, and a byte such as 0xc2 would then be negative and count as
        // below 0x20.
        const auto u = static_cast<unsigned char>(text[i]);
        // In UTF-8 the controls U+0080 to U+009F are written as c2 followed by 80 to 9f. So c2 9b
        // is reported, while c2 b5, the micro sign, is not. A 9b standing alone is not reported
        // here; the test that uses this function checks it by its exact text.
        if ((u < 0x20 && u != '\n') || u == 0x7f ||
            (u == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0))
            found += std::to_string(u) + " at " + std::to_string(i) + "; ";
    }
    // Empty when there are none. An escape byte at offset 3 gives "27 at 3; ", which shows in the
    // failure where to look.
    return found;
}

// Text reaches the report in two ways, from the port's description and from the name the simulated
// device gives. Both are filled with terminal sequences, and both must come out as visible \x
// codes.
TEST_F(ReportAsText, WhatADeviceOrTheLibrarySaysIsShownEscaped) {
    sim(testing::sim_one_device("controller_name = Other\x1b]2;title\x07\n"));
    PortRecord pump = usb("/dev/ttyACM0", 0x1234, 0x5678);
    pump.manufacturer = "Volmi\x1b]0;owned\x07";
    pump.product = "Pump\x1b[2J\x1b[H\r";
    // Split in two because a hex escape takes in every hex digit that follows: in one piece, the
    // 42 would become part of \x9b.
    pump.serial_number =
        "00\x9b"
        "42\xc2\x9b";
    ports.ports = {pump};
    testing::script_with("com:///dev/ttyACM0");
    const std::string out = text();
    EXPECT_EQ(raw_controls(out), "") << out;
    // A carriage return is escaped as well, as \x0d. The lone 9b and the pair c2 9b are both
    // written out byte by byte.
    EXPECT_NE(
        out.find(", manufacturer Volmi\\x1b]0;owned\\x07, product Pump\\x1b[2J\\x1b[H\\x0d, serial number "
                 "00\\x9b42\\xc2\\x9b; opens\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("the device on it reports Other\\x1b]2;title\\x07, while"), std::string::npos) << out;
}

TEST_F(ReportAsText, WhetherTheScriptIsKept) {
    // Set once ahead of the loop, since arranging a script changes neither the simulation nor the
    // ports.
    sim(testing::sim_one_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    for (const auto& c : testing::script_situations()) {
        arrange(c);
        const std::string out = text();
        // Searching from this heading on keeps a line of the device part from standing in for one
        // that belongs to the script.
        const auto script = out.find("\nLaunch script launch_command.sh\n");
        ASSERT_NE(script, std::string::npos) << c.name << "\n" << out;
        for (const auto& line : c.lines)
            EXPECT_NE(out.find(line, script), std::string::npos) << c.name << ": " << line << "\n" << out;
    }
}

// One device's broken config file must not spoil the report for the others: device 2 is still
// found and the ports are still listed. The texts of the failure are cut at the colon, so the
// wording of the cause is left open.
TEST_F(ReportAsText, DevicesWithoutTypeOrWithAFailingSearch) {
    arrange_a_failing_search();
    const std::string out = text();
    EXPECT_NE(out.find("Device 1: type broken, config file broken_config.ini, USB ids not read\n"
                       "  the search failed: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Device 2: type a, config file a_config.ini, USB ids 1234:5678\n"
                       "  /dev/ttyACM0: accepted as com:///dev/ttyACM0\n  found: com:///dev/ttyACM0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Device 3: no device type in launch.ini\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Could not find ports for broken: "), std::string::npos)
        << "the check's own line, from the failure the search had\n"
        << out;
    EXPECT_NE(out.find("Serial ports:\n  /dev/ttyACM0: 1234:5678; opens\n"), std::string::npos)
        << "the listing comes from the search that got through it\n"
        << out;
}

TEST_F(LabReportAsText, EachPortOnceByItsStableNameThenEachDeviceByItsRoleAndWhatTheScriptHas) {
    arrange_five_roles();
    const std::string out = text();
    // Everything ahead of the first device, so that the paths repeated further down do not count
    // as second listings.
    const std::string listing = out.substr(0, out.find("\nDevice 1"));
    // Sorted by node. The name in brackets is the by-id link where there is one and otherwise the
    // serial number; ttyS9 has neither and gets no brackets. For the last two ports the result of
    // opening is left open.
    const std::vector<std::string> lines = {
        node("ttyACM0") + " (" + by_id("usb-Volmi_Pump_0042-if00") + "): 1234:5678; opens",
        node("ttyACM1") + " (" + by_id("usb-Volmi_Valve_0043-if00") + "): 1234:5678; opens",
        node("ttyS9") + ": no USB ids; ",
        node("ttyUSB0") + " (serial number 77): 1234:0001, serial number 77; ",
    };
    // The search for each line starts where the line before was found, so the loop checks the
    // order too. A line that is not found leaves the position as it was, and those after it are
    // still judged on their own.
    size_t at = 0;
    for (const auto& line : lines) {
        const auto found = listing.find("\n  " + line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << listing;
        at = found == std::string::npos ? at : found;
    }
    for (const char* name : {"ttyACM0", "ttyACM1", "ttyS9", "ttyUSB0"}) {
        const std::string start = "\n  " + node(name);
        // The first and the last match are the same only if there is no second one. That the line
        // is there at all was checked by the loop above.
        EXPECT_EQ(listing.find(start), listing.rfind(start)) << name << ": listed once\n" << listing;
    }
    // One line for each kind of value the script can hold: accepted, there but with other ids, not
    // there, virtual and none.
    const std::vector<std::string> devices = {
        "Device 1 (--pump): type a, config file a_config.ini, USB ids 1234:5678\n",
        "  the script has com://" + node("ttyACM0") + ": that port is there and accepted\n",
        "Device 2 (--valve): type a,",
        "  the script has com://" + node("ttyUSB0") +
            ": that port is there but ids differ: the port has 1234:0001, the config file asks for "
            "1234:5678\n",
        "Device 3 (--spare): type a,",
        "  the script has com:///dev/ttyGONE: that port is not there\n",
        "Device 4 (--heater): type a,",
        "  the script has virtual: no port is needed\n",
        "Device 5 (--probe): no device type in launch.ini\n  the script has none: the device is left out\n",
    };
    // Back to the start, as this round searches the whole text and not just the listing.
    at = 0;
    for (const auto& part : devices) {
        const auto found = out.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\n" << out;
        at = found == std::string::npos ? at : found;
    }
}

// An empty value has to read the same as a missing key, and not as a type whose name is empty.
TEST_F(LabReportAsText, AnEmptyDeviceTypeIsNoType) {
    empty_device_type();
    ports.ports = {acm0};
    const std::string out = text();
    EXPECT_NE(out.find("Device 1: no device type in launch.ini\n"), std::string::npos) << out;
}

TEST_F(LabReportAsText, WithoutTheDeviceLibraryThePortsAreStillListed) {
    ports.ports = {usb0, acm0};
    // Points to a folder that does not exist, so the path named in the report is that folder
    // followed by debian/libvolmibase.so.
    override_data_directory(here + "/nowhere");
    std::ostringstream out;
    write_text(out, build_listing_report(ports, "cannot open it"));
    // Compared as a whole, which also shows that nothing is said about opening: the lines end
    // after the ids or the serial number.
    EXPECT_EQ(out.str(),
              "Serial ports:\n"
              "  " +
                  node("ttyACM0") + " (" + by_id("usb-Volmi_Pump_0042-if00") +
                  "): 1234:5678\n"
                  "  " +
                  node("ttyUSB0") +
                  " (serial number 77): 1234:0001, serial number 77\n"
                  "\nThe device library is missing: it was looked for as " +
                  here + "/nowhere/debian/libvolmibase.so; no device can be checked without it.\n");
    // Put back for the tests that run later in the same process. The check above does not end the
    // test when it fails, so this line is reached either way.
    override_data_directory(testing::build_dir());
}

TEST_F(LabReportAsText, EachDeviceWhereItWasChosenAndWhereItIsNow) {
    // Named after the role and not the node: first is where device 1 was chosen, which is ttyACM1.
    const std::string first = "com://" + node("ttyACM1"), second = "com://" + node("ttyACM0");
    struct Case {
        const char* name;
        // In the order of arrange_pair's parameters: first what was remembered, then what ttyACM0
        // and ttyACM1 report now.
        std::uint32_t chosen_first, chosen_second, now_acm0, now_acm1;
        std::vector<std::string> lines;
    };
    // In "one moved, one gone", 101 was chosen on ttyACM1 and is now on ttyACM0, the port device 2
    // was chosen on. 202 is reported by neither port, as ttyACM1 now has 303, so it is not found
    // rather than swapped.
    const std::vector<Case> cases = {
        {"swapped",
         101,
         202,
         101,
         202,
         {"  identity: chosen with serial number 101 on " + first + "; now on " + second +
              ": it swapped ports with device 2 (--second), so each would be driven in the other's role\n",
          "  identity: chosen with serial number 202 on " + second + "; now on " + first +
              ": it swapped ports with device 1 (--first), so each would be driven in the other's role\n"}},
        {"unmoved",
         101,
         202,
         202,
         101,
         {"  identity: chosen with serial number 101 on " + first + "; still there\n",
          "  identity: chosen with serial number 202 on " + second + "; still there\n"}},
        {"one moved, one gone",
         101,
         202,
         101,
         303,
         {"  identity: chosen with serial number 101 on " + first + "; now on " + second +
              ": it moved to the port device 2 (--second) was chosen on\n",
          "  identity: chosen with serial number 202 on " + second + "; not found now\n"}},
        {"the same serial number",
         5,
         5,
         5,
         5,
         {"  identity: chosen with serial number 5 on " + first + "; now 2 devices report it, on " + second +
              " and " + first + ": which one is it cannot be told\n",
          "  note: the devices of type a on " + second + " and " + first +
              " all report serial number 5: they cannot be told apart, and a swap of them is not seen; a "
              "serial number in the device, or a USB serial on the adapter, would tell them apart\n"}},
        {"no serial number at all",
         0,
         0,
         0,
         0,
         {"  identity: chosen on " + first +
              " without a serial number or USB serial: where it is now cannot be told\n",
          "  note: the devices of type a on " + second + " and " + first +
              " report no serial number and their ports no USB serial: they cannot be told apart, and a swap "
              "of them is not seen; a serial number in the device, or a USB serial on the adapter, would "
              "tell "
              "them apart\n"}},
    };
    for (const auto& c : cases) {
        arrange_pair(c.chosen_first, c.chosen_second, c.now_acm0, c.now_acm1);
        const std::string out = text();
        const auto device_2 = out.find("\nDevice 2 (--second)");
        ASSERT_NE(device_2, std::string::npos) << c.name << "\n" << out;
        for (const auto& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << c.name << "\n" << out;
        // Holds the first line to device 1's block. A search over the whole text would also accept
        // it under device 2.
        EXPECT_LT(out.find(c.lines[0]), device_2) << c.name << "\n" << out;
    }
}

// Uses the numbers of a swap, so a report that did read the memory file would have something to
// tell. The serial numbers differ as well, so there is no reason for a note on devices that look
// alike.
TEST_F(LabReportAsText, WithoutLaunchDevicesIniNoIdentityIsTold) {
    arrange_pair(101, 202, 101, 202);
    std::filesystem::remove(kDeviceMemoryFile);
    const std::string out = text();
    EXPECT_EQ(out.find("identity:"), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot be told apart"), std::string::npos) << out;
}

}  // namespace
}  // namespace trelk
