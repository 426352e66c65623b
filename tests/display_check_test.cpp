#include "main_window/display_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace trelk {
namespace {

// Qt's own choice of platform, each case with the displays that answer.
TEST(DisplayChoice, FollowsQtsOrderAndNamesWhatCannotBeOpened) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::set<std::string> x_up, wayland_up;  // displays and sockets that answer
        bool plugin;                             // a Wayland plugin is installed
        std::string platform;
        bool set_by_us;
        std::string problem;  // without the closing sentence
    };
    const std::string run = "/run/user/1000";
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, true, "", false, "Cannot open a display: DISPLAY is not set."},
        {"X session", {}, {{"DISPLAY", ":0"}}, {":0"}, {}, true, "xcb", true, ""},
        {"X server gone", {}, {{"DISPLAY", ":9"}}, {}, {}, true, "", false, "Cannot open the display :9."},
        {"Wayland session without DISPLAY",
         {},
         {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {run + "/wayland-1"},
         true,
         "wayland",
         true,
         ""},
        {"Wayland session, compositor gone, XWayland up",
         {},
         {{"XDG_SESSION_TYPE", "wayland"},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"XDG_RUNTIME_DIR", run},
          {"DISPLAY", ":0"}},
         {":0"},
         {},
         true,
         "xcb",
         true,
         ""},
        {"Wayland session without Qt's Wayland plugin",
         {},
         {{"XDG_SESSION_TYPE", "wayland"},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"XDG_RUNTIME_DIR", run},
          {"DISPLAY", ":0"}},
         {":0"},
         {run + "/wayland-1"},
         false,
         "xcb",
         true,
         ""},
        {"Wayland session where nothing opens",
         {},
         {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {},
         true,
         "",
         false,
         "Cannot open the Wayland display wayland-1. Cannot open a display: DISPLAY is not set."},
        {"WAYLAND_DISPLAY without a session type",
         {},
         {{"WAYLAND_DISPLAY", "/tmp/w.sock"}},
         {},
         {"/tmp/w.sock"},
         true,
         "wayland",
         true,
         ""},
        {"X11 session with a compositor too",
         {},
         {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {run + "/wayland-1"},
         true,
         "",
         false,
         "Cannot open a display: DISPLAY is not set."},
        {"QT_QPA_PLATFORM offscreen",
         {},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         {},
         {},
         true,
         "offscreen",
         false,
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
         "",
         false,
         "Cannot open a display: DISPLAY is not set."},
        {"QT_QPA_PLATFORM list, first fails",
         {},
         {{"QT_QPA_PLATFORM", "wayland;xcb"},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"XDG_RUNTIME_DIR", run},
          {"DISPLAY", ":0"}},
         {":0"},
         {},
         true,
         "xcb",
         false,
         ""},
        {"QT_QPA_PLATFORM wayland, default socket",
         {},
         {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {run + "/wayland-0"},
         true,
         "wayland",
         false,
         ""},
        {"QT_QPA_PLATFORM wayland, nothing there",
         {},
         {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", run}},
         {},
         {},
         true,
         "",
         false,
         "Cannot open a display: WAYLAND_DISPLAY is not set."},
        {"-platform beats QT_QPA_PLATFORM",
         {"x", "-platform", "offscreen"},
         {{"QT_QPA_PLATFORM", "xcb"}},
         {},
         {},
         true,
         "offscreen",
         false,
         ""},
    };
    for (const auto& c : cases) {
        DisplayProbes probes;
        probes.getenv = [&c](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        probes.x_opens = [&c](const std::string& display) { return c.x_up.count(display) > 0; };
        probes.wayland_opens = [&c](const std::string& socket) { return c.wayland_up.count(socket) > 0; };
        probes.wayland_plugin = [&c] { return c.plugin; };
        const DisplayChoice choice = choose_display(c.args, probes);
        EXPECT_EQ(choice.platform, c.platform) << c.name;
        EXPECT_EQ(choice.set_by_us, c.set_by_us) << c.name;
        EXPECT_EQ(choice.problem, c.problem.empty()
                                      ? ""
                                      : c.problem +
                                            " The port selection window needs a graphical session: run the"
                                            " launcher on a desktop, over ssh -X to show the window on your"
                                            " own screen, or on a virtual display with xvfb-run -a"
                                            " trelk-launcher, driven by xdotool.")
            << c.name;
    }
}

TEST(DisplayProblem, NamedWhenNoDisplayCanBeOpened) {
    char name[] = "x";
    char flag[] = "-platform";
    char offscreen[] = "offscreen";
    char xcb[] = "xcb";
    char* with_offscreen[] = {name, flag, offscreen, nullptr};
    EXPECT_EQ(display_problem(3, with_offscreen), "");
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    char* with_xcb[] = {name, flag, xcb, nullptr};
    EXPECT_NE(display_problem(3, with_xcb).find("DISPLAY is not set"), std::string::npos);
    ::setenv("DISPLAY", ":4711", 1);
    EXPECT_NE(display_problem(3, with_xcb).find("Cannot open the display :4711"), std::string::npos);
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace trelk
