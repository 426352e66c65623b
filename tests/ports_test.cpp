// trelk-ports: its core in-process against the stand-in library and made-up
// ports, and the built program end to end.
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

#include "fake_serial_ports.hpp"
#include "sim_support.hpp"
#include "tools/port_report.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {
namespace {

using testing::FakeSerialPorts;
using testing::plain;
using testing::usb;
using testing::write_bytes;

const char* kLaunchIni =
    "[Commands]\nlaunch_command = prog\nnum_devices = 1\ndevice_arg_1 = --pump\ndevice_type_1 = a\n"
    "pre_launch_command = cd /lab\n    export X=1\n";
const char* kConfig = "[Global]\nName = VolmiCtl\nvid = 0x1234\npid = 0x5678\n[01.02.03]\nfw = 1.2.3\n";
const std::string kB = "Try to open VolmiCtl-device on port com:///dev/ttyACM0";

std::string sim_device(const std::string& extra = "") {
    return "version = 01.02.03\n[device com:///dev/ttyACM0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n" +
           extra;
}

void script_with(const std::string& url) {
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog --pump " + url + "\n");
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
    QJsonObject json() const { return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object(); }
};

class Ports : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        override_system_name("linux");
        write_bytes("launch.ini", kLaunchIni);
        write_bytes("a_config.ini", kConfig);
    }
    Outcome run(
        std::vector<std::string> args = {}, std::function<void()> load = [] {}) {
        testing::LogCapture log;  // the launcher's log, kept out of the test's output
        std::ostringstream out, err;
        const int status = ports_tool(args, ports, out, err, load);
        return {status, out.str(), err.str()};
    }
    FakeSerialPorts ports;
};

TEST_F(Ports, VerdictForEachPortSituation) {
    struct Case {
        const char* name;
        std::string sim;
        std::vector<PortRecord> ports;
        bool refused;
        bool config;
        std::string text;  // the port's line under "Device 1"
        std::string verdict;
        std::string message;  // JSON: the system's error or the verified opening's message
        std::string why;      // the first reason given when nothing is found
    };
    const Case cases[] = {
        {"matching and accepted",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         true,
         "/dev/ttyACM0: accepted as com:///dev/ttyACM0",
         "accepted",
         "",
         ""},
        {"firmware warning",
         sim_device("firmware = 9.9.9\n"),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         true,
         "/dev/ttyACM0: accepted as com:///dev/ttyACM0 with the firmware warning: " + kB +
             " Version of the device 9.9.9 does not match the version of the library 01.02.03",
         "accepted_with_warning",
         kB + " Version of the device 9.9.9 does not match the version of the library 01.02.03",
         ""},
        {"wrong controller name",
         sim_device("controller_name = Other\n"),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         true,
         "/dev/ttyACM0: rejected: " + kB + ". The device is not open because it is other",
         "rejected",
         kB + ". The device is not open because it is other",
         kB + ". The device is not open because it is other"},
        {"ids differ",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x9999)},
         false,
         true,
         "/dev/ttyACM0: ids differ: the port has 1234:9999, the config file asks for 1234:5678",
         "ids_differ",
         "",
         "No serial port with USB ids 1234:5678"},
        {"cannot be opened",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         true,
         true,
         "/dev/ttyACM0: cannot be opened: Permission denied: /dev/ttyACM0",
         "cannot_be_opened",
         "Permission denied: /dev/ttyACM0",
         "Permission denied on /dev/ttyACM0"},
        {"no USB ids",
         sim_device(),
         {plain("/dev/ttyACM0")},
         false,
         true,
         "/dev/ttyACM0: ids differ: the port has no USB ids, the config file asks for 1234:5678",
         "ids_differ",
         "",
         "No serial port with USB ids 1234:5678"},
        {"no config file",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         false,
         "/dev/ttyACM0: ids differ: the port has 1234:5678, the config file asks for none:none",
         "ids_differ",
         "",
         "a_config.ini does not exist in the lab folder "},
    };
    for (const auto& c : cases) {
        sim(c.sim);
        if (c.config)
            write_bytes("a_config.ini", kConfig);
        else
            std::filesystem::remove("a_config.ini");
        ports = FakeSerialPorts();
        ports.ports = c.ports;
        if (c.refused) ports.refuse = {"/dev/ttyACM0"};

        const Outcome text = run();
        EXPECT_EQ(text.status, 1) << c.name << ": no script, so the launcher would ask";
        const auto device = text.out.find("Device 1 (--pump): type a, config file a_config.ini");
        ASSERT_NE(device, std::string::npos) << c.name << "\n" << text.out;
        EXPECT_NE(text.out.find("\n  " + c.text + "\n", device), std::string::npos) << c.name << "\n"
                                                                                    << text.out;
        EXPECT_NE(text.out.find("Serial ports:\n  /dev/ttyACM0: "), std::string::npos) << c.name;
        // Whether a port of other ids is open-tested at all is the search's
        // business; a port of this device's ids always is.
        const bool ids_match = c.verdict != "ids_differ";
        if (ids_match) {
            const std::string listing =
                c.refused ? "cannot be opened: Permission denied: /dev/ttyACM0" : "opens";
            EXPECT_NE(text.out.find("; " + listing + "\n"), std::string::npos) << c.name << "\n" << text.out;
        }
        if (!c.why.empty()) {
            EXPECT_NE(text.out.find("\n  why: " + c.why, device), std::string::npos) << c.name << "\n"
                                                                                     << text.out;
        } else {
            EXPECT_EQ(text.out.find("\n  why: ", device), std::string::npos) << c.name << "\n" << text.out;
        }

        const Outcome json = run({"--json"});
        EXPECT_EQ(json.status, 1) << c.name;
        const QJsonObject doc = json.json();
        ASSERT_FALSE(doc.isEmpty()) << c.name << ": not JSON\n" << json.out;
        const QJsonObject port = doc["devices"].toArray()[0].toObject()["ports"].toArray()[0].toObject();
        EXPECT_EQ(port["device"].toString().toStdString(), "/dev/ttyACM0") << c.name;
        EXPECT_EQ(port["verdict"].toString().toStdString(), c.verdict) << c.name;
        EXPECT_EQ(port["message"].toString().toStdString(), c.message) << c.name;
        EXPECT_EQ(port["text"].toString().toStdString(), c.text.substr(std::string("/dev/ttyACM0: ").size()))
            << c.name;
        if (ids_match) {
            EXPECT_EQ(doc["ports"].toArray()[0].toObject()["opens"].toBool(), !c.refused) << c.name;
        }
        const QJsonArray why = doc["devices"].toArray()[0].toObject()["reasons"].toArray();
        EXPECT_EQ(why.isEmpty() ? std::string() : why[0].toString().toStdString().substr(0, c.why.size()),
                  c.why)
            << c.name;
        EXPECT_EQ(doc["exit_status"].toInt(), 1) << c.name;
    }
}

TEST_F(Ports, ThePortListingShowsWhatTheSystemReports) {
    sim(sim_device());
    PortRecord described = usb("/dev/ttyACM0", 0x2fe3, 0x100);
    described.manufacturer = "Volmi";
    described.product = "Pump \"A\"";
    described.serial_number = "0042";
    write_bytes("a_config.ini",
                "[Global]\nName = VolmiCtl\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n");
    ports.ports = {usb("/dev/ttyS0", 0x2fe3, 0x100), described,
                   PortRecord{"/dev/ttyUSB0", std::nullopt, std::nullopt, true, {}, {}, {}, nullptr}};
    ports.refuse = {"/dev/ttyS0"};
    const Outcome text = run();
    EXPECT_NE(
        text.out.find("Serial ports:\n"
                      "  /dev/ttyACM0 (serial number 0042): 2fe3:0100, manufacturer Volmi, product Pump "
                      "\"A\", serial number 0042; opens\n"
                      "  /dev/ttyS0: 2fe3:0100; cannot be opened: Permission denied: /dev/ttyS0\n"
                      "  /dev/ttyUSB0: USB ids cannot be read; "),
        std::string::npos)
        << text.out;
    const QJsonArray listed = run({"--json"}).json()["ports"].toArray();
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(listed[0].toObject()["vid"].toString(), "2fe3");
    EXPECT_EQ(listed[0].toObject()["product"].toString(), "Pump \"A\"");
    EXPECT_EQ(listed[0].toObject()["stable_name"].toString(), "serial number 0042");
    EXPECT_EQ(listed[1].toObject()["error"].toString(), "Permission denied: /dev/ttyS0");
    EXPECT_TRUE(listed[2].toObject()["vid"].isNull());
    EXPECT_TRUE(listed[2].toObject()["ids_unreadable"].toBool());
}

TEST_F(Ports, WhetherTheScriptIsKeptAndTheExitStatus) {
    sim(sim_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    struct Case {
        const char* name;
        std::string script;  // empty: none
        int status;
        std::vector<std::string> lines;  // in the "Launch script" part
    };
    const Case cases[] = {
        {"found",
         "com:///dev/ttyACM0",
         0,
         {"would be kept: its command fits the template and every device URL is found"}},
        {"virtual", "virtual", 0, {"would be kept"}},
        {"moved",
         "com:///dev/ttyACM9",
         1,
         {"would not be kept: a device URL in it is not found for its device",
          "    com:///dev/ttyACM9 not found on local machine"}},
        {"other template",
         "x",
         1,
         {"would not be kept: its command line does not fit the template of launch.ini",
          "    Command structure mismatch"}},
        {"no script", "", 1, {"would not be kept: there is no launch_command.sh"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove("launch_command.sh");
        if (!c.script.empty()) script_with(c.script);
        if (c.name == std::string("other template"))
            write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog --pump a b\n");
        clear_trace();
        const Outcome text = run();
        EXPECT_EQ(text.status, c.status) << c.name << "\n" << text.out;
        const auto script = text.out.find("\nLaunch script launch_command.sh\n");
        ASSERT_NE(script, std::string::npos) << c.name << "\n" << text.out;
        for (const auto& line : c.lines)
            EXPECT_NE(text.out.find(line, script), std::string::npos) << c.name << ": " << line << "\n"
                                                                      << text.out;
        EXPECT_EQ(calls("open com:///dev/ttyACM0"), 2u)
            << c.name << ": one search, not a second for the check";
        const QJsonObject json = run({"--json"}).json();
        EXPECT_EQ(json["exit_status"].toInt(), c.status) << c.name;
        EXPECT_EQ(json["script"].toObject()["kept"].toBool(), c.status == 0) << c.name;
    }
}

TEST_F(Ports, DevicesWithoutTypeOrWithAFailingSearch) {
    write_bytes(
        "launch.ini",
        "[Commands]\nlaunch_command = prog\nnum_devices = 3\ndevice_type_1 = broken\ndevice_type_2 = a\n");
    write_bytes("broken_config.ini", "no section here\n");
    sim(sim_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    write_bytes("launch_command.sh", "\nprog com:///dev/ttyACM0 com:///dev/ttyACM0 none\n");
    const Outcome text = run();
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("Device 1: type broken, config file broken_config.ini, USB ids not read\n"
                            "  the search failed: "),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Device 2: type a, config file a_config.ini, USB ids 1234:5678\n"
                            "  /dev/ttyACM0: accepted as com:///dev/ttyACM0\n  found: com:///dev/ttyACM0\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Device 3: no device type in launch.ini\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("    Could not find ports for broken: "), std::string::npos)
        << "the check's own line, from the failure the search had\n"
        << text.out;
    EXPECT_NE(text.out.find("Serial ports:\n  /dev/ttyACM0: 1234:5678; opens\n"), std::string::npos)
        << "the listing comes from the search that got through it\n"
        << text.out;
}

TEST_F(Ports, UsageAndConfigurationErrorsExitWithTwo) {
    EXPECT_EQ(run({"--help"}).status, 0);
    EXPECT_NE(run({"--help"}).out.find("Usage: trelk-ports [--json]"), std::string::npos);
    EXPECT_EQ(run({"--version"}).out, "trelk-ports 0.1.5\n");

    const Outcome unknown = run({"--frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("trelk-ports: unknown argument --frobnicate"), std::string::npos);

    const Outcome no_library = run({}, [] { throw RuntimeFailure("cannot open debian/libvolmibase.so"); });
    EXPECT_EQ(no_library.status, 2);
    EXPECT_EQ(no_library.err,
              "trelk-ports: Cannot load the device library: cannot open debian/libvolmibase.so\n");
    EXPECT_NE(no_library.out.find("The device library is missing"), std::string::npos) << no_library.out;

    write_bytes("launch.ini", "[Commands]\nnum_devices = many\n");
    const Outcome bad = run();
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("trelk-ports: "), std::string::npos);
    EXPECT_NE(bad.err.find("many"), std::string::npos) << bad.err;

    std::filesystem::remove("launch.ini");
    const Outcome no_ini = run();
    EXPECT_EQ(no_ini.status, 2);
    EXPECT_NE(no_ini.err.find("no launch.ini in "), std::string::npos) << no_ini.err;
}

TEST_F(Ports, WritesNoFile) {
    sim(sim_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    auto listing = [] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            if (entry.path().filename() != "trace.txt") names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    run();
    run({"--json"});
    EXPECT_EQ(listing(), before);
}

// Device nodes and /dev/serial/by-id links of the test's own, as udev makes them.
class PortsOfALab : public Ports {
protected:
    void SetUp() override {
        Ports::SetUp();
        here = std::filesystem::current_path().string();
        std::filesystem::create_directories("dev/serial/by-id");
        for (const char* name : {"ttyACM0", "ttyACM1", "ttyUSB0", "ttyS9"})
            write_bytes("dev/" + std::string(name), "");
        std::filesystem::create_symlink("../../ttyACM0", "dev/serial/by-id/usb-Volmi_Pump_0042-if00");
        std::filesystem::create_symlink(node("ttyACM1"), "dev/serial/by-id/usb-Volmi_Valve_0043-if00");
        ports.by_id_folder = here + "/dev/serial/by-id";
        acm0 = usb(node("ttyACM0"), 0x1234, 0x5678);
        acm1 = usb(node("ttyACM1"), 0x1234, 0x5678);
        usb0 = usb(node("ttyUSB0"), 0x1234, 0x1);
        usb0.serial_number = "77";
        s9 = plain(node("ttyS9"));
        std::string sim_text = "version = 01.02.03\n";
        for (const char* name : {"ttyACM0", "ttyACM1"})
            sim_text += "[device com://" + node(name) + "]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n";
        sim(sim_text);
    }
    std::string node(const std::string& name) const { return here + "/dev/" + name; }
    std::string by_id(const std::string& name) const { return here + "/dev/serial/by-id/" + name; }
    std::string here;
    PortRecord acm0, acm1, usb0, s9;
};

TEST_F(PortsOfALab, EachPortOnceByItsStableNameThenEachDeviceByItsRoleAndWhatTheScriptHas) {
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 5\n"
                "device_arg_1 = --pump\ndevice_type_1 = a\ndevice_arg_2 = --valve\ndevice_type_2 = a\n"
                "device_arg_3 = --spare\ndevice_type_3 = a\ndevice_arg_4 = --heater\ndevice_type_4 = a\n"
                "device_arg_5 = --probe\npre_launch_command = cd /lab\n    export X=1\n");
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog --pump com://" + node("ttyACM0") +
                                         " --valve com://" + node("ttyUSB0") +
                                         " --spare com:///dev/ttyGONE --heater virtual --probe none\n");
    ports.ports = {s9, usb0, acm1, acm0};
    const Outcome text = run();
    EXPECT_EQ(text.status, 1) << text.out;
    const std::string listing = text.out.substr(0, text.out.find("\nDevice 1"));
    const std::vector<std::string> lines = {
        node("ttyACM0") + " (" + by_id("usb-Volmi_Pump_0042-if00") + "): 1234:5678; opens",
        node("ttyACM1") + " (" + by_id("usb-Volmi_Valve_0043-if00") + "): 1234:5678; opens",
        node("ttyS9") + ": no USB ids; ",
        node("ttyUSB0") + " (serial number 77): 1234:0001, serial number 77; ",
    };
    size_t at = 0;
    for (const auto& line : lines) {
        const auto found = listing.find("\n  " + line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << listing;
        at = found == std::string::npos ? at : found;
    }
    for (const char* name : {"ttyACM0", "ttyACM1", "ttyS9", "ttyUSB0"}) {
        const std::string start = "\n  " + node(name);
        EXPECT_EQ(listing.find(start), listing.rfind(start)) << name << ": listed once\n" << listing;
    }
    const std::vector<std::string> devices = {
        "Device 1 (--pump): type a, config file a_config.ini, USB ids 1234:5678\n",
        "  the script has com://" + node("ttyACM0") + ": that port is there and accepted\n",
        "Device 2 (--valve): type a,",
        "  the script has com://" + node("ttyUSB0") + ": that port is there but not accepted\n",
        "Device 3 (--spare): type a,",
        "  the script has com:///dev/ttyGONE: that port is not there\n",
        "Device 4 (--heater): type a,",
        "  the script has virtual: no port is needed\n",
        "Device 5 (--probe): no device type in launch.ini\n  the script has none: the device is left out\n",
    };
    at = 0;
    for (const auto& part : devices) {
        const auto found = text.out.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\n" << text.out;
        at = found == std::string::npos ? at : found;
    }

    const QJsonObject doc = run({"--json"}).json();
    const QJsonArray listed = doc["ports"].toArray();
    ASSERT_EQ(listed.size(), 4) << "each port once";
    EXPECT_EQ(listed[0].toObject()["stable_name"].toString().toStdString(),
              by_id("usb-Volmi_Pump_0042-if00"));
    EXPECT_EQ(listed[0].toObject()["by_id"].toArray()[0].toString().toStdString(),
              by_id("usb-Volmi_Pump_0042-if00"));
    EXPECT_TRUE(listed[2].toObject()["stable_name"].isNull()) << "ttyS9 has no stable name";
    EXPECT_EQ(listed[3].toObject()["stable_name"].toString(), "serial number 77");
    const QJsonArray described = doc["devices"].toArray();
    ASSERT_EQ(described.size(), 5);
    const char* roles[] = {"--pump", "--valve", "--spare", "--heater", "--probe"};
    const char* states[] = {"accepted", "not_accepted", "absent", "virtual", "none"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(described[i].toObject()["role"].toString(), roles[i]);
        EXPECT_EQ(described[i].toObject()["script_state"].toString(), states[i]) << i;
    }
    EXPECT_EQ(described[0].toObject()["script_url"].toString().toStdString(), "com://" + node("ttyACM0"));
    EXPECT_TRUE(described[4].toObject()["type"].isNull());
}

TEST_F(PortsOfALab, AnEmptyDeviceTypeIsNoType) {
    write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nnum_devices = 1\ndevice_type_1 =\n");
    ports.ports = {acm0};
    const Outcome text = run();
    EXPECT_NE(text.out.find("Device 1: no device type in launch.ini\n"), std::string::npos) << text.out;
}

TEST_F(PortsOfALab, WithoutTheDeviceLibraryThePortsAreStillListed) {
    ports.ports = {usb0, acm0};
    override_data_directory(here + "/nowhere");
    const auto no_library = [] { throw RuntimeFailure("cannot open it"); };
    const Outcome text = run({}, no_library);
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out,
              "Serial ports:\n"
              "  " +
                  node("ttyACM0") + " (" + by_id("usb-Volmi_Pump_0042-if00") +
                  "): 1234:5678\n"
                  "  " +
                  node("ttyUSB0") +
                  " (serial number 77): 1234:0001, serial number 77\n"
                  "\nThe device library is missing: it was looked for as " +
                  here + "/nowhere/debian/libvolmibase.so; no device can be checked without it.\n");
    EXPECT_EQ(text.err, "trelk-ports: Cannot load the device library: cannot open it\n");
    EXPECT_TRUE(ports.opened.empty()) << "nothing is opened to list the ports";

    const Outcome json = run({"--json"}, no_library);
    EXPECT_EQ(json.status, 2);
    const QJsonObject doc = json.json();
    ASSERT_EQ(doc["ports"].toArray().size(), 2) << json.out;
    EXPECT_EQ(doc["ports"].toArray()[0].toObject()["vid"].toString(), "1234");
    EXPECT_EQ(doc["ports"].toArray()[0].toObject()["stable_name"].toString().toStdString(),
              by_id("usb-Volmi_Pump_0042-if00"));
    EXPECT_FALSE(doc["library"].toObject()["loaded"].toBool(true));
    EXPECT_EQ(doc["library"].toObject()["file"].toString().toStdString(),
              here + "/nowhere/debian/libvolmibase.so");
    EXPECT_EQ(doc["exit_status"].toInt(), 2);
    override_data_directory(testing::build_dir());
}

TEST_F(PortsOfALab, WatchTellsOnlyWhatChangedWhenAPortAppearsOrGoes) {
    script_with("com://" + node("ttyACM1"));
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
    const auto wait = [&] {
        if (step == steps.size()) return false;
        if (step == 2) opens_after_plugging = calls("open ");
        if (step == 3) opens_before_pulling = calls("open ");
        steps[step++]();
        return true;
    };
    testing::LogCapture log;
    std::ostringstream out, err;
    const int status = ports_tool(
        {"--watch"}, ports, out, err, [] {}, wait);
    EXPECT_EQ(status, 0) << "the last listing keeps the script\n" << out.str();
    const std::string text = out.str();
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
    EXPECT_EQ(changes.find("\nChanged at ", second_change + 1), std::string::npos)
        << "a poll without a change prints nothing\n"
        << changes;
    const std::string plugged = changes.substr(0, second_change);
    const std::string pulled = changes.substr(second_change);
    EXPECT_NE(plugged.find(":\n+ " + acm1_line + "\nDevice 1 (--pump): type a,"), std::string::npos)
        << plugged;
    EXPECT_NE(
        plugged.find("  the script has com://" + node("ttyACM1") + ": that port is there and accepted\n"),
        std::string::npos)
        << plugged;
    EXPECT_NE(plugged.find("Launch script launch_command.sh\n  would be kept"), std::string::npos) << plugged;
    EXPECT_EQ(plugged.find(acm0_line), std::string::npos) << "the pump's port did not change\n" << plugged;
    EXPECT_NE(pulled.find(":\n- " + acm0_line + "\nDevice 1 (--pump): "), std::string::npos) << pulled;
    EXPECT_EQ(pulled.find("Launch script"), std::string::npos) << "the script's verdict did not change\n"
                                                               << pulled;
    EXPECT_EQ(opens_before_pulling, opens_after_plugging) << "a poll that changes nothing searches nothing";

    ports.ports = {acm0};
    step = 0;
    std::ostringstream json_out;
    ports_tool(
        {"--json", "--watch"}, ports, json_out, err, [] {}, wait);
    std::istringstream documents(json_out.str());
    std::vector<QJsonObject> docs;
    for (std::string line; std::getline(documents, line);)
        docs.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    ASSERT_EQ(docs.size(), 3u) << "one document at the start and one per change\n" << json_out.str();
    EXPECT_EQ(docs[1]["ports"].toArray().size(), 2);
    EXPECT_EQ(docs[2]["ports"].toArray().size(), 1);
    EXPECT_EQ(docs[2]["exit_status"].toInt(), 0);

    EXPECT_EQ(run({"--watch=soon"}).status, 2);
    EXPECT_EQ(run({"--watch=0"}).status, 2);
}

// The built program, as a user runs it.
class PortsProgram : public testing::TempDirTest {
protected:
    int sh(const std::string& command) {
        const int status = std::system((command + " >out.txt 2>err.txt").c_str());
        out = testing::read_bytes("out.txt");
        err = testing::read_bytes("err.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out, err;
    const std::string exe = TRELK_BUILD_DIR "/trelk-ports";
};

TEST_F(PortsProgram, HelpVersionAndErrors) {
    EXPECT_EQ(sh(exe + " --help"), 0);
    EXPECT_NE(out.find("Usage: trelk-ports [--json]"), std::string::npos);
    EXPECT_EQ(sh(exe + " --version"), 0);
    EXPECT_EQ(out, "trelk-ports 0.1.5\n");
    EXPECT_EQ(sh(exe + " --bogus"), 2);
    EXPECT_NE(err.find("unknown argument --bogus"), std::string::npos);
    EXPECT_EQ(sh(exe), 2) << "no launch.ini here";
    EXPECT_NE(err.find("no launch.ini"), std::string::npos) << err;

    // A copy without the device library beside it.
    std::filesystem::copy_file(exe, "trelk-ports");
    write_bytes("launch.ini", kLaunchIni);
    EXPECT_EQ(sh("./trelk-ports"), 2);
    EXPECT_NE(err.find("trelk-ports: Cannot load the device library: "), std::string::npos) << err;
    EXPECT_EQ(out.find("Serial ports:\n"), 0u) << out;
    const std::string beside = (std::filesystem::canonical(dir()) / "debian" / "libvolmibase.so").string();
    EXPECT_NE(out.find("\nThe device library is missing: it was looked for as " + beside + ";"),
              std::string::npos)
        << out;
}

TEST_F(PortsProgram, RunsInALabFolder) {
    write_bytes("launch.ini", kLaunchIni);
    write_bytes("a_config.ini", kConfig);
    write_bytes("sim.txt", sim_device());
    script_with("virtual");
    const std::string env = "VOLMIBASE_SIM=" + (dir() / "sim.txt").string() + " ";
    EXPECT_EQ(sh(env + exe), 0) << out << err;
    EXPECT_NE(out.find("Serial ports:\n"), std::string::npos);
    EXPECT_NE(out.find("\nLaunch script launch_command.sh\n  would be kept"), std::string::npos) << out;
    EXPECT_NE(err.find(" - INFO - Get launch info"), std::string::npos) << "the launcher's log on stderr";
    EXPECT_EQ(sh(env + exe + " --json"), 0);
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    EXPECT_EQ(json["exit_status"].toInt(), 0) << out;
    EXPECT_EQ(json["devices"].toArray()[0].toObject()["type"].toString(), "a");
}

TEST_F(PortsProgram, WatchEndsAfterItsTimeOrOnCtrlC) {
    write_bytes("launch.ini", kLaunchIni);
    write_bytes("a_config.ini", kConfig);
    write_bytes("sim.txt", sim_device());
    script_with("virtual");
    const std::string env = "VOLMIBASE_SIM=" + (dir() / "sim.txt").string() + " ";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sh(env + "timeout 20 " + exe + " --watch=1.5"), 0) << out << err;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 15) << "ends by itself";
    EXPECT_NE(out.find("Serial ports:\n"), std::string::npos) << out;

    // Ctrl-C reaches the whole foreground group; a signal to the program is the same.
    EXPECT_EQ(sh(env + "sh -c '" + exe +
                 " --watch & pid=$!; sleep 1.5; kill -INT $pid; "
                 "wait $pid; echo status $? >&2'"),
              0);
    EXPECT_NE(err.find("status 0"), std::string::npos) << err;
    EXPECT_NE(out.find("\nLaunch script launch_command.sh\n  would be kept"), std::string::npos) << out;
}

}  // namespace
}  // namespace trelk
