#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trelk {

// What the display check asks of the world, so that a table of cases can
// stand in for real sessions.
struct DisplayProbes {
    std::function<const char*(const char* name)> getenv;
    // Whether an X server answers on that display ("" for the default).
    std::function<bool(const std::string& display)> x_opens;
    // Whether a Wayland compositor listens on that socket path.
    std::function<bool(const std::string& socket)> wayland_opens;
    // Whether Qt has a Wayland platform plugin here.
    std::function<bool()> wayland_plugin;
};

struct DisplayChoice {
    std::string platform;    // the platform Qt is to use; empty: leave it to Qt
    bool set_by_us = false;  // chosen here, so Qt must be told (QT_QPA_PLATFORM)
    std::string problem;     // why no window can be shown, or empty
};

// Qt's own order: -platform, then QT_QPA_PLATFORM (a ';' list, tried in
// order), then the session type (XDG_SESSION_TYPE, or WAYLAND_DISPLAY when
// that is unset), then X. Of the candidates the first that opens is taken.
DisplayChoice choose_display(const std::vector<std::string>& args, const DisplayProbes& probes);

// The real environment and displays.
DisplayProbes system_display_probes();

// A reason why no window can be shown here (no display), or empty; on
// Windows, whose desktop is always there, it is always empty. When the
// choice was made here, QT_QPA_PLATFORM is set so that Qt makes the same.
// An X server that answers is held connected until release_display_check(),
// to be called once Qt has its own connection.
std::string display_problem(int argc, char** argv);
void release_display_check();
// Whether the desktop says how it scales (an X server's Xft.dpi, Windows'
// display scaling), so that Qt is to follow it. Asked on the connection
// display_problem holds; true where there is none to ask.
bool desktop_sets_scale();

}  // namespace trelk
