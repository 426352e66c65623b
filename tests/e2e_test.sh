#!/usr/bin/env bash
# The built program as a user runs it, in a temporary working folder:
# the fast path, no display, no device library, a relocated copy, the
# offscreen platform chosen on the command line, a real click on the
# window's button under Xvfb, the keyboard alone on a bare X server that
# resets when its last client leaves, the user's GL integration, a device
# library that hangs at its start, and devices on serial ports, one of them
# slow and one that hangs.
set -u
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/trelk-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
# The display and the window's platform are the ones each step sets up, never
# the caller's: a QT_QPA_PLATFORM=offscreen from outside would hide the window
# from Xvfb, and scale factors would change its size.
for var in $(compgen -e); do
  case "$var" in QT_* | DISPLAY | XAUTHORITY | WAYLAND_* | XDG_SESSION_TYPE) unset "$var" ;; esac
done
log_line='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - (INFO|WARNING|ERROR) - '

# A lab folder: two devices of one type, a two-line pre-launch command.
lab=$work/lab
write_lab "$lab"
printf 'version = 01.02.03\nmessage.load = 3 stand-in ready\n' > "$lab/sim.txt"
export VOLMIBASE_SIM=$lab/sim.txt

# 1. The fast path: exit 0, file unchanged, no Qt library mapped.
printf '%s' "$fitting" > "$lab/launch_command.sh"
chmod 750 "$lab/launch_command.sh"
bounded 30 "the fast path" env -C "$lab" LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" "$build/trelk-launcher" \
  2> "$work/fast.err"
status=$?
check "fast path exits 0" $status
[ "$(printf '%s' "$fitting")" = "$(cat "$lab/launch_command.sh")" ]; check "fast path leaves the file" $?
[ "$(stat -c %a "$lab/launch_command.sh")" = 750 ]; check "fast path keeps the mode" $?
last=$(tail -n 1 "$work/fast.err" | sed -E 's/^.{19} - //')
[ "$last" = "INFO - Everything is OK. Existing command can be launched." ]; check "fast path last line" $? "$last"
grep -qE "$log_line" "$work/fast.err" && ! grep -vqE "$log_line" "$work/fast.err"; check "every stderr line is a log record" $?
! cat "$work"/ld.* | grep -q 'libQt5'; check "fast path maps no Qt library" $?
rm -f "$work"/ld.*

# 2. No display: a clear error, a nonzero status, the file untouched.
printf 'old\nscript\nother x\n' > "$lab/launch_command.sh"
bounded 30 "the launcher without a display" env -C "$lab" LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" \
  "$build/trelk-launcher" 2> "$work/nodisplay.err"
status=$?
[ $status -ne 0 ] && [ $status -lt 128 ]; check "no display: nonzero status, no crash" $? "status $status"
grep -q "Cannot open a display" "$work/nodisplay.err"; check "no display: clear error" $? "$(tail -n 1 "$work/nodisplay.err")"
grep -q "ssh -X" "$work/nodisplay.err" && grep -q "xvfb-run -a trelk-launcher" "$work/nodisplay.err"
check "no display: the error names ssh -X and xvfb-run" $? "$(tail -n 1 "$work/nodisplay.err")"
[ "$(cat "$lab/launch_command.sh")" = $'old\nscript\nother x' ]; check "no display: file untouched" $?
cat "$work"/ld.* | grep -q 'libQt5Widgets'; check "the window path does load Qt" $?
rm -f "$work"/ld.*

# 3. A relocated copy, started through a symlink, finds its own files.
reloc=$work/opt/trelk
mkdir -p "$reloc" "$work/bin"
cp -r "$build/trelk-launcher" "$build/libtrelk-window.so" "$build/gui" "$build/debian" "$reloc/"
ln -s "$reloc/trelk-launcher" "$work/bin/trelk-launcher"
printf '%s' "$fitting" > "$lab/launch_command.sh"
bounded 30 "the relocated copy" env -C "$lab" "$work/bin/trelk-launcher" 2> "$work/reloc.err"
check "relocated copy runs" $? "$(tail -n 1 "$work/reloc.err")"

# 4. No device library: nonzero status before anything is logged.
rm -rf "$reloc/debian"
bounded 30 "the launcher without its device library" env -C "$lab" "$work/bin/trelk-launcher" 2> "$work/nolib.err"
status=$?
[ $status -ne 0 ] && [ $status -lt 128 ]; check "no device library: nonzero status" $? "status $status"
! grep -qE "$log_line" "$work/nolib.err"; check "no device library: no log line" $?
grep -q "Cannot load the device library" "$work/nolib.err"; check "no device library: says so" $?
cp -r "$build/debian" "$reloc/"

# 4b. The program's own folder unknown (/proc hidden in a private mount
# namespace): a clear error at start-up, and a device library planted in the
# working folder is never loaded.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$lab/debian"
  cp "$build/debian/libvolmibase.so" "$lab/debian/"
  printf '%s' "$fitting" > "$lab/launch_command.sh"
  (cd "$lab" && env -u DISPLAY VOLMIBASE_SIM_TRACE="$work/planted.trace" LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ldp" \
    unshare --mount sh -c 'mount -t tmpfs none /proc && exec "$0"' "$build/trelk-launcher" 2> "$work/noproc.err")
  status=$?
  [ $status -ne 0 ] && [ $status -lt 128 ]; check "no own folder: nonzero status, no crash" $? "status $status"
  grep -q "The program's own folder cannot be found" "$work/noproc.err"; check "no own folder: says so" $? "$(cat "$work/noproc.err")"
  ! cat "$work"/ldp.* | grep -q 'libvolmibase'; check "no own folder: no device library loaded" $?
  [ ! -s "$work/planted.trace" ]; check "no own folder: the planted library never ran" $?
  [ "$(printf '%s' "$fitting")" = "$(cat "$lab/launch_command.sh")" ]; check "no own folder: file untouched" $?
  rm -rf "$lab/debian" "$work"/ldp.*
else
  echo "skip no own folder (hiding /proc needs root)"
fi

# 4c. A device library whose start-up, or the log function's registration,
# never returns: status 1 within launch.ini's deadline (plus a second), an
# error that names the call, nothing logged, the script untouched.
printf '%s' "$fitting" > "$lab/launch_command.sh"
cp "$lab/launch.ini" "$work/launch.ini"
printf 'device_timeout = 1\n' >> "$lab/launch.ini"
for call in load set_logging_callback; do
  printf 'delay.%s = hang\n' "$call" > "$work/hang.txt"
  start=$(date +%s%N)
  bounded 30 "the launcher with a library that hangs in $call" env -C "$lab" VOLMIBASE_SIM="$work/hang.txt" \
    "$build/trelk-launcher" 2> "$work/hang-$call.err"
  status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  [ $status -eq 1 ]; check "library hangs in $call: status 1" $? "status $status"
  [ $took -lt 2000 ]; check "library hangs in $call: ends within the deadline and a second" $? "$took ms"
  case $call in load) what="loading $build/debian/libvolmibase.so" ;; *) what=volmibase_$call ;; esac
  [ "$(cat "$work/hang-$call.err")" = "trelk-launcher: Cannot load the device library: The device library does not answer: $what has not returned after 1 s" ]
  check "library hangs in $call: the error names the call and the time" $? "$(cat "$work/hang-$call.err")"
  [ "$(printf '%s' "$fitting")" = "$(cat "$lab/launch_command.sh")" ]; check "library hangs in $call: script untouched" $?
done
cp "$work/launch.ini" "$lab/launch.ini"

# 5. The command line reaches Qt: "-platform offscreen" needs no display.
# The window then waits for a click that cannot come, so it is stopped once
# Qt has loaded the offscreen platform.
rm -f "$lab/launch_command.sh"
env -C "$lab" "$build/trelk-launcher" -platform offscreen 2> "$work/offscreen.err" &
pid=$!
offscreen_up() { ! kill -0 $pid 2>/dev/null || grep -qs libqoffscreen.so "/proc/$pid/maps"; }
wait_until 30 "the launcher to load Qt's offscreen platform" offscreen_up
grep -qs libqoffscreen.so "/proc/$pid/maps"
check "-platform offscreen on the command line reaches Qt" $? "$(tail -n 2 "$work/offscreen.err")"
kill -0 $pid 2>/dev/null; check "-platform offscreen: the window waits for the user" $?
kill $pid 2>/dev/null
bounded 10 "the launcher to stop after SIGTERM" tail --pid=$pid -f /dev/null
[ ! -e "$lab/launch_command.sh" ]; check "-platform offscreen: nothing written without the button" $?

# 6. Under Xvfb: the window, a screenshot, a real click on the button. A
# decoy gui/icon.png in the working folder must not become the window's icon.
mkdir -p "$lab/gui"
convert -size 7x5 xc:red "png:$lab/gui/icon.png"
icon_size=$(identify -format '%w x %h' "$reloc/gui/icon.png")
cat > "$work/click.sh" <<CLICK
cd "$lab"
"$work/bin/trelk-launcher" 2> "$work/click.err" &
pid=\$!
wid=; for _ in \$(seq 300); do wid=\$(xdotool search --name "Trelk Launcher 0.1.5" 2>/dev/null | head -n 1); [ -n "\$wid" ] && break; sleep 0.2; done
[ -n "\$wid" ] || { echo "TIMEOUT after 60 s waiting for the window on Xvfb" >&2; kill \$pid; exit 3; }
sleep 1
xdotool getwindowgeometry "\$wid" > "$work/geometry"
xprop -id "\$wid" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' > "$work/icon"
import -window root -crop 300x200+0+0 "$build/window-screenshot.png"
xdotool mousemove --window "\$wid" 150 178 click 1
for i in \$(seq 200); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -0 \$pid 2>/dev/null && { echo "TIMEOUT after 20 s waiting for the launcher to end after the click" >&2; kill \$pid; }
wait \$pid
CLICK
bounded 120 "the window session under Xvfb" bash "$xvfb_session" -screen 0 640x480x24 -- bash "$work/click.sh"
status=$?
check "click: launcher exits 0" $status "$(tail -n 3 "$work/click.err" 2>/dev/null)"
[ -f "$lab/launch_command.sh" ] && cmp -s "$lab/launch_command.sh" <(printf '%s' "$fitting"); check "click: file written byte for byte" $? "$(od -c "$lab/launch_command.sh" 2>/dev/null | head -5)"
last=$(tail -n 1 "$work/click.err" 2>/dev/null | sed -E 's/^.{19} - //')
[ "$last" = "INFO - Make new command file" ]; check "click: last line" $? "$last"
grep -q "Geometry: 300x200" "$work/geometry" 2>/dev/null; check "click: window is 300 x 200" $?
[ "$(cat "$work/icon" 2>/dev/null)" = "Icon ($icon_size)" ]; check "click: icon from the data directory" $? "$(cat "$work/icon" 2>/dev/null) (want Icon ($icon_size))"
[ -s "$build/window-screenshot.png" ]; check "click: screenshot kept in build/" $?

# And the next run finds the chosen pseudo-URLs still there.
bounded 30 "the second run" env -C "$lab" "$build/trelk-launcher" 2> "$work/again.err"
check "second run exits 0" $?
tail -n 1 "$work/again.err" | grep -q "Everything is OK. Existing command can be launched."; check "second run takes the fast path" $?

# 7. A bare X server (a kiosk): no window manager, and no -noreset, so the
# server resets when its last client leaves; -terminate makes that reset an
# exit that nobody can miss. The user does the whole job from the keyboard.
start_xvfb "$work/bare-x.err" -terminate || echo "TIMEOUT after 30 s waiting for the bare X server" >&2
n=$DISPLAY_N
printf 'old\nscript\nother x\n' > "$lab/launch_command.sh"
rm -f "$lab/gui/icon.png"
env -C "$lab" -u XDG_RUNTIME_DIR DISPLAY=:$n "$build/trelk-launcher" 2> "$work/bare.err" &
pid=$!
# No other client may come and go before Qt has connected, or the server
# would end for that one: xdotool looks only once Qt's X plugin is loaded
# and has had a moment to connect.
qt_x_loaded() { ! kill -0 $pid 2>/dev/null || grep -qs libqxcb.so "/proc/$pid/maps"; }
wait_until 30 "the launcher to load Qt's X plugin" qt_x_loaded
sleep 1
window_up() { ! kill -0 $pid 2>/dev/null || DISPLAY=:$n xdotool search --name "Trelk Launcher 0.1.5" > "$work/wid" 2>/dev/null; }
wait_until 30 "the window on the bare X server" window_up
wid=$(head -n 1 "$work/wid" 2>/dev/null)
kill -0 $pid 2>/dev/null; check "bare X server: the window opens" $? "$(tail -n 2 "$work/bare.err")"
if [ -n "$wid" ] && kill -0 $pid 2>/dev/null; then
  # libGL itself comes with Qt's GUI library; Qt's GLX integration and
  # the Mesa driver it would pull in are what the window must not load.
  ! grep -qE 'libqxcb-glx-integration|libGLX_mesa|_dri\.so' "/proc/$pid/maps"
  check "the window loads no OpenGL" $? "$(grep -oE '[^/]*(glx|GLX|dri)[^/]*\.so[.0-9]*' "/proc/$pid/maps" | sort -u | tr '\n' ' ')"
  # Lists of ports nobody has: "virtual" and "none" each; the first
  # proposes "virtual", the second "none". Down, Tab, Up, Tab, Return
  # answers "none" and "virtual" only if no key is lost.
  # Nobody else is there to give the window the keyboard.
  has_keyboard() { [ "$(DISPLAY=:$n xdotool getwindowfocus 2>/dev/null)" = "$wid" ]; }
  wait_until 10 "the window to take the keyboard" has_keyboard
  check "bare X server: the window takes the keyboard itself" $?
  has_keyboard || DISPLAY=:$n xdotool windowfocus --sync "$wid"
  sleep 0.3
  for key in Down Tab Up Tab Return; do DISPLAY=:$n xdotool key $key; sleep 0.2; done
  wait_until 20 "the launcher to end after Return" sh -c "! kill -0 $pid 2>/dev/null"
fi
kill $pid 2>/dev/null
wait $pid
check "keyboard only: launcher exits 0" $? "$(tail -n 3 "$work/bare.err")"
cmp -s "$lab/launch_command.sh" <(printf 'cd /lab\nexport X=1\nprog main --pump none virtual\n')
check "keyboard only: the keys' answer is written" $? "$(cat "$lab/launch_command.sh")"
! grep -q 'QStandardPaths' "$work/bare.err"; check "Qt's notes about the session stay out of the info log" $? "$(grep QStandardPaths "$work/bare.err")"
kill $xpid 2>/dev/null
wait $xpid 2>/dev/null

# 8. A GL integration the user chose is still Qt's to load.
rm -f "$lab/launch_command.sh"
cat > "$work/gl.sh" <<GL
cd "$lab"
QT_XCB_GL_INTEGRATION=xcb_glx "$build/trelk-launcher" 2> "$work/gl.err" &
pid=\$!
for _ in \$(seq 300); do [ -n "\$(xdotool search --name "Trelk Launcher 0.1.5" 2>/dev/null)" ] && break; sleep 0.2; done
grep -q libqxcb-glx-integration /proc/\$pid/maps; status=\$?
kill \$pid
exit \$status
GL
if [ -e "$(dirname "$(find /usr/lib -name libqxcb.so -path '*platforms*' 2>/dev/null | head -n 1)")/../xcbglintegrations/libqxcb-glx-integration.so" ]; then
  bounded 90 "the window with the user's GL integration" bash "$xvfb_session" -screen 0 640x480x24 -- \
    bash "$work/gl.sh"
  check "QT_XCB_GL_INTEGRATION set by the user is kept" $?
else
  echo "skip the user's GL integration (Qt's GLX integration is not installed)"
fi

# 9. Devices on serial ports that libserialport lists as USB ports
# (pseudo-terminals, in a private mount namespace; bench/usb_ptys.sh): a
# pump of type a on ttyHANG0, a valve of type b on ttyHANG1. A slow pump
# that answers within its deadline takes the fast path as today. A valve
# that blocks in open: the window appears within the deadline and a second,
# offers the pump found before it, and Return on "Далее" (after the error
# dialog) writes the script; the launcher ends at once with status 0 and
# leaves the log function registered.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null && [ -x "$build/bench/trelk-bench-ptys" ]; then
  hang=$work/hang
  mkdir -p "$hang/lab"
  printf '%s\n' '[Commands]' 'launch_command = prog' 'launch_file = main' 'num_devices = 2' \
    'device_arg_1 = --pump' 'device_type_1 = a' 'device_arg_2 = --valve' 'device_type_2 = b' \
    'device_timeout = 2' 'pre_launch_command = cd /lab' '    export X=1' > "$hang/lab/launch.ini"
  write_config "$hang/lab/a_config.ini" 2fe3 0100
  write_config "$hang/lab/b_config.ini" 2fe3 0200
  device() { printf '[device com:///dev/%s]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n%s' "$1" "${2:-}"; }
  { echo 'version = 01.02.03'; device ttyHANG0 $'delay = 0.3\n'; device ttyHANG1; } > "$hang/slow.txt"
  { echo 'version = 01.02.03'; device ttyHANG0; device ttyHANG1 $'delay.open = hang\n'; } > "$hang/blocked.txt"
  start_xvfb "$hang/x.err" -noreset || echo "TIMEOUT after 30 s waiting for the X server for the hanging device" >&2
  n=$DISPLAY_N
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cat > "$hang/scene.sh" <<SCENE
set -u
source "$src/bench/usb_ptys.sh"
trap 'exec 9>&-; wait; umount "$hang/pts"' EXIT
usb_ptys "$build" "$hang" ttyHANG0:2fe3:0100 ttyHANG1:2fe3:0200
cd "$hang/lab"
export DISPLAY=:$n
run() { LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" VOLMIBASE_SIM="$hang/\$1.txt" \
  VOLMIBASE_SIM_TRACE="$hang/\$1.trace" "$build/trelk-launcher" 2> "$hang/\$1.err"; }

printf 'cd /lab\nexport X=1\nprog main --pump com:///dev/ttyHANG0 --valve virtual\n' > launch_command.sh
run slow
echo "slow \$?" > "$hang/statuses"

rm -f launch_command.sh
start=\$(date +%s%N)
run blocked &
pid=\$!
for _ in \$(seq 600); do
  xdotool search --onlyvisible --name '^Trelk Launcher 0\.1\.5\$' > "$hang/wid" 2>/dev/null && break
  kill -0 \$pid 2>/dev/null || break
  sleep 0.1
done
echo \$((((\$(date +%s%N) - start) / 1000000))) > "$hang/shown_ms"
if [ -s "$hang/wid" ]; then
  sleep 1
  for key in Return Tab Tab Return; do xdotool key \$key; sleep 0.3; done
fi
for _ in \$(seq 100); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
ended=\$(kill -0 \$pid 2>/dev/null && echo no || echo yes)
kill \$pid 2>/dev/null
wait \$pid
echo "blocked \$? \$ended" >> "$hang/statuses"

# trelk-ports in the same lab: it ends, and names the port and the call.
for form in text json; do
  opt=; [ \$form = json ] && opt=--json
  start=\$(date +%s%N)
  timeout 60 env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" VOLMIBASE_SIM="$hang/blocked.txt" \
    "$build/trelk-ports" \$opt > "$hang/ports.\$form" 2> "$hang/ports-\$form.err"
  echo "ports-\$form \$? \$((((\$(date +%s%N) - start) / 1000000)))" >> "$hang/statuses"
done
SCENE
  bounded 180 "the hanging device's scene" unshare --mount bash "$hang/scene.sh"
  kill $xpid 2>/dev/null
  wait $xpid 2>/dev/null

  grep -q '^slow 0$' "$hang/statuses"; check "slow device: the fast path, status 0" $? "$(cat "$hang/statuses"; tail -n 3 "$hang/slow.err")"
  last=$(tail -n 1 "$hang/slow.err" | sed -E 's/^.{19} - //')
  [ "$last" = "INFO - Everything is OK. Existing command can be launched." ]; check "slow device: accepted as today" $? "$last"
  shown=$(cat "$hang/shown_ms" 2>/dev/null)
  [ -s "$hang/wid" ]; check "blocked in open: the window appears" $? "$(tail -n 3 "$hang/blocked.err")"
  # A sanitized build starts its window slower: TRELK_E2E_SLACK_MS gives it room.
  [ -n "$shown" ] && [ "$shown" -le $((3000 + ${TRELK_E2E_SLACK_MS:-0})) ]
  check "blocked in open: the window within the deadline and a second ($shown ms)" $?
  grep -q '^blocked 0 yes$' "$hang/statuses"; check "blocked in open: \"Далее\" ends it at once, status 0" $? "$(cat "$hang/statuses")"
  cmp -s "$hang/lab/launch_command.sh" <(printf 'cd /lab\nexport X=1\nprog main --pump com:///dev/ttyHANG0 --valve none\n')
  check "blocked in open: the script has the pump found before it" $? "$(cat "$hang/lab/launch_command.sh" 2>/dev/null)"
  grep -q ' - ERROR - The device library does not answer: volmibase_open_device for com:///dev/ttyHANG1 has not returned after 2 s$' "$hang/blocked.err"
  check "blocked in open: the error line names the port, the call and the time" $? "$(grep ERROR "$hang/blocked.err")"
  last=$(tail -n 1 "$hang/blocked.err" | sed -E 's/^.{19} - //')
  [ "$last" = "INFO - Make new command file" ]; check "blocked in open: last line" $? "$last"
  ! grep -q 'logging_callback null' "$hang/blocked.trace"; check "blocked in open: the log function stays registered" $?
  for form in text json; do
    read -r _ status took < <(grep "^ports-$form " "$hang/statuses")
    [ "${status:-}" = 1 ] && [ "${took:-99999}" -le 8000 ]
    check "trelk-ports ($form) with a hung device ends at its deadlines, status 1" $? "status ${status:-?} after ${took:-?} ms"
    grep -q 'The device library does not answer: volmibase_open_device for com:///dev/ttyHANG1 has not returned after 2 s' "$hang/ports.$form"
    check "trelk-ports ($form) names the port and the call that hung" $? "$(cat "$hang/ports.$form")"
    grep -q 'ttyHANG0' "$hang/ports.$form"; check "trelk-ports ($form) goes on with the listing" $?
  done
else
  echo "skip the hanging device (its serial ports need root, a private mount namespace and build/bench)"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
