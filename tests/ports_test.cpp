// trelk-ports, the built program, as a user runs it (through POSIX processes);
// Qt only to read its JSON.
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include "report_support.hpp"

namespace trelk {
namespace {

using testing::kConfig;
using testing::kLaunchIni;
using testing::script_with;
using testing::sim_one_device;
using testing::write_bytes;

// The built program, as a user runs it.
class PortsProgram : public testing::TempDirTest {
protected:
    // The redirections are added at the end of the command, so a compound command has to be
    // wrapped in one `sh -c '...'`, as the Ctrl-C case below does. Each call overwrites both files
    // and both members, so check `out` and `err` before the next call. A program that a signal
    // ended gives -1 here, which matches none of the expected statuses.
    int sh(const std::string& command) {
        const int status = std::system((command + " >out.txt 2>err.txt").c_str());
        out = testing::read_bytes("out.txt");
        err = testing::read_bytes("err.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out, err;
    // The macro must expand to a string literal, because it is joined to the file name at compile
    // time. The path goes into shell commands unquoted, so a build directory with a space in its
    // name would be split into two words.
    const std::string exe = TRELK_BUILD_DIR "/trelk-ports";
};

TEST_F(PortsProgram, HelpVersionAndErrors) {
    EXPECT_EQ(sh(exe + " --help"), 0);
    EXPECT_NE(out.find("Usage: trelk-ports [--json]"), std::string::npos);
    EXPECT_EQ(sh(exe + " --version"), 0);
    EXPECT_EQ(out, "trelk-ports 0.1.5\n");
    EXPECT_EQ(sh(exe + " --bogus"), 2);
    EXPECT_NE(err.find("unknown argument --bogus"), std::string::npos);
    // This has to run before launch.ini is written below, because the empty folder is the case
    // being tested.
    EXPECT_EQ(sh(exe), 2) << "no launch.ini here";
    EXPECT_NE(err.find("no launch.ini"), std::string::npos) << err;

    // A copy without the device library beside it.
    std::filesystem::copy_file(exe, "trelk-ports");
    // Both failures exit with 2, so launch.ini is put in place first; the missing library is then
    // the error that remains.
    write_bytes("launch.ini", kLaunchIni);
    EXPECT_EQ(sh("./trelk-ports"), 2);
    EXPECT_NE(err.find("trelk-ports: Cannot load the device library: "), std::string::npos) << err;
    // Position 0 means the port listing opens the output even though the program goes on to fail
    // with 2.
    EXPECT_EQ(out.find("Serial ports:\n"), 0u) << out;
    // The folder is resolved first, since the expected message holds a path without symbolic
    // links. canonical() needs an existing path, so it is applied to the folder and the two
    // missing parts are appended afterwards.
    const std::string beside = (std::filesystem::canonical(dir()) / "debian" / "libvolmibase.so").string();
    EXPECT_NE(out.find("\nThe device library is missing: it was looked for as " + beside + ";"),
              std::string::npos)
        << out;
}

TEST_F(PortsProgram, RunsInALabFolder) {
    write_bytes("launch.ini", kLaunchIni);
    write_bytes("a_config.ini", kConfig);
    write_bytes("sim.txt", sim_one_device());
    script_with("virtual");
    // The trailing space makes this a shell assignment in front of a command, so the variable
    // reaches that one run and the test process keeps its own environment.
    const std::string env = "VOLMIBASE_SIM=" + (dir() / "sim.txt").string() + " ";
    EXPECT_EQ(sh(env + exe), 0) << out << err;
    EXPECT_NE(out.find("Serial ports:\n"), std::string::npos);
    EXPECT_NE(out.find("\nLaunch script launch_command.sh\n  would be kept"), std::string::npos) << out;
    // With the log on stderr, stdout holds nothing but the report, which lets the JSON run below
    // parse all of `out`.
    EXPECT_NE(err.find(" - INFO - Get launch info"), std::string::npos) << "the launcher's log on stderr";
    EXPECT_EQ(sh(env + exe + " --json"), 0);
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    EXPECT_EQ(json["exit_status"].toInt(), 0) << out;
    // This proves that the parse worked, since toInt() above would give 0 for a missing value too.
    EXPECT_EQ(json["devices"].toArray()[0].toObject()["type"].toString(), "a");
}

// A typo in a device type: the report names the launch.ini entry and the
// near config file that is there, and shows no ids for a file that is not.
TEST_F(PortsProgram, ATypoInADeviceTypeIsNamedWithTheTypeMeant) {
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 2\ndevice_type_1 = volmi\n"
                "device_type_2 = volmii\n");
    write_bytes("volmi_config.ini", kConfig);
    write_bytes("sim.txt", sim_one_device());
    const std::string env = "VOLMIBASE_SIM=" + (dir() / "sim.txt").string() + " ";
    // Status 1 is that of a report that was made but whose launch script would not be kept; 2 is
    // kept for runs that could not report fully.
    EXPECT_EQ(sh(env + exe), 1) << out << err;
    const auto device =
        out.find("Device 2: type volmii, config file volmii_config.ini (not in the lab folder)\n");
    // The position must be valid, because the search for the advice starts from it; that way a
    // reason printed under device 1 cannot satisfy the check for device 2.
    ASSERT_NE(device, std::string::npos) << out;
    EXPECT_EQ(out.find("none:none"), std::string::npos) << out;
    const std::string advice = "device_type_2 = volmii in launch.ini: did you mean volmi?";
    EXPECT_NE(out.find("\n  why: " + advice + "\n", device), std::string::npos) << out;
    EXPECT_EQ(sh(env + exe + " --json"), 1);
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    // The array counts from 0, so index 1 is the device that launch.ini calls 2.
    const QJsonArray reasons = json["devices"].toArray()[1].toObject()["reasons"].toArray();
    EXPECT_TRUE(reasons.contains(QString::fromStdString(advice))) << out;
}

// A key a typo from one of the launcher's is named with its line, first.
TEST_F(PortsProgram, AKeyNearOneOfTheLaunchersIsNamedWithTheKeyMeant) {
    write_bytes("launch.ini", "[Commands]\nlaunch_command = prog\nnum_device = 1\ndevice_type_1 = volmi\n");
    write_bytes("volmi_config.ini", kConfig);
    write_bytes("sim.txt", sim_one_device());
    sh("VOLMIBASE_SIM=" + (dir() / "sim.txt").string() + " " + exe);
    EXPECT_EQ(out.rfind("num_device in launch.ini, line 3: did you mean num_devices?\n\n", 0), 0u) << out;
}

// A script the launcher would not keep, and could not write either: the
// report warns before the user chooses in a window for nothing.
TEST_F(PortsProgram, AScriptThatCannotBeWrittenIsWarnedOf) {
    write_bytes("launch.ini", kLaunchIni);
    write_bytes("a_config.ini", kConfig);
    write_bytes("sim.txt", sim_one_device());
    const std::string env = "VOLMIBASE_SIM=" + (dir() / "sim.txt").string() + " ";
    // Both passes use the same script text and differ in the owner's write bit alone, so a warning
    // that appears in one pass comes from that bit.
    for (const bool writable : {true, false}) {
        script_with("com:///dev/ttyACM9");
        std::filesystem::permissions(
            "launch_command.sh", std::filesystem::perms::owner_write,
            writable ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
        // Group and others lose their write bits in both passes, so they cannot make the script
        // look writable when the owner's bit is gone.
        std::filesystem::permissions(
            "launch_command.sh", std::filesystem::perms::group_write | std::filesystem::perms::others_write,
            std::filesystem::perm_options::remove);
        const std::string warning = "\n  warning: the launcher could not write a new one: " +
                                    testing::read_only_refusal("launch_command.sh") + "\n";
        // The status is 1 in both passes: the script would not be kept in either, and being unable
        // to write a new one adds a warning without changing the status.
        EXPECT_EQ(sh(env + exe), 1) << out << err;
        EXPECT_EQ(out.find(warning) != std::string::npos, !writable) << out;
        EXPECT_EQ(sh(env + exe + " --json"), 1);
        const QJsonObject script =
            QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["script"].toObject();
        // A null QString equals an empty one, so the writable pass accepts a null refusal.
        EXPECT_EQ(
            script["refusal"].toString(),
            writable ? QString() : QString::fromStdString(testing::read_only_refusal("launch_command.sh")))
            << out;
        // Gives the write bit back after the read-only pass; after the writable pass it changes
        // nothing.
        std::filesystem::permissions("launch_command.sh", std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
}

TEST_F(PortsProgram, WatchEndsAfterItsTimeOrOnCtrlC) {
    write_bytes("launch.ini", kLaunchIni);
    write_bytes("a_config.ini", kConfig);
    write_bytes("sim.txt", sim_one_device());
    script_with("virtual");
    const std::string env = "VOLMIBASE_SIM=" + (dir() / "sim.txt").string() + " ";
    // The steady clock does not jump when the system time is set, so the bounds below measure real
    // waiting.
    const auto start = std::chrono::steady_clock::now();
    // `timeout` exits with 124 when it has to stop the program, so status 0 shows that the watch
    // ended by itself. It also keeps a watch that never ends from hanging the tests.
    EXPECT_EQ(sh(env + "timeout 20 " + exe + " --watch=1.5"), 0) << out << err;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 15) << "ends by itself";
    EXPECT_NE(out.find("Serial ports:\n"), std::string::npos) << out;
    const std::string timed =
        "trelk-ports: watching the serial ports about once a second; what changes when one appears or goes "
        "follows the report for 1.5 s. Press Ctrl-C to stop sooner.\n";
    EXPECT_NE(err.find(timed), std::string::npos) << err;
    // The first and the last match are at the same place, so the word occurs once; the check above
    // has already shown that it is there.
    EXPECT_EQ(err.find("watching"), err.rfind("watching")) << "said once\n" << err;
    EXPECT_EQ(out.find("watching"), std::string::npos) << "not in the report\n" << out;

    // Ctrl-C reaches the whole foreground group; a signal to the program is the same.
    EXPECT_EQ(sh(env + "sh -c '" + exe +
                 " --watch & pid=$!; sleep 1.5; kill -INT $pid; "
                 "wait $pid; echo status $? >&2'"),
              0);
    EXPECT_NE(err.find("status 0"), std::string::npos) << err;
    EXPECT_NE(err.find("trelk-ports: watching the serial ports about once a second; what changes when one "
                       "appears or goes follows the report. Press Ctrl-C to stop.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("\nLaunch script launch_command.sh\n  would be kept"), std::string::npos) << out;
}

}  // namespace
}  // namespace trelk
