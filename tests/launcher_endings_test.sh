#!/usr/bin/env bash
# The built program's own endings: --help and --version, answered before it
# loads anything (run from a folder with no device library beside it), and a
# window answered with no devices under Xvfb, which is a cancelled setup.
#   launcher_endings_test.sh LAUNCHER VERSION
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
launcher=$1
version=$2
alone=$(mktemp -d /tmp/trelk-endings-XXXXXX)
trap 'rm -rf "$alone"' EXIT
cp "$launcher" "$alone/trelk-launcher"
cd "$alone"

out=$(./trelk-launcher --version 2>&1); status=$?
check "--version answers without the device library" $((status != 0)) "status $status: $out"
[ "$out" = "trelk-launcher $version" ]; check "--version prints the version" $? "$out"

out=$(./trelk-launcher --help 2>&1); status=$?
check "--help answers without the device library" $((status != 0)) "status $status: $out"
grep -q '^Usage: trelk-launcher' <<<"$out"; check "--help prints the usage" $?
for word in "0 the script" "1 an error" "2 the setup was cancelled"; do
  grep -q "$word" <<<"$out"; check "--help lists exit status: $word" $?
done

out=$(./trelk-launcher -display :99 2>&1); status=$?
[ "$status" -eq 1 ] && grep -q "Cannot load the device library" <<<"$out"
check "other arguments still run the launcher" $? "status $status: $out"

# No devices and a script that does not fit: the window holds only its
# button, and pressing it answers nothing, which ends as a cancel does.
if [ -e "$(dirname "$launcher")/libtrelk-window.so" ] && command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
  for var in $(compgen -e); do
    case "$var" in QT_* | DISPLAY | XAUTHORITY | WAYLAND_* | XDG_SESSION_TYPE) unset "$var" ;; esac
  done
  lab=$alone/lab
  mkdir "$lab"
  printf '[Commands]\nlaunch_command = prog\nnum_devices = 0\n' >"$lab/launch.ini"
  printf 'other\n' >"$lab/launch_command.sh"
  cat >"$alone/press.sh" <<PRESS
cd "$lab"
"$launcher" 2> "$alone/press.err" &
pid=\$!
wid=\$(timeout 60 xdotool search --sync --name "Trelk Launcher" | head -n 1)
[ -n "\$wid" ] || { echo "TIMEOUT after 60 s waiting for the window on Xvfb" >&2; kill \$pid; exit 124; }
sleep 1
xdotool mousemove --window "\$wid" 150 178 click 1
for i in \$(seq 200); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -0 \$pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end" >&2; kill \$pid; }
wait \$pid
PRESS
  timeout -k 5 120 xvfb-run -a -s "-screen 0 640x480x24" bash "$alone/press.sh"
  status=$?
  last=$(tail -n 1 "$alone/press.err" 2>/dev/null | sed -E 's/^.{19} - //')
  [ "$status" -eq 2 ]; check "a cancelled setup ends with status 2" $? "status $status, last line: $last"
  [ "$last" = "INFO - Incorrect manual device setup. Exiting..." ]; check "a cancelled setup: last line" $? "$last"
  [ "$(cat "$lab/launch_command.sh")" = other ]; check "a cancelled setup: the script untouched" $?

  # A script that may not be written: the window opens with a dialog that
  # has the keyboard; Escape closes it and gives the window the keyboard
  # back, Tab and Return press the button, and the run ends with the error,
  # the script as it was. As root a script with no write bit at all; as a
  # user, root's script. One device, whose ids no port has: nothing is
  # opened, and its list holds "virtual" and "none". -ac lets the user reach
  # root's X server.
  lab=$alone/refused-lab
  mkdir "$lab"
  printf '[Commands]\nlaunch_command = prog\nnum_devices = 1\ndevice_type_1 = a\n' >"$lab/launch.ini"
  printf '[Global]\nName = VolmiCtl\nvid = 0x2fe3\npid = 0x0100\n' >"$lab/a_config.ini"
  cat >"$alone/refused.sh" <<'REFUSED'
lab=$1 out=$2
shift 2
cd "$lab"
"$@" 2>"$out.err" &
pid=$!
# The window, then a dialog of the launcher's over it (not the reason
# beside a list, a tooltip). Without one, the keys go to the window.
has_keyboard() {  # has_keyboard WINDOW
  for _ in $(seq 50); do [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done
  echo "$1 has not the keyboard, $(xdotool getwindowfocus 2>/dev/null) has" >&2
  return 1
}
wid='' dialog=''
for _ in $(seq 600); do
  kill -0 $pid 2>/dev/null || break
  wid=$(xdotool search --all --onlyvisible --pid $pid --name "^Trelk Launcher" 2>/dev/null | head -n 1)
  [ -n "$wid" ] && break
  sleep 0.1
done
for _ in $(seq 100); do
  [ -n "$wid" ] && kill -0 $pid 2>/dev/null || break
  for w in $(xdotool search --onlyvisible --pid $pid 2>/dev/null); do
    xprop -id "$w" WM_TRANSIENT_FOR _NET_WM_WINDOW_TYPE 2>/dev/null | tr '\n' ' ' |
      grep -q "# $(printf '0x%x' "$wid") .*_NET_WM_WINDOW_TYPE_DIALOG" && dialog=$w
  done
  [ -n "$dialog" ] && break
  sleep 0.1
done
if [ -n "$dialog" ]; then
  echo dialog >"$out.seen"
  has_keyboard "$dialog" && echo "dialog has the keyboard" >>"$out.seen"
  xdotool key Escape
fi
if [ -n "$wid" ]; then
  has_keyboard "$wid" && echo "window has the keyboard" >>"$out.seen"
  xdotool key Tab Return
fi
for _ in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end" >&2; kill $pid; }
wait $pid
REFUSED
  refused() {  # refused NAME MODE EXPECTED-ERROR [RUNNER...]
    local name=$1 mode=$2 error=$3
    shift 3
    printf 'other\n' >"$lab/launch_command.sh"
    chmod "$mode" "$lab/launch_command.sh"
    rm -f "$alone/$name".*
    # Away from :99, where other runs of xvfb-run -a race for the same number.
    bounded 120 "the window of $name under Xvfb" xvfb-run -a -n $((200 + RANDOM % 500)) -s "-ac -screen 0 640x480x24" \
      bash "$alone/refused.sh" "$lab" "$alone/$name" "$@" "$launcher"
    status=$?
    last=$(tail -n 1 "$alone/$name.err" 2>/dev/null)
    [ "$(cat "$alone/$name.seen" 2>/dev/null)" = $'dialog\ndialog has the keyboard\nwindow has the keyboard' ]
    check "$name: a dialog over the window has the keyboard, then the window" $? "$(cat "$alone/$name.seen" 2>/dev/null)"
    [ "$status" -eq 1 ]; check "$name: status 1" $? "status $status, last line: $last"
    [ "$last" = "trelk-launcher: Error: $error" ]; check "$name: the error" $? "$last"
    [ "$(cat "$lab/launch_command.sh")" = other ] && [ "$(stat -c %a "$lab/launch_command.sh")" = "$mode" ]
    check "$name: the script untouched" $? "$(stat -c %a "$lab/launch_command.sh")"
  }
  refused "a script with no write bit" 444 "Cannot write launch_command.sh: the file is read-only"
  if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
    chmod 755 "$alone" "$lab"
    refused "another user's script" 644 "Cannot write launch_command.sh: it may not be written: Permission denied" \
      setpriv --reuid=nobody --regid=nogroup --clear-groups
  else
    echo "skip another user's script (needs root, the user nobody and setpriv)"
  fi
  # A launch.ini that breaks the INI rules on line 5: the same refusal,
  # naming the line, and no script is written from what was read above it.
  printf 'additional_args --verbose\n' >>"$lab/launch.ini"
  refused "a launch.ini broken on line 5" 644 "launch.ini, line 5: not an entry, section header or comment: \
additional_args --verbose; nothing is written from a launch.ini read only in part: put that line right and run \
the launcher again"
else
  echo "skip the cancelled window (no window module, xvfb-run or xdotool)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
