/*
 * Checks which Qt platform the launcher expects and what it reports when no display can be opened.
 * The table tests feed choose_display with made-up probes, so no real display, socket or plugin
 * takes part. The DisplayProblem tests call display_problem against the real process environment,
 * which they change and then put back. The last test starts a real QGuiApplication in a child
 * process and compares what Qt tried with what qt_skips_wayland_on_gnome claims.
 */
#include "main_window/window/display_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "main_window/window/display_check_detail.hpp"

namespace trelk {
namespace {

// Begins with a space because it is appended straight to the problem's last sentence.
const char* const kNeedsSession =
    " The port selection window needs a graphical session: run the launcher on a desktop, over ssh -X to"
    " show the window on your own screen, or on a virtual display with xvfb-run -a trelk-launcher, driven"
    " by xdotool.";

using Env = std::map<std::string, std::string>;

// Rows are filled by position, so the order of the fields matters. Each row expects either a
// platform or a problem and leaves the other empty.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // X displays are listed by name, such as :0, but Wayland sockets by full path, since that is
    // what each probe is asked about.
    std::set<std::string> x_up, wayland_up;  // displays and sockets that answer
    bool plugin;                             // a Wayland plugin is installed
    bool skips_gnome;                        // Qt as released, not Debian's
    std::string platform;
    std::string problem;  // without the closing sentence
};

void expect_choices(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        DisplayProbes probes;
        // An unset variable must come back as null, not as an empty string. The pointer refers
        // into the row's own map, which outlives the call to choose_display.
        probes.getenv = [&c](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        probes.x_opens = [&c](const std::string& display) { return c.x_up.count(display) > 0; };
        probes.wayland_opens = [&c](const std::string& socket) { return c.wayland_up.count(socket) > 0; };
        probes.wayland_plugin = [&c] { return c.plugin; };
        probes.qt_skips_wayland_on_gnome = [&c] { return c.skips_gnome; };
        // Wayland is missing from this set because wayland_plugin answers for it. The name theirs
        // is missing too, yet its row expects it to be chosen: with -platformpluginpath given, a
        // plugin unknown here is left to Qt.
        probes.platform_plugin = [](const std::string& name) {
            return std::set<std::string>{"xcb", "offscreen", "minimal", "vnc", "eglfs"}.count(name) > 0;
        };
        const DisplayChoice choice = choose_display(c.args, probes);
        EXPECT_EQ(choice.platform, c.platform) << c.name;
        EXPECT_EQ(choice.problem, c.problem.empty() ? "" : c.problem + kNeedsSession) << c.name;
    }
}

const std::string run = "/run/user/1000";
// WAYLAND_DISPLAY=wayland-0 is a name relative to XDG_RUNTIME_DIR, which gives
// /run/user/1000/wayland-0. This constant hides the system call of the same name within the
// namespace, so the call has to be written ::socket.
const std::string socket = run + "/wayland-0";

// The environment of a desktop's Wayland session, XWayland on :0 or none.
Env session(const std::string& desktop, bool xwayland) {
    Env env{{"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", desktop},
            {"WAYLAND_DISPLAY", "wayland-0"},
            {"XDG_RUNTIME_DIR", run}};
    // Without XWayland the variable is absent rather than empty, which leads to the message that
    // DISPLAY is not set.
    if (xwayland) env["DISPLAY"] = ":0";
    return env;
}

// The platform Qt takes by itself in the Wayland sessions of the desktops,
// with XWayland and without, in Qt 5.15 as released (which passes over
// Wayland on GNOME) and in Debian's (which does not).
TEST(DisplayChoice, IsQtsOwnInWaylandSessions) {
    const bool released = true, debian = false;
    // Neighbouring rows often differ in one field. The first two have the same GNOME session,
    // display and socket, and only the released flag turns xcb into wayland; the same flag changes
    // nothing for KDE. In ubuntu:GNOME, the desktop is one entry of a colon-separated list.
    std::vector<Case> cases = {
        {"GNOME, Qt as released: X through XWayland",
         {},
         session("GNOME", true),
         {":0"},
         {socket},
         true,
         released,
         "xcb",
         ""},
        {"GNOME, Debian's Qt: Wayland",
         {},
         session("GNOME", true),
         {":0"},
         {socket},
         true,
         debian,
         "wayland",
         ""},
        {"Ubuntu's GNOME, Qt as released",
         {},
         session("ubuntu:GNOME", true),
         {":0"},
         {socket},
         true,
         released,
         "xcb",
         ""},
        {"KDE, Qt as released: Wayland",
         {},
         session("KDE", true),
         {":0"},
         {socket},
         true,
         released,
         "wayland",
         ""},
        {"KDE, Debian's Qt: Wayland",
         {},
         session("KDE", true),
         {":0"},
         {socket},
         true,
         debian,
         "wayland",
         ""},
        {"KDE, compositor gone: X, Qt's fallback",
         {},
         session("KDE", true),
         {":0"},
         {},
         true,
         released,
         "xcb",
         ""},
        {"KDE without Qt's Wayland plugin: X",
         {},
         session("KDE", true),
         {":0"},
         {socket},
         false,
         released,
         "xcb",
         ""},
        {"KDE without XWayland: Wayland",
         {},
         session("KDE", false),
         {},
         {socket},
         true,
         released,
         "wayland",
         ""},
        {"GNOME without XWayland, Debian's Qt: Wayland",
         {},
         session("GNOME", false),
         {},
         {socket},
         true,
         debian,
         "wayland",
         ""},
        {"GNOME without XWayland, Qt as released: X, which is not there",
         {},
         session("GNOME", false),
         {},
         {socket},
         true,
         released,
         "",
         "Cannot open a display: DISPLAY is not set. Qt takes X on GNOME, also in a Wayland session:"
         " QT_QPA_PLATFORM=wayland shows the window on Wayland."},
        {"sway without XWayland, nothing listening",
         {},
         session("sway", false),
         {},
         {},
         true,
         released,
         "",
         "Cannot open the Wayland display wayland-0. Cannot open a display: DISPLAY is not set."},
        {"QT_QPA_PLATFORM=wayland on GNOME, Qt as released: Wayland",
         {},
         [] {
             Env env = session("GNOME", true);
             // A platform named outright is taken even where Qt would pass over Wayland by itself.
             env["QT_QPA_PLATFORM"] = "wayland";
             return env;
         }(),
         {":0"},
         {socket},
         true,
         released,
         "wayland",
         ""},
    };
    // GNOME named only by the session's desktop.
    Env gnome_session = session("", true);
    // session() has set this to an empty string; erasing it makes it truly unset, so that
    // XDG_SESSION_DESKTOP is the one variable naming a desktop.
    gnome_session.erase("XDG_CURRENT_DESKTOP");
    // Lower case on purpose: it has to count as GNOME just as the capitals in the other rows do.
    gnome_session["XDG_SESSION_DESKTOP"] = "gnome";
    cases.push_back({"XDG_SESSION_DESKTOP=gnome, Qt as released",
                     {},
                     gnome_session,
                     {":0"},
                     {socket},
                     true,
                     released,
                     "xcb",
                     ""});
    expect_choices(cases);
}

// Qt's order outside a Wayland session: -platform, then QT_QPA_PLATFORM (a
// ';' list, tried in order), then X.
TEST(DisplayChoice, FollowsQtsOrderAndNamesWhatCannotBeOpened) {
    // One value serves all the rows, as none of them names a desktop for the flag to act on.
    const bool skips = true;
    // In the row with wayland;xcb the first entry leads to /run/user/1000/wayland-1, which does
    // not answer, so the second is tried and :0 opens. In Nonexistent:arg the part after the colon
    // is an argument, not part of the plugin's name. With WAYLAND_DISPLAY unset, an explicit
    // wayland falls back to the socket wayland-0. Two rows have a compositor that answers but
    // still expect X, because the session type does not say wayland.
    expect_choices({
        {"nothing set", {}, {}, {}, {}, true, skips, "", "Cannot open a display: DISPLAY is not set."},
        {"X session", {}, {{"DISPLAY", ":0"}}, {":0"}, {}, true, skips, "xcb", ""},
        {"X server gone", {}, {{"DISPLAY", ":9"}}, {}, {}, true, skips, "", "Cannot open the display :9."},
        {"WAYLAND_DISPLAY without a session type: Qt takes X",
         {},
         {{"WAYLAND_DISPLAY", "/tmp/w.sock"}},
         {},
         {"/tmp/w.sock"},
         true,
         skips,
         "",
         "Cannot open a display: DISPLAY is not set."},
        {"a session type Qt does not know: X",
         {},
         {{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":0"}},
         {":0"},
         {},
         true,
         skips,
         "xcb",
         ""},
        {"X11 session with a compositor too",
         {},
         {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {run + "/wayland-1"},
         true,
         skips,
         "",
         "Cannot open a display: DISPLAY is not set."},
        {"QT_QPA_PLATFORM offscreen",
         {},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         {},
         {},
         true,
         skips,
         "offscreen",
         ""},
        {"QT_QPA_PLATFORM xcb in a Wayland session",
         {},
         {{"QT_QPA_PLATFORM", "xcb"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"XDG_RUNTIME_DIR", run}},
         {},
         {run + "/wayland-1"},
         true,
         skips,
         "",
         "Cannot open a display: DISPLAY is not set."},
        // Qt would abort: no plugin to try.
        {"QT_QPA_PLATFORM a plugin Qt does not have",
         {},
         {{"QT_QPA_PLATFORM", "nonexistent"}, {"DISPLAY", ":0"}},
         {":0"},
         {},
         true,
         skips,
         "",
         "Qt has no platform plugin named nonexistent here."},
        {"QT_QPA_PLATFORM list, the first not there",
         {},
         {{"QT_QPA_PLATFORM", "Nonexistent:arg;xcb"}, {"DISPLAY", ":0"}},
         {":0"},
         {},
         true,
         skips,
         "xcb",
         ""},
        {"-platform a plugin in the caller's own folder",
         {"x", "-platformpluginpath", "/opt/plugins", "-platform", "theirs"},
         {},
         {},
         {},
         true,
         skips,
         "theirs",
         ""},
        {"QT_QPA_PLATFORM list, first fails",
         {},
         {{"QT_QPA_PLATFORM", "wayland;xcb"},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"XDG_RUNTIME_DIR", run},
          {"DISPLAY", ":0"}},
         {":0"},
         {},
         true,
         skips,
         "xcb",
         ""},
        {"QT_QPA_PLATFORM wayland, default socket",
         {},
         {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {run + "/wayland-0"},
         true,
         skips,
         "wayland",
         ""},
        {"QT_QPA_PLATFORM wayland, nothing there",
         {},
         {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {},
         true,
         skips,
         "",
         "Cannot open a display: WAYLAND_DISPLAY is not set."},
        {"-platform beats QT_QPA_PLATFORM",
         {"x", "-platform", "offscreen"},
         {{"QT_QPA_PLATFORM", "xcb"}},
         {},
         {},
         true,
         skips,
         "offscreen",
         ""},
        {"--platform too", {"x", "--platform", "offscreen"}, {}, {}, {}, true, skips, "offscreen", ""},
    });
}

TEST(DisplayProblem, NamedWhenNoDisplayCanBeOpened) {
    // Writable arrays, because argv holds char* and string literals do not convert to that. The
    // argument count passed below leaves out the closing null.
    char name[] = "x";
    char flag[] = "-platform";
    char offscreen[] = "offscreen";
    char xcb[] = "xcb";
    char* with_offscreen[] = {name, flag, offscreen, nullptr};
    // The offscreen plugin needs no display, so this holds on a machine without one.
    EXPECT_EQ(display_problem(3, with_offscreen), "");
    // Qt's own plugins are found by what they say they serve.
    char nonexistent[] = "nonexistent";
    char* with_nonexistent[] = {name, flag, nonexistent, nullptr};
    EXPECT_EQ(
        display_problem(3, with_nonexistent).rfind("Qt has no platform plugin named nonexistent here.", 0),
        0u)
        << display_problem(3, with_nonexistent);
    // The capital M checks that plugin names are matched without regard to case.
    char minimal[] = "Minimal";
    char* with_minimal[] = {name, flag, minimal, nullptr};
    EXPECT_EQ(display_problem(3, with_minimal), "");
    const char* display = std::getenv("DISPLAY");
    // Copied before the variable changes, since the text behind getenv's pointer may not survive
    // setenv or unsetenv. Afterwards the pointer serves only to tell whether DISPLAY was set at
    // all.
    std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    char* with_xcb[] = {name, flag, xcb, nullptr};
    EXPECT_NE(display_problem(3, with_xcb).find("DISPLAY is not set"), std::string::npos);
    ::setenv("DISPLAY", ":4711", 1);
    // Relies on no X server answering at display 4711.
    EXPECT_NE(display_problem(3, with_xcb).find("Cannot open the display :4711"), std::string::npos);
    // Put back so that later tests see the caller's display. The checks above are EXPECTs, so a
    // failed one still gets this far.
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

// A KDE Wayland session whose compositor really listens, and a Wayland
// plugin where Qt looks: the check finds Wayland open and tells Qt nothing,
// so that Qt makes its own choice.
TEST(DisplayProblem, LeavesTheChoiceToQt) {
    namespace fs = std::filesystem;
    std::string dir_template = (fs::temp_directory_path() / "trelk-display-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the folder's path may be read from the string only
    // after this call.
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    const fs::path dir = dir_template;
    fs::create_directories(dir / "platforms");
    // A single NUL byte is no loadable library, so the plugin has to be recognised without loading
    // it.
    std::ofstream(dir / "platforms" / "libqwayland-generic.so").put('\0');
    const int compositor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(compositor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "wayland-7").string();
    // Strictly less leaves room for the closing NUL. The copy below does not bring one along; it
    // comes from the zeroed address.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(compositor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough: a client's connect succeeds once it is queued, so nothing here has to
    // call accept.
    ASSERT_EQ(::listen(compositor, 4), 0);

    const std::map<std::string, std::string> env = {
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "KDE"},
        {"XDG_RUNTIME_DIR", dir.string()},
        {"WAYLAND_DISPLAY", "wayland-7"},
        {"QT_QPA_PLATFORM_PLUGIN_PATH", (dir / "platforms").string()}};
    // The optional keeps a variable that was unset apart from one that was set but empty.
    std::map<std::string, std::optional<std::string>> saved;
    // QT_QPA_PLATFORM and DISPLAY are cleared as well, so that neither a preset platform nor a
    // working X server can make the check pass. Only names in this list are restored, so a
    // variable added to env belongs here too.
    for (const char* name : {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                             "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORM", "DISPLAY"}) {
        const char* value = std::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);

    char name[] = "x";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(display_problem(1, argv), "");
    // The empty answer alone would not show this: the check must not have left its finding in the
    // environment, where Qt would take it as an order.
    EXPECT_EQ(std::getenv("QT_QPA_PLATFORM"), nullptr);

    for (const auto& [key, value] : saved)
        if (value)
            ::setenv(key.c_str(), value->c_str(), 1);
        else
            ::unsetenv(key.c_str());
    ::close(compositor);
    // Also removes the socket's file, which stays behind when the descriptor is closed.
    fs::remove_all(dir);
}

// Whether this Qt passes over Wayland on GNOME, as the check finds it, is
// what Qt does: started in a GNOME Wayland session with no plugin to load, a
// Qt that takes Wayland there asks for the Wayland plugin first.
TEST(DisplayProbes, KnowWhatThisQtDoesOnGnome) {
    namespace fs = std::filesystem;
    std::string dir_template = (fs::temp_directory_path() / "trelk-qt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    const fs::path dir = dir_template;
    const fs::path said = dir / "stderr.txt";
    // A separate process, because Qt is expected to abort and the environment changes must not
    // reach the other tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A preset platform would take the choice away from Qt, and logging rules could silence
        // the messages that the test reads.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "XDG_SESSION_DESKTOP", "QT_LOGGING_RULES"})
            ::unsetenv(name);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        ::setenv("WAYLAND_DISPLAY", "wayland-none", 1);
        ::setenv("QT_QPA_PLATFORM_PLUGIN_PATH", dir.c_str(), 1);
        // Standard error is redirected before Qt starts, since its complaints about plugins are
        // the evidence.
        const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 2);
        // QGuiApplication keeps a reference to argc, so it has to be a variable that lives as long
        // as the application.
        int argc = 1;
        char name[] = "x";
        char* argv[] = {name, nullptr};
        QGuiApplication app(argc, argv);  // no plugin: Qt ends the process here
        ::_exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    // Up to 600 looks, 100 ms apart, make a minute. With WNOHANG, waitpid returns 0 while the
    // child still runs, so a hanging Qt cannot block the test run.
    for (int i = 0; i < 600 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) ::usleep(100 * 1000);
    }
    // The second waitpid blocks until the killed child is collected, so no zombie process is left.
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "Qt did not end within a minute";
    }
    std::ifstream in(said);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The output is already in memory, and the folder goes before the assertion below, which would
    // leave the function at once on failure.
    fs::remove_all(dir);
    // Qt gets to xcb whether or not it tries Wayland first, so this line proves that the messages
    // were captured. Without it, empty output would pass for a Qt that skips Wayland.
    ASSERT_NE(text.find("platform plugin \"xcb\""), std::string::npos) << text;
    const bool tried_wayland = text.find("platform plugin \"wayland\"") != std::string::npos;
    EXPECT_EQ(display_detail::qt_skips_wayland_on_gnome(), !tried_wayland) << text;
}

}  // namespace
}  // namespace trelk
