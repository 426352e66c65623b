/*
 * Drives open_device_safe against a simulated device library and a config file written to the
 * working directory. The fixture first describes the device as text and writes the config, then
 * makes a handle and runs the opening on it. What is compared afterwards is the failure text, the
 * log records, the trace of library calls and whether the handle still holds a device. The
 * simulated library and the config file are shared by the cases of a table, so a loop describes
 * both again, and clears the trace where calls are counted, before it goes on.
 */
#include "safe_opener/safe_opener.hpp"

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "sim_support.hpp"

namespace trelk {
namespace {

using testing::LogCapture;
using testing::write_bytes;

const std::string kUri = "com:///dev/ttyACM0";
// "." and the file name joined by the platform's separator (a slash or a backslash).
const std::string kPath =
    std::string(".") + static_cast<char>(std::filesystem::path::preferred_separator) + "a_config.ini";
// How messages begin once Name has been read from the config. Failures before that point have no
// Name to give and say "device" or "a-device" instead.
const std::string kB = "Try to open VolmiCtl-device on port " + kUri;

class SafeOpener : public testing::SimTest {
protected:
    // A device that passes every check unless a test says otherwise.
    void device(const std::string& extra = "", const std::string& version = "01.02.03") {
        // The order matters: extra comes last inside the device section, so a key given there
        // overrides the default above it, as "handle = -1" does with "handle = 5". The version is
        // followed by a line break before the section starts, so a version text holding a second
        // line can set a key of the library itself, such as status.version.
        sim("version = " + version + "\n[device " + kUri +
            "]\nhandle = 5\ncontroller_name = VolmiCtl\n"
            "firmware = 1.2.3\n" +
            extra);
    }
    void config(const std::string& text) { write_bytes("a_config.ini", text); }

    // Accepted as it stands with the default device, so a test using it fails a check only through
    // what it changes in the device.
    static inline const std::string kGood = testing::volmi_config();

    // Runs the opening, answering the failure's text ("" for none) and the log.
    std::pair<std::string, std::vector<std::string>> attempt(VolmibaseDeviceHandle& handle) {
        LogCapture log;
        // Stays in place when nothing is thrown. An empty string therefore means something else: a
        // RuntimeFailure was thrown whose text is empty.
        std::string failure = "<accepted>";
        try {
            open_device_safe(handle, "a_config.ini");
        } catch (const RuntimeFailure& e) {
            failure = e.what();
        }
        // Records are read while the capture still exists. An exception that is not a
        // RuntimeFailure does not get here; it leaves attempt and fails the test.
        return {failure, log.records()};
    }
};

TEST_F(SafeOpener, AcceptsAndLeavesTheDeviceOpen) {
    device();
    config(kGood);
    // With true as the second argument the handle starts closed, so the open seen in the trace
    // below is made by open_device_safe.
    VolmibaseDeviceHandle handle(kUri, true);
    auto [failure, log] = attempt(handle);
    EXPECT_EQ(failure, "<accepted>");
    EXPECT_EQ(log, std::vector<std::string>{"INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"});
    EXPECT_EQ(handle._handle(), 5);
    // The whole trace is compared, so a stray close or a second identity query would fail here
    // too.
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"libversion", "open " + kUri + " 5", "get_identity_information 5"}))
        << "the version is asked before the device is opened";
}

// What the checks read is answered, so that the search needs no second look.
TEST_F(SafeOpener, AnswersWhatTheIdentityRecordSaid) {
    // These keys override the defaults of device(). The doubled backslash passes \x00 on as text,
    // which the simulator turns into a zero byte. The Name below differs in letter case, so the
    // answered "VolmiCtl" can come from the device alone.
    device("serial_number = 70001\ncontroller_name = Volmi\\x00Ctl\nfirmware = 2.0.7\n");
    config("[Global]\nName = volmictl\n[01.02.03]\nfw = 1.2.3\n");
    VolmibaseDeviceHandle handle(kUri, true);
    LogCapture log;
    const VerifiedDevice verified = open_device_safe(handle, "a_config.ini");
    EXPECT_EQ(verified.controller_name, "VolmiCtl") << "as reported, its zero bytes left out";
    EXPECT_EQ(verified.firmware, "2.0.7") << "also when it is not listed";
    // 70001 is above 65535, so a serial number cut to 16 bits would come back as 4465.
    EXPECT_EQ(verified.serial_number, 70001u);
    EXPECT_EQ(calls("get_identity_information"), 1u);
}

TEST_F(SafeOpener, FailedChecksAreLoggedAndThrownWithTheSameText) {
    struct Case {
        const char* name;
        std::string sim_extra;
        std::string config;
        std::string message;
        bool opened;
        size_t open_calls;  // open and open-failed lines of the trace
    };
    // Rows follow the order of the checks: config file, Name, library section, open, identity,
    // controller name. A failed identity query leaves the device open, while a wrong controller
    // name closes it again, which is why opened differs although both made one open call. The
    // reported name is lowered in the message, OtherCTL becoming otherctl, but the configured one
    // keeps its case.
    const Case cases[] = {
        {"missing config file", "", "",
         "Try to open device on port " + kUri + ". Config file" + kPath + " not found:", false, 0},
        {"no Name field", "", "[Global]\nvid = 1\n[01.02.03]\n",
         "Try to open a-device on port " + kUri + ". There is no Name field in the config file " + kPath,
         false, 0},
        {"no section for the library version", "", "[Global]\nName = VolmiCtl\n[01.02.04]\nfw = 1.2.3\n",
         kB + ". Library version error 01.02.03", false, 0},
        {"device does not open", "handle = -1\n", kGood, kB + ". Device not found or cannot be opened.",
         false, 1},
        {"identity not answered", "status.get_identity_information = -2\n", kGood,
         kB + ". Undefined device. GINF command not implemented.", true, 1},
        {"another controller", "controller_name = OtherCTL\n", kGood,
         kB + ". The device is not open because it is otherctl", false, 1},
        {"controller of zero bytes", "controller_name = \\x00\\x00\n", kGood,
         kB + ". The device is not open because it is ", false, 1},
    };
    for (const auto& c : cases) {
        device(c.sim_extra);
        // An empty config stands for no file at all, so the file of the previous row has to go
        // first. Removing a file that is not there is no error.
        std::filesystem::remove("a_config.ini");
        if (!c.config.empty()) config(c.config);
        VolmibaseDeviceHandle handle(kUri, true);
        // Drops what earlier rows left in the trace, including the closing of their handles, so
        // the count below belongs to this opening.
        clear_trace();
        auto [failure, log] = attempt(handle);
        EXPECT_EQ(failure, c.message) << c.name;
        EXPECT_EQ(log, std::vector<std::string>{"ERROR - " + c.message}) << c.name;
        EXPECT_EQ(handle._handle().has_value(), c.opened) << c.name;
        EXPECT_EQ(calls("open"), c.open_calls) << c.name << ": a check that fails first opens nothing";
    }
}

// What the opening learnt is what a technician is told: the step it ended
// at, and the library version, Name, controller name and firmware it read.
TEST_F(SafeOpener, WhatItLearntOnItsWayIsToldToWhoeverAsks) {
    struct Case {
        const char* name;
        std::string sim_extra;
        std::string config;
        OpeningStep step;
        bool check_failed;
        std::string version, configured, reported, firmware;
        bool warned;
    };
    // Facts gathered before a failure stay filled in. The row with another controller stops at the
    // name check, yet its firmware 2.0.0 is already recorded. An unreadable version is an error of
    // the query and not a failed check, hence check_failed is false there.
    const Case cases[] = {
        {"version unreadable", "", kGood, OpeningStep::LibraryVersion, false, "", "", "", "", false},
        {"missing config file", "", "", OpeningStep::ConfigFile, true, "01.02.03", "", "", "", false},
        {"no Name field", "", "[Global]\n[01.02.03]\n", OpeningStep::NameField, true, "01.02.03", "", "", "",
         false},
        {"no section", "", "[Global]\nName = VolmiCtl\n", OpeningStep::LibrarySection, true, "01.02.03",
         "VolmiCtl", "", "", false},
        {"does not open", "handle = -1\n", kGood, OpeningStep::Open, true, "01.02.03", "VolmiCtl", "", "",
         false},
        {"no identity", "status.get_identity_information = -2\n", kGood, OpeningStep::Identity, true,
         "01.02.03", "VolmiCtl", "", "", false},
        {"another controller", "controller_name = OtherCTL\nfirmware = 2.0.0\n", kGood,
         OpeningStep::ControllerName, true, "01.02.03", "VolmiCtl", "OtherCTL", "2.0.0", false},
        {"firmware not listed", "firmware = 2.0.0\n", kGood, OpeningStep::Done, false, "01.02.03", "VolmiCtl",
         "VolmiCtl", "2.0.0", true},
        {"accepted", "", kGood, OpeningStep::Done, false, "01.02.03", "VolmiCtl", "VolmiCtl", "1.2.3", false},
    };
    for (const auto& c : cases) {
        device(c.sim_extra);
        // device() puts its extra text inside the device section, where status.version would not
        // belong to the library, so this row replaces the whole description.
        if (c.step == OpeningStep::LibraryVersion)
            sim("status.version = -1\n[device " + kUri + "]\nhandle = 5\n");
        std::filesystem::remove("a_config.ini");
        if (!c.config.empty()) config(c.config);
        VolmibaseDeviceHandle handle(kUri, true);
        OpeningFacts facts;
        LogCapture log;
        try {
            // The facts are filled through the pointer, so they can be read after the catch even
            // though a throwing call returns nothing.
            open_device_safe(handle, "a_config.ini", &facts);
        } catch (const RuntimeFailure&) {
        }
        EXPECT_EQ(facts.config_name, "a_config.ini") << c.name;
        EXPECT_EQ(facts.step, c.step) << c.name;
        EXPECT_EQ(facts.check_failed, c.check_failed) << c.name;
        EXPECT_EQ(facts.library_version, c.version) << c.name;
        EXPECT_EQ(facts.name, c.configured) << c.name;
        EXPECT_EQ(facts.controller_name, c.reported) << c.name << ": as reported, not lowered";
        EXPECT_EQ(facts.firmware, c.firmware) << c.name;
        EXPECT_EQ(facts.warning.empty(), !c.warned) << c.name;
        if (c.warned) {
            // The warning comes before the closing INFO record, and facts.warning holds its text
            // without the level in front.
            EXPECT_EQ(log.records().at(0), "WARNING - " + facts.warning) << c.name;
        }
    }
}

TEST_F(SafeOpener, ControllerNameComparison) {
    struct Case {
        std::string reported;
        std::string configured;
        bool accepted;
    };
    // In the first row the simulator takes two hex digits, so \x00C is a zero byte and then the
    // letter C. Byte C4 is Ä in Latin-1 and C3 A4 is ä in UTF-8, so both sides fold to "ärger".
    // Sixteen zero bytes leave an empty name, which equals an empty Name. The last literal is
    // split because C is a hex digit and would be read as part of \xB0.
    const Case cases[] = {
        {"Volmi\\x00C\\x00tl", "VolmiCtl", true},  // zero bytes inside are left out
        {"VOLMICTL", "volmictl", true},            // letter case does not count
        {"\\xc4RGER", "\xC3\xA4rger", true},       // Latin-1 byte vs configured UTF-8, case folded
        {"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", "", true},
        {"VolmiCtl2", "VolmiCtl", false},
        {"VolmiCtl",
         "VOLM\xC4\xB0"
         "CTL",
         false},  // the dotted capital I lowers to i and a dot
    };
    for (const auto& c : cases) {
        sim("version = 01.02.03\n[device " + kUri + "]\ncontroller_name = " + c.reported +
            "\nfirmware = 1.2.3\n");
        // Config files are text in the platform's default encoding, or UTF-8.
        const std::string text = "[Global]\nName = " + c.configured + "\n[01.02.03]\nfw = 1.2.3\n";
        // Where the default encoding has no character for the name, as may happen with the dotted
        // capital I, the UTF-8 bytes are written unchanged.
        config(encode_text(text, default_encoding()).value_or(text));
        VolmibaseDeviceHandle handle(kUri, true);
        auto [failure, log] = attempt(handle);
        EXPECT_EQ(failure == "<accepted>", c.accepted) << c.reported << " " << failure;
    }
}

TEST_F(SafeOpener, UnlistedFirmwareWarnsClosesAndStillAccepts) {
    struct Case {
        const char* name;
        std::string version_section;
    };
    // Firmware is matched as whole text against the values, whatever their keys. So 1.02.3 does
    // not equal 1.2.3, and 1.2 does not count as its beginning.
    const Case cases[] = {
        {"empty section", ""},
        {"leading zero compared as text", "fw = 1.02.3\n"},
        {"other versions", "a = 1.2.4\nb = 1.2\n"},
    };
    for (const auto& c : cases) {
        device();
        config("[Global]\nName = VolmiCtl\n[01.02.03]\n" + c.version_section);
        // Each row closes handle 5, so without this the count of "close 5" would grow from row to
        // row.
        clear_trace();
        VolmibaseDeviceHandle handle(kUri, true);
        auto [failure, log] = attempt(handle);
        EXPECT_EQ(failure, "<accepted>") << c.name;
        EXPECT_EQ(log,
                  (std::vector<std::string>{
                      "WARNING - " + kB +
                          " Version of the device 1.2.3 does not match the version of the library 01.02.03",
                      "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"}))
            << c.name;
        EXPECT_FALSE(handle._handle()) << c.name;
        EXPECT_EQ(calls("close 5"), 1u) << c.name;
    }
}

TEST_F(SafeOpener, FirmwareListedInDefaultOrAfterOthers) {
    device();
    // Entries of [DEFAULT] also count as entries of the version section, so 1.2.3 is found there
    // although the section itself lists just 1.0.0.
    config("[DEFAULT]\nany = 1.2.3\n[Global]\nName = VolmiCtl\n[01.02.03]\nold = 1.0.0\n");
    VolmibaseDeviceHandle handle(kUri, true);
    auto [failure, log] = attempt(handle);
    EXPECT_EQ(log.size(), 1u) << "no firmware warning";
    EXPECT_TRUE(handle._handle());
}

TEST_F(SafeOpener, PercentErrorsBeforeTheMatchFailAfterItGoUnnoticed) {
    device();
    // The values are expanded one by one in file order. Here fw matches first, so the lone percent
    // sign in broken is not reached; in the second config it comes first and throws.
    config("[Global]\nName = VolmiCtl\n[01.02.03]\nfw = 1.2.3\nbroken = 5%\n");
    VolmibaseDeviceHandle ok(kUri, true);
    EXPECT_NO_THROW(open_device_safe(ok, "a_config.ini"));
    // This device was accepted and is still open, and ok lives to the end of the test, so it would
    // otherwise hold the port while bad opens it.
    ok.close();

    config("[Global]\nName = VolmiCtl\n[01.02.03]\nbroken = 5%\nfw = 1.2.3\n");
    VolmibaseDeviceHandle bad(kUri, true);
    EXPECT_THROW(open_device_safe(bad, "a_config.ini"), ConfigFailure);
    EXPECT_TRUE(bad._handle()) << "left open; the handle closes it when given up";

    // Name is read before the device is opened, so bad_name stays closed and can be used again for
    // the next config. There a line that is no entry fails the whole file, although a good Name
    // stands above it.
    config("[Global]\nName = Volmi%Ctl\n[01.02.03]\n");
    VolmibaseDeviceHandle bad_name(kUri, true);
    EXPECT_THROW(open_device_safe(bad_name, "a_config.ini"), ConfigFailure);
    config("[Global]\nName = VolmiCtl\nthis is no entry\n");
    EXPECT_THROW(open_device_safe(bad_name, "a_config.ini"), ConfigFailure);
}

TEST_F(SafeOpener, VersionQueryAndCloseFailuresPassThroughUnlogged) {
    struct Case {
        const char* name;
        std::string version;
        std::string sim_extra;
        std::string config;
    };
    // The first row slips status.version in through the version text. In the other two the failed
    // close takes the place of the mismatch: no error or warning is logged, which shows that
    // closing comes before logging.
    const Case cases[] = {
        {"version query", "01.02.03\nstatus.version = -1", "", kGood},
        {"close after a wrong controller", "01.02.03", "controller_name = Other\nstatus.close = -1\n", kGood},
        {"close after an unlisted firmware", "01.02.03", "status.close = -1\n",
         "[Global]\nName = VolmiCtl\n[01.02.03]\n"},
    };
    for (const auto& c : cases) {
        device(c.sim_extra, c.version);
        config(c.config);
        VolmibaseDeviceHandle handle(kUri, true);
        auto [failure, log] = attempt(handle);
        // Empty text means that the library's failure was thrown. An accepted opening would give
        // "<accepted>".
        EXPECT_EQ(failure, "") << c.name;
        EXPECT_TRUE(log.empty()) << c.name << ": " << (log.empty() ? "" : log[0]);
    }
}

TEST_F(SafeOpener, UnreadableConfigPathReadsAsEmpty) {
    device();
    // A directory of that name passes the check that the path exists but yields no text, so the
    // complaint is about Name and not about a missing file.
    std::filesystem::create_directory("a_config.ini");
    VolmibaseDeviceHandle handle(kUri, true);
    auto [failure, log] = attempt(handle);
    EXPECT_EQ(failure, "Try to open a-device on port " + kUri +
                           ". There is no Name field in the config file " + kPath);
}

// A device type is text: its config file is found under that very name,
// whatever the system's code page.
TEST_F(SafeOpener, DeviceTypesBeyondAsciiFindTheirConfigFile) {
    device();
    for (const std::string type : {"pomp\xC3\xA9", "\xE5\xAE\x9F\xE9\xA8\x93"}) {  // pompé, 実験
        const std::string file = type + "_config.ini";
        // The name is UTF-8, and building a path straight from a std::string would read it in the
        // system's code page on Windows. The same UTF-8 text is then handed to open_device_safe.
        write_bytes(path_from_utf8(file), kGood);
        VolmibaseDeviceHandle handle(kUri, true);
        LogCapture log;
        EXPECT_NO_THROW(open_device_safe(handle, file))
            << type << ": " << ::testing::PrintToString(log.records());
    }
    VolmibaseDeviceHandle handle(kUri, true);
    auto [failure, log] = attempt(handle);
    EXPECT_EQ(failure, "Try to open device on port " + kUri + ". Config file" + kPath + " not found:")
        << "no other file stands in for it";
}

TEST_F(SafeOpener, AnAlreadyOpenDeviceIsVerifiedAsItIs) {
    device();
    config(kGood);
    // Without the second argument the constructor opens the device at once, so it has to be
    // described before this line. One open in the trace then shows that the check did not open it
    // again.
    VolmibaseDeviceHandle handle(kUri);
    auto [failure, log] = attempt(handle);
    EXPECT_EQ(failure, "<accepted>");
    EXPECT_EQ(calls("open "), 1u);
}

TEST_F(SafeOpener, LogRuntimeWritesMessagesUnchanged) {
    LogCapture log;
    // With false the text is logged as a warning and the call returns; with true it is logged as
    // an error and thrown. The percent signs show that the text is not used as a format string.
    _log_runtime("100% %s warning", false);
    try {
        _log_runtime("50% %s error", true);
        ADD_FAILURE();
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), "50% %s error");
    }
    EXPECT_EQ(log.records(), (std::vector<std::string>{"WARNING - 100% %s warning", "ERROR - 50% %s error"}));
}

}  // namespace
}  // namespace trelk
