# shellcheck shell=bash
# Sourced, not run. The caller's platform and session settings would change
# what the window does: forget_display drops them, for a display of our own.
forget_display() {
  local var
  for var in $(compgen -e); do
    case "$var" in QT_* | DISPLAY | XAUTHORITY | WAYLAND_* | XDG_SESSION_TYPE) unset "$var" ;; esac
  done
}

# Every Xvfb of ours runs with -noreset: a server that resets when its last
# client leaves forgets the root window's resources, Xft.dpi among them, and
# a window started after xprop set it would come up at 100 %.
xvfb_options=(-nolisten tcp -noreset)
# xvfb_run SCREEN COMMAND...: COMMAND on a display of its own, such as
# SCREEN 640x480x24, which ends with it.
xvfb_run() {
  local screen=$1
  shift
  xvfb-run -a -s "-screen 0 $screen ${xvfb_options[*]}" "$@"
}
# own_display SCREEN: an Xvfb in the background for the rest of the script,
# in DISPLAY; its process is display_pid, which stop_display ends.
own_display() {
  local screen=$1 out
  forget_display
  out=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "$screen" "${xvfb_options[@]}" 3>"$out" 2>/dev/null &
  display_pid=$!
  for _ in $(seq 300); do
    [ -s "$out" ] && break
    kill -0 "$display_pid" 2>/dev/null || break
    sleep 0.1
  done
  DISPLAY=:$(head -n 1 "$out")
  rm -f "$out"
  if [ "$DISPLAY" = : ]; then
    echo "Xvfb did not start" >&2
    stop_display
    return 1
  fi
  export DISPLAY
}
stop_display() {
  [ -n "${display_pid:-}" ] || return 0
  kill "$display_pid" 2>/dev/null
  wait "$display_pid" 2>/dev/null
  display_pid=""
}
