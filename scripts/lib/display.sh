# shellcheck shell=bash
# Sourced, not run. The caller's platform and session settings would change
# what the window does: forget_display drops them, for a display of our own.
forget_display() {
  local var
  for var in $(compgen -e); do
    case "$var" in QT_* | DISPLAY | XAUTHORITY | WAYLAND_* | XDG_SESSION_TYPE) unset "$var" ;; esac
  done
}
