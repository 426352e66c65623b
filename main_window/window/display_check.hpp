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
    // Whether Qt has a platform plugin of that name (in lower case) here.
    std::function<bool(const std::string& name)> platform_plugin;
    // Whether this Qt passes over a Wayland session on GNOME and takes X
    // there, as Qt 5.15 does as released; Debian's takes Wayland there too.
    std::function<bool()> qt_skips_wayland_on_gnome;
};

struct DisplayChoice {
    std::string platform;  // the platform Qt will take
    std::string problem;   // why no window can be shown, or empty
};

// Qt's own choice, made as Qt makes it: -platform, then QT_QPA_PLATFORM (a
// ';' list, tried in order), then Wayland in a Wayland session (but on GNOME
// where this Qt passes over it) followed by X, else X. Of the candidates Qt
// takes the first that opens.
DisplayChoice choose_display(const std::vector<std::string>& args, const DisplayProbes& probes);

// The real environment and displays.
DisplayProbes system_display_probes();

// A reason why no window can be shown here (no display), or empty; on
// Windows, whose desktop is always there, it is always empty. Qt is told
// nothing: it makes the choice that was checked.
// An X server that answers is held connected until release_display_check(),
// to be called once Qt has its own connection.
std::string display_problem(int argc, char** argv);
void release_display_check();
// Whether the desktop says how it scales (an X server's Xft.dpi, Windows'
// display scaling), so that Qt is to follow it. Asked on the connection
// display_problem holds; true where there is none to ask.
bool desktop_sets_scale();

}  // namespace trelk
