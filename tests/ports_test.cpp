// trelk-ports: its core in-process against the stand-in library and made-up
// ports, and the built program end to end.
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <sstream>

#include "fake_serial_ports.hpp"
#include "tools/port_report.hpp"
#include "sim_support.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {
namespace {

using testing::FakeSerialPorts;
using testing::plain;
using testing::usb;
using testing::write_bytes;

const char* kLaunchIni =
    "[Commands]\nlaunch_command = prog\nnum_devices = 1\ndevice_arg_1 = --pump\ndevice_type_1 = a\n";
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
    };
    const Case cases[] = {
        {"matching and accepted",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         true,
         "/dev/ttyACM0: accepted as com:///dev/ttyACM0",
         "accepted",
         ""},
        {"firmware warning",
         sim_device("firmware = 9.9.9\n"),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         true,
         "/dev/ttyACM0: accepted as com:///dev/ttyACM0 with the firmware warning: " + kB +
             " Version of the device 9.9.9 does not match the version of the library 01.02.03",
         "accepted_with_warning",
         kB + " Version of the device 9.9.9 does not match the version of the library 01.02.03"},
        {"wrong controller name",
         sim_device("controller_name = Other\n"),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         true,
         "/dev/ttyACM0: rejected: " + kB + ". The device is not open because it is other",
         "rejected",
         kB + ". The device is not open because it is other"},
        {"ids differ",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x9999)},
         false,
         true,
         "/dev/ttyACM0: ids differ: the port has 1234:9999, the config file asks for 1234:5678",
         "ids_differ",
         ""},
        {"cannot be opened",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         true,
         true,
         "/dev/ttyACM0: cannot be opened: Permission denied: /dev/ttyACM0",
         "cannot_be_opened",
         "Permission denied: /dev/ttyACM0"},
        {"no USB ids",
         sim_device(),
         {plain("/dev/ttyACM0")},
         false,
         true,
         "/dev/ttyACM0: ids differ: the port has no USB ids, the config file asks for 1234:5678",
         "ids_differ",
         ""},
        {"no config file",
         sim_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         false,
         false,
         "/dev/ttyACM0: ids differ: the port has 1234:5678, the config file asks for none:none",
         "ids_differ",
         ""},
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
        const auto device = text.out.find("Device 1: type a, config file a_config.ini");
        ASSERT_NE(device, std::string::npos) << c.name << "\n" << text.out;
        EXPECT_NE(text.out.find("\n  " + c.text + "\n", device), std::string::npos) << c.name << "\n"
                                                                                    << text.out;
        const std::string listing = c.refused ? "cannot be opened: Permission denied: /dev/ttyACM0" : "opens";
        EXPECT_NE(text.out.find("Serial ports:\n  /dev/ttyACM0: "), std::string::npos) << c.name;
        EXPECT_NE(text.out.find("; " + listing + "\n"), std::string::npos) << c.name << "\n" << text.out;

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
        EXPECT_EQ(doc["ports"].toArray()[0].toObject()["opens"].toBool(), !c.refused) << c.name;
        EXPECT_EQ(doc["exit_status"].toInt(), 1) << c.name;
    }
}

TEST_F(Ports, ThePortListingShowsWhatTheSystemReports) {
    sim(sim_device());
    PortRecord described = usb("/dev/ttyACM0", 0x2fe3, 0x100);
    described.manufacturer = "Volmi";
    described.product = "Pump \"A\"";
    described.serial_number = "0042";
    ports.ports = {plain("/dev/ttyS0"), described,
                   PortRecord{"/dev/ttyUSB0", std::nullopt, std::nullopt, true, {}, {}, {}, nullptr}};
    ports.refuse = {"/dev/ttyS0"};
    const Outcome text = run();
    EXPECT_NE(
        text.out.find(
            "Serial ports:\n"
            "  /dev/ttyACM0: 2fe3:0100, manufacturer Volmi, product Pump \"A\", serial number 0042; opens\n"
            "  /dev/ttyS0: no USB ids; cannot be opened: Permission denied: /dev/ttyS0\n"
            "  /dev/ttyUSB0: USB ids cannot be read; opens\n"),
        std::string::npos)
        << text.out;
    const QJsonArray listed = run({"--json"}).json()["ports"].toArray();
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(listed[0].toObject()["vid"].toString(), "2fe3");
    EXPECT_EQ(listed[0].toObject()["product"].toString(), "Pump \"A\"");
    EXPECT_TRUE(listed[1].toObject()["vid"].isNull());
    EXPECT_EQ(listed[1].toObject()["error"].toString(), "Permission denied: /dev/ttyS0");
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
    write_bytes("launch_command.sh", "x\ny\nprog com:///dev/ttyACM0 com:///dev/ttyACM0 none\n");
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
    EXPECT_TRUE(no_library.out.empty());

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
    EXPECT_TRUE(out.empty());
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

}  // namespace
}  // namespace trelk
