#!/usr/bin/env bash
# The built program while its window waits, under Xvfb: a device plugged in
# 3 s after the window opened is offered, proposed in the list nobody
# touched, and written when the user presses Return. A port of other ids,
# there from the start and plugged in beside it, is never opened.
# The ports are pseudo-terminals that libserialport lists as USB ports, made
# in a private mount namespace by bench/usb_ptys.sh (needs root).
#   e2e_hotplug_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "skip: plugging ports in needs root and a private mount namespace"
  exit 77
fi
if [ -z "${TRELK_IN_NAMESPACE:-}" ]; then
  TRELK_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$build"
fi
source "$here/check.sh"
source "$here/../bench/usb_ptys.sh"
source "$here/../scripts/lib/display.sh"
forget_display
work=$(mktemp -d /tmp/trelk-e2e-hotplug-XXXXXX)
xvfb="" pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  usb_ptys_close "$work"
}
trap cleanup EXIT
# The display first, while /dev is still the machine's.
Xvfb -displayfd 8 -screen 0 640x480x24 -nolisten tcp 8> "$work/display" 2>/dev/null &
xvfb=$!
wait_until 30 "Xvfb" test -s "$work/display" || exit 1
export DISPLAY=:$(cat "$work/display")

# Three pseudo-terminals, held open by a helper until the end; one of
# other ids is there from the start.
usb_ptys_open "$build" "$work" 3 || exit 1
usb_pty_plug "$work" ttyOTHER0 1234 5678 "Stand-in ttyOTHER0"

lab=$work/lab
mkdir -p "$lab"
cat > "$lab/launch.ini" <<'INI'
[Commands]
launch_command = prog
launch_file = main
num_devices = 2
device_arg_1 = --pump
device_type_1 = a
device_type_2 = a
INI
write_config "$lab/a_config.ini"
printf 'version = 01.02.03\n[device com:///dev/ttyHOT0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' \
  > "$lab/sim.txt"

# Every opening of a port, traced; the pseudo-terminals have no modem lines,
# which the shim answers for them.
cd "$lab"
# LeakSanitizer cannot run under ptrace: a sanitized build leaves it out here.
strace -f -qq -e trace=open,openat -o "$work/strace.txt" \
  env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" VOLMIBASE_SIM="$lab/sim.txt" LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
  "$build/trelk-launcher" 2> "$work/launcher.err" &
pid=$!
cd - > /dev/null
wid=$(find_window 60 "^Trelk Launcher 0\.1\.5$")
[ -n "$wid" ]; check "the window opens without the device" $? "$(tail -n 3 "$work/launcher.err")"
[ -n "$wid" ] || { xdotool search --name . getwindowname %@ 2>&1 | head -n 5; exit 1; }
has_keyboard() { [ "$(xdotool getwindowfocus 2> /dev/null)" = "$wid" ]; }
wait_until 10 "the window to take the keyboard" has_keyboard || xdotool windowfocus --sync "$wid"

sleep 3
usb_pty_plug "$work" ttyHOT0 2fe3 0100 "Stand-in ttyHOT0"
usb_pty_plug "$work" ttyOTHER1 1234 5678 "Stand-in ttyOTHER1"
plugged=$(date +%s%N)
verified() { [ "$(grep -c 'Device: VolmiCtl' "$work/launcher.err")" -ge 1 ]; }
wait_until 20 "the new port's verification" verified
check "the new port is verified as at the start" $? "$(tail -n 5 "$work/launcher.err")"
echo "verified $(( ($(date +%s%N) - plugged) / 1000000 )) ms after it was plugged in"
sleep 0.5

# Nobody touched the first list: it proposes the new port. Tab, Tab, Return
# presses "Далее".
for key in Tab Tab Return; do xdotool key "$key"; sleep 0.3; done
bounded 20 "the launcher to end after Return" tail --pid=$pid -f /dev/null
wait $pid
check "the launcher exits 0" $? "$(tail -n 3 "$work/launcher.err")"
pid=""
cmp -s "$lab/launch_command.sh" <(printf '\nprog main --pump com:///dev/ttyHOT0 virtual\n')
check "the new port is written for the untouched list" $? "$(od -c "$lab/launch_command.sh" 2> /dev/null | head -n 5)"
grep -q '"/dev/ttyHOT0"' "$work/strace.txt"; check "the new port was opened to verify it" $?
! grep -q '"/dev/ttyOTHER' "$work/strace.txt"
check "no port of other ids is opened" $? "$(grep '"/dev/ttyOTHER' "$work/strace.txt" | head -n 2)"
grep -q "INFO - Port com:///dev/ttyHOT0 appeared" "$work/launcher.err"; check "the log says the port appeared" $?

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
