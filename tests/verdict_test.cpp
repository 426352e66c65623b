// The one verdict on the script, as the launcher acts on it and as
// trelk-ports explains it: each lab is judged by both, with the stand-in
// library and made-up USB ports whose USB serials tell two pumps apart.
#include "launcher/verdict.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/failures.hpp"
#include "fake_serial_ports.hpp"
#include "launcher/launch_sequence.hpp"
#include "sim_support.hpp"
#include "tools/report_model.hpp"

namespace trelk {
namespace {

using testing::read_bytes;
using testing::usb;
using testing::write_bytes;
using Action = ScriptVerdict::Action;

const char* const kLab =
    "[Commands]\nlaunch_command = prog\nnum_devices = 2\ndevice_arg_1 = --first\ndevice_type_1 = a\n"
    "device_arg_2 = --second\ndevice_type_2 = a\nadditional_args = --log-level info\n"
    "pre_launch_command = cd /lab\n  export LAB_MODE=demo\n";
const std::string kAcm0 = "com:///dev/ttyACM0", kAcm1 = "com:///dev/ttyACM1", kAcm2 = "com:///dev/ttyACM2";

// The exact bytes expected from the launcher for kLab with the two URLs filled in. The cases also
// use it to write a script edited by hand, so a change to kLab must be matched here.
std::string script(const std::string& first, const std::string& second, const std::string& mode = "demo") {
    return "cd /lab\nexport LAB_MODE=" + mode + "\nprog --first " + first + " --second " + second +
           " --log-level info\n";
}

// Vendor and product id are the ones in a_config.ini, and the same for each pump, so only the USB
// serial shows that a pump has changed ports.
PortRecord pump(const std::string& name, const std::string& usb_serial) {
    return usb("/dev/" + name, 0x2fe3, 0x100, usb_serial);
}

class OneVerdict : public testing::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        override_system_name("linux");
        write_bytes("a_config.ini",
                    "[Global]\nName = VolmiCtl\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n");
        // The three simulated devices differ in nothing but their URI, so controller name and
        // firmware cannot tell them apart either. The third port is where a moved pump turns up.
        std::string text = "version = 01.02.03\n";
        for (const auto& uri : {kAcm0, kAcm1, kAcm2})
            text += "[device " + uri + "]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n";
        sim(text);
        // The lambda reads the member ports when it is called, so a test replugs the pumps by
        // assigning ports.ports between two runs.
        launcher.find_devices = [this](const std::string& type) { return find_volmi_devices(type, ports); };
        // As the real window where there is no display: the run ends with status 1.
        launcher.show_window = [this](std::int64_t, const std::vector<std::string>& types,
                                      const std::vector<std::string>&, const DeviceHints&,
                                      const std::string& refusal,
                                      PortSearchObserver* observer) -> WindowAnswer {
            // Set before anything can throw, so a window that ends in a failure still counts as
            // having been asked for.
            asked = true;
            // It searches each type, heard by the launcher, as the real one does.
            for (const auto& type : std::set<std::string>(types.begin(), types.end()))
                find_volmi_devices(type, ports, observer);
            // A filled choice plays a user who ticks those ports and confirms. An empty one, or a
            // refusal from the launcher, ends the run as a failure.
            if (choice.empty() || !refusal.empty()) throw RuntimeFailure("no display");
            WindowAnswer answer;
            answer.check_list = choice;
            answer.confirmed = true;
            return answer;
        };
    }
    // Both asked and log describe the latest run only: the flag is cleared first and the records
    // are replaced afterwards. The report text goes to a temporary file and is not looked at.
    int run_launcher() {
        asked = false;
        std::FILE* report = std::tmpfile();
        testing::LogCapture capture;
        const int status = run_and_report(launcher, report);
        log = capture.records();
        std::fclose(report);
        return status;
    }
    // Compares whole records, so the line must match exactly and have been logged at INFO level.
    bool logged(const std::string& line) const {
        return std::find(log.begin(), log.end(), "INFO - " + line) != log.end();
    }

    testing::FakeSerialPorts ports;
    LaunchCollaborators launcher;
    std::vector<std::string> choice;
    bool asked = false;
    std::vector<std::string> log;
};

TEST_F(OneVerdict, TheLauncherAndTrelkPortsJudgeEachLabAlike) {
    struct Lab {
        const char* name;
        std::string launch_ini;  // empty: as it was when the script was written
        std::string script;      // empty: as the launcher wrote it
        std::vector<PortRecord> now;
        Action action;
        std::string line;  // the launcher's log line that decides it, shown by trelk-ports too
    };
    const std::string lab = kLab;
    // Each case starts with pump A1 given to device 1 on ttyACM0 and B2 to device 2 on ttyACM1;
    // its ports then say where the pumps are now. In "moved, followed" A1 is found on ttyACM2, so
    // device 1 is rewritten to that port. In "hand edit" the pumps and the URLs are both swapped,
    // so --first still reaches A1 and the script is kept.
    const Lab labs[] = {
        {"fits", "", "", {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")}, Action::Keep, ""},
        {"swapped",
         "",
         "",
         {pump("ttyACM0", "B2"), pump("ttyACM1", "A1")},
         Action::Ask,
         "Device 1 (--first) on com:///dev/ttyACM0 is USB serial B2, not the one it was given, USB serial "
         "A1"},
        {"moved, not followed",
         "",
         "",
         {pump("ttyACM1", "B2"), pump("ttyACM2", "A1")},
         Action::Ask,
         "com:///dev/ttyACM0 not found on local machine"},
        {"moved, followed",
         lab + "follow_moved_devices = yes\n",
         "",
         {pump("ttyACM1", "B2"), pump("ttyACM2", "A1")},
         Action::Rewrite,
         "Device 1 (--first) moved from com:///dev/ttyACM0 to com:///dev/ttyACM2"},
        {"changed launch.ini",
         std::string(kLab).replace(lab.find("demo"), 4, "production"),
         "",
         {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")},
         Action::Rewrite,
         "launch.ini changed since launch_command.sh was written: it is written again for the same devices"},
        {"hand edit",
         "",
         script(kAcm1, kAcm0),
         {pump("ttyACM0", "B2"), pump("ttyACM1", "A1")},
         Action::Keep,
         ""},
        {"reordered by hand, the same meaning",
         "",
         "cd /lab\nexport LAB_MODE=demo\nprog --second " + kAcm1 + " --first " + kAcm0 +
             " --log-level info\n",
         {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")},
         Action::Keep,
         ""},
        {"two roles on one port",
         "",
         script(kAcm0, kAcm0),
         {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")},
         Action::Ask,
         "Devices 1 (--first) and 2 (--second) are both given com:///dev/ttyACM0"},
        {"a device missing",
         "",
         "",
         {pump("ttyACM0", "A1")},
         Action::Ask,
         "com:///dev/ttyACM1 not found on local machine"},
        {"changed launch.ini, broken below",
         std::string(kLab).replace(lab.find("demo"), 4, "production") + "oops\n",
         "",
         {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")},
         Action::Ask,
         "Nothing is written from a launch.ini read only in part: launch.ini, line 11: not an entry, section "
         "header or comment: oops"},
        {"carriage returns, which sh keeps in its lines",
         "",
         "cd /lab\r\nexport LAB_MODE=demo\r\nprog --first " + kAcm0 + " --second " + kAcm1 +
             " --log-level info\r\n",
         {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")},
         Action::Ask,
         "launch_command.sh has carriage returns, which sh reads as part of its lines: its command line is "
         "not "
         "the one read"},
        {"a port whose name sh would run",
         "",
         script(kAcm0, "com:///dev/ttyX;touch${IFS}x;"),
         {pump("ttyACM0", "A1"), pump("ttyX;touch${IFS}x;", "B2")},
         Action::Ask,
         "In launch_command.sh, the URL 'com:///dev/ttyX;touch${IFS}x;' of device 2 holds ';', which sh "
         "would "
         "read as more than a URL"},
        {"no devices",
         "[Commands]\nlaunch_command = prog\nnum_devices = 0\n",
         "\nprog\n",
         {},
         Action::Keep,
         ""},
    };
    for (const auto& c : labs) {
        // Script and device memory of the previous case must both go, so that the first run has to
        // ask and starts from nothing.
        std::filesystem::remove("launch_command.sh");
        std::filesystem::remove(kDeviceMemoryFile);
        write_bytes("launch.ini", kLab);
        ports.ports = {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")};
        choice = {kAcm0, kAcm1};
        ASSERT_EQ(run_launcher(), kExitOk) << c.name;
        ASSERT_EQ(read_bytes("launch_command.sh"), script(kAcm0, kAcm1)) << c.name;
        // From here on a window finds no answer and fails, so a case that asks ends with
        // kExitError.
        choice.clear();
        if (!c.launch_ini.empty()) write_bytes("launch.ini", c.launch_ini);
        if (!c.script.empty()) write_bytes("launch_command.sh", c.script);
        // Read after the case's own edit, so that only a change made by the launcher counts as a
        // rewrite.
        const std::string before = read_bytes("launch_command.sh");
        ports.ports = c.now;
        const int status = c.action == Action::Ask ? kExitError : kExitOk;

        // The report is built before the launcher runs, because a rewrite would replace the very
        // script that both are to judge.
        Report report;
        {
            testing::LogCapture quiet;
            report = build_report(ports);
        }
        EXPECT_EQ(report.script.action, c.action) << c.name << ": " << report.script.reason;
        EXPECT_EQ(status_of(report), status) << c.name;
        if (!c.line.empty()) {
            EXPECT_NE(std::find(report.script.log.begin(), report.script.log.end(), c.line),
                      report.script.log.end())
                << c.name << ::testing::PrintToString(report.script.log);
        }

        EXPECT_EQ(run_launcher(), status) << c.name << ::testing::PrintToString(log);
        const bool rewritten = read_bytes("launch_command.sh") != before;
        // The launcher's action is worked out from what it did: a window means Ask, otherwise
        // changed bytes mean Rewrite, otherwise Keep. With "production" in launch.ini no window
        // opens and the script's bytes change, which gives Rewrite.
        EXPECT_EQ(asked ? Action::Ask : rewritten ? Action::Rewrite : Action::Keep, c.action) << c.name;
        // Ask hides a rewrite in the expression above, so the untouched script is checked
        // separately.
        if (c.action == Action::Ask) {
            EXPECT_FALSE(rewritten) << c.name;
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.name << ::testing::PrintToString(log);
        }
    }
}

// A swapped pair is no longer "would be kept": trelk-ports says why, in the
// launcher's words, where it used to find both ports there and accepted.
TEST_F(OneVerdict, TrelkPortsTellsASwappedPair) {
    // The same state as the "swapped" case, checked here through kept and reason, which the table
    // does not compare.
    write_bytes("launch.ini", kLab);
    ports.ports = {pump("ttyACM0", "A1"), pump("ttyACM1", "B2")};
    choice = {kAcm0, kAcm1};
    ASSERT_EQ(run_launcher(), kExitOk);
    ports.ports = {pump("ttyACM0", "B2"), pump("ttyACM1", "A1")};
    testing::LogCapture quiet;
    const Report report = build_report(ports);
    EXPECT_FALSE(report.script.kept);
    EXPECT_EQ(
        report.script.reason,
        "Device 1 (--first) on com:///dev/ttyACM0 is USB serial B2, not the one it was given, USB serial A1");
    EXPECT_EQ(status_of(report), 1);
}

}  // namespace
}  // namespace trelk
