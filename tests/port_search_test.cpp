/*
 * Runs the serial port search end to end against a simulated device library and a fake list of
 * ports, then compares what comes out: URIs, log lines, calls into the library, ports opened and
 * events told to an observer. A test describes the library and its devices as text for sim(),
 * fills the fake ports, writes a config file named after the type, and searches. The trace of
 * library calls and the fake's list of openings grow across searches, so a test that searches more
 * than once clears them, or counts on the total. Expected port lists are in sorted order because
 * the search sorts, while the fakes are often listed unsorted on purpose of the check. The first
 * tests need no fixture and cover id parsing, id filtering and URI building alone.
 */
#include "main_window/search/port_search.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <typeinfo>

#include "common/failures.hpp"
#include "fake_serial_ports.hpp"
#include "main_window/search/search_reasons.hpp"
#include "sim_support.hpp"

namespace trelk {
namespace {

using testing::FakeSerialPorts;
using testing::LogCapture;
using testing::plain;
using testing::sim_device;
using testing::usb;
using testing::write_bytes;

// The expectations below depend on its contents: it yields the ids 1234:5678 and the name
// VolmiCtl, and firmware 1.2.3 passes under library 01.02.03 without a warning. Changing it in the
// support code changes what many of these tests must expect.
const std::string kConfig = testing::volmi_config();

// GoogleTest builds a new fixture for each test, so the fake ports start empty in each one. Within
// a test they keep their state, which is why loops over cases assign a new FakeSerialPorts or
// clear its lists.
class PortSearch : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        override_system_name("linux");
        // Type "a" is read from a_config.ini, that is the type followed by _config.ini, so a case
        // changes what type "a" means by writing this file again before it searches.
        write_bytes("a_config.ini", kConfig);
    }
    // The capture lives only for this one search, so the returned lines hold nothing logged before
    // or after it. A failure that ends the search passes through to the caller, and the log is
    // then lost; tests that need both make their own LogCapture.
    std::pair<std::vector<std::string>, std::vector<std::string>> search(const std::string& type = "a") {
        LogCapture log;
        auto found = find_volmi_ports(type, ports);
        return {found, log.records()};
    }
    FakeSerialPorts ports;
};

TEST(UsbIds, AcceptedAndRejectedSpellings) {
    struct Case {
        const char* text;
        UsbId id;
    };
    // Ids are hexadecimal with or without 0x, and surrounding blanks and one sign are allowed. A
    // single underscore may stand between digits or right after the prefix, so 0X_a_b_c is 0xABC,
    // but not at the start, at the end or doubled. There is no binary prefix: in 0b101 the b is a
    // digit, which gives 0xB101.
    const Case cases[] = {
        {"0abc", 0xABC},
        {"0x0ABC", 0xABC},
        {"0A_BC", 0xABC},
        {"  abc ", 0xABC},
        {"0X_a_b_c", 0xABC},
        {"+1f", 0x1F},
        {"-1", -1},
        {"-0x10", -16},
        {"0", 0},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1__2", std::nullopt},
        {"0x__1", std::nullopt},
        {"12g", std::nullopt},
        {"1 2", std::nullopt},
        {"+-1", std::nullopt},
        {"0b101", 0xB101},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_usb_id(c.text), c.id) << "'" << c.text << "'";
}

TEST(UsbIds, TheFilterKeepsThePortsWithTheConfiguredIdsInTheirOrder) {
    // The records with true as their fourth field stand for ports whose ids could not be read.
    // They have no ids either, so only that flag keeps them apart from a plain port.
    const std::vector<PortRecord> listed = {
        usb("/dev/ttyACM2", 0x1234, 0x5678),
        plain("/dev/ttyS0"),
        usb("/dev/ttyACM0", 0x1234, 0x5678),
        usb("/dev/ttyACM1", 0x1234, 0x9999),
        PortRecord{"/dev/ttyACM9", std::nullopt, std::nullopt, true, {}, {}, {}, nullptr},
        PortRecord{"/dev/ttyUSB0", 0x1234, std::nullopt, false, {}, {}, {}, nullptr},
    };
    struct Case {
        const char* name;
        UsbId vid, pid;
        std::vector<std::string> kept;
    };
    // Both ids must be equal, and an absent id equals only an absent id. A vid alone therefore
    // keeps ttyUSB0, which has no pid, and not the three ports that have the same vid with some
    // pid. The first case also shows that the filter does not sort: ttyACM2 stays ahead of
    // ttyACM0.
    const Case cases[] = {
        {"both ids", 0x1234, 0x5678, {"/dev/ttyACM2", "/dev/ttyACM0"}},
        {"another product", 0x1234, 0x9999, {"/dev/ttyACM1"}},
        {"no ids: only ports without ids, not those whose ids cannot be read",
         std::nullopt,
         std::nullopt,
         {"/dev/ttyS0"}},
        {"a vid alone", 0x1234, std::nullopt, {"/dev/ttyUSB0"}},
        {"negative ids", -1, -1, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> kept;
        for (const auto& port : _filter_ports_by_vid_and_pid(listed, c.vid, c.pid))
            kept.push_back(port.device);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(DeviceUris, PerSystem) {
    override_system_name("windows");
    EXPECT_EQ(device_uri("COM3"), "com:\\\\.\\COM3");
    override_system_name("linux");
    EXPECT_EQ(device_uri("/dev/ttyACM0"), "com:///dev/ttyACM0");
    // The system name is compared whole and with its case, so neither "Linux" nor "gnu/linux"
    // passes for "linux".
    for (const char* other : {"freebsd", "gnu/linux", "Linux", "darwin"}) {
        override_system_name(std::string(other));
        try {
            device_uri("/dev/ttyU0");
            ADD_FAILURE() << other;
        } catch (const RuntimeFailure& e) {
            EXPECT_STREQ(e.what(), "Unsupported system");
        }
    }
    // This test has no fixture to set the name again, so it takes its override back itself;
    // otherwise "darwin" would stay in force for whatever runs next in the process.
    override_system_name(std::nullopt);
}

TEST_F(PortSearch, IdsFromTheConfigFile) {
    struct Case {
        std::string global;
        UsbId vid, pid;
        bool error_line;
    };
    // Each id is read on its own: a bad or missing one becomes absent while the other keeps its
    // value, so "vid = 12" gives 0x12 and no pid. A stray percent sign and a reference to an
    // unknown name also count as unreadable, not as a broken file. A negative id is a valid
    // reading and logs nothing.
    const Case cases[] = {
        {"vid = 0x1234\npid = 5678\n", 0x1234, 0x5678, false},
        {"vid = -1\npid = 1\n", -1, 1, false},
        {"vid = 12\n", 0x12, std::nullopt, true},
        {"vid = zz\npid = 1\n", std::nullopt, 1, true},
        {"vid = 1%\npid = %(nothing)s\n", std::nullopt, std::nullopt, true},
        {"", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        write_bytes("b_config.ini", "[Global]\n" + c.global);
        LogCapture log;
        EXPECT_EQ(_get_vid_and_pid("b_config.ini"), std::make_pair(c.vid, c.pid)) << c.global;
        std::vector<std::string> expected;
        // One line covers both ids, even when neither could be read.
        if (c.error_line)
            expected.push_back("ERROR - Failed to read 'vid' and 'pid' fields from b_config.ini");
        EXPECT_EQ(log.records(), expected) << c.global;
    }
    // A file without [Global] is merely a file without ids, whereas text ahead of the first
    // section header breaks the file's form and throws.
    write_bytes("c_config.ini", "[Other]\nvid = 1\n");
    EXPECT_EQ(_get_vid_and_pid("c_config.ini"), std::make_pair(UsbId{}, UsbId{}));
    write_bytes("d_config.ini", "vid = 1\n");
    EXPECT_THROW(_get_vid_and_pid("d_config.ini"), ConfigFailure);
}

// A broken device config file ends the search with a message that names the
// file, the line and the cause: the launch sequence logs it, the window shows it.
TEST_F(PortSearch, BrokenConfigFileSaysWhereAndWhy) {
    override_default_encoding(TextEncoding::Utf8);  // UTF-8 files, as on Linux or with code page 65001
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"vid = 1\n", "e_config.ini, line 1: text before the first section header"},
        {"[Global]\nvid = 1\npid = \xff\n", "e_config.ini, line 3: text cannot be decoded"},
    };
    for (const auto& c : cases) {
        write_bytes("e_config.ini", c.text);
        try {
            find_volmi_ports("e", ports);
            ADD_FAILURE() << c.message;
        } catch (const ConfigFailure& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Each port is opened through the record its listing gave, not looked up
// again by name.
TEST_F(PortSearch, OpensThroughTheListedRecords) {
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0") + sim_device("/dev/ttyACM2"));
    // Only the addresses matter: each one marks a listed record, so the check below can tell which
    // record reached the opening even if a name were looked up anew.
    int tokens[3];
    ports.ports = {usb("/dev/ttyACM2", 0x1234, 0x5678), usb("/dev/ttyACM0", 0x1234, 0x5678),
                   plain("/dev/ttyS0")};
    // The deleter does nothing because the tokens are on the stack. The fixture's ports outlive
    // them, and letting go of the pointers later must not free or touch them.
    for (int i = 0; i < 3; ++i) ports.ports[i].native = std::shared_ptr<void>(&tokens[i], [](void*) {});
    search();
    // The openings go by sorted name, so ttyACM0, listed second, comes first with token 1,
    // followed by ttyACM2 with token 0. Token 2 belongs to ttyS0, which does not have the ids.
    EXPECT_EQ(ports.opened_records, (std::vector<const void*>{&tokens[1], &tokens[0]}));
}

TEST_F(PortSearch, FindsMatchingDevicesInSortedOrder) {
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM1") + sim_device("/dev/ttyACM0"));
    ports.ports = {usb("/dev/ttyACM1", 0x1234, 0x5678), plain("/dev/ttyS0"),
                   usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyUSB0", 0x1234, 0x9999)};
    auto [found, log] = search();
    EXPECT_EQ(found, (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM1"}));
    EXPECT_EQ(log, (std::vector<std::string>{"INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3",
                                             "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"}));
    EXPECT_EQ(ports.opened, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}))
        << "each port with the sought ids is opened once, in sorted order, and no other";
    // Each accepted device: opened on construction and closed, then opened
    // by the verified opening and closed.
    EXPECT_EQ(calls("open com:///dev/ttyACM0"), 2u);
    // Counted over both devices: two closes for each of the two.
    EXPECT_EQ(calls("close "), 4u);
}

// What tells a device from another of its type comes out of the same
// search: the identity record's serial number, else the port's USB serial;
// no further call into the library, no second opening.
TEST_F(PortSearch, EachFoundDeviceCarriesWhatIdentifiesIt) {
    // The four devices cover the ways to tell devices apart: a serial number beside a USB serial,
    // a USB serial only, neither, and the largest 32-bit serial number beside an empty USB serial.
    // The second one's lower-case name is accepted too, so names are compared without regard to
    // case.
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0", "serial_number = 1001\n") +
        sim_device("/dev/ttyACM1", "firmware = 9.9.9\ncontroller_name = volmictl\n") +
        sim_device("/dev/ttyACM2") + sim_device("/dev/ttyACM3", "serial_number = 4294967295\n"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678, "A1"), usb("/dev/ttyACM1", 0x1234, 0x5678, "B2"),
                   usb("/dev/ttyACM2", 0x1234, 0x5678), usb("/dev/ttyACM3", 0x1234, 0x5678, "")};
    const auto uris = search().first;
    // Kept before clearing, so that the second search's calls can be compared alone with the
    // first's.
    const auto trace_of_uris = trace();
    clear_trace();
    ports.opened.clear();
    LogCapture log;
    const std::vector<FoundDevice> found = find_volmi_devices("a", ports);
    EXPECT_EQ(trace(), trace_of_uris) << "the same calls into the library as the search of URIs";
    EXPECT_EQ(ports.opened.size(), 4u);
    // Stops the test here on a wrong count, because the loop below indexes the four expected
    // entries by the size of the found list.
    ASSERT_EQ(found.size(), 4u);
    std::vector<std::string> found_uris;
    for (const auto& d : found) found_uris.push_back(d.uri);
    EXPECT_EQ(found_uris, uris);
    struct Expected {
        std::uint32_t serial_number;
        std::optional<std::string> usb_serial;
        std::string controller_name, firmware, identity;
    };
    // A serial number of 0 counts as none, so the second device falls back on its USB serial B2.
    // The third has nothing to show and its identity is empty. An empty USB serial is kept apart
    // from an absent one in the record, though neither serves as an identity.
    const Expected expected[] = {
        {1001, "A1", "VolmiCtl", "1.2.3", "serial number 1001"},
        {0, "B2", "volmictl", "9.9.9", "USB serial B2"},
        {0, std::nullopt, "VolmiCtl", "1.2.3", ""},
        {4294967295u, "", "VolmiCtl", "1.2.3", "serial number 4294967295"},
    };
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].serial_number, expected[i].serial_number) << i;
        EXPECT_EQ(found[i].usb_serial, expected[i].usb_serial) << i;
        EXPECT_EQ(found[i].controller_name, expected[i].controller_name) << i;
        EXPECT_EQ(found[i].firmware, expected[i].firmware) << i;
        EXPECT_EQ(device_identity(found[i]), expected[i].identity) << i;
    }
    EXPECT_EQ(device_identity(0, std::string()), "") << "an empty USB serial tells nothing";

    // Each observer of a pair hears each device found, by the search's type.
    struct Hearing : PortSearchObserver {
        std::vector<std::string> heard;
        void found(const std::string& type, const FoundDevice& d) override {
            heard.push_back(type + " " + d.uri);
        }
    } first, second;
    PairedObservers both(first, second);
    find_volmi_devices("a", ports, &both);
    // The same search without an observer must add nothing to either list. Had the pair stayed
    // registered from the search before, each list would hold eight entries, not four.
    find_volmi_devices("a", ports);
    const std::vector<std::string> all = {"a com:///dev/ttyACM0", "a com:///dev/ttyACM1",
                                          "a com:///dev/ttyACM2", "a com:///dev/ttyACM3"};
    EXPECT_EQ(first.heard, all);
    EXPECT_EQ(second.heard, all);
}

// Opening a port raises DTR and RTS, which resets boards of the auto-reset
// kind: a search opens only the ports it may use, and each of those once.
TEST_F(PortSearch, OpensOnlyThePortsWithTheSoughtIds) {
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> opened;
    };
    // With ids, only the ports with both are opened; ttyUSB0 has the same two numbers with vid and
    // pid exchanged and is left alone. Without ids, the two plain ports are opened but not
    // ttyACM3, whose ids are unreadable. Ids of -1 match no port at all.
    const Case cases[] = {
        {"a type with ids", kConfig, {"/dev/ttyACM0", "/dev/ttyACM2"}},
        {"a type without ids",
         "[Global]\nName = VolmiCtl\n[01.02.03]\nfw = 1.2.3\n",
         {"/dev/ttyS0", "/dev/ttyS1"}},
        {"a type whose ids no port carries", "[Global]\nName = VolmiCtl\nvid = -1\npid = -1\n", {}},
    };
    std::string devices = "version = 01.02.03\n";
    // Every listed port gets a simulated device behind it, so a port missing from the openings was
    // left out by its ids and not for want of a device.
    for (const char* path : {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM3", "/dev/ttyS0",
                             "/dev/ttyS1", "/dev/ttyUSB0"})
        devices += sim_device(path);
    sim(devices);
    for (const auto& c : cases) {
        write_bytes("a_config.ini", c.config);
        // A new fake for each case also empties the list of openings, which would otherwise carry
        // over from the case before.
        ports = FakeSerialPorts();
        ports.ports = {
            usb("/dev/ttyACM2", 0x1234, 0x5678), plain("/dev/ttyS1"), usb("/dev/ttyACM1", 0x1234, 0x9999),
            usb("/dev/ttyACM0", 0x1234, 0x5678), plain("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x5678, 0x1234)};
        ports.ports.push_back(
            PortRecord{"/dev/ttyACM3", std::nullopt, std::nullopt, true, {}, {}, {}, nullptr});
        search();
        EXPECT_EQ(ports.opened, c.opened) << c.name;
    }

    // Eight devices of one type among 64 ports: eight searches, each opening
    // the eight ports of that type.
    write_bytes("a_config.ini", kConfig);
    ports = FakeSerialPorts();
    devices = "version = 01.02.03\n";
    for (int k = 0; k < 64; ++k) {
        const std::string name = "/dev/ttyACM" + std::to_string(10 + k);
        // k runs over 0, 8, 16 and so on to 56 for the sought ids, which makes eight ports, named
        // ttyACM10 to ttyACM66.
        ports.ports.push_back(k % 8 == 0 ? usb(name, 0x1234, 0x5678) : usb(name, 0x1234, 0x1111));
        devices += sim_device(name);
    }
    sim(devices);
    for (int device = 0; device < 8; ++device) search();
    // Eight searches of eight openings each, added up because the list is not cleared between
    // them. Opening every listed port would give 8 times 64, or 512.
    EXPECT_EQ(ports.opened.size(), 64u);
}

TEST_F(PortSearch, PortsThatDoNotOpenOrCarryOtherIdsAreLeftOut) {
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0") + sim_device("/dev/ttyACM1"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678)};
    ports.ports.push_back(PortRecord{"/dev/ttyACM2", std::nullopt, std::nullopt, true, {}, {}, {}, nullptr});
    // A refused port fails the plain opening that comes before the library is asked, so the
    // library must see no call for ttyACM0 even though a working device is simulated there.
    ports.refuse = {"/dev/ttyACM0"};
    auto [found, log] = search();
    EXPECT_EQ(found, std::vector<std::string>{"com:///dev/ttyACM1"});
    EXPECT_EQ(calls("open com:///dev/ttyACM0"), 0u);
}

TEST_F(PortSearch, RejectedDevicesAreLoggedAndSkipped) {
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0", "controller_name = Other\n") +
        sim_device("/dev/ttyACM1", "firmware = 9.9.9\n") + sim_device("/dev/ttyACM2", "status.close = -1\n"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678)};
    auto [found, log] = search();
    const std::string b0 = "Try to open VolmiCtl-device on port com:///dev/ttyACM0";
    const std::string b1 = "Try to open VolmiCtl-device on port com:///dev/ttyACM1";
    EXPECT_EQ(found, std::vector<std::string>{"com:///dev/ttyACM1"}) << "an unlisted firmware is still found";
    // The whole log is compared, in order. A wrong name costs the port and gives two errors, the
    // reason and then the general line. A firmware that the config does not list gives only a
    // warning, and the usual line about the found device follows it.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "ERROR - " + b0 + ". The device is not open because it is other",
                       "ERROR - Failed to open com:///dev/ttyACM0",
                       "WARNING - " + b1 +
                           " Version of the device 9.9.9 does not match the version of the library 01.02.03",
                       "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 9.9.9",
                   }));
}

// Records what a search tells its observer, one line per event.
class Recorder : public PortSearchObserver {
public:
    std::vector<std::string> events;
    void ids_read(const std::string& config, UsbId vid, UsbId pid) override {
        events.push_back("ids " + config + " " + usb_id_text(vid) + ":" + usb_id_text(pid));
    }
    void stage(const PortRecord& port, PortStage stage) override {
        // Indexed by the enumerator's value, so the names must stay in the order in which
        // PortStage declares its values, which is not the order in which a port passes through
        // them. A new enumerator needs a name here, or the index runs past the array.
        const char* names[] = {"open-test", "id-check", "verification"};
        events.push_back(std::string(names[static_cast<int>(stage)]) + " " + port.device);
    }
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override {
        // The same rule holds here: one name for each PortOutcome value, in the order of
        // declaration.
        const char* names[] = {"refused", "ids-differ", "rejected", "accepted", "accepted-with-warning"};
        // The separators are written even when a field is empty. A port that never got a URI thus
        // shows two blanks after its device name, and one accepted without remark ends in a blank;
        // the expected strings keep these blanks.
        events.push_back(std::string(names[static_cast<int>(outcome)]) + " " + port.device + " " + uri + " " +
                         detail);
    }
    void error_logged(const std::string& line) override { events.push_back("error " + line); }
};

TEST_F(PortSearch, AnObservedSearchDoesTheSameAndTellsEachPortsStageAndOutcome) {
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0", "controller_name = Other\n") +
        sim_device("/dev/ttyACM1", "firmware = 9.9.9\n") + sim_device("/dev/ttyACM2"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678),
                   usb("/dev/ttyACM2", 0x1234, 0x5678), plain("/dev/ttyS0"),
                   usb("/dev/ttyUSB0", 0x1234, 0x5678)};
    // Its stored ids are the sought ones, but the flag says that they cannot be read. The flag
    // decides: the port must be left out, with that as the reason.
    ports.ports.push_back(PortRecord{"/dev/ttyACM3", 0x1234, 0x5678, true, {}, {}, {}, nullptr});
    ports.refuse = {"/dev/ttyUSB0"};
    // The run without an observer sets the measure: found URIs, log and library calls of the
    // observed run must equal it.
    auto [plain_found, plain_log] = search();
    const auto plain_trace = trace();
    clear_trace();
    Recorder recorder;
    LogCapture log;
    EXPECT_EQ(find_volmi_ports("a", ports, &recorder), plain_found);
    EXPECT_EQ(log.records(), plain_log);
    EXPECT_EQ(trace(), plain_trace) << "the same calls into the library";
    const std::string b0 = "Try to open VolmiCtl-device on port com:///dev/ttyACM0";
    const std::string b1 = "Try to open VolmiCtl-device on port com:///dev/ttyACM1";
    // For each port the ids are compared first, then comes the plain opening, then the
    // verification by the library, and the outcome closes the sequence. A port stops at the first
    // step that fails, so ttyS0 has no open-test and ttyUSB0 no verification. Errors are told
    // before the outcome of the port they concern.
    EXPECT_EQ(
        recorder.events,
        (std::vector<std::string>{
            "ids a_config.ini 1234:5678",
            "id-check /dev/ttyACM0",
            "open-test /dev/ttyACM0",
            "verification /dev/ttyACM0",
            "error " + b0 + ". The device is not open because it is other",
            "error Failed to open com:///dev/ttyACM0",
            "rejected /dev/ttyACM0 com:///dev/ttyACM0 " + b0 + ". The device is not open because it is other",
            "id-check /dev/ttyACM1",
            "open-test /dev/ttyACM1",
            "verification /dev/ttyACM1",
            "accepted-with-warning /dev/ttyACM1 com:///dev/ttyACM1 " + b1 +
                " Version of the device 9.9.9 does not match the version of the library 01.02.03",
            "id-check /dev/ttyACM2",
            "open-test /dev/ttyACM2",
            "verification /dev/ttyACM2",
            "accepted /dev/ttyACM2 com:///dev/ttyACM2 ",
            "id-check /dev/ttyACM3",
            "ids-differ /dev/ttyACM3  its USB ids cannot be read",
            "id-check /dev/ttyS0",
            "ids-differ /dev/ttyS0  ",
            "id-check /dev/ttyUSB0",
            "open-test /dev/ttyUSB0",
            "refused /dev/ttyUSB0  Permission denied: /dev/ttyUSB0"}));
    // Both searches are in this list because it is not cleared between them. ttyUSB0 appears
    // although it was refused: the fake notes the attempt, not its success.
    EXPECT_EQ(ports.opened,
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyUSB0",
                                        "/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyUSB0"}))
        << "the ports without the ids are never opened, observed or not";
}

TEST_F(PortSearch, ReasonsWhenNothingIsFound) {
    struct Case {
        const char* name;
        std::string config;
        std::vector<PortRecord> listed;
        std::optional<std::string> failure;
        std::vector<std::string> lines;
    };
    // The failure is what the caller says about how the search ended: absent for a normal end,
    // empty for a failure without text. The searches here do not fail themselves. A text is shown
    // alone; without one, the last port and stage observed are named, if there was one. Ids are
    // written as at least four hexadecimal digits, so 0x5 reads 0005, while -1 is not padded.
    const Case cases[] = {
        {"no port carries the ids",
         kConfig,
         {usb("/dev/ttyACM0", 0x1234, 0x1)},
         std::nullopt,
         {"No serial port with USB ids 1234:5678"}},
        {"negative id",
         "[Global]\nvid = -1\npid = 0x5\n",
         {},
         std::nullopt,
         {"No serial port with USB ids -1:0005"}},
        {"no ids",
         "[Global]\n",
         {},
         std::nullopt,
         {"a_config.ini sets no USB ids (vid and pid in [Global]), so this type is looked for on the serial "
          "ports without USB ids, such as built-in ones; this is not an error",
          "No serial port without USB ids"}},
        {"failure with text", kConfig, {}, std::string("Unsupported system"), {"Unsupported system"}},
        {"failure without text before any port",
         kConfig,
         {},
         std::string(),
         {"The search failed without a message."}},
        {"failure without text after a port",
         kConfig,
         {usb("/dev/ttyACM0", 0x1234, 0x1)},
         std::string(),
         {"The search failed without a message at /dev/ttyACM0, comparing its USB ids."}},
    };
    for (const auto& c : cases) {
        write_bytes("a_config.ini", c.config);
        ports.ports = c.listed;
        // A new collector for each case, since it gathers what its search tells it and would
        // otherwise mix the ports of two cases.
        SearchReasons reasons;
        LogCapture log;
        find_volmi_ports("a", ports, &reasons);
        EXPECT_EQ(reasons.lines(c.failure), c.lines) << c.name;
    }
}

// A type whose config file does not exist (a typo in launch.ini) has no ids,
// and no ids would match the built-in ports: it opens nothing and asks the
// library nothing. A file that sets no ids is how a built-in port is meant.
TEST_F(PortSearch, ATypeWithoutItsConfigFileOpensNoPort) {
    struct Case {
        const char* name;
        std::optional<std::string> config;
        std::vector<std::string> found, opened, log;
        size_t library_openings;
    };
    // Both cases begin with the same error about the ids, so that line alone does not tell a
    // missing file from one without ids. The second line does, and so do the openings. The 2
    // counts the opening on construction and the verified one.
    const Case cases[] = {
        {"no config file",
         std::nullopt,
         {},
         {},
         {"ERROR - Failed to read 'vid' and 'pid' fields from a_config.ini",
          "ERROR - Config file a_config.ini does not exist: no port is searched for a"},
         0},
        {"a config file without ids",
         "[Global]\nName = VolmiCtl\n[01.02.03]\nfw = 1.2.3\n",
         {"com:///dev/ttyS0"},
         {"/dev/ttyS0"},
         {"ERROR - Failed to read 'vid' and 'pid' fields from a_config.ini",
          "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"},
         2},
    };
    sim("version = 01.02.03\n" + sim_device("/dev/ttyS0"));
    for (const auto& c : cases) {
        // The fixture has already written this file, so the first case must delete it. Removing a
        // file that is not there is no error, which is what happens in the second case.
        std::filesystem::remove("a_config.ini");
        if (c.config) write_bytes("a_config.ini", *c.config);
        ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), plain("/dev/ttyS0")};
        ports.opened.clear();
        clear_trace();
        auto [found, log] = search();
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(ports.opened, c.opened) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(calls("open "), c.library_openings) << c.name;
    }
}

TEST_F(PortSearch, VersionQueryFailureSkipsThePortWithoutItsOwnLine) {
    sim("status.version = -1\n" + sim_device("/dev/ttyACM0"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    auto [found, log] = search();
    EXPECT_TRUE(found.empty());
    // The failed version query adds no reason of its own; only the general line names the port.
    EXPECT_EQ(log, std::vector<std::string>{"ERROR - Failed to open com:///dev/ttyACM0"});
}

TEST_F(PortSearch, CloseFailureInsideTheVerifiedOpeningSkipsThePort) {
    // The first close (after construction) works; the verified opening's
    // close after the firmware warning fails.
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0", "firmware = 2.0.0\nstatus.close.2 = -1\n") +
        sim_device("/dev/ttyACM1"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678)};
    auto [found, log] = search();
    EXPECT_EQ(found, std::vector<std::string>{"com:///dev/ttyACM1"});
    // The whole log is compared, so the firmware warning for ttyACM0 must not appear: a port that
    // is skipped in the end leaves only the error.
    EXPECT_EQ(log, (std::vector<std::string>{"ERROR - Failed to open com:///dev/ttyACM0",
                                             "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"}));
}

// Four ports of one type, the second failing in its own way: it is left out
// with its reason, and the other three are still found.
TEST_F(PortSearch, OnePortsFailureLeavesOnlyThatPortOut) {
    struct Case {
        const char* name;
        std::string second;  // the second device's simulation entries
        std::vector<std::string> reason;
    };
    const std::string uri = "com:///dev/ttyACM1";
    // The cases fail at successive points of one port's handling. A handle of -1 fails the first
    // opening, status.close fails the first close, status.close.2 lets that one pass and fails the
    // second, and the foreign name fails the check itself.
    const Case cases[] = {
        {"the library cannot open it", "handle = -1\n", {"The device library cannot open " + uri}},
        {"closing it after construction fails",
         "status.close = -1\n",
         {"The device library cannot close " + uri}},
        {"closing it after the verified opening fails",
         "status.close.2 = -1\n",
         {"The device library cannot close " + uri}},
        {"its check fails",
         "controller_name = Other\n",
         {"Try to open VolmiCtl-device on port " + uri + ". The device is not open because it is other"}},
    };
    for (const auto& c : cases) {
        sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0") + sim_device("/dev/ttyACM1", c.second) +
            sim_device("/dev/ttyACM2") + sim_device("/dev/ttyACM3"));
        ports = FakeSerialPorts();
        for (int k = 0; k < 4; ++k)
            ports.ports.push_back(usb("/dev/ttyACM" + std::to_string(k), 0x1234, 0x5678));
        clear_trace();
        Recorder recorder;
        LogCapture log;
        const auto found = find_volmi_ports("a", ports, &recorder);
        EXPECT_EQ(found, (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM2",
                                                   "com:///dev/ttyACM3"}))
            << c.name;
        std::vector<std::string> errors;
        // Searching backwards from position 0 can match only at the very start of the line, which
        // makes this a prefix test. The 8 is the length of "ERROR - ", cut off so that the texts
        // compare with the reasons.
        for (const auto& line : log.records())
            if (line.rfind("ERROR - ", 0) == 0) errors.push_back(line.substr(8));
        std::vector<std::string> expected = c.reason;
        expected.push_back("Failed to open " + uri);
        EXPECT_EQ(errors, expected) << c.name;
        const std::string rejected = "rejected /dev/ttyACM1 " + uri + " " + c.reason.front();
        EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), rejected), 1) << c.name;
        // The trace counts calls, not successes, so a close that reports failure still balances
        // its opening.
        EXPECT_EQ(calls("open "), calls("close ")) << c.name << ": no handle is left open";
    }
}

// The library's refusal of a value is about the port it was asked for: every
// port of this kind is left out and named, and the search does not fail.
TEST_F(PortSearch, ValueRefusedByTheLibraryLeavesThePortsOut) {
    // The literal puts a backslash and the characters xff into the simulation text, not the byte
    // itself. The expected message shows that the version reaches the search as undecodable bytes.
    // The version is asked for at each port, hence one pair of errors for each of the two.
    sim("version = \\xff\n" + sim_device("/dev/ttyACM0") + sim_device("/dev/ttyACM1"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678)};
    auto [found, log] = search();
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(log, (std::vector<std::string>{"ERROR - The library version is not valid UTF-8",
                                             "ERROR - Failed to open com:///dev/ttyACM0",
                                             "ERROR - The library version is not valid UTF-8",
                                             "ERROR - Failed to open com:///dev/ttyACM1"}));
}

// The failure's kind by its exact class, and its text: the kinds are
// siblings, so a catch of the base class alone cannot tell them apart.
std::pair<std::string, std::string> failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& e) {
        // The reference matters: typeid of a polymorphic object reached through one gives the
        // class actually thrown. The comparison is exact, so a class derived from a listed one
        // would be reported as "other".
        const std::type_info& kind = typeid(e);
        const char* name = kind == typeid(RuntimeFailure)        ? "runtime"
                           : kind == typeid(ValueFailure)        ? "value"
                           : kind == typeid(ConfigFailure)       ? "config"
                           : kind == typeid(LibraryNotAnswering) ? "not answering"
                                                                 : "other";
        return {name, e.what()};
    }
    return {"none", ""};
}

TEST_F(PortSearch, FailuresThatEndTheWholeSearch) {
    struct Case {
        const char* name;
        std::string sim;
        std::string config;
        std::function<void(FakeSerialPorts&)> prepare;
        std::string kind;
        std::optional<std::string> text;  // checked where this unit fixes it
    };
    const std::string good_sim =
        "version = 01.02.03\n" + sim_device("/dev/ttyACM0") + sim_device("/dev/ttyACM1");
    // The second case puts the bad percent value in the section of library 01.02.03, ahead of the
    // matching fw line. The file can thus be read for its ids, and the error arises only while a
    // device is being verified. In the third, ttyACM0 is handled first and the breakdown comes at
    // ttyACM1; unlike a refused port, it ends the search.
    const Case cases[] = {
        {"config file breaks the rules", good_sim, "junk before any section\n", [](auto&) {}, "config",
         std::nullopt},
        {"percent error before the firmware match", good_sim,
         "[Global]\nName = VolmiCtl\nvid = 0x1234\npid = 0x5678\n[01.02.03]\nx = 5%\nfw = 1.2.3\n",
         [](auto&) {}, "config", std::nullopt},
        {"facility breaks down", good_sim, kConfig, [](auto& p) { p.break_down = {"/dev/ttyACM1"}; },
         "runtime", "facility broke"},
    };
    for (const auto& c : cases) {
        sim(c.sim);
        write_bytes("a_config.ini", c.config);
        ports = FakeSerialPorts();
        ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678)};
        // Must come after the assignment of the new fake above, which would wipe out what it sets.
        c.prepare(ports);
        clear_trace();
        const auto [kind, text] = failure_of([&] { find_volmi_ports("a", ports); });
        EXPECT_EQ(kind, c.kind) << c.name << ": " << text;
        if (c.text) {
            EXPECT_EQ(text, *c.text) << c.name;
        }
        // The failure may strike while a device is open, as with the bad percent value, so the
        // handle has to be closed on the way out as well.
        EXPECT_EQ(calls("open "), calls("close ")) << c.name << ": no handle is left open";
    }
}

// Listing and reading the config file ask nothing of the library: they are
// done where the search was asked, and only the openings and the library's
// calls go to its call thread. Without a port of the ids, nothing goes there.
TEST_F(PortSearch, OnlyThePortsWithTheIdsGoToTheLibrarysThread) {
    // Notes the thread and then hands over to the fake, so the search behaves as usual. The lists
    // need no lock here, because they are read only after the search has returned with its
    // results.
    struct ThreadsSeen : FakeSerialPorts {
        std::vector<std::thread::id> listed_on, opened_on;
        std::vector<PortRecord> list_ports() override {
            listed_on.push_back(std::this_thread::get_id());
            return FakeSerialPorts::list_ports();
        }
        void open_and_close(const PortRecord& port) override {
            opened_on.push_back(std::this_thread::get_id());
            FakeSerialPorts::open_and_close(port);
        }
    };
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0"));
    const auto here = std::this_thread::get_id();
    struct Case {
        const char* name;
        std::string config;
        std::size_t found;
    };
    const Case cases[] = {
        {"a port with the ids", kConfig, 1},
        {"no port with the ids", "[Global]\nName = VolmiCtl\nvid = 0x1\npid = 0x2\n", 0},
    };
    for (const auto& c : cases) {
        write_bytes("a_config.ini", c.config);
        ThreadsSeen seen;
        seen.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), plain("/dev/ttyS0")};
        EXPECT_EQ(find_volmi_ports("a", seen).size(), c.found) << c.name;
        // One entry only: the ports are listed a single time, on the thread that asked for the
        // search.
        EXPECT_EQ(seen.listed_on, std::vector<std::thread::id>{here}) << c.name;
        // The number found serves as the number of openings too, since each port with the ids
        // works here and is opened once.
        EXPECT_EQ(seen.opened_on.size(), c.found) << c.name;
        for (const auto& thread : seen.opened_on) EXPECT_NE(thread, here) << c.name;
    }
}

// A search reads its type's config file once: a file changed while the
// ports are opened leaves the search judging by the ids it read.
TEST_F(PortSearch, OneSearchJudgesByOneReadingOfItsConfigFile) {
    struct Rewriting : FakeSerialPorts {
        void open_and_close(const PortRecord& port) override {
            // Runs at the first port's opening, before its verification. The ids stay the same,
            // but the name becomes Other and the firmware section goes, so a second reading would
            // reject the VolmiCtl devices for their name.
            write_bytes("a_config.ini", "[Global]\nName = Other\nvid = 0x1234\npid = 0x5678\n");
            FakeSerialPorts::open_and_close(port);
        }
    };
    sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0") + sim_device("/dev/ttyACM1"));
    // Hides the fixture's member of the same name. The search() helper would still use the member,
    // so the test calls find_volmi_ports with this one itself.
    Rewriting ports;
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678)};
    LogCapture log;
    EXPECT_EQ(find_volmi_ports("a", ports),
              (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM1"}));
    EXPECT_EQ(log.records(),
              (std::vector<std::string>(2, "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3")));
}

// A device that hangs in a call ends its type's search with a message naming
// the port, the call and the time waited. Every later search fails at once
// the same way, whatever its type: no port is opened, the library not asked.
TEST_F(PortSearch, ADeviceThatHangsEndsThisSearchAndEveryLaterOneAtOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"delay.open = hang\n", "volmibase_open_device"},
        {"delay.get_identity_information = hang\n", "volmibase_get_identity_information"},
    };
    // The later searches also use type "b". Without a config file they would end on its absence
    // and say nothing about the hang.
    write_bytes("b_config.ini", kConfig);
    for (const auto& [line, call] : cases) {
        // Each case needs a library of its own: once a call hangs, every later search on that
        // library fails. The 200 milliseconds are the waiting time that the message reports as 0.2
        // s.
        own_library(std::chrono::milliseconds(200));
        // A handle of its own: the stand-in may keep it open once let go.
        sim("version = 01.02.03\n" + sim_device("/dev/ttyACM0") +
            sim_device("/dev/ttyACM1", "handle = 424242\n" + line) + sim_device("/dev/ttyACM2"));
        ports = FakeSerialPorts();
        ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678), usb("/dev/ttyACM1", 0x1234, 0x5678),
                       usb("/dev/ttyACM2", 0x1234, 0x5678)};
        const std::string text = "The device library does not answer: " + call +
                                 " for com:///dev/ttyACM1 has not returned after 0.2 s";
        LogCapture log;
        EXPECT_EQ(failure_of([&] { find_volmi_ports("a", ports); }),
                  std::make_pair(std::string("not answering"), text))
            << line;
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3",
                                            "ERROR - " + text}))
            << line << ": the port before it was verified, the one after is not";

        // Taken after the hang, so that the three searches that follow can be shown to add neither
        // a library call nor an opening.
        const auto asked = trace();
        const auto opened = ports.opened;
        for (const char* type : {"a", "b"})
            EXPECT_EQ(failure_of([&] { find_volmi_ports(type, ports); }),
                      std::make_pair(std::string("not answering"), text))
                << line << ", type " << type;
        // The explaining search does not throw; it hands back the same text as its failure, with
        // no ports, and repeats it among the reasons.
        const ExplainedPorts explained = explain_volmi_ports("a", ports);
        EXPECT_EQ(explained.failure, text);
        EXPECT_TRUE(explained.ports.empty());
        const std::vector<std::string> reasons = fact_texts(explained.reasons);
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), text), reasons.end());
        EXPECT_EQ(trace(), asked) << line << ": the library is not asked again";
        EXPECT_EQ(ports.opened, opened) << line << ": no port is opened again";
        // Four searches have run under this capture. The two lines are the found ttyACM0 and the
        // hang, both from the first.
        EXPECT_EQ(log.records().size(), 2u) << line << ": the hang is logged once";
    }
}

TEST_F(PortSearch, ASlowDeviceWithinItsDeadlineIsFoundAsToday) {
    // The delays of 0.05 s are a hundredth of this deadline, which leaves room for a slow machine,
    // yet each delayed call must be waited for and not taken as hanging.
    own_library(std::chrono::milliseconds(5000));
    sim("version = 01.02.03\ndelay.version = 0.05\n" + sim_device("/dev/ttyACM0", "delay = 0.05\n"));
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    const auto [found, log] = search();
    EXPECT_EQ(found, std::vector<std::string>{"com:///dev/ttyACM0"});
    EXPECT_EQ(log, std::vector<std::string>{"INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"});
}

TEST_F(PortSearch, UnsupportedSystemFailsOnlyWithAMatchingPort) {
    override_system_name("freebsd");
    sim("version = 01.02.03\n" + sim_device("/dev/ttyU0"));
    // Its ids are not the sought ones, so no URI is needed for it and the unsupported system goes
    // unnoticed. Only the port added next makes the search build a URI, and that fails the whole
    // search.
    ports.ports = {usb("/dev/ttyU1", 1, 2)};
    EXPECT_TRUE(search().first.empty());
    ports.ports.push_back(usb("/dev/ttyU0", 0x1234, 0x5678));
    try {
        find_volmi_ports("a", ports);
        ADD_FAILURE();
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), "Unsupported system");
    }
}

TEST_F(PortSearch, WindowsUris) {
    override_system_name("windows");
    // The device's section is written out by hand with the Windows URI as its key. It must equal
    // the URI that the search builds, or the library would find no device behind COM3.
    sim("version = 01.02.03\n[device com:\\\\.\\COM3]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n");
    ports.ports = {usb("COM3", 0x1234, 0x5678), usb("COM10", 0x1234, 0x1111)};
    auto [found, log] = search();
    EXPECT_EQ(found, std::vector<std::string>{"com:\\\\.\\COM3"});
    // The port itself is opened by its listed name, while the library is given the URI.
    EXPECT_EQ(ports.opened, std::vector<std::string>{"COM3"});
}

TEST_F(PortSearch, NegativeIdsMatchNothingAndNoHandleIsMade) {
    write_bytes("a_config.ini", "[Global]\nName = VolmiCtl\nvid = -1\npid = -1\n[01.02.03]\n");
    sim("version = 01.02.03\n" + sim_device("/dev/ttyS0"));
    ports.ports = {plain("/dev/ttyS0")};
    auto [found, log] = search();
    EXPECT_TRUE(found.empty());
    // An id of -1 was read successfully, so there is no error about missing ids. It is also not
    // the same as no id, so the plain port does not match.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(calls("open "), 0u);
}

}  // namespace
}  // namespace trelk
