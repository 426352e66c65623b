#include "volmibase/volmibase.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <typeinfo>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "sim_support.hpp"

namespace trelk {
namespace {

using testing::LogCapture;
namespace fs = std::filesystem;

const std::string kUri = "com:///dev/ttyACM0";
using std::chrono::milliseconds;

// A child process of this test program in the given role (see child());
// answers its exit status, or -2 when it has not ended within a minute (it
// is then killed: a child that hangs fails its test instead of the run). The
// simulation's variables reach it by inheritance, and it works in the test's
// folder.
int run_child(const std::string& role) {
    const std::string arg = "--trelk-child=" + role;
#ifdef _WIN32
    const std::wstring self = testing::executable_path().wstring();
    const std::wstring warg(arg.begin(), arg.end());
    const intptr_t child = ::_wspawnl(_P_NOWAIT, self.c_str(), self.c_str(), warg.c_str(), nullptr);
    if (child == -1) return -1;
    const HANDLE process = reinterpret_cast<HANDLE>(child);
    DWORD status = 0;
    if (::WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process, 1);
        status = static_cast<DWORD>(-2);
    } else {
        ::GetExitCodeProcess(process, &status);
    }
    ::CloseHandle(process);
    return static_cast<int>(status);
#else
    const std::string self = testing::executable_path().string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    for (int tenths = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++tenths) {
        if (tenths == 600) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

class Volmibase : public testing::SimTest {};

TEST(VolmibaseFile, ChosenBySystemAndPointerWidth) {
    struct Case {
        std::string system;
        int bits;
        std::string file;
    };
    const Case cases[] = {
        {"windows", 32, "win32/volmibase.dll"},      {"windows", 64, "win64/volmibase.dll"},
        {"windows", 16, "win64/volmibase.dll"},      {"linux", 64, "debian/libvolmibase.so"},
        {"gnu/linux", 32, "debian/libvolmibase.so"}, {"freebsd", 64, "debian/libvolmibase.so"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(volmibase_library_file(c.system, c.bits), fs::path(c.file)) << c.system;
    for (const char* system : {"darwin", "openbsd", ""}) {
        try {
            volmibase_library_file(system, 64);
            ADD_FAILURE() << system;
        } catch (const RuntimeFailure& e) {
            EXPECT_STREQ(e.what(), "unexpected OS");
        }
    }
}

TEST_F(Volmibase, OpenTwiceMakesOneLibraryCall) {
    sim("[device " + kUri + "]\nhandle = 7\n");
    VolmibaseDeviceHandle device(kUri, true);
    EXPECT_FALSE(device._handle());
    EXPECT_TRUE(device.open());
    EXPECT_FALSE(device.open());
    EXPECT_EQ(device._handle(), 7);
    EXPECT_EQ(calls("open "), 1u);
    EXPECT_TRUE(device.close());
    EXPECT_FALSE(device.close());
    EXPECT_EQ(calls("close "), 1u);
}

TEST_F(Volmibase, EveryHandleValueButMinusOneIsKeptAndClosedOnDestruction) {
    for (int value : {0, -4, -2, 12345}) {
        sim("[device " + kUri + "]\nhandle = " + std::to_string(value) + "\n");
        clear_trace();
        {
            VolmibaseDeviceHandle device(kUri);
            EXPECT_EQ(device._handle(), value);
        }
        EXPECT_EQ(trace(), (std::vector<std::string>{"open " + kUri + " " + std::to_string(value),
                                                     "close " + std::to_string(value)}));
    }
}

TEST_F(Volmibase, OpenFailureIsRuntimeFailureWithoutMessage) {
    sim("[device " + kUri + "]\nhandle = -1\n");
    const std::vector<std::pair<std::string, std::function<void()>>> attempts = {
        {"construction, handle -1", [] { VolmibaseDeviceHandle device(kUri); }},
        {"construction, unknown URI", [] { VolmibaseDeviceHandle device("com:///dev/none"); }},
        {"deferred open", [] { VolmibaseDeviceHandle("com:///dev/none", true).open(); }},
    };
    for (const auto& [name, attempt] : attempts) {
        try {
            attempt();
            ADD_FAILURE() << name << " must fail";
        } catch (const Failure& e) {
            EXPECT_TRUE(typeid(e) == typeid(RuntimeFailure)) << name << ": " << typeid(e).name();
            EXPECT_STREQ(e.what(), "") << name;
        }
    }
    VolmibaseDeviceHandle unknown("com:///dev/none", true);
    EXPECT_THROW(unknown.open(), RuntimeFailure);
    EXPECT_FALSE(unknown._handle());
}

TEST_F(Volmibase, FailedCloseStillForgetsTheHandle) {
    sim("[device " + kUri + "]\nstatus.close = -3\n");
    VolmibaseDeviceHandle device(kUri);
    EXPECT_THROW(device.close(), RuntimeFailure) << "close turns every status into a runtime failure";
    EXPECT_FALSE(device._handle());
    EXPECT_FALSE(device.close());
}

TEST_F(Volmibase, FailedCloseOnDestructionIsSwallowed) {
    sim("[device " + kUri + "]\nstatus.close = -1\n");
    EXPECT_NO_THROW({ VolmibaseDeviceHandle device(kUri); });
    EXPECT_EQ(calls("close "), 1u);
}

TEST_F(Volmibase, LibraryVersion) {
    struct Case {
        std::string sim;
        std::string version;
    };
    const Case cases[] = {
        {"", "00.00.00"},
        {"version = 1.2.3\n", "1.2.3"},
        {"version = 12.34.56\n", "12.34.56"},
        {"version = 123456789\n", "12345678"},
    };
    VolmibaseDeviceHandle closed(kUri, true);
    for (const auto& c : cases) {
        sim(c.sim);
        EXPECT_EQ(closed.lib_version(), c.version) << c.sim;
    }
    sim("version = \\xff\\xfe\n");
    EXPECT_THROW(closed.lib_version(), ValueFailure);
    for (const char* status : {"-3", "-2", "-1", "3"}) {
        sim(std::string("version = 1.2.3\nstatus.version = ") + status + "\n");
        EXPECT_THROW(closed.lib_version(), RuntimeFailure) << status;
        try {
            closed.lib_version();
        } catch (const ValueFailure&) {
            ADD_FAILURE() << "status " << status << " must not be a value failure";
        } catch (const Failure& e) {
            EXPECT_STREQ(e.what(), "");
        }
    }
}

TEST_F(Volmibase, StatusCheckMapsEveryStatus) {
    struct Case {
        int status;
        const char* kind;
    };
    const Case cases[] = {
        {-3, "value"}, {-2, "not implemented"}, {-1, "runtime"}, {-4, "runtime"}, {7, "runtime"}};
    using Op = std::function<void(VolmibaseDeviceHandle&)>;
    const std::vector<std::pair<std::string, Op>> ops = {
        {"reset", [](auto& d) { d.reset(); }},
        {"update_firmware", [](auto& d) { d.update_firmware(); }},
        {"reboot_to_bootloader", [](auto& d) { d.reboot_to_bootloader(); }},
        {"save_robust_settings", [](auto& d) { d.save_robust_settings(); }},
        {"read_robust_settings", [](auto& d) { d.read_robust_settings(); }},
        {"get_identity_information", [](auto& d) { d.get_identity_information(); }},
        {"get_calibration_settings", [](auto& d) { d.get_calibration_settings(); }},
        {"set_calibration_settings",
         [](auto& d) { d.set_calibration_settings(std::vector<std::int64_t>{1}); }},
        {"get_profile", [](auto& d) { d.get_profile(); }},
        {"set_profile", [](auto& d) { d.set_profile("p"); }},
    };
    for (const auto& c : cases) {
        for (const auto& [name, op] : ops) {
            sim("[device " + kUri + "]\nstatus." + name + " = " + std::to_string(c.status) + "\n");
            VolmibaseDeviceHandle device(kUri);
            std::string kind = "none";
            try {
                op(device);
            } catch (const ValueFailure&) {
                kind = "value";
            } catch (const NotImplementedFailure&) {
                kind = "not implemented";
            } catch (const RuntimeFailure&) {
                kind = "runtime";
            }
            EXPECT_EQ(kind, c.kind) << name << " status " << c.status;
        }
    }
    sim("[device " + kUri + "]\n");
    VolmibaseDeviceHandle device(kUri);
    EXPECT_NO_THROW(device.reset());
}

TEST_F(Volmibase, IdentityRecordFromTheLibrary) {
    sim("[device " + kUri +
        "]\nmanufacturer = Maker\ncontroller_name = Ab\\x00c\nhardware = 2.3.400\n"
        "bootloader = 1.0.7\nfirmware = 1.2.65535\nserial_number = 4000000000\n");
    VolmibaseDeviceHandle device(kUri);
    GetIdentityInformationResponse buffer{};
    GetIdentityInformationResponse r = device.get_identity_information(&buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.manufacturer)), "Maker");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.controller_name), 4), std::string("Ab\0c", 4));
    EXPECT_EQ(r.hardware_major, 2);
    EXPECT_EQ(r.hardware_bugfix, 400);
    EXPECT_EQ(r.bootloader_bugfix, 7);
    EXPECT_EQ(r.firmware_bugfix, 65535);
    EXPECT_EQ(r.serial_number, 4000000000u);
}

TEST_F(Volmibase, Profile) {
    sim("[device " + kUri + "]\nprofile = caf\xC3\xA9 profile\n");
    VolmibaseDeviceHandle device(kUri);
    EXPECT_EQ(device.get_profile(), "caf\xC3\xA9 profile");
    sim("[device " + kUri + "]\nprofile = \\xe9\n");
    EXPECT_THROW(device.get_profile(), ValueFailure);
    sim("[device " + kUri + "]\nprofile_null = 1\n");
    EXPECT_THROW(device.get_profile(), RuntimeFailure);
    device.set_profile("new text");
    EXPECT_EQ(calls("profile new text"), 1u);
}

// The library may allocate from a thread of its own, and a request may be
// more than memory holds: neither may lose the text or throw through it.
TEST_F(Volmibase, ProfileAllocation) {
    struct Case {
        const char* name;
        std::string sim;
        std::string text;     // answered, when `refused` is empty
        std::string refused;  // the failure's message starts so
    };
    const Case cases[] = {
        {"the caller's thread", "profile = hello", "hello", ""},
        {"a thread of the library", "profile = hello\nprofile_alloc_thread = 1", "hello", ""},
        {"an empty profile from a library thread", "profile =\nprofile_alloc_thread = 1", "", ""},
        {"more than memory holds", "profile = hello\nprofile_alloc_size = 9223372036854775807", "",
         "Out of memory while reading the profile: the device library asked for 9223372036854775807 bytes"},
        {"more than memory holds, from a library thread",
         "profile = hello\nprofile_alloc_thread = 1\nprofile_alloc_size = 9223372036854775807", "",
         "Out of memory while reading the profile"},
    };
    for (const auto& c : cases) {
        sim("[device " + kUri + "]\n" + c.sim + "\n");
        VolmibaseDeviceHandle device(kUri);
        try {
            const std::string text = device.get_profile();
            EXPECT_TRUE(c.refused.empty()) << c.name;
            EXPECT_EQ(text, c.text) << c.name;
        } catch (const RuntimeFailure& e) {
            EXPECT_FALSE(c.refused.empty()) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.refused, 0), 0u) << c.name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

TEST_F(Volmibase, CalibrationSettingsInEveryForm) {
    sim("[device " + kUri + "]\n");
    VolmibaseDeviceHandle device(kUri);
    CalibrationSettingsRequest request{};
    write_bytes_field(request.reserved0, {9, 8, 7, 6});
    device.set_calibration_settings(request);
    device.set_calibration_settings(std::vector<std::int64_t>{1, 300});
    device.set_calibration_settings(std::string_view("\x0a\x0b\x0c\x0d", 4));
    device.set_calibration_settings(std::array<std::uint8_t, 4>{0xff, 0, 0, 1});
    EXPECT_THROW(device.set_calibration_settings(std::string_view("abc")), ValueFailure);
    EXPECT_THROW(device.set_calibration_settings(std::vector<std::int64_t>{1, 2, 3, 4, 5}), ValueFailure);
    std::vector<std::string> sent;
    for (const auto& line : trace())
        if (line.rfind("calibration ", 0) == 0) sent.push_back(line.substr(12));
    EXPECT_EQ(sent, (std::vector<std::string>{"09080706", "012c0000", "0a0b0c0d", "ff000001"}));
    EXPECT_EQ(device.get_calibration_settings().reserved0[3], 4);
}

TEST_F(Volmibase, LibraryMessagesEnterTheLogUnchanged) {
    LogCapture log;
    sim("[device " + kUri +
        "]\n"
        "message.open = 1 Port %s failed 100% \\xd0\\x94\n"
        "message.open = 2 careful\n"
        "message.open = 3 opened\n"
        "message.open = 4 hidden debug\n"
        "message.open = 9 dropped\n"
        "message.close = 3 closed %d\n");
    { VolmibaseDeviceHandle device(kUri); }
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"ERROR - Port %s failed 100% \xD0\x94", "WARNING - careful",
                                        "INFO - opened", "INFO - closed %d"}));
}

TEST_F(Volmibase, MessagesFromTheLibrarysThreadStayWhole) {
    const std::string text(200, 'x');
    sim("[device " + kUri + "]\nmessage.thread = 2000 3 " + text + "\n");
    LogCapture log;
    VolmibaseDeviceHandle device(kUri);
    for (int i = 0; i < 2000; ++i) log_info("main %s", std::string(150, 'm'));
    device.close();  // joins the library's thread
    const auto records = log.records();
    ASSERT_EQ(records.size(), 4000u);
    for (const auto& r : records)
        ASSERT_TRUE(r == "INFO - " + text || r == "INFO - main " + std::string(150, 'm')) << r.substr(0, 80);
}

// A child process loads the library as the launcher does and exits through
// the exit hooks. (Not a fork of this one: the call thread would not be in it.)
TEST_F(Volmibase, LogFunctionIsUnregisteredAtExit) {
    sim("");
    clear_trace();
    EXPECT_EQ(run_child("exit"), 0);
    EXPECT_EQ(trace(), (std::vector<std::string>{"logging_callback set", "logging_callback null"}));
}

TEST_F(Volmibase, SlowCallsWithinTheDeadlineAnswerAsUsual) {
    VolmibaseLibrary& own = own_library(milliseconds(5000));
    sim("version = 01.02.03\ndelay.version = 0.05\n[device " + kUri +
        "]\nhandle = 7\ncontroller_name = VolmiCtl\ndelay = 0.05\n");
    VolmibaseDeviceHandle device(kUri);
    EXPECT_EQ(device._handle(), 7);
    EXPECT_EQ(device.lib_version(), "01.02.03");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(device.get_identity_information().controller_name)),
              "VolmiCtl");
    EXPECT_TRUE(device.close());
    EXPECT_FALSE(own.calls().not_answering());
}

// Each call that does not return (the stand-in hangs in it while its file
// says so) fails at its deadline naming its function and device, logged once;
// then the library is not asked again. The call's own data outlive the
// handle: the stand-in goes on with them once let go, after this test has
// dropped everything (the sanitizers' builds would see a use after free).
TEST_F(Volmibase, ACallPastItsDeadlineNamesItselfAndTheLibraryIsNotAskedAgain) {
    using Call = std::function<void(VolmibaseDeviceHandle&)>;
    struct Case {
        std::string line;  // what hangs, in the device's section unless library-wide
        bool library_wide;
        Call call;
        std::string function;
        bool about_the_device;
    };
    auto opened = [](Call then) {
        return [then](VolmibaseDeviceHandle& d) {
            d.open();
            then(d);
        };
    };
    const Case cases[] = {
        {"delay.open = hang", false, [](auto& d) { d.open(); }, "volmibase_open_device", true},
        {"delay = hang", false, [](auto& d) { d.open(); }, "volmibase_open_device", true},
        {"delay.close = hang", false, opened([](auto& d) { d.close(); }), "volmibase_close_device", true},
        {"delay.version = hang", true, [](auto& d) { d.lib_version(); }, "volmibase_libversion", true},
        {"delay.get_identity_information = hang", false,
         opened([](auto& d) { d.get_identity_information(); }), "volmibase_get_identity_information", true},
        {"delay.reset = hang", false, opened([](auto& d) { d.reset(); }), "volmibase_reset", true},
        {"delay.update_firmware = hang", false, opened([](auto& d) { d.update_firmware(); }),
         "volmibase_update_firmware", true},
        {"delay.reboot_to_bootloader = hang", false, opened([](auto& d) { d.reboot_to_bootloader(); }),
         "volmibase_reboot_to_bootloader", true},
        {"delay.save_robust_settings = hang", false, opened([](auto& d) { d.save_robust_settings(); }),
         "volmibase_save_robust_settings", true},
        {"delay.read_robust_settings = hang", false, opened([](auto& d) { d.read_robust_settings(); }),
         "volmibase_read_robust_settings", true},
        {"delay.get_calibration_settings = hang", false,
         opened([](auto& d) { d.get_calibration_settings(); }), "volmibase_get_calibration_settings", true},
        {"delay.set_calibration_settings = hang", false, opened([](auto& d) {
             d.set_calibration_settings(std::vector<std::int64_t>{9, 8, 7, 6});
         }),
         "volmibase_set_calibration_settings", true},
        {"delay.get_profile = hang", false, opened([](auto& d) { d.get_profile(); }), "volmibase_get_profile",
         true},
        {"delay.set_profile = hang", false, opened([](auto& d) { d.set_profile("new profile"); }),
         "volmibase_set_profile", true},
        {"delay.reset_locks = hang", true, [](auto&) { reset_locks(); }, "volmibase_reset_locks", false},
        {"delay.fix_usbser_sys = hang", true, [](auto&) { fix_usbser_sys(); }, "volmibase_fix_usbser_sys",
         false},
    };
    for (const auto& c : cases) {
        // A handle no other test uses: a call let go late may leave it open in the stand-in.
        own_library(kDefaultCallDeadline);
        set_volmibase_deadline(milliseconds(100));
        const std::string device = "[device " + kUri + "]\nhandle = 424242\nprofile = text\n";
        sim(c.library_wide ? c.line + "\n" + device : device + c.line + "\n");
        clear_trace();
        LogCapture log;
        std::optional<LibraryNotAnswering> failure;
        {
            VolmibaseDeviceHandle handle(kUri, true);
            try {
                c.call(handle);
            } catch (const LibraryNotAnswering& e) {
                failure = e;
            }
        }
        ASSERT_TRUE(failure) << c.line;
        const std::string text = "The device library does not answer: " + c.function +
                                 (c.about_the_device ? " for " + kUri : "") + " has not returned after 0.1 s";
        EXPECT_EQ(failure->what(), text);
        EXPECT_EQ(failure->call(), c.function);
        EXPECT_EQ(failure->port(), c.about_the_device ? kUri : "");
        EXPECT_EQ(failure->waited(), milliseconds(100));
        const auto asked = trace();
        ASSERT_FALSE(asked.empty()) << c.line;
        EXPECT_EQ(asked.back().rfind("hang ", 0), 0u) << c.line << ": " << asked.back();

        VolmibaseDeviceHandle later(kUri, true);
        for (const Call& again : {Call([](auto& d) { d.open(); }), Call([](auto& d) { d.lib_version(); }),
                                  Call([](auto&) { reset_locks(); })}) {
            try {
                again(later);
                ADD_FAILURE() << c.line << ": a later call was made";
            } catch (const LibraryNotAnswering& e) {
                EXPECT_EQ(e.what(), text) << c.line;
            }
        }
        EXPECT_EQ(trace(), asked) << c.line << ": the library is not asked again";
        EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR - " + text}) << c.line;
    }
}

// The process ends with its own status while the stuck call never returns:
// nothing waits for it, and the log function is left registered.
TEST_F(Volmibase, AStuckCallHoldsUpNoEnding) {
    sim("[device " + kUri + "]\ndelay.open = hang\n");
    for (const char* role : {"stuck-exit", "stuck-exit-process"}) {
        clear_trace();
        EXPECT_EQ(run_child(role), 3) << role;
        EXPECT_EQ(trace(), (std::vector<std::string>{"logging_callback set", "hang open " + kUri})) << role;
        const std::string log = testing::read_bytes(dir() / "child.log");
        EXPECT_NE(log.find(" - ERROR - The device library does not answer: volmibase_open_device for " +
                           kUri + " has not returned after 2 s\n"),
                  std::string::npos)
            << role << ": " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << role << ": " << log;
    }
}

// A library whose own start-up, or the log function's registration, never
// returns: loading fails at its deadline, without a log line.
TEST_F(Volmibase, ALoadingPastItsDeadlineFailsNamingIt) {
    const std::string file =
        path_to_utf8(testing::build_dir() / volmibase_library_file(system_name(), pointer_width()));
    const std::pair<std::string, std::string> cases[] = {
        {"delay.load = hang\n", "loading " + file},
        {"delay.set_logging_callback = hang\n", "volmibase_set_logging_callback"},
    };
    for (const auto& [line, call] : cases) {
        sim(line);
        EXPECT_EQ(run_child("load"), 4) << line;
        EXPECT_EQ(testing::read_bytes(dir() / "child.txt"),
                  "The device library does not answer: " + call + " has not returned after 2 s");
        EXPECT_EQ(testing::read_bytes(dir() / "child.log"), "") << "no log line";
    }
}

#ifndef _WIN32
// Loaded on the caller's own thread, as the launcher loads it: the log
// function is unregistered at exit all the same, and a call of the three that
// does not return ends the process at its deadline, saying so on standard
// error: the loading and the registration with status 1 and the caller's
// words, the unregistration with the status the process was ending with and
// the failure as a log line.
TEST_F(Volmibase, LoadedOnTheCallersThreadEachOfItsCallsKeepsItsDeadline) {
    const std::string file =
        path_to_utf8(testing::build_dir() / volmibase_library_file(system_name(), pointer_width()));
    const std::string kNotAnswering = "The device library does not answer: ";
    struct Case {
        std::string line;  // what hangs; "late" once loaded: the unregistration
        int status;
        std::vector<std::string> trace;
        std::string said;  // on standard error, without the log line's time
    };
    const Case cases[] = {
        {"", 5, {"logging_callback set", "logging_callback null"}, ""},
        {"delay.load = hang\n",
         1,
         {"hang load"},
         "farewell: " + kNotAnswering + "loading " + file + " has not returned after 2 s\n"},
        {"delay.set_logging_callback = hang\n",
         1,
         {"hang set_logging_callback"},
         "farewell: " + kNotAnswering + "volmibase_set_logging_callback has not returned after 2 s\n"},
        {"late",
         5,
         {"logging_callback set", "hang set_logging_callback"},
         "ERROR - " + kNotAnswering + "volmibase_set_logging_callback has not returned after 2 s\n"},
    };
    for (const auto& c : cases) {
        sim(c.line == "late" ? "" : c.line);
        clear_trace();
        EXPECT_EQ(run_child(c.line == "late" ? "exit-here-late" : "exit-here"), c.status) << c.line;
        EXPECT_EQ(trace(), c.trace) << c.line;
        std::string said = testing::read_bytes(dir() / "child.log");
        if (c.line == "late" && said.size() > 22) said = said.substr(22);  // "2024-03-05 14:07:09 - "
        EXPECT_EQ(said, c.said) << c.line;
    }
}
#endif

#ifndef _WIN32
// Loaded as the launcher loads it, a call past its deadline goes on where it
// is, and the library writes its answer into the call's record when it
// answers at last: into memory that is still the call's, never into the
// stack its caller has gone on with.
TEST_F(Volmibase, ALateAnswerIsWrittenIntoMemoryTheCallStillOwns) {
    sim("[device " + kUri +
        "]\nhandle = 424243\ncontroller_name = VolmiCtl\nlate.get_identity_information = 0.8\n");
    clear_trace();
    EXPECT_EQ(run_child("late-write"), 6);
    EXPECT_EQ(testing::read_bytes(dir() / "child.txt"),
              "The device library does not answer: volmibase_get_identity_information for " + kUri +
                  " has not returned after 0.2 s");
    const auto asked = trace();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "late get_identity_information 424243"), asked.end());
}

// SIGALRM from outside, once the library is loaded as the launcher loads
// it, neither ends the run nor cuts short a wait of its own.
TEST_F(Volmibase, AnOutsideAlarmSignalChangesNothing) {
    sim("");
    clear_trace();
    EXPECT_EQ(run_child("alarm"), 7) << testing::read_bytes(dir() / "child.log");
    EXPECT_EQ(testing::read_bytes(dir() / "child.log"), "");
    EXPECT_EQ(trace(), (std::vector<std::string>{"logging_callback set", "logging_callback null"}));
}
#endif

TEST_F(Volmibase, LibraryWideOperations) {
    sim("status.reset_locks = 0\nstatus.fix_usbser_sys = -2\n");
    EXPECT_NO_THROW(reset_locks());
    EXPECT_THROW(fix_usbser_sys(), NotImplementedFailure);
    sim("status.reset_locks = -3\n");
    EXPECT_THROW(reset_locks(), ValueFailure);
    EXPECT_EQ(calls("reset_locks"), 2u);
}

TEST_F(Volmibase, LibraryWithoutOptionalFunctionsStillLoads) {
    VolmibaseLibrary minimal(testing::build_dir() / TRELK_SIM_MINIMAL);
    sim("[device " + kUri + "]\nhandle = 3\n");
    {
        VolmibaseDeviceHandle device(kUri, false, &minimal);
        EXPECT_EQ(device._handle(), 3);
        try {
            device.get_identity_information();
            ADD_FAILURE();
        } catch (const RuntimeFailure& e) {
            EXPECT_NE(std::string(e.what()).find("volmibase_get_identity_information"), std::string::npos);
        }
        EXPECT_THROW(device.lib_version(), RuntimeFailure);
        EXPECT_THROW(device.close(), RuntimeFailure);
        EXPECT_FALSE(device._handle());
    }
    EXPECT_THROW(VolmibaseLibrary(testing::build_dir() / "no-such" / TRELK_SIM_MINIMAL), RuntimeFailure);
}

TEST(Records, WriteAndReadEveryField) {
    GetIdentityInformationResponse r{};
    write_bytes_field(r.manufacturer, std::string_view("0123456789abcdef"));
    write_bytes_field(r.product_name, {1, 2});
    std::array<std::uint8_t, 16> name{};
    name.fill('N');
    write_bytes_field(r.controller_name, name);
    write_number_field(r.hardware_major, 0x1FF);
    write_number_field(r.hardware_minor, 2);
    write_number_field(r.hardware_bugfix, 0x12345);
    write_number_field(r.bootloader_major, 3);
    write_number_field(r.bootloader_minor, 4);
    write_number_field(r.bootloader_bugfix, 5);
    write_number_field(r.firmware_major, 6);
    write_number_field(r.firmware_minor, 7);
    write_number_field(r.firmware_bugfix, 8);
    write_number_field(r.serial_number, -1);
    write_bytes_field(r.reserved, {255, 256, -1});

    const auto walked = fields(r);
    std::vector<std::string> names;
    for (const auto& f : walked) names.emplace_back(f.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"manufacturer", "product_name", "controller_name", "hardware_major",
                                        "hardware_minor", "hardware_bugfix", "bootloader_major",
                                        "bootloader_minor", "bootloader_bugfix", "firmware_major",
                                        "firmware_minor", "firmware_bugfix", "serial_number", "reserved"}));
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(std::get<Bytes>(walked[0].value), Bytes(r.manufacturer, r.manufacturer + 16));
    Bytes product(16, 0);
    product[0] = 1;
    product[1] = 2;
    EXPECT_EQ(std::get<Bytes>(walked[1].value), product);
    EXPECT_EQ(std::get<Bytes>(walked[2].value), Bytes(16, 'N'));
    const std::uint64_t numbers[] = {0xFF, 2, 0x2345, 3, 4, 5, 6, 7, 8, 0xFFFFFFFF};
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(std::get<std::uint64_t>(walked[3 + i].value), numbers[i]) << i;
    EXPECT_EQ(std::get<Bytes>(walked[13].value), (Bytes{255, 0, 255, 0, 0, 0, 0, 0}));

    CalibrationSettingsResponse c{};
    write_bytes_field(c.reserved0, {1});
    EXPECT_EQ(std::get<Bytes>(fields(c)[0].value), (Bytes{1, 0, 0, 0}));
}

TEST(Records, ByteArrayWritingRules) {
    GetIdentityInformationResponse r{};
    std::memset(r.controller_name, 0xAA, 16);
    write_bytes_field(r.controller_name, {65, 300, 66});
    EXPECT_EQ(r.controller_name[0], 65);
    EXPECT_EQ(r.controller_name[1], 44);
    EXPECT_EQ(r.controller_name[2], 66);
    for (int i = 3; i < 16; ++i) EXPECT_EQ(r.controller_name[i], 0) << i;
    EXPECT_THROW(write_bytes_field(r.controller_name, std::string_view("abc")), ValueFailure);
    EXPECT_THROW(write_bytes_field(r.controller_name, std::string_view("0123456789abcdefg")), ValueFailure);
    EXPECT_THROW(write_bytes_field(r.controller_name, std::vector<std::int64_t>(17, 1)), ValueFailure);
    EXPECT_EQ(r.controller_name[0], 65) << "a refused value leaves the field as it was";
}

}  // namespace
}  // namespace trelk

namespace trelk {
namespace {

// What a child process of the tests above does, its log in child.log.
// "exit": loads the library as the launcher does and exits through the exit
// hooks. "load": loads it with a deadline of 2 s (wine alone may take a good
// part of a second to load a DLL on a busy machine); one past it is written to
// child.txt and ends with 4. "stuck-exit", "stuck-exit-process": a call past
// its deadline, then the end with status 3 by std::exit or exit_process.
// "exit-here": loads it on its own thread as the launcher does, with a
// deadline of 2 s and its standard error in child.log, then ends with
// exit_process(5); "exit-here-late": the same, the unregistration hanging.
// "late-write": loaded so, a device's identity asked with a deadline of
// 0.2 s, its failure in child.txt, the end with 6 once the late answer is
// written (9: it was written into the stack of the caller's thread). "alarm": loaded so, SIGALRM sent to
// itself, then a wait, the end with 7 (8: the wait was cut short).
constexpr milliseconds kChildDeadline{2000};

#ifndef _WIN32
// Fills the stack below its caller's frame, where the frames of a call made
// from there stood, with a pattern for `span`: false when something wrote
// into it meanwhile.
[[gnu::noinline]] bool stack_kept_for(milliseconds span) {
    volatile unsigned char below[256 * 1024];
    for (auto& byte : below) byte = 0xa5;
    std::this_thread::sleep_for(span);
    for (const auto& byte : below)
        if (byte != 0xa5) return false;
    return true;
}
#endif

[[noreturn]] void child(const std::string& role) {
    std::FILE* log = std::fopen("child.log", "wb");
#ifdef _WIN32
    set_log_fd(_fileno(log));
#else
    set_log_fd(fileno(log));
#endif
    override_data_directory(testing::build_dir());
    if (role == "exit") {
        load_volmibase();
        std::exit(0);
    }
#ifndef _WIN32
    if (role == "exit-here" || role == "exit-here-late") {
        ::dup2(fileno(log), 2);
        load_volmibase_here(kChildDeadline, "farewell: ");
        if (role == "exit-here-late") testing::write_bytes("sim.txt", "delay.set_logging_callback = hang\n");
        exit_process(5);
    }
    if (role == "late-write") {
        ::dup2(fileno(log), 2);
        load_volmibase_here(kChildDeadline, "farewell: ");
        set_volmibase_deadline(milliseconds(200));
        try {
            VolmibaseDeviceHandle device(kUri);
            device.get_identity_information();
        } catch (const LibraryNotAnswering& e) {
            testing::write_bytes("child.txt", e.what());
        }
        // Past the library's late answer: it has written it by now.
        exit_process(stack_kept_for(milliseconds(1500)) ? 6 : 9);
    }
    if (role == "alarm") {
        ::dup2(fileno(log), 2);
        load_volmibase_here(kChildDeadline, "farewell: ");
        ::kill(::getpid(), SIGALRM);
        timespec rest{0, 300000000}, left{};
        if (::nanosleep(&rest, &left) != 0) exit_process(8);
        exit_process(7);
    }
#endif
    if (role == "load") {
        try {
            load_volmibase(kChildDeadline);
        } catch (const LibraryNotAnswering& e) {
            testing::write_bytes("child.txt", e.what());
            exit_process(4);
        }
        std::exit(0);
    }
    load_volmibase(kChildDeadline);
    try {
        VolmibaseDeviceHandle device(kUri);
    } catch (const LibraryNotAnswering&) {
    }
    if (role == "stuck-exit-process") exit_process(3);
    std::exit(3);
}

}  // namespace
}  // namespace trelk

int main(int argc, char** argv) {
    const char* const kChild = "--trelk-child=";
    if (argc == 2 && std::strncmp(argv[1], kChild, std::strlen(kChild)) == 0)
        trelk::child(argv[1] + std::strlen(kChild));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
