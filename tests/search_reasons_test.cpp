// Why a device was not found, as the window and trelk-ports tell it, from a
// real search against the stand-in library and made-up ports whose device
// nodes are real files.
#include "main_window/search/search_reasons.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_serial_ports.hpp"
#include "sim_support.hpp"

namespace trelk {
namespace {

using testing::FakeSerialPorts;
using testing::LogCapture;
using testing::plain;
using testing::sim_device;
using testing::usb;
using testing::write_bytes;

// The same ids as the 0x2fe3 and 0x100 given to usb() below; 0x0100 and 0x100 are one number.
// Messages print them as four digits each, 2fe3:0100.
const std::string kConfig = testing::volmi_config("0x2fe3", "0x0100");

// Each port's description as a technician reads it.
std::vector<std::string> descriptions_text(const ExplainedPorts& answer) {
    // The result has one entry for each description, in the same order, with an empty string where
    // nothing is known. Tests rely on that to match texts to ports by position.
    std::vector<std::string> out;
    for (const auto& facts : answer.descriptions) out.push_back(description_text(facts));
    return out;
}

// Runs searches over a made-up port list, with a_config.ini in the working directory as the config
// of type "a". The list and its refusals live in ports, which a test fills before it calls
// explain().
class Reasons : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        override_system_name("linux");
        write_bytes("a_config.ini", kConfig);
        // Read after the base class has set up, since messages print this folder and node() builds
        // absolute paths from it.
        here = std::filesystem::current_path().string();
    }
    // A device node of the test's own: a file with that group and mode.
    std::string node(const std::string& name, gid_t gid, mode_t mode) {
        const std::string path = here + "/" + name;
        write_bytes(path, "");
        // An owner of -1 leaves the owner as it is and changes the group alone. Without privileges
        // a file can be given only to a group the user belongs to, so this may fail; the flag then
        // stays false for the rest of the test, which can skip itself.
        if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) owned_by_others = false;
        ::chmod(path.c_str(), mode);
        return path;
    }
    ExplainedPorts explain(const std::string& type = "a") {
        // Takes up the log records of the search, which these tests do not look at. A test that
        // checks the log calls explain_volmi_ports with a capture of its own.
        LogCapture log;
        return explain_volmi_ports(type, ports);
    }
    FakeSerialPorts ports;
    std::string here;
    bool owned_by_others = true;  // false where the test may not give a file away
};

TEST_F(Reasons, PermissionDeniedNamesThePortAndTheGroupToJoin) {
    // 20 is dialout on Debian; any group the test runs outside of serves.
    const gid_t other = getegid() == 20 ? 21 : 20;
    // Mode 0660 lets the group read and write, so joining the group is the advice. Mode 0600 gives
    // the group nothing, so joining would not help and the advice is a udev rule.
    const std::string acm0 = node("ttyACM0", other, 0660);
    const std::string acm1 = node("ttyACM1", other, 0600);
    const std::string other_device = node("ttyUSB0", other, 0660);
    if (!owned_by_others) GTEST_SKIP() << "cannot give a file to another group here";
    struct group* g = getgrgid(other);
    // A group without a name is told by its number, and a user without an entry as $USER. Both
    // names are copied into strings at once because getgrgid and getpwuid return storage that
    // later calls may overwrite.
    const std::string group = g ? g->gr_name : std::to_string(other);
    struct passwd* p = getpwuid(geteuid());
    const std::string user = p ? p->pw_name : "$USER";

    // The third port has other ids, 1234:0001. It is refused like the first two but must leave no
    // line in the reasons.
    ports.ports = {usb(acm0, 0x2fe3, 0x100), usb(acm1, 0x2fe3, 0x100), usb(other_device, 0x1234, 0x1)};
    ports.refuse = {acm0, acm1, other_device};
    const ExplainedPorts answer = explain();
    EXPECT_TRUE(answer.ports.empty());
    EXPECT_EQ(fact_texts(answer.reasons),
              (std::vector<std::string>{
                  "Permission denied on " + acm0,
                  "The user " + user + " is not in the group " + group + " that owns " + acm0 +
                      ": join it (sudo usermod -a -G " + group + " " + user + "), then log in again",
                  "Permission denied on " + acm1,
                  acm1 + " belongs to the group " + group +
                      " with mode 0600, which lets no group open it: a udev rule must give it to a group of "
                      "the user",
              }))
        << "the port of another device is not blamed";
}

TEST_F(Reasons, OtherRefusalsAndPortsOfOtherDevices) {
    struct Case {
        const char* name;
        std::vector<PortRecord> listed;
        std::set<std::string> refuse;
        std::vector<std::string> reasons;
    };
    // An empty refuse set marks the row that is not searched but told to SearchReasons directly.
    // In the other two rows the refused port does not match the ids of the config, so the reason
    // is that no matching port exists, and the refusal itself is not mentioned.
    const Case cases[] = {
        {"refused for another cause",
         {usb("/dev/ttyACM0", 0x2fe3, 0x100)},
         {},
         {"Cannot open /dev/ttyACM0: facility broke"}},
        {"only another device's port refused",
         {usb("/dev/ttyACM0", 0x1234, 0x1)},
         {"/dev/ttyACM0"},
         {"No serial port with USB ids 2fe3:0100"}},
        {"a port without readable ids refused",
         {PortRecord{"/dev/ttyACM0", std::nullopt, std::nullopt, true, {}, {}, {}, nullptr}},
         {"/dev/ttyACM0"},
         {"No serial port with USB ids 2fe3:0100"}},
    };
    for (const auto& c : cases) {
        // Starts from a fresh facility, so nothing set up for one row is carried into the next.
        ports = FakeSerialPorts();
        ports.ports = c.listed;
        ports.refuse = c.refuse;
        SearchReasons reasons;
        if (c.refuse.empty()) {
            // A refusal the fake facility has no word for: told directly.
            reasons.ids_read("a_config.ini", 0x2fe3, 0x100);
            // The text of the refusal is passed on as it is and ends up after the name of the
            // port.
            reasons.outcome(c.listed[0], "", PortOutcome::Refused, "facility broke");
        } else {
            LogCapture log;
            find_volmi_ports("a", ports, &reasons);
        }
        EXPECT_EQ(reasons.lines(), c.reasons) << c.name;
    }
}

TEST_F(Reasons, AConfigFileThatDoesNotExistIsTheWholeReason) {
    // A port without USB ids is plugged in: with no config file its ids
    // "match", and its failed opening must not be what the technician reads.
    sim("version = 01.02.03\n" + sim_device("/dev/ttyS0"));
    ports.ports = {plain("/dev/ttyS0"), usb("/dev/ttyACM0", 0x2fe3, 0x100)};
    // No entry keys are given here, so the advice speaks of "the type themo in launch.ini" and
    // cannot name a device_type entry.
    const ExplainedPorts answer = explain("themo");
    EXPECT_TRUE(answer.ports.empty());
    EXPECT_EQ(
        fact_texts(answer.reasons),
        (std::vector<std::string>{"themo_config.ini does not exist in the lab folder " + here,
                                  "the type themo in launch.ini: correct it, or add themo_config.ini"}));
}

// The launch.ini entries that ask for a type without its file, and the
// files of near names beside it: what a typo needs to be seen and undone.
TEST_F(Reasons, AMissingConfigFileNamesItsEntriesAndTheNearNamesThere) {
    struct Case {
        const char* name;
        std::string type;
        std::vector<std::string> keys;
        std::vector<std::string> files;  // config files beside a_config.ini
        std::string advice;
    };
    // A near name is one slip away: volmii has one letter too many, vlomi has two swapped, pumpx
    // has one wrong or one too many. Valve differs from volmi in three of five places and gets no
    // suggestion. Type b is one letter from a, whose config file is there from SetUp, yet a is not
    // offered. Several suggestions come sorted, not in the order the files were written. The
    // letter case row needs a file system that tells Volmi from volmi.
    const Case cases[] = {
        {"a letter too many",
         "volmii",
         {"device_type_2"},
         {"volmi", "pump"},
         "device_type_2 = volmii in launch.ini: did you mean volmi?"},
        {"two letters swapped, two entries",
         "vlomi",
         {"device_type_1", "device_type_3"},
         {"volmi"},
         "device_type_1 and device_type_3 = vlomi in launch.ini: did you mean volmi?"},
        {"letter case",
         "Volmi",
         {"device_type_1"},
         {"volmi"},
         "device_type_1 = Volmi in launch.ini: did you mean volmi?"},
        {"two as near",
         "pumpx",
         {"device_type_1"},
         {"pumpa", "pumpb", "pump"},
         "device_type_1 = pumpx in launch.ini: did you mean pump, pumpa or pumpb?"},
        {"nothing near",
         "valve",
         {"device_type_2"},
         {"volmi"},
         "device_type_2 = valve in launch.ini: correct it, or add valve_config.ini"},
        {"one letter is near nothing",
         "b",
         {"device_type_1"},
         {},
         "device_type_1 = b in launch.ini: correct it, or add b_config.ini"},
    };
    for (const auto& c : cases) {
        for (const auto& file : c.files) write_bytes(file + "_config.ini", kConfig);
        LogCapture log;
        const ExplainedPorts answer = explain_volmi_ports(c.type, ports, c.keys);
        EXPECT_EQ(fact_texts(answer.reasons),
                  (std::vector<std::string>{c.type + "_config.ini does not exist in the lab folder " + here,
                                            c.advice}))
            << c.name;
        // Takes the files away again, since one left behind could be suggested in a later row.
        for (const auto& file : c.files) std::filesystem::remove(file + "_config.ini");
    }
    // Entries are counted from 1, and the empty second one keeps its place, so the last "a" is
    // device_type_4 and not device_type_3.
    EXPECT_EQ(type_keys({"a", "", "volmii", "a"}, "a"),
              (std::vector<std::string>{"device_type_1", "device_type_4"}));
}

// What a technician reads for each way a port of the device's ids is
// turned down: what was expected, what was found, and where to change it.
TEST_F(Reasons, ARejectedPortSaysWhatWasExpectedWhatWasFoundAndWhereToChangeIt) {
    const std::string config =
        "[Global]\nName = TRELK-X\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n";
    // Rows add their own lines after this text, still inside the device section, so a second
    // controller_name or a handle there overrides what stands here.
    const std::string device = "[device com:///dev/ttyACM0]\ncontroller_name = TRELK-X\nfirmware = 1.2.3\n";
    struct Case {
        const char* name;
        std::string config;
        std::string sim;
        std::string reason;  // after "/dev/ttyACM0 rejected: "
    };
    // The ids are right in these rows, so the port is tried and then turned down for one cause.
    // Settings of the library, such as version and status.version, have to stand before the device
    // section, which is why they are put in front of the device text.
    const Case cases[] = {
        {"no section for the installed library", config, "version = 01.02.04\n" + device,
         "volmi_config.ini has no section [01.02.04] for the installed device library 01.02.04: add one that "
         "lists the firmware versions that work with it"},
        {"another controller name", config, "version = 01.02.03\n" + device + "controller_name = otherctl\n",
         "the device on it reports otherctl, while volmi_config.ini expects TRELK-X (Name in [Global])"},
        {"a controller name of zero bytes only", config,
         "version = 01.02.03\n" + device + "controller_name =\n",
         "the device on it reports no controller name, while volmi_config.ini expects TRELK-X (Name in "
         "[Global])"},
        {"no identity", config, "version = 01.02.03\n" + device + "status.get_identity_information = -2\n",
         "the device on it does not report its controller name and firmware, while volmi_config.ini expects "
         "TRELK-X (Name in [Global])"},
        {"the device library cannot open the port", config, "version = 01.02.03\n" + device + "handle = -1\n",
         "The device library cannot open com:///dev/ttyACM0"},
        {"no Name", "[Global]\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n",
         "version = 01.02.03\n" + device,
         "volmi_config.ini has no Name in [Global]: add the controller name its devices report"},
        {"the library version cannot be read", config, "status.version = -1\n" + device,
         "the device library does not tell its version"},
    };
    for (const auto& c : cases) {
        write_bytes("volmi_config.ini", c.config);
        sim(c.sim);
        ports.ports = {usb("/dev/ttyACM0", 0x2fe3, 0x100)};
        const ExplainedPorts answer = explain("volmi");
        EXPECT_TRUE(answer.ports.empty()) << c.name;
        // Comparing the whole list also shows that a rejected port brings no second line, such as
        // one saying that no port has these ids.
        EXPECT_EQ(fact_texts(answer.reasons), std::vector<std::string>{"/dev/ttyACM0 rejected: " + c.reason})
            << c.name;
    }
}

// Needs no fixture, because opening_reason works from the facts alone. With step Open and
// check_failed set, the answer is worded anew for the technician, and the text of the failure
// passed in does not appear in it.
TEST(OpeningReason, ADeviceThatOpensOnlyOnceFailsTheVerifiedOpeningsOwnOpen) {
    // The search's own open, before the verified opening, succeeded.
    OpeningFacts facts;
    facts.config_name = "volmi_config.ini";
    facts.step = OpeningStep::Open;
    facts.check_failed = true;
    EXPECT_EQ(opening_reason(facts,
                             "Try to open TRELK-X-device on port com:///dev/ttyACM0. Device not found or "
                             "cannot be opened."),
              "the device library cannot open the device on it: it may be switched off, or in use by another "
              "program");
}

TEST_F(Reasons, AnUnlistedFirmwareIsToldBesideThePortStillUsed) {
    write_bytes("volmi_config.ini",
                "[Global]\nName = TRELK-X\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n");
    // The config lists just 1.2.3 for library 01.02.03, so firmware 2.0.0 is unlisted. That leads
    // to a warning and not to a rejection.
    sim("version = 01.02.03\n[device com:///dev/ttyACM0]\ncontroller_name = TRELK-X\nfirmware = 2.0.0\n");
    PortRecord port = usb("/dev/ttyACM0", 0x2fe3, 0x100);
    port.serial_number = "0042";
    ports.ports = {port};
    const ExplainedPorts answer = explain("volmi");
    EXPECT_EQ(answer.ports, std::vector<std::string>{"com:///dev/ttyACM0"});
    // The serial number is text and keeps its leading zeros. The firmware note follows it after a
    // semicolon, in the description of the port and not among the reasons.
    EXPECT_EQ(descriptions_text(answer),
              std::vector<std::string>{"serial number 0042; firmware 2.0.0 is not listed under [01.02.03] in "
                                       "volmi_config.ini; the device is still used"});
    EXPECT_TRUE(answer.reasons.empty());
}

TEST_F(Reasons, AConfigFileWithoutUsbIdsIsNoErrorAndAMissingOrBadIdIsOne) {
    // Appended after the id lines of a row, so Name still falls under [Global], which the ids have
    // opened.
    const std::string rest = "Name = TRELK-X\n[01.02.03]\nfw = 1.2.3\n";
    const std::string note =
        "volmi_config.ini sets no USB ids (vid and pid in [Global]), so this type is looked for on the "
        "serial ports without USB ids, such as built-in ones; this is not an error";
    struct Case {
        const char* name;
        std::string global;  // the ids in [Global]
        std::vector<std::string> reasons;
    };
    // An id that is missing or unreadable is shown as none and matches no port that has ids, so
    // the listed port 2fe3:0100 is passed over in each row. The trailing h in 2fe3h spoils the
    // whole value; it is not read as 2fe3 with the rest dropped.
    const Case cases[] = {
        {"no ids at all", "", {note, "No serial port without USB ids"}},
        {"no pid",
         "vid = 0x2fe3\n",
         {"volmi_config.ini has no pid in [Global]: add the device's USB product id in hexadecimal, such as "
          "0x0100",
          "No serial port with USB ids 2fe3:none"}},
        {"a vid that is no number",
         "vid = 2fe3h\npid = 0x0100\n",
         {"vid in [Global] of volmi_config.ini is not a hexadecimal USB id such as 0x2fe3: only ports "
          "without that id match until it is one",
          "No serial port with USB ids none:0100"}},
    };
    for (const auto& c : cases) {
        write_bytes("volmi_config.ini", "[Global]\n" + c.global + rest);
        sim("version = 01.02.03\n[device com:///dev/ttyS0]\ncontroller_name = TRELK-X\nfirmware = 1.2.3\n");
        // The simulated device sits on /dev/ttyS0, which is not listed in this loop, so no row can
        // find it.
        ports.ports = {usb("/dev/ttyACM0", 0x2fe3, 0x100)};
        LogCapture log;
        const ExplainedPorts answer = explain_volmi_ports("volmi", ports);
        EXPECT_TRUE(answer.ports.empty()) << c.name;
        EXPECT_EQ(fact_texts(answer.reasons), c.reasons) << c.name;
        // The three rows log the same line, even the one without ids, whose reason says that this
        // is not an error.
        EXPECT_EQ(log.records().at(0), "ERROR - Failed to read 'vid' and 'pid' fields from volmi_config.ini")
            << c.name << ": the log line stays";
    }
    // The built-in port it is meant for is found, and nothing is wrong.
    write_bytes("volmi_config.ini", "[Global]\n" + rest);
    // Now the port without ids is listed too. It alone matches a config without ids, and once it
    // is found the note about missing ids is no longer given.
    ports.ports = {plain("/dev/ttyS0"), usb("/dev/ttyACM0", 0x2fe3, 0x100)};
    const ExplainedPorts answer = explain("volmi");
    EXPECT_EQ(answer.ports, std::vector<std::string>{"com:///dev/ttyS0"});
    EXPECT_TRUE(answer.reasons.empty());
}

TEST_F(Reasons, EachPortFoundIsDescribedAsTheListingKnowsIt) {
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0") + sim_device("/dev/ttyACM1") +
        sim_device("/dev/ttyACM2"));
    // The manufacturer is set but does not show up in the description, which gives the product and
    // then the serial number.
    PortRecord full = usb("/dev/ttyACM0", 0x2fe3, 0x100);
    full.product = "Pump A";
    full.serial_number = "0042";
    full.manufacturer = "Volmi";
    PortRecord serial_only = usb("/dev/ttyACM1", 0x2fe3, 0x100);
    serial_only.serial_number = "77";
    ports.ports = {full, serial_only, usb("/dev/ttyACM2", 0x2fe3, 0x100)};
    const ExplainedPorts answer = explain();
    EXPECT_EQ(answer.ports,
              (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM1", "com:///dev/ttyACM2"}));
    // The third port has nothing to tell and still gets an empty entry, so that descriptions stay
    // in step with ports.
    EXPECT_EQ(descriptions_text(answer),
              (std::vector<std::string>{"product Pump A, serial number 0042", "serial number 77", ""}));
    EXPECT_TRUE(answer.reasons.empty());
}

TEST_F(Reasons, EachPortFoundCarriesItsDevicesIdentityAndSerialNumberOnce) {
    // The identity record's serial number, then the port's USB serial, then nothing.
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0") + "serial_number = 1234\n" +
        sim_device("/dev/ttyACM1") + "serial_number = 77\n" + sim_device("/dev/ttyACM2") +
        sim_device("/dev/ttyACM3"));
    // The first device reports 1234 while its port says 0042: the identity takes the device's
    // number, and the description gives both. On the second port the two agree on 77, so it is
    // said once. The third has the USB serial alone, which the identity marks as such.
    PortRecord both = usb("/dev/ttyACM0", 0x2fe3, 0x100);
    both.serial_number = "0042";
    PortRecord same = usb("/dev/ttyACM1", 0x2fe3, 0x100);
    same.serial_number = "77";
    PortRecord usb_only = usb("/dev/ttyACM2", 0x2fe3, 0x100);
    usb_only.serial_number = "A1B2";
    ports.ports = {both, same, usb_only, usb("/dev/ttyACM3", 0x2fe3, 0x100)};
    const ExplainedPorts answer = explain();
    EXPECT_EQ(answer.ports.size(), 4u);
    // As with the descriptions, a port with no serial number from either source keeps its place
    // with an empty text.
    EXPECT_EQ(answer.identities,
              (std::vector<std::string>{"serial number 1234", "serial number 77", "USB serial A1B2", ""}));
    EXPECT_EQ(descriptions_text(answer),
              (std::vector<std::string>{"device serial number 1234, serial number 0042", "serial number 77",
                                        "serial number A1B2", ""}));
}

// The one refusal a user gives the script, read-only, is a fact of its own,
// worded in the user's language; any other is its own text. In English each
// says exactly what the launcher logs.
TEST(ScriptRefusal, AReadOnlyScriptIsAFactOfItsOwn) {
    // The second row has a colon and a space inside the path, so the name cannot be cut at the
    // first colon. A refusal without a file name, or with unknown words after "read-only", is not
    // taken apart and stays ScriptRefused with its full text. The two advice kinds carry the name
    // twice, once for the file and once for the command.
    struct Case {
        std::string refusal;
        Fact fact;
    } cases[] = {
        {"Cannot write launch_command.sh: the file is read-only",
         {FactKind::ScriptReadOnly, {"launch_command.sh"}}},
        {"Cannot write /lab/a: b/launch_command.sh: the file is read-only",
         {FactKind::ScriptReadOnly, {"/lab/a: b/launch_command.sh"}}},
        {"Cannot write launch_command.sh: it may not be written: Permission denied",
         {FactKind::ScriptRefused,
          {"Cannot write launch_command.sh: it may not be written: Permission denied"}}},
        {"Cannot write : the file is read-only",
         {FactKind::ScriptRefused, {"Cannot write : the file is read-only"}}},
        {"Cannot write launch_command.sh: the file is read-only: make it writable (chmod u+w "
         "launch_command.sh) and run the launcher again",
         {FactKind::ScriptReadOnlyChmod, {"launch_command.sh", "launch_command.sh"}}},
        {"Cannot write C:\\lab\\launch_command.bat: the file is read-only: untick Read-only in its "
         "Properties (or run attrib -r \"C:\\lab\\launch_command.bat\") and run the launcher again",
         {FactKind::ScriptReadOnlyAttrib, {"C:\\lab\\launch_command.bat", "C:\\lab\\launch_command.bat"}}},
        {"Cannot write launch_command.sh: the file is read-only: something else",
         {FactKind::ScriptRefused,
          {"Cannot write launch_command.sh: the file is read-only: something else"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(script_refusal_fact(c.refusal), c.fact) << c.refusal;
        // The way back must give the same text letter for letter, so whatever a fact leaves out
        // has to be restored by its wording.
        EXPECT_EQ(fact_text(script_refusal_fact(c.refusal)), c.refusal);
    }
}

// A value is said as it is, whatever it holds.
TEST(FactText, ValuesAreNotReadAsSlots) {
    // The values contain %2 and %1 themselves. Filling the slots one after the other would replace
    // the %2 inside /dev/tty%2 with the second value, so the slots must be filled in a single pass
    // over the wording.
    EXPECT_EQ(fact_text({FactKind::CannotOpen, {"/dev/tty%2", "100% %1 busy"}}),
              "Cannot open /dev/tty%2: 100% %1 busy");
}

}  // namespace
}  // namespace trelk
