#!/usr/bin/env bash
# The built program with two pumps of one type in two roles, on serial ports
# that libserialport lists as USB ports (pseudo-terminals in a private mount
# namespace, bench/usb_ptys.sh), each pump known by its port's USB serial
# number: an old script is learnt on the fast path, the same pair keeps it
# without writing anything, a swap is asked about, a hand-edited script is
# kept, a swap is followed when launch.ini asks for it, a changed launch.ini
# reaches the script the launcher wrote, a lab folder the user may not
# write gives one warning, a type without its config file opens nothing, and
# a port whose name sh would run is neither followed nor kept.
#   e2e_devices_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null || [ ! -x "$build/bench/trelk-bench-ptys" ]; then
  echo "skip: its serial ports need root, a private mount namespace and build/bench"
  exit 0
fi
if [ -z "${TRELK_IN_OWN_MOUNTS:-}" ]; then
  # The X server for the click, outside the private mounts (its /dev is bare).
  xpid=""
  if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
    source "$src/tests/check.sh"
    start_xvfb /dev/null -noreset
    export TRELK_CLICK_DISPLAY=:$DISPLAY_N
  fi
  TRELK_IN_OWN_MOUNTS=1 unshare --mount bash "${BASH_SOURCE[0]}" "$@"
  status=$?
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  exit $status
fi
source "$src/tests/check.sh"
source "$src/bench/usb_ptys.sh"
work=$(mktemp -d /tmp/trelk-e2e-devices-XXXXXX)
trap 'usb_ptys_close "$work"' EXIT
# No display: a run that would show the window ends with status 1 instead.
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

usb_ptys "$build" "$work" ttyPUMP0:2fe3:0100 ttyPUMP1:2fe3:0100 ttyS0:-:-
usb_serial() { echo "$2" > "$work/sys/devices/usb1/1-$1/serial"; }
usb_serial 0 A1
usb_serial 1 B2

lab=$work/lab
mkdir -p "$lab"
cat > "$lab/launch.ini" <<'INI'
[Commands]
launch_command = prog
num_devices = 2
device_arg_1 = --first
device_type_1 = a
device_arg_2 = --second
device_type_2 = a
additional_args = --log-level info
pre_launch_command = cd /lab
    export LAB_MODE=demo
INI
cp "$lab/launch.ini" "$work/launch.ini"
write_config "$lab/a_config.ini"
printf 'version = 01.02.03\n' > "$lab/sim.txt"
for port in ttyPUMP0 ttyPUMP1; do
  printf '[device com:///dev/%s]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' $port >> "$lab/sim.txt"
done
script() {  # script FIRST SECOND [MODE]
  printf 'cd /lab\nexport LAB_MODE=%s\nprog --first com:///dev/%s --second com:///dev/%s --log-level info\n' \
    "${3:-demo}" "$1" "$2"
}
run() {  # run NAME [PREFIX...]: the launcher in the lab, its log in NAME.err
  local name=$1
  shift
  (cd "$lab" && bounded 60 "the launcher ($name)" "$@" env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
    VOLMIBASE_SIM="$lab/sim.txt" VOLMIBASE_SIM_TRACE="$work/$name.trace" "$build/trelk-launcher" \
    2> "$work/$name.err" < /dev/null)
}
last_line() { tail -n 1 "$work/$1.err" | sed -E 's/^.{19} - //'; }
said() { grep -qF -- " - INFO - $2" "$work/$1.err"; }

verified() { grep -c ' - INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3$' "$work/$1.err"; }

# 1. An old script, no launch_devices.ini: the fast path, and the pair is learnt.
script ttyPUMP0 ttyPUMP1 > "$lab/launch_command.sh"
# LeakSanitizer cannot run under ptrace: a sanitized build leaves it out here.
run learn strace -f -qq -e trace=open,openat -o "$work/learn.strace" \
  env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
check "old script: status 0" $? "$(tail -n 3 "$work/learn.err")"
# One search for the type of both pumps: each port opened once, each pump
# opened twice by the library (on construction, then verified), and logged once.
[ "$(grep -c '"/dev/ttyPUMP0"' "$work/learn.strace")" = 1 ] && [ "$(grep -c '"/dev/ttyPUMP1"' "$work/learn.strace")" = 1 ]
check "old script: each port opened once" $? "$(grep '"/dev/ttyPUMP' "$work/learn.strace")"
[ "$(grep -c '^open ' "$work/learn.trace")" = 4 ]; check "old script: each pump verified once" $? "$(grep '^open ' "$work/learn.trace")"
[ "$(verified learn)" = 2 ]; check "old script: each verification logged once" $? "$(grep 'Device:' "$work/learn.err")"
[ "$(last_line learn)" = "INFO - Everything is OK. Existing command can be launched." ]
check "old script: the fast path" $? "$(last_line learn)"
! grep -q WARNING "$work/learn.err"; check "old script: no warning" $? "$(grep WARNING "$work/learn.err")"
grep -qx 'usb_serial = A1' "$lab/launch_devices.ini" && grep -qx 'usb_serial = B2' "$lab/launch_devices.ini"
check "old script: both pumps remembered by their USB serial" $? "$(cat "$lab/launch_devices.ini" 2>/dev/null)"
opens_learnt=$(grep -c '^open ' "$work/learn.trace")

# 2. The same pair, unmoved: the fast path, with the same calls, writing nothing.
touch -d '2001-01-01' "$lab/launch_devices.ini"
run again
check "unmoved: status 0" $?
[ "$(last_line again)" = "INFO - Everything is OK. Existing command can be launched." ]; check "unmoved: the fast path" $?
[ "$(stat -c %Y "$lab/launch_devices.ini")" = "$(date -d '2001-01-01' +%s)" ]
check "unmoved: launch_devices.ini not written" $?
[ "$(grep -c '^open ' "$work/again.trace")" = "$opens_learnt" ]; check "unmoved: no more library openings" $?

# 3. The cables swapped on the hub: asked about (here: no display, status 1).
usb_serial 0 B2
usb_serial 1 A1
run swapped
status=$?
[ $status -eq 1 ]; check "swapped: the window is needed" $? "status $status"
said swapped "Device 1 (--first) on com:///dev/ttyPUMP0 is USB serial B2, not the one it was given, USB serial A1"
check "swapped: the log names the role, the port and both serial numbers" $? "$(grep INFO "$work/swapped.err" | tail -n 3)"
said swapped "Ask user for device URLs"; check "swapped: the user is asked" $?
cmp -s "$lab/launch_command.sh" <(script ttyPUMP0 ttyPUMP1); check "swapped: the script untouched" $?
# trelk-ports gives the launcher's verdict, in its words.
(cd "$lab" && bounded 60 "trelk-ports (swapped)" env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
  VOLMIBASE_SIM="$lab/sim.txt" "$build/trelk-ports" > "$work/ports-swapped.out" 2> "$work/ports-swapped.err" < /dev/null)
status=$?
[ $status -eq 1 ]; check "swapped: trelk-ports says the launcher would ask" $? "status $status"
grep -qxF "  would not be kept: Device 1 (--first) on com:///dev/ttyPUMP0 is USB serial B2, not the one it was given, USB serial A1" \
  "$work/ports-swapped.out"
check "swapped: trelk-ports names the role, the port and both serials" $? "$(grep -A2 '^Launch script' "$work/ports-swapped.out")"

# 3b. The same under X: the window, and a real click on its button; what
# the user confirmed is remembered, and the next run takes the fast path.
if [ -n "${TRELK_CLICK_DISPLAY:-}" ]; then
  run clicked env DISPLAY="$TRELK_CLICK_DISPLAY" &
  pid=$!
  wid=$(DISPLAY=$TRELK_CLICK_DISPLAY find_window 60 '^Trelk Launcher 0\.1\.5$' --onlyvisible)
  [ -n "$wid" ]; check "swapped under X: the window opens" $? "$(tail -n 3 "$work/clicked.err")"
  sleep 1
  [ -n "$wid" ] && DISPLAY=$TRELK_CLICK_DISPLAY xdotool mousemove --window "$wid" 150 178 click 1
  wait $pid
  check "swapped under X: the click ends it with status 0" $? "$(tail -n 3 "$work/clicked.err")"
  [ "$(last_line clicked)" = "INFO - Make new command file" ]; check "swapped under X: last line" $? "$(last_line clicked)"
  # The check's one search, and the window's one.
  [ "$(verified clicked)" = 4 ]; check "swapped under X: each pump verified once by the check and once by the window" $? \
    "$(grep -E 'Device:|Ask user' "$work/clicked.err")"
  run confirmed
  [ "$(last_line confirmed)" = "INFO - Everything is OK. Existing command can be launched." ]
  check "swapped under X: the user's choice is kept on the next run" $? "$(grep INFO "$work/confirmed.err" | tail -n 3)"
  # Swapped back: the window proposes each pump where it is now, and the
  # keyboard alone takes the proposal (Tab, Tab to the button, Return).
  usb_serial 0 A1
  usb_serial 1 B2
  run proposed env DISPLAY="$TRELK_CLICK_DISPLAY" &
  pid=$!
  wid=$(DISPLAY=$TRELK_CLICK_DISPLAY find_window 60 '^Trelk Launcher 0\.1\.5$' --onlyvisible)
  [ -n "$wid" ]; check "swapped back under X: the window opens" $? "$(tail -n 3 "$work/proposed.err")"
  sleep 1
  [ -n "$wid" ] && DISPLAY=$TRELK_CLICK_DISPLAY xdotool windowfocus --sync "$wid" key --delay 100 Tab Tab Return
  wait $pid
  check "swapped back under X: Return ends it with status 0" $? "$(tail -n 3 "$work/proposed.err")"
  cmp -s "$lab/launch_command.sh" <(script ttyPUMP0 ttyPUMP1)
  check "swapped back under X: the proposal put each pump where it is now" $? "$(cat "$lab/launch_command.sh")"
  usb_serial 0 B2
  usb_serial 1 A1
  script ttyPUMP0 ttyPUMP1 > "$lab/launch_command.sh"
else
  echo "skip the click (no Xvfb or xdotool)"
fi

# 4. The script edited by hand to the pair as it is now: the user's word, kept.
script ttyPUMP1 ttyPUMP0 > "$lab/launch_command.sh"
run edited
check "hand-edited: status 0" $?
[ "$(last_line edited)" = "INFO - Everything is OK. Existing command can be launched." ]; check "hand-edited: kept" $?
cmp -s "$lab/launch_command.sh" <(script ttyPUMP1 ttyPUMP0); check "hand-edited: the script as edited" $?

# 5. Swapped back, with follow_moved_devices: followed without the window.
usb_serial 0 A1
usb_serial 1 B2
printf 'follow_moved_devices = yes\n' >> "$lab/launch.ini"
run follow
check "followed: status 0" $? "$(tail -n 3 "$work/follow.err")"
said follow "Device 1 (--first) moved from com:///dev/ttyPUMP1 to com:///dev/ttyPUMP0" &&
  said follow "Device 2 (--second) moved from com:///dev/ttyPUMP0 to com:///dev/ttyPUMP1"
check "followed: each move logged" $? "$(grep INFO "$work/follow.err" | tail -n 4)"
[ "$(last_line follow)" = "INFO - Make new command file" ]; check "followed: last line" $? "$(last_line follow)"
cmp -s "$lab/launch_command.sh" <(script ttyPUMP0 ttyPUMP1); check "followed: the script put right" $?

# 6. pre_launch_command changed: the script the launcher wrote follows it.
sed -i 's/LAB_MODE=demo/LAB_MODE=production/' "$lab/launch.ini"
run changed
check "launch.ini changed: status 0" $?
said changed "launch.ini changed since launch_command.sh was written: it is written again for the same devices"
check "launch.ini changed: said" $? "$(grep INFO "$work/changed.err" | tail -n 2)"
cmp -s "$lab/launch_command.sh" <(script ttyPUMP0 ttyPUMP1 production); check "launch.ini changed: the script follows" $?

# 6b. The pairs put in another order by hand, which means the same: kept,
# each URL read as its flag's, each pump remembered in its own role; a swap
# of the cables is then followed into the right roles.
printf 'cd /lab\nexport LAB_MODE=production\nprog --second com:///dev/ttyPUMP1 --first com:///dev/ttyPUMP0 --log-level info\n' \
  > "$lab/launch_command.sh"
run reordered
check "reordered: status 0" $? "$(tail -n 3 "$work/reordered.err")"
[ "$(last_line reordered)" = "INFO - Everything is OK. Existing command can be launched." ]
check "reordered: kept" $? "$(last_line reordered)"
sed -n '/^\[device_1\]/,/^$/p' "$lab/launch_devices.ini" | grep -qx 'url = com:///dev/ttyPUMP0' &&
  sed -n '/^\[device_1\]/,/^$/p' "$lab/launch_devices.ini" | grep -qx 'usb_serial = A1'
check "reordered: device 1 (--first) remembered on its own port" $? "$(cat "$lab/launch_devices.ini")"
usb_serial 0 B2
usb_serial 1 A1
run reordered-swap
check "reordered, then swapped: status 0" $? "$(tail -n 3 "$work/reordered-swap.err")"
cmp -s "$lab/launch_command.sh" <(script ttyPUMP1 ttyPUMP0 production)
check "reordered, then swapped: each pump followed in its own role" $? "$(cat "$lab/launch_command.sh")"
usb_serial 0 A1
usb_serial 1 B2

# 7. A lab folder the user may not write: the fast path, with one warning.
if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  rm -f "$lab/launch_devices.ini"
  printf 'cd /lab\nexport LAB_MODE=production\nprog --first virtual --second none --log-level info\n' \
    > "$lab/launch_command.sh"
  chmod 755 "$work" "$lab"
  chmod 644 "$lab"/*
  run readonly setpriv --reuid=nobody --regid=nogroup --clear-groups
  check "read-only folder: status 0" $? "$(tail -n 3 "$work/readonly.err")"
  [ "$(grep -c ' - WARNING - ' "$work/readonly.err")" = 1 ] &&
    grep -q ' - WARNING - The devices could not be remembered in launch_devices.ini' "$work/readonly.err"
  check "read-only folder: one warning" $? "$(grep WARNING "$work/readonly.err")"
  [ "$(last_line readonly)" = "INFO - Everything is OK. Existing command can be launched." ]
  check "read-only folder: the fast path" $? "$(last_line readonly)"
else
  echo "skip the read-only folder (no user nobody or no setpriv)"
fi

# 8. A valve of a type whose config file sets no ids is looked for on the
# built-in port; one whose config file does not exist (a typo) opens no
# port, says so once, and its "none" still passes.
lab=$work/typo
mkdir -p "$lab"
sed 's/^device_type_2 = a/device_type_2 = volmii/' "$work/launch.ini" > "$lab/launch.ini"
cp "$work/lab/a_config.ini" "$lab/"
cp "$work/lab/sim.txt" "$lab/"
printf '[device com:///dev/ttyS0]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' >> "$lab/sim.txt"
typo_run() {  # typo_run NAME: the launcher in the typo lab, traced
  run "$1" strace -f -qq -e trace=open,openat -o "$work/$1.strace" \
    env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}
printf '[Global]\nName = VolmiCtl\n[01.02.03]\nfw = 1.2.3\n' > "$lab/volmii_config.ini"
script ttyPUMP0 ttyS0 > "$lab/launch_command.sh"
typo_run builtin
check "no ids: status 0" $? "$(tail -n 3 "$work/builtin.err")"
[ "$(last_line builtin)" = "INFO - Everything is OK. Existing command can be launched." ]
check "no ids: the built-in port is found" $? "$(grep -E 'ERROR|INFO' "$work/builtin.err" | tail -n 4)"
[ "$(grep -c '"/dev/ttyS0"' "$work/builtin.strace")" = 1 ]; check "no ids: the built-in port opened once" $?
rm "$lab/volmii_config.ini"
printf 'cd /lab\nexport LAB_MODE=demo\nprog --first com:///dev/ttyPUMP0 --second none --log-level info\n' \
  > "$lab/launch_command.sh"
typo_run typo
check "no config file: status 0" $? "$(tail -n 3 "$work/typo.err")"
[ "$(last_line typo)" = "INFO - Everything is OK. Existing command can be launched." ]
check "no config file: none still passes" $? "$(last_line typo)"
[ "$(grep ' - ERROR - ' "$work/typo.err" | sed -E 's/^.{19} - //')" = \
  "ERROR - Failed to read 'vid' and 'pid' fields from volmii_config.ini
ERROR - Config file volmii_config.ini does not exist: no port is searched for volmii" ]
check "no config file: the ids not read, then why" $? "$(grep ERROR "$work/typo.err")"
! grep -q '"/dev/ttyS0"' "$work/typo.strace"
check "no config file: the built-in port is not opened" $? "$(grep '"/dev/ttyS0"' "$work/typo.strace")"
! grep -q 'ttyS0' "$work/typo.trace"; check "no config file: the library is not asked to open it" $?

# 9. A lab without devices: the script of its command alone fits.
lab=$work/empty
mkdir -p "$lab"
printf '[Commands]\nlaunch_command = prog\nnum_devices = 0\n' > "$lab/launch.ini"
cp "$work/lab/sim.txt" "$lab/"
printf '\nprog\n' > "$lab/launch_command.sh"
run empty
check "no devices: status 0" $? "$(tail -n 3 "$work/empty.err")"
[ "$(last_line empty)" = "INFO - Everything is OK. Existing command can be launched." ]
check "no devices: the script of the command alone is kept" $? "$(grep INFO "$work/empty.err" | tail -n 3)"

# 10. A pump moved onto a port whose name sh would run: with
# follow_moved_devices it is not followed there, and a script that names
# that port is not kept; no run leaves a script that runs touch.
odd='ttyX;touch${IFS}x;'
lab=$work/odd
mkdir -p "$lab"
{ cat "$work/launch.ini"; printf 'follow_moved_devices = yes\n'; } > "$lab/launch.ini"
cp "$work/lab/a_config.ini" "$work/lab/sim.txt" "$lab/"
printf '[device com:///dev/%s]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' "$odd" >> "$lab/sim.txt"
script ttyPUMP0 ttyPUMP1 > "$lab/launch_command.sh"
usb_serial 0 A1
usb_serial 1 B2
run odd-learn
check "odd port: the pair learnt" $? "$(tail -n 3 "$work/odd-learn.err")"
# The cable of pump B2 moved: its port is gone, and the same pump is on a
# port of that name.
rm "/sys/class/tty/ttyPUMP1"
tty=$work/sys/devices/usb1/1-1/1-1:1.0/tty/$odd
mkdir -p "$tty"
ln -s ../.. "$tty/device"
: > "/dev/$odd"
mount --bind "$work/pts/${usb_ptys_slaves[1]#/dev/pts/}" "/dev/$odd"
ln -s "$tty" "/sys/class/tty/$odd"
run odd-moved
status=$?
[ $status -eq 1 ]; check "odd port: not followed, the window is needed" $? "status $status: $(tail -n 3 "$work/odd-moved.err")"
cmp -s "$lab/launch_command.sh" <(script ttyPUMP0 ttyPUMP1); check "odd port: the script untouched" $? "$(cat "$lab/launch_command.sh")"
(cd "$lab" && sh launch_command.sh > /dev/null 2>&1)
[ ! -e "$lab/x" ]; check "odd port: the script runs no touch" $?
# Planted by hand: the port is there, but the script is not kept.
script ttyPUMP0 "$odd" > "$lab/launch_command.sh"
run odd-planted
status=$?
[ $status -eq 1 ]; check "odd port in the script: not kept" $? "status $status: $(tail -n 3 "$work/odd-planted.err")"
said odd-planted "In launch_command.sh, the URL 'com:///dev/$odd' of device 2 holds ';', which sh would read as more than a URL"
check "odd port in the script: said why" $? "$(grep INFO "$work/odd-planted.err" | tail -n 3)"
! grep -q 'Everything is OK' "$work/odd-planted.err"; check "odd port in the script: no OK" $?
rm -f "$lab/x"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
