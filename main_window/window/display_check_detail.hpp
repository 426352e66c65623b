#pragma once

#include <string>

// What each platform's half of the display check answers
// (display_check_posix.cpp, display_check_windows.cpp).
namespace trelk::display_detail {

// Whether an X server answers on that display ("" for the default). One
// that answers is held connected until release_display_check().
bool x_server_answers(const std::string& display);

// Whether a Wayland compositor listens on that socket path.
bool socket_listens(const std::string& path);

// Whether the Qt in this process passes over a Wayland session on GNOME.
bool qt_skips_wayland_on_gnome();

}  // namespace trelk::display_detail
