/*
 * Two tables pair a way to arrange the lab with the wording the report must then give, and
 * fixtures turn a row of them into files, simulated devices and fake ports. SetUp lays out a lab
 * of one device, an arrange step changes what the situation needs, and report() builds the report
 * from the files and the member ports as they stand at that moment. LabReportTest adds node files
 * and symlinks under the working directory, for what depends on by-id links, and labs with several
 * devices. Expected strings stand beside their inputs, so a change of wording in the report has to
 * be followed here.
 */
#pragma once

// The lab that the tests of trelk-ports' report share: the stand-in library,
// made-up ports, a launch.ini of one device of type a and its config file,
// and the situations each part of the report is checked against.

#include <filesystem>
#include <string>
#include <vector>

#include "fake_serial_ports.hpp"
#include "launcher/device_memory.hpp"
#include "sim_support.hpp"
#include "tools/report_model.hpp"

namespace trelk::testing {

// The indented second line continues pre_launch_command, so that value has two lines, and
// script_with repeats both of them. Change the two together, or the script no longer fits the
// template.
inline const char* const kLaunchIni =
    "[Commands]\nlaunch_command = prog\nnum_devices = 1\ndevice_arg_1 = --pump\ndevice_type_1 = a\n"
    "pre_launch_command = cd /lab\n    export X=1\n";
// The tables rely on the defaults of volmi_config(): ids 1234:5678, the name VolmiCtl and a
// section [01.02.03] that does not list firmware 9.9.9.
inline const std::string kConfig = volmi_config();
// Ends without punctuation because the messages go on differently: a plain space before the
// firmware warning, a full stop before a rejection.
inline const std::string kB = "Try to open VolmiCtl-device on port com:///dev/ttyACM0";

// The simulation file of a lab with one device, on /dev/ttyACM0.
inline std::string sim_one_device(const std::string& extra = "") {
    // The version comes ahead of the device's own section. Whoever passes extra gives whole lines
    // with their line feed, such as "firmware = 9.9.9\n".
    return "version = 01.02.03\n" + sim_device("/dev/ttyACM0", extra);
}

// The script of kLaunchIni's template, its command line ending in what is given.
inline void script_with(const std::string& rest) {
    // With "virtual" the last line becomes "prog --pump virtual", which fits the template. With "a
    // b" there is one word too many for a single device, which gives the structure mismatch.
    write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog --pump " + rest + "\n");
}

// Refused makes the fake refuse /dev/ttyACM0 by its path, so a row that uses it must list that
// port.
enum class PortOpens { Yes, Refused };
// WithoutIds still has a name and a firmware section, so the missing vid and pid are all that sets
// it apart from a usable file.
enum class ConfigFile { There, Missing, WithoutIds };

// One port for the device of kLaunchIni, and what the report says of it.
struct PortSituation {
    const char* name;
    // The whole text of the simulation file, version line included, so a row can also change the
    // library's version.
    std::string sim;
    std::vector<PortRecord> ports;
    PortOpens opens;
    ConfigFile config;
    std::string text;  // the port's line under "Device 1"
    // The verdict as one word. The text test uses it to pick the rows whose open test it can count
    // on: those other than ids_differ.
    std::string verdict;
    std::string message;  // JSON: the system's error or the verified opening's message
    // Matched as the beginning of the line, which is why the "no config file" rows can stop before
    // the folder's path. Empty means that no such line may appear.
    std::string why;      // the first reason given when nothing is found
    // Empty means that the report may hold no note at all.
    std::string note;     // what the config file means, found or not
};

inline const std::string kNoIdsNote =
    "a_config.ini sets no USB ids (vid and pid in [Global]), so this type is looked for on the serial ports "
    "without USB ids, such as built-in ones; this is not an error";

// Every row lists exactly one port, /dev/ttyACM0. The refusal in arrange and the text test's look
// at the listing both count on that path.
inline std::vector<PortSituation> port_situations() {
    // The report gives this reason twice, on the port's line and as the reason nothing was found,
    // so both expectations are built from one string.
    const std::string expects = ", while a_config.ini expects VolmiCtl (Name in [Global])";
    // The row that uses this simulates library 01.02.04 while the config file has a section for
    // 01.02.03 only.
    const std::string no_section =
        "a_config.ini has no section [01.02.04] for the installed device library "
        "01.02.04: add one that lists the firmware versions that work with it";
    // Rows do not depend on their order, as arrange sets the simulation, the config file and the
    // ports anew for each. In "ids differ", for example, the port has product id 9999 against the
    // 5678 asked for, so the port line names both pairs and the reason names the pair that was
    // looked for.
    return {
        {"matching and accepted",
         sim_one_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         PortOpens::Yes,
         ConfigFile::There,
         "/dev/ttyACM0: accepted as com:///dev/ttyACM0",
         "accepted",
         "",
         "",
         ""},
        {"firmware warning",
         sim_one_device("firmware = 9.9.9\n"),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         PortOpens::Yes,
         ConfigFile::There,
         "/dev/ttyACM0: accepted as com:///dev/ttyACM0, but firmware 9.9.9 is not listed under [01.02.03] in "
         "a_config.ini; the device is still used",
         "accepted_with_warning",
         kB + " Version of the device 9.9.9 does not match the version of the library 01.02.03",
         "",
         ""},
        {"wrong controller name",
         sim_one_device("controller_name = Other\n"),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         PortOpens::Yes,
         ConfigFile::There,
         "/dev/ttyACM0: rejected: the device on it reports Other" + expects,
         "rejected",
         kB + ". The device is not open because it is other",
         "/dev/ttyACM0 rejected: the device on it reports Other" + expects,
         ""},
        {"library version not in the config file",
         "version = 01.02.04\n[device com:///dev/ttyACM0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n",
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         PortOpens::Yes,
         ConfigFile::There,
         "/dev/ttyACM0: rejected: " + no_section,
         "rejected",
         kB + ". Library version error 01.02.04",
         "/dev/ttyACM0 rejected: " + no_section,
         ""},
        {"ids differ",
         sim_one_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x9999)},
         PortOpens::Yes,
         ConfigFile::There,
         "/dev/ttyACM0: ids differ: the port has 1234:9999, the config file asks for 1234:5678",
         "ids_differ",
         "",
         "No serial port with USB ids 1234:5678",
         ""},
        {"cannot be opened",
         sim_one_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         PortOpens::Refused,
         ConfigFile::There,
         "/dev/ttyACM0: cannot be opened: Permission denied: /dev/ttyACM0",
         "cannot_be_opened",
         "Permission denied: /dev/ttyACM0",
         "Permission denied on /dev/ttyACM0",
         ""},
        {"no USB ids",
         sim_one_device(),
         {plain("/dev/ttyACM0")},
         PortOpens::Yes,
         ConfigFile::There,
         "/dev/ttyACM0: ids differ: the port has no USB ids, the config file asks for 1234:5678",
         "ids_differ",
         "",
         "No serial port with USB ids 1234:5678",
         ""},
        {"no config file",
         sim_one_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         PortOpens::Yes,
         ConfigFile::Missing,
         "/dev/ttyACM0: ids not compared: a_config.ini does not exist",
         "ids_differ",
         "a_config.ini does not exist",
         "a_config.ini does not exist in the lab folder ",
         ""},
        {"no config file, on a built-in port",
         sim_one_device(),
         {plain("/dev/ttyACM0")},
         PortOpens::Yes,
         ConfigFile::Missing,
         "/dev/ttyACM0: ids not compared: a_config.ini does not exist",
         "ids_differ",
         "a_config.ini does not exist",
         "a_config.ini does not exist in the lab folder ",
         ""},
        {"config file without USB ids, on a built-in port",
         sim_one_device(),
         {plain("/dev/ttyACM0")},
         PortOpens::Yes,
         ConfigFile::WithoutIds,
         "/dev/ttyACM0: accepted as com:///dev/ttyACM0",
         "accepted",
         "",
         "",
         kNoIdsNote},
        {"config file without USB ids, only a USB port",
         sim_one_device(),
         {usb("/dev/ttyACM0", 0x1234, 0x5678)},
         PortOpens::Yes,
         ConfigFile::WithoutIds,
         "/dev/ttyACM0: ids differ: the port has 1234:5678, the config file asks for none:none",
         "ids_differ",
         "",
         "No serial port without USB ids",
         kNoIdsNote},
    };
}

// A script, and whether the launcher would keep it.
struct ScriptSituation {
    const char* name;
    std::string rest;  // of the script's command line; empty: there is no script
    // 0 where the script would be kept and 1 where it would not, a missing script included.
    int status;
    // Looked for as parts of the output. "would be kept" cannot match "would not be kept" by
    // mistake, since the "not" stands in between.
    std::vector<std::string> lines;  // in the "Launch script" part
};

inline std::vector<ScriptSituation> script_situations() {
    return {
        {"found",
         "com:///dev/ttyACM0",
         0,
         {"would be kept: its command fits the template and every device URL is found"}},
        {"virtual", "virtual", 0, {"would be kept"}},
        {"moved",
         "com:///dev/ttyACM9",
         1,
         {"would not be kept: device 1's URL com:///dev/ttyACM9 names a port that is not there",
          "    com:///dev/ttyACM9 not found on local machine"}},
        {"other template",
         "a b",
         1,
         {"would not be kept: its command line does not fit the template of launch.ini",
          "    Command structure mismatch"}},
        {"no script", "", 1, {"would not be kept: there is no launch_command.sh"}},
    };
}

// Tests change the files and the member ports first and ask for the report afterwards; nothing is
// built in SetUp, so each test can still replace any part of the lab.
class ReportTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // The expected texts name ports in the Linux way, so the system is fixed whatever the
        // tests run on.
        override_system_name("linux");
        write_bytes("launch.ini", kLaunchIni);
        write_bytes("a_config.ini", kConfig);
        setup_log();
    }
    // Reads ports and the files at the time of the call, so a later change shows only in a new
    // report.
    Report report() {
        LogCapture log;  // the launcher's log, kept out of the test's output
        return build_report(ports);
    }
    void arrange(const PortSituation& c) {
        sim(c.sim);
        // Written again even where SetUp has written it, because the row before may have removed
        // the file or put one without ids in its place.
        if (c.config == ConfigFile::There)
            write_bytes("a_config.ini", kConfig);
        else if (c.config == ConfigFile::WithoutIds)
            write_bytes("a_config.ini", "[Global]\nName = VolmiCtl\n[01.02.03]\nfw = 1.2.3\n");
        else
            std::filesystem::remove("a_config.ini");
        // A fresh fake, so that a refusal set by an earlier row does not carry over into this one.
        ports = FakeSerialPorts();
        ports.ports = c.ports;
        if (c.opens == PortOpens::Refused) ports.refuse = {"/dev/ttyACM0"};
    }
    void arrange(const ScriptSituation& c) {
        // Removed first so that the row without a script does not find the one the row before
        // wrote. Removing a file that is not there is no error.
        std::filesystem::remove("launch_command.sh");
        if (!c.rest.empty()) script_with(c.rest);
    }
    // Three devices: one whose config file breaks the INI rules, one found,
    // one without a type.
    void arrange_a_failing_search() {
        // Three devices but only two types: the third has no device_type_3 key, which is how it
        // comes to be without a type.
        write_bytes("launch.ini",
                    "[Commands]\nlaunch_command = prog\nnum_devices = 3\ndevice_type_1 = broken\n"
                    "device_type_2 = a\n");
        write_bytes("broken_config.ini", "no section here\n");
        sim(sim_one_device());
        ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
        // The empty first line stands where a pre-launch command would, as this launch.ini sets
        // none. After prog comes one word for each of the three devices, with no arguments between
        // them.
        write_bytes("launch_command.sh", "\nprog com:///dev/ttyACM0 com:///dev/ttyACM0 none\n");
    }
    // One port described in full, one refused, one whose ids cannot be read.
    void arrange_a_described_listing() {
        sim(sim_one_device());
        PortRecord described = usb("/dev/ttyACM0", 0x2fe3, 0x100);
        described.manufacturer = "Volmi";
        described.product = "Pump \"A\"";
        described.serial_number = "0042";
        // The config file asks for the ids of the described port, so the device search meets a
        // port that matches. Here 0x0100 and the port's 0x100 are the same number.
        write_bytes("a_config.ini", volmi_config("0x2fe3", "0x0100"));
        // Given out of order on purpose: the text is expected to begin with ttyACM0. The last
        // record has neither id and is marked as unreadable, which the report words differently
        // from a port that has no USB ids.
        ports.ports = {usb("/dev/ttyS0", 0x2fe3, 0x100), described,
                       PortRecord{"/dev/ttyUSB0", std::nullopt, std::nullopt, true, {}, {}, {}, nullptr}};
        ports.refuse = {"/dev/ttyS0"};
    }
    // The key is there with nothing after it, unlike the third device of arrange_a_failing_search,
    // where the key is missing.
    void empty_device_type() {
        write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nnum_devices = 1\ndevice_type_1 =\n");
    }
    // What report() searches. Tests fill it directly or through arrange, which replaces the fake
    // as a whole.
    FakeSerialPorts ports;
};

// Device nodes and /dev/serial/by-id links of the test's own, as udev makes them.
class LabReportTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        // Taken before node() or by_id() is first used, since both build on it.
        here = std::filesystem::current_path().string();
        std::filesystem::create_directories("dev/serial/by-id");
        // Ordinary empty files stand in for the nodes, so that the links made below have something
        // to point to.
        for (const char* name : {"ttyACM0", "ttyACM1", "ttyUSB0", "ttyS9"})
            write_bytes("dev/" + std::string(name), "");
        // The target is relative to the link's own folder: from dev/serial/by-id, two steps up
        // lead to dev/ttyACM0. The link after it is absolute, so both forms get resolved.
        std::filesystem::create_symlink("../../ttyACM0", "dev/serial/by-id/usb-Volmi_Pump_0042-if00");
        std::filesystem::create_symlink(node("ttyACM1"), "dev/serial/by-id/usb-Volmi_Valve_0043-if00");
        ports.by_id_folder = here + "/dev/serial/by-id";
        acm0 = usb(node("ttyACM0"), 0x1234, 0x5678);
        acm1 = usb(node("ttyACM1"), 0x1234, 0x5678);
        // The vendor is the same as that of the accepted ports and only the product differs: 0x1
        // is shown as 0001, against the 5678 asked for.
        usb0 = usb(node("ttyUSB0"), 0x1234, 0x1);
        usb0.serial_number = "77";
        s9 = plain(node("ttyS9"));
        std::string sim_text = "version = 01.02.03\n";
        // Only the two ACM nodes have a simulated device behind them.
        for (const char* name : {"ttyACM0", "ttyACM1"}) sim_text += sim_device(node(name));
        sim(sim_text);
    }
    std::string node(const std::string& name) const { return here + "/dev/" + name; }
    std::string by_id(const std::string& name) const { return here + "/dev/serial/by-id/" + name; }
    // Five devices by role, four ports in no order, and a script that has for
    // them a port found, a port there but not accepted, one not there,
    // virtual and none.
    void arrange_five_roles() {
        // Device 5 has an argument but no type, so its role is known although no port can be
        // looked for.
        write_bytes("launch.ini",
                    "[Commands]\nlaunch_command = prog\nnum_devices = 5\n"
                    "device_arg_1 = --pump\ndevice_type_1 = a\ndevice_arg_2 = --valve\ndevice_type_2 = a\n"
                    "device_arg_3 = --spare\ndevice_type_3 = a\ndevice_arg_4 = --heater\ndevice_type_4 = a\n"
                    "device_arg_5 = --probe\npre_launch_command = cd /lab\n    export X=1\n");
        write_bytes("launch_command.sh", "cd /lab\nexport X=1\nprog --pump com://" + node("ttyACM0") +
                                             " --valve com://" + node("ttyUSB0") +
                                             " --spare com:///dev/ttyGONE --heater virtual --probe none\n");
        // The reverse of the order the listing is expected in, so the report has to sort.
        ports.ports = {s9, usb0, acm1, acm0};
    }
    // Two devices of type a in two roles, chosen on ttyACM1 and ttyACM0 with
    // these identity serial numbers (0: none), now reporting the other ones.
    void arrange_pair(std::uint32_t chosen_first, std::uint32_t chosen_second, std::uint32_t now_acm0,
                      std::uint32_t now_acm1) {
        // The roles are crossed with the ports: device 1 was chosen on ttyACM1 and device 2 on
        // ttyACM0. With 101 and 202 chosen, and 101 now on ttyACM0 and 202 on ttyACM1, the two
        // have swapped.
        write_bytes(
            "launch.ini",
            "[Commands]\nlaunch_command = prog\nnum_devices = 2\n"
            "device_arg_1 = --first\ndevice_type_1 = a\ndevice_arg_2 = --second\ndevice_type_2 = a\n");
        std::string sim_text = "version = 01.02.03\n";
        for (const auto& [name, serial] :
             {std::pair<std::string, std::uint32_t>{"ttyACM0", now_acm0}, {"ttyACM1", now_acm1}})
            sim_text += sim_device(node(name), "serial_number = " + std::to_string(serial) + "\n");
        sim(sim_text);
        auto chosen = [&](const std::string& name, std::uint32_t serial) {
            RememberedDevice device;
            device.url = device.device.uri = "com://" + node(name);
            device.type = "a";
            device.device.serial_number = serial;
            device.device.controller_name = "VolmiCtl";
            device.device.firmware = "1.2.3";
            return device;
        };
        // The keys count from 0, so key 0 is the device the report calls Device 1.
        write_bytes(kDeviceMemoryFile, device_memory_text({{0, chosen("ttyACM1", chosen_first)},
                                                           {1, chosen("ttyACM0", chosen_second)}},
                                                          std::nullopt));
        ports.ports = {acm0, acm1};
    }
    std::string here;
    // Prepared in SetUp but not listed: a test puts those it wants into ports.
    PortRecord acm0, acm1, usb0, s9;
};

}  // namespace trelk::testing
