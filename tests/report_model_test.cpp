// The report of trelk-ports as a model: the launcher's own search, observed,
// against the stand-in library and made-up ports.
#include "tools/report_model.hpp"

#include <algorithm>

#include "report_support.hpp"

namespace trelk {
namespace {

using testing::LabReportTest;
using testing::ReportTest;
using testing::usb;
using testing::write_bytes;

// These fixtures add nothing of their own; they give the tests here their own suite names over the
// same setups that the JSON tests use.
class ReportModel : public ReportTest {};
class LabReportModel : public LabReportTest {};

TEST_F(ReportModel, VerdictForEachPortSituation) {
    for (const auto& c : testing::port_situations()) {
        arrange(c);
        const Report r = report();
        EXPECT_EQ(status_of(r), 1) << c.name << ": no script, so the launcher would ask";
        ASSERT_EQ(r.devices.size(), 1u) << c.name;
        const DeviceReport& device = r.devices[0];
        ASSERT_FALSE(device.watch.ports.empty()) << c.name;
        // The port as this device's search saw it, with the outcome that verdict() judges. The
        // port in r.ports, checked further down, belongs to the listing that all devices share.
        const SeenPort& port = device.watch.ports[0];
        EXPECT_EQ(port.record.device, "/dev/ttyACM0") << c.name;
        const Verdict said = verdict(port, device.watch);
        EXPECT_EQ(said.code, c.verdict) << c.name;
        // The table's text starts with the device name and the verdict's does not, so the first 14
        // characters are dropped.
        EXPECT_EQ(said.text, c.text.substr(std::string("/dev/ttyACM0: ").size())) << c.name;
        ASSERT_EQ(r.ports.size(), 1u) << c.name;
        // Whether a port of other ids is open-tested at all is the search's
        // business; a port of this device's ids always is.
        if (c.verdict != "ids_differ") {
            EXPECT_TRUE(r.ports[0].open_tested) << c.name;
            // An open that worked must leave no error at all, so it is compared with nullopt and
            // not with an empty string.
            EXPECT_EQ(r.ports[0].open_error,
                      c.opens == testing::PortOpens::Refused
                          ? std::optional<std::string>("Permission denied: /dev/ttyACM0")
                          : std::nullopt)
                << c.name;
        }
        const auto why = device_reasons(device);
        // Only the start of the first reason is fixed by the table; an empty list stands for an
        // empty entry.
        EXPECT_EQ(why.empty() ? std::string() : why[0].substr(0, c.why.size()), c.why) << c.name;
        // The whole list is compared, so an unexpected second note fails as well.
        EXPECT_EQ(device_notes(device),
                  c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note})
            << c.name;
    }
}

TEST_F(ReportModel, ThePortListingShowsWhatTheSystemReports) {
    arrange_a_described_listing();
    const Report r = report();
    ASSERT_EQ(r.ports.size(), 3u);
    EXPECT_EQ(r.ports[0].record.device, "/dev/ttyACM0") << "in device-name order";
    EXPECT_EQ(stable_name(r.ports[0]), "serial number 0042");
    // Each id is padded to four hexadecimal digits, so 0x0100 becomes "0100".
    EXPECT_EQ(ids_text(r.ports[0].record), "2fe3:0100");
    // Both parts are needed: without an error alone, the port might not have been tried.
    EXPECT_TRUE(r.ports[0].open_tested && !r.ports[0].open_error);
    EXPECT_EQ(r.ports[1].open_error, std::optional<std::string>("Permission denied: /dev/ttyS0"));
    // A port without a stable name gives an empty string in the model; the JSON writes null for
    // it.
    EXPECT_EQ(stable_name(r.ports[1]), "");
    EXPECT_EQ(ids_text(r.ports[2].record), "USB ids cannot be read");
}

TEST_F(ReportModel, WhetherTheScriptIsKeptAndTheExitStatus) {
    sim(testing::sim_one_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    for (const auto& c : testing::script_situations()) {
        arrange(c);
        // The trace goes on growing over the loop, so it is cleared here to make the count of
        // opens at the end belong to this situation.
        clear_trace();
        // Has to exist before build_report() runs, as it collects what is logged meanwhile. A new
        // one in each pass keeps the records of the situations apart.
        testing::LogCapture log;
        const Report r = build_report(ports);
        const auto records = log.records();
        EXPECT_EQ(status_of(r), c.status) << c.name;
        EXPECT_EQ(r.script.kept, c.status == 0) << c.name;
        EXPECT_EQ(r.script.file, "launch_command.sh");
        // Puts the model's flag and reason together the way the table words them. The table's
        // first line is a beginning, so the rest of the reason is left open.
        const std::string said =
            (r.script.kept ? "would be kept: " : "would not be kept: ") + r.script.reason;
        EXPECT_EQ(said.rfind(c.lines[0], 0), 0u) << c.name << ": " << said;
        for (size_t i = 1; i < c.lines.size(); ++i) {
            // The first four characters of the table's line are not part of the logged message, so
            // they are cut off before it is looked for.
            const std::string logged = c.lines[i].substr(4);
            EXPECT_NE(std::find(r.script.log.begin(), r.script.log.end(), logged), r.script.log.end())
                << c.name << ": " << logged;
            // The message must reach the real log too, not just the report. A record may have
            // other text in front, so its end is compared. The length is checked first because the
            // subtraction is unsigned and would wrap around for a shorter record.
            EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                                    [&](const std::string& record) {
                                        return record.size() >= logged.size() &&
                                               record.compare(record.size() - logged.size(), logged.size(),
                                                              logged) == 0;
                                    }))
                << c.name << ": the log still has " << logged;
        }
        // One search of this port opens it twice in the library. The check of the script has to
        // reuse that result, since searching again would raise the count.
        EXPECT_EQ(calls("open com:///dev/ttyACM0"), 2u)
            << c.name << ": one search, not a second for the check";
    }
}

// Two pumps and a valve between them: the type of the pumps is searched once,
// and each device is told, and judged by, its own type's search.
TEST_F(ReportModel, EachTypeIsSearchedOnceForAllItsDevices) {
    write_bytes(
        "launch.ini",
        "[Commands]\nlaunch_command = prog\nnum_devices = 3\ndevice_arg_1 = --pump\ndevice_type_1 = a\n"
        "device_arg_2 = --valve\ndevice_type_2 = b\ndevice_arg_3 = --spare\ndevice_type_3 = a\n"
        "pre_launch_command = cd /lab\n    export X=1\n");
    // Type b differs from the pumps' type in the product id alone: 1234:9999 is the second port,
    // 1234:5678 the first. So each type can match just one of the two ports.
    write_bytes("b_config.ini", testing::volmi_config("0x1234", "0x9999"));
    sim(testing::sim_one_device() + testing::sim_device("/dev/ttyACM1"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x9999)};
    // The two devices of type a share one found port, so the spare is given `none`; the script is
    // still one the launcher would keep, as the status below shows.
    testing::script_with("com:///dev/ttyACM0 --valve com:///dev/ttyACM1 --spare none");
    const Report r = report();
    ASSERT_EQ(r.devices.size(), 3u);
    // What is found belongs to the type, not to the single device: devices 1 and 3 are both of
    // type a, so both list ttyACM0, with no attempt to share the ports out.
    const std::vector<std::string> found[] = {
        {"com:///dev/ttyACM0"}, {"com:///dev/ttyACM1"}, {"com:///dev/ttyACM0"}};
    const char* roles[] = {"--pump", "--valve", "--spare"};
    for (size_t i = 0; i < 3; ++i) {
        // Positions count from 1, as the numbers in launch.ini do, while the vector counts from 0.
        EXPECT_EQ(r.devices[i].position, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(r.devices[i].role, roles[i]);
        EXPECT_EQ(r.devices[i].found, found[i]) << i;
    }
    EXPECT_EQ(status_of(r), 0) << r.script.reason;
    // The whole list is compared, so a second open test of ttyACM0 on behalf of the third device
    // would show up here as an extra entry.
    EXPECT_EQ(ports.opened, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));
    EXPECT_EQ(calls("open com:///dev/ttyACM0"), 2u) << "one verification of the pumps' port";
}

TEST_F(ReportModel, DevicesWithoutTypeOrWithAFailingSearch) {
    arrange_a_failing_search();
    const Report r = report();
    EXPECT_EQ(status_of(r), 1);
    ASSERT_EQ(r.devices.size(), 3u);
    const DeviceReport& broken = r.devices[0];
    EXPECT_EQ(broken.type, std::optional<std::string>("broken"));
    EXPECT_TRUE(broken.role.empty());
    EXPECT_EQ(configured_ids_text(broken.watch), "not read");
    // Must hold before the next line reads the text, and the log check further down reads it
    // again.
    ASSERT_TRUE(broken.failure);
    EXPECT_FALSE(broken.failure->empty());
    EXPECT_TRUE(broken.found.empty());
    // The failure of the first device's search does not stop the report: the next device is still
    // searched and found.
    EXPECT_EQ(r.devices[1].found, std::vector<std::string>{"com:///dev/ttyACM0"});
    EXPECT_EQ(configured_ids_text(r.devices[1].watch), "1234:5678");
    EXPECT_FALSE(r.devices[2].type) << "no device type in launch.ini";
    // The log line is built from the failure stored with the device, so the text report, the log
    // and the model give the same cause.
    EXPECT_TRUE(std::any_of(r.script.log.begin(), r.script.log.end(), [&](const std::string& line) {
        return line.rfind("Could not find ports for broken: " + *broken.failure, 0) == 0;
    })) << "the check's own line, from the failure the search had";
    ASSERT_EQ(r.ports.size(), 1u) << "the listing comes from the search that got through it";
    EXPECT_TRUE(r.ports[0].open_tested && !r.ports[0].open_error);
}

TEST_F(LabReportModel, EachPortOnceByItsStableNameThenEachDeviceByItsRoleAndWhatTheScriptHas) {
    arrange_five_roles();
    const Report r = report();
    EXPECT_EQ(status_of(r), 1);
    // The names are gathered first so that one comparison checks number, order and absence of
    // duplicates.
    std::vector<std::string> listed;
    for (const auto& port : r.ports) listed.push_back(port.record.device);
    EXPECT_EQ(listed,
              (std::vector<std::string>{node("ttyACM0"), node("ttyACM1"), node("ttyS9"), node("ttyUSB0")}))
        << "each port once, in device-name order";
    EXPECT_EQ(r.ports[0].by_id, std::vector<std::string>{by_id("usb-Volmi_Pump_0042-if00")});
    EXPECT_EQ(stable_name(r.ports[0]), by_id("usb-Volmi_Pump_0042-if00"));
    EXPECT_EQ(stable_name(r.ports[1]), by_id("usb-Volmi_Valve_0043-if00"));
    EXPECT_EQ(stable_name(r.ports[2]), "") << "ttyS9 has no stable name";
    EXPECT_EQ(stable_name(r.ports[3]), "serial number 77");
    ASSERT_EQ(r.devices.size(), 5u);
    const char* roles[] = {"--pump", "--valve", "--spare", "--heater", "--probe"};
    const char* states[] = {"accepted", "not_accepted", "absent", "virtual", "none"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.devices[i].role, roles[i]);
        // script_entry() matches the device with its part of the launch script. The states cover a
        // port the device accepted, one it did not, one that is gone, a virtual device and none.
        EXPECT_EQ(script_entry(r, r.devices[i]).state, states[i]) << i;
    }
    EXPECT_EQ(script_entry(r, r.devices[0]).url, "com://" + node("ttyACM0"));
    // The URL is kept for a port that no longer exists, so the report can still say what the
    // script asks for.
    EXPECT_EQ(script_entry(r, r.devices[2]).url, std::optional<std::string>("com:///dev/ttyGONE"));
    EXPECT_FALSE(r.devices[4].type);
}

TEST_F(LabReportModel, AnEmptyDeviceTypeIsNoType) {
    empty_device_type();
    ports.ports = {acm0};
    const Report r = report();
    ASSERT_EQ(r.devices.size(), 1u);
    // An empty value must end up as no type at all, the same as a missing key, so code that tests
    // the optional need not check for an empty string too.
    EXPECT_FALSE(r.devices[0].type);
}

TEST_F(LabReportModel, WithoutTheDeviceLibraryThePortsAreStillListed) {
    // Given in reverse order on purpose: the check below expects ttyACM0 first.
    ports.ports = {usb0, acm0};
    override_data_directory(here + "/nowhere");
    // The error text comes from the caller, because the library has already failed by then; this
    // function gathers the ports and the path where the library was looked for.
    const ListingReport r = build_listing_report(ports, "cannot open it");
    ASSERT_EQ(r.ports.size(), 2u);
    EXPECT_EQ(r.ports[0].record.device, node("ttyACM0"));
    EXPECT_EQ(stable_name(r.ports[0]), by_id("usb-Volmi_Pump_0042-if00"));
    // Kept apart from library_error: the library is missing, but listing the ports worked.
    EXPECT_FALSE(r.listing_error);
    EXPECT_EQ(r.library_file, here + "/nowhere/debian/libvolmibase.so");
    EXPECT_EQ(r.library_error, "cannot open it");
    EXPECT_TRUE(ports.opened.empty()) << "nothing is opened to list the ports";
    // Ends the override from above, so the library is again looked for in the build directory.
    override_data_directory(testing::build_dir());
}

}  // namespace
}  // namespace trelk
