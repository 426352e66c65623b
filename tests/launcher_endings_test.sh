#!/usr/bin/env bash
# The built program's own endings: --help and --version, answered before it
# loads anything (run from a folder with no device library beside it), and a
# window with no devices under Xvfb, whose button writes the script.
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

# Qt's own options, with one dash or two, still run the launcher (which
# then misses its device library here); the value of one is not an option.
for args in "-display :99" "--display :99" "-platform offscreen" "--platform offscreen" "--style=fusion" \
  "-reverse" "-qwindowtitle --title" "-unknown-to-all"; do
  read -r -a argv <<<"$args"
  out=$(./trelk-launcher "${argv[@]}" 2>&1); status=$?
  [ "$status" -eq 1 ] && grep -q "Cannot load the device library" <<<"$out"
  check "$args still runs the launcher" $? "status $status: $out"
done
# A mistyped option of its own is said, with the usage, before anything is loaded.
for arg in --verison --platfrom; do
  out=$(./trelk-launcher -display :99 "$arg" 2>&1 >/dev/null); status=$?
  [ "$status" -eq 1 ] && [ "$(head -n 1 <<<"$out")" = "trelk-launcher: unknown option $arg" ] &&
    grep -q '^Usage: trelk-launcher' <<<"$out"
  check "$arg: an error with the usage, status 1" $? "status $status: $out"
done

# A bare -- ends the options: it and what follows (an option of ours
# included) run the launcher, which then misses its device library here.
for args in "--" "-- --verison" "-- --help" "-display :99 -- -platform offscreen"; do
  read -r -a argv <<<"$args"
  out=$(./trelk-launcher "${argv[@]}" 2>&1); status=$?
  [ "$status" -eq 1 ] && grep -q "Cannot load the device library" <<<"$out" && ! grep -q '^Usage' <<<"$out"
  check "$args: the end of the options, the launcher runs" $? "status $status: $out"
done

# A value that is not what it must be ends the run before any window,
# naming the file and the line to change.
bad=$alone/bad-value-lab
mkdir "$bad"
printf '[Commands]\nlaunch_command = prog\nNum_Devices = two\n' >"$bad/launch.ini"
printf 'keep\n' >"$bad/launch_command.sh"
out=$(cd "$bad" && env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" 2>&1); status=$?
[ "$status" -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = "trelk-launcher: Invalid value: launch.ini, line 3: 'num_devices' in section 'Commands' is not a usable integer: 'two'" ]
check "a bad num_devices names the file and the line" $? "status $status: $(tail -n 1 <<<"$out")"
[ "$(cat "$bad/launch_command.sh")" = keep ]; check "a bad num_devices: the script untouched" $?

# A platform Qt has no plugin for: Qt would abort (status 134); the run
# ends with a message and status 1 instead, the script untouched.
if [ -e "$(dirname "$launcher")/libtrelk-window.so" ]; then
  noplugin=$alone/no-plugin-lab
  mkdir "$noplugin"
  printf '[Commands]\nlaunch_command = prog\nnum_devices = 0\n' >"$noplugin/launch.ini"
  printf 'other\n' >"$noplugin/launch_command.sh"
  out=$(cd "$noplugin" && env QT_QPA_PLATFORM=nonexistent "$launcher" 2>&1 </dev/null); status=$?
  [ "$status" -eq 1 ] && grep -q "Qt has no platform plugin named nonexistent here" <<<"$out"
  check "QT_QPA_PLATFORM=nonexistent: a message and status 1" $? "status $status: $(tail -n 2 <<<"$out")"
  [ "$(cat "$noplugin/launch_command.sh")" = other ]; check "QT_QPA_PLATFORM=nonexistent: the script untouched" $?
fi

# No launch.ini: nothing to write a script from; the run ends before any
# window, naming the file, and writes nothing.
empty=$alone/no-ini-lab
mkdir "$empty"
out=$(cd "$empty" && bounded 60 "the launcher without launch.ini" env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" 2>&1 </dev/null); status=$?
[ "$status" -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = "trelk-launcher: Error: no launch.ini in $empty: run it in the lab folder; nothing is written without launch.ini" ]
check "no launch.ini: an error naming it, status 1" $? "status $status: $(tail -n 1 <<<"$out")"
[ -z "$(ls -A "$empty")" ]; check "no launch.ini: nothing written" $? "$(ls -A "$empty")"

# No devices and a script that does not fit: the window holds only its
# button, and pressing it writes the script of the command alone, which the
# next run keeps.
if [ -e "$(dirname "$launcher")/libtrelk-window.so" ] && command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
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
wid=; for _ in \$(seq 300); do wid=\$(xdotool search --name "Trelk Launcher" 2>/dev/null | head -n 1); [ -n "\$wid" ] && break; sleep 0.2; done
[ -n "\$wid" ] || { echo "TIMEOUT after 60 s waiting for the window on Xvfb" >&2; kill \$pid; exit 124; }
sleep 1
xdotool mousemove --window "\$wid" 150 178 click 1
for i in \$(seq 200); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -0 \$pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end" >&2; kill \$pid; }
wait \$pid
PRESS
  timeout -k 5 120 bash "$xvfb_session" -screen 0 640x480x24 -- bash "$alone/press.sh"
  status=$?
  last=$(tail -n 1 "$alone/press.err" 2>/dev/null | sed -E 's/^.{19} - //')
  [ "$status" -eq 0 ]; check "no devices: the button ends with status 0" $? "status $status, last line: $last"
  [ "$last" = "INFO - Make new command file" ]; check "no devices: last line" $? "$last"
  [ "$(cat "$lab/launch_command.sh")" = $'\nprog' ]; check "no devices: the script is the command alone" $? \
    "$(od -c "$lab/launch_command.sh" | head -n 3)"
  (cd "$lab" && "$launcher" 2>"$alone/press-again.err" </dev/null)
  again=$?
  [ "$again" -eq 0 ] && tail -n 1 "$alone/press-again.err" | grep -q "Everything is OK. Existing command can be launched."
  check "no devices: the next run keeps it" $? "status $again, $(tail -n 1 "$alone/press-again.err")"

  # Escape in the window cancels as closing it does, from the button (no
  # devices) and from a list (one device, whose ids no port has). No window
  # manager: the window takes the keyboard itself.
  cat >"$alone/escape.sh" <<'ESCAPE'
cd "$1"
"$2" 2> "$3" &
pid=$!
wid=; for _ in $(seq 300); do wid=$(xdotool search --name "Trelk Launcher" 2>/dev/null | head -n 1); [ -n "$wid" ] && break; sleep 0.2; done
[ -n "$wid" ] || { echo "TIMEOUT after 60 s waiting for the window on Xvfb" >&2; kill $pid; exit 124; }
for _ in $(seq 50); do [ "$(xdotool getwindowfocus 2>/dev/null)" = "$wid" ] && break; sleep 0.1; done
sleep 0.3
xdotool key Escape
for i in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end after Escape" >&2; kill $pid; }
wait $pid
ESCAPE
  escape_lab=$alone/escape-lab
  mkdir "$escape_lab"
  printf '[Global]\nName = VolmiCtl\nvid = 0x2fe3\npid = 0x0100\n' >"$escape_lab/a_config.ini"
  for devices in 0 1; do
    printf '[Commands]\nlaunch_command = prog\nnum_devices = %s\ndevice_type_1 = a\n' $devices >"$escape_lab/launch.ini"
    printf 'other\n' >"$escape_lab/launch_command.sh"
    bounded 120 "the window under Xvfb for Escape" bash "$xvfb_session" -screen 0 640x480x24 -- \
      bash "$alone/escape.sh" "$escape_lab" "$launcher" "$alone/escape.err"
    status=$?
    last=$(tail -n 1 "$alone/escape.err" 2>/dev/null | sed -E 's/^.{19} - //')
    [ "$status" -eq 2 ] && [ "$last" = "INFO - Incorrect manual device setup. Exiting..." ]
    check "Escape with $devices devices: cancelled, status 2" $? "status $status, last line: $last"
    [ "$(cat "$escape_lab/launch_command.sh")" = other ]; check "Escape with $devices devices: the script untouched" $?
  done

  # A script that may not be written: the window opens with a dialog that
  # has the keyboard; Escape closes it and gives the window the keyboard
  # back, Tab and Return press the button, and the run ends with the error,
  # the script as it was. A script with no write bit at all, a named pipe
  # in its place, and, as a user, root's script. One device, whose ids no
  # port has: nothing is opened, and its list holds "virtual" and "none".
  # -ac lets the user reach root's X server.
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
    rm -f "$lab/launch_command.sh"
    if [ "$mode" = fifo ]; then
      mkfifo "$lab/launch_command.sh"
    else
      printf 'other\n' >"$lab/launch_command.sh"
      chmod "$mode" "$lab/launch_command.sh"
    fi
    rm -f "$alone/$name".*
    bounded 120 "the window of $name under Xvfb" bash "$xvfb_session" -ac -screen 0 640x480x24 -- \
      bash "$alone/refused.sh" "$lab" "$alone/$name" "$@" "$launcher"
    status=$?
    last=$(tail -n 1 "$alone/$name.err" 2>/dev/null)
    [ "$(cat "$alone/$name.seen" 2>/dev/null)" = $'dialog\ndialog has the keyboard\nwindow has the keyboard' ]
    check "$name: a dialog over the window has the keyboard, then the window" $? "$(cat "$alone/$name.seen" 2>/dev/null)"
    [ "$status" -eq 1 ]; check "$name: status 1" $? "status $status, last line: $last"
    [ "$last" = "trelk-launcher: Error: $error" ]; check "$name: the error" $? "$last"
    if [ "$mode" = fifo ]; then
      [ -p "$lab/launch_command.sh" ]
    else
      [ "$(cat "$lab/launch_command.sh")" = other ] && [ "$(stat -c %a "$lab/launch_command.sh")" = "$mode" ]
    fi
    check "$name: the script untouched" $? "$(stat -c %a "$lab/launch_command.sh")"
  }
  refused "a script with no write bit" 444 "Cannot write launch_command.sh: \
the file is read-only: make it writable (chmod u+w launch_command.sh) and run the launcher again"
  refused "a named pipe in the script's place" fifo "Cannot write launch_command.sh: \
it is a named pipe (FIFO), not a regular file: remove it, so that the script can be written there"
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
  echo "skip the cancelled window (no window module, Xvfb or xdotool)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
