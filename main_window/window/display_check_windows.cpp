#include <string>

#include "main_window/window/display_check.hpp"
#include "main_window/window/display_check_detail.hpp"

// On Windows the window is drawn on the desktop of the session it runs in:
// no display server can be missing, and Qt keeps its own choice of platform.
namespace trelk {

bool display_detail::x_server_answers(const std::string&) { return true; }

bool display_detail::socket_listens(const std::string&) { return true; }

bool display_detail::qt_skips_wayland_on_gnome() { return false; }

void release_display_check() {}

bool desktop_sets_scale() { return true; }

std::string display_problem(int, char**) { return ""; }

}  // namespace trelk
