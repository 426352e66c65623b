#!/usr/bin/env bash
# The built program on the demo lab, its pump (serial number 1001) and valve
# (1002) on simulated USB ports, the window answered by real keys under Xvfb:
# the valve in the pump's socket with the pump unplugged is given to the
# valve, never to the pump; with the cables put right each is proposed where
# it is; a misspelt num_devices is named and writes nothing.
#   e2e_identity_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null || [ ! -x "$build/bench/trelk-bench-ptys" ] ||
  ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
  echo "skip: needs root, a private mount namespace, build/bench, Xvfb and xdotool"
  exit 0
fi
if [ -z "${TRELK_IN_OWN_MOUNTS:-}" ]; then
  # The X server outside the private mounts (its /dev is bare).
  source "$src/tests/check.sh"
  xpid=""
  start_xvfb /dev/null -noreset
  export TRELK_KEYS_DISPLAY=:$DISPLAY_N
  TRELK_IN_OWN_MOUNTS=1 unshare --mount bash "${BASH_SOURCE[0]}" "$@"
  status=$?
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  exit $status
fi
source "$src/tests/check.sh"
source "$src/bench/usb_ptys.sh"
work=$(mktemp -d /tmp/trelk-e2e-identity-XXXXXX)
trap 'usb_ptys_close "$work"' EXIT
unset WAYLAND_DISPLAY
export DISPLAY=$TRELK_KEYS_DISPLAY QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8

usb_ptys "$build" "$work" ttyACM0:2fe3:0100:VolmiCtl ttyACM1:2fe3:0100:VolmiCtl
declare -A tty_of
for port in ttyACM0 ttyACM1; do tty_of[$port]=$(readlink "/sys/class/tty/$port"); done
lab=$work/lab
cp -r "$src/examples/demo" "$lab"
rm -f "$lab"/launch_command.* "$lab/launch_devices.ini"
declare -A serial=([pump]=1001 [valve]=1002)
# cables PORT DEVICE...: each DEVICE's cable in its PORT, every other port empty.
cables() {
  local port
  for port in ttyACM0 ttyACM1; do rm -f "/sys/class/tty/$port"; done
  printf 'version = 01.02.03\n' > "$lab/volmibase_sim.txt"
  while [ $# -gt 1 ]; do
    port=$1
    echo "${serial[$2]}" > "$(dirname "$(dirname "$(dirname "${tty_of[$port]}")")")/serial"
    ln -sfn "${tty_of[$port]}" "/sys/class/tty/$port"
    printf '[device com:///dev/%s]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\nserial_number = %s\n' \
      "$port" "${serial[$2]}" >> "$lab/volmibase_sim.txt"
    shift 2
  done
}
# launcher NAME KEYS...: the launcher in the lab, KEYS into its window when it opens one.
launcher() {
  local name=$1 wid="" pid
  shift
  (cd "$lab" && exec env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
    VOLMIBASE_SIM="$lab/volmibase_sim.txt" "$build/trelk-launcher" 2> "$work/$name.err" < /dev/null) &
  pid=$!
  for _ in $(seq 300); do
    wid=$(xdotool search --onlyvisible --name '^Trelk Launcher' 2> /dev/null | head -n 1) || true
    [ -n "$wid" ] || ! kill -0 $pid 2> /dev/null && break
    sleep 0.2
  done
  if [ -n "$wid" ]; then
    sleep 1
    xdotool windowfocus --sync "$wid" 2> /dev/null
    xdotool key --delay 300 "$@"
  fi
  bounded 60 "the launcher ($name)" bash -c "while kill -0 $pid 2> /dev/null; do sleep 0.1; done"
  wait $pid
}
said() { grep -qF -- " - $2" "$work/$1.err"; }
command_line() { sed -n 3p "$lab/launch_command.sh"; }
line() { printf 'python3 lab_app.py --pump %s --valve %s --log-level info' "$1" "$2"; }

# The first run: each device is proposed on its port, and remembered.
cables ttyACM0 pump ttyACM1 valve
launcher first Tab Tab Return
check "first run: status 0" $? "$(tail -n 3 "$work/first.err")"
[ "$(command_line)" = "$(line com:///dev/ttyACM0 com:///dev/ttyACM1)" ]
check "first run: each on its port" $? "$(command_line)"

# The valve in the pump's socket, the pump unplugged: Return gives the port
# to the valve, whose device is there, and the pump none of it.
cables ttyACM0 valve
launcher swapped_in Tab Tab Return
check "valve in the pump's socket: status 0" $? "$(tail -n 3 "$work/swapped_in.err")"
said swapped_in "INFO - Device 1 (--pump) on com:///dev/ttyACM0 is serial number 1002, not the one it was given, serial number 1001"
check "valve in the pump's socket: the log says why" $? "$(grep INFO "$work/swapped_in.err" | tail -n 4)"
command_line | grep -qF -- "--valve com:///dev/ttyACM0 "
check "valve in the pump's socket: the valve gets its port" $? "$(command_line)"
! command_line | grep -qF -- "--pump com:///dev/ttyACM0 "
check "valve in the pump's socket: the pump does not" $? "$(command_line)"
[ "$(command_line)" = "$(line virtual com:///dev/ttyACM0)" ]
check "valve in the pump's socket: the pump is proposed as missing" $? "$(command_line)"
grep -qx 'serial_number = 1001' "$lab/launch_devices.ini"
check "valve in the pump's socket: the pump's device is still remembered" $? "$(cat "$lab/launch_devices.ini")"

# The cables put right: each proposed where its own device is, not the
# valve's port for the pump.
cables ttyACM0 pump ttyACM1 valve
launcher put_right Tab Tab Return
check "put right: status 0" $? "$(tail -n 3 "$work/put_right.err")"
[ "$(command_line)" = "$(line com:///dev/ttyACM0 com:///dev/ttyACM1)" ]
check "put right: each where its device is" $? "$(command_line)"

# num_device for num_devices: named in the log, in trelk-ports and in the
# window, whose button writes nothing; the status is not 0.
sed -i 's/^num_devices = 2$/num_device = 2/' "$lab/launch.ini"
cp "$lab/launch_command.sh" "$work/script.before"
(cd "$lab" && bounded 60 trelk-ports env LD_PRELOAD="$build/bench/libtrelk-bench-modem-shim.so" \
  VOLMIBASE_SIM="$lab/volmibase_sim.txt" "$build/trelk-ports" > "$work/ports.out" 2> /dev/null < /dev/null)
grep -qxF "num_device in launch.ini, line 5: did you mean num_devices?" "$work/ports.out"
check "misspelt count: trelk-ports names the key" $? "$(head -n 3 "$work/ports.out")"
# Return closes the dialog, then presses the button it hands the keyboard to.
launcher misspelt Return Return
status=$?
[ $status -ne 0 ]; check "misspelt count: the status is not 0" $? "status $status"
said misspelt "WARNING - num_device in launch.ini, line 5: did you mean num_devices?"
check "misspelt count: the log names the key" $? "$(grep WARNING "$work/misspelt.err")"
said misspelt "INFO - Ask user for device URLs"; check "misspelt count: the window was shown" $?
grep -qF "nothing is written until it is there" "$work/misspelt.err"
check "misspelt count: the run says why it wrote nothing" $? "$(tail -n 2 "$work/misspelt.err")"
cmp -s "$lab/launch_command.sh" "$work/script.before"
check "misspelt count: the working script is kept" $? "$(cat "$lab/launch_command.sh")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
