#!/usr/bin/env bash
# The Windows build of the program as a user gets it, run under wine (or
# whatever RUNNER is; empty on Windows itself) in a temporary lab folder:
#   e2e_windows_test.sh RUNNER BUILD_DIR|PROGRAM_DIR volmibase.dll win64|win32 [HELPER.dll]
# From a build folder the program's folder is what the zip holds (its
# installation); a program folder (an unpacked zip) is taken as it is. With
# the window module there, the window also runs on Xvfb (wine draws through
# X11) with a real serial port: a pseudo-terminal that wine maps to COM7.
# HELPER.dll: the stand-in's own helper, which it loads by bare name on
# opening a device; put beside the stand-in, then in the lab folder.
# TRELK_E2E_NEED_WINDOW=1: a folder without the window module fails.
set -u
read -r -a run <<<"$1"
from=$(cd "$2" && pwd)
sim_dll=$3
sim_dir=$4
helper_dll=${5:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/trelk-e2e-win-XXXXXX)
xvfb=""
holder_fd=""
holder=""
cleanup() {
  [ -n "$holder_fd" ] && exec 9>&-
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  if [ -d "$work/wine" ]; then WINEPREFIX=$work/wine "$wineserver" -k 2>/dev/null; fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
trap cleanup EXIT
source "$here/check.sh"
last_line() { tail -n 1 "$1" | tr -d '\r' | sed -E 's/^.{19} - //'; }

# The program's folder, with the stand-in where the vendor's library goes.
app=$work/Trelk
if [ -f "$from/CMakeCache.txt" ]; then
  cmake --install "$from" --prefix "$app" --component launcher >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
else
  cp -r "$from" "$app"
fi
mkdir -p "$app/$sim_dir"
cp "$sim_dll" "$app/$sim_dir/volmibase.dll"

lab=$work/lab
mkdir -p "$lab"
printf '%s\r\n' '[Commands]' 'launch_command = prog' 'launch_file = main' 'num_devices = 2' \
  'device_arg_1 = --pump' 'device_type_1 = a' 'device_type_2 = a' \
  'pre_launch_command = @echo off' '    set X=1' > "$lab/launch.ini"
printf '[Global]\r\nName = VolmiCtl\r\nvid = 0x2fe3\r\npid = 0x0100\r\n[01.02.03]\r\nfw = 1.2.3\r\n' \
  > "$lab/a_config.ini"
printf 'version = 01.02.03\n[device com:\\\\.\\COM7]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' \
  > "$lab/sim.txt"
export VOLMIBASE_SIM=$lab/sim.txt
# Bounded: a run that shows the window where it should not would wait for ever.
launch() { (cd "$lab" && bounded 120 "trelk-launcher.exe ($1)" "${run[@]}" "$app/trelk-launcher.exe" 2> "$work/$1.err" < /dev/null); }

# 1. A fitting script: status 0, the script byte for byte as it was.
printf '@echo off\r\nset X=1\r\nprog main --pump virtual none\r\n' > "$lab/launch_command.bat"
cp "$lab/launch_command.bat" "$work/fitting.bat"
launch fitting
status=$?
check "fitting script: status 0" $status "$(tail -n 3 "$work/fitting.err")"
last=$(last_line "$work/fitting.err")
[ "$last" = "INFO - Everything is OK. Existing command can be launched." ]; check "fitting script: last line" $? "$last"
cmp -s "$lab/launch_command.bat" "$work/fitting.bat"; check "fitting script: file unchanged" $?
grep -q "INFO - Get command from existing file" "$work/fitting.err"; check "fitting script: the log is there" $?

# 1b. A device library whose start-up (DllMain) or log registration never
# returns: status 1 at launch.ini's deadline, an error naming the call.
cp "$lab/launch.ini" "$work/launch.ini"
printf 'device_timeout = 2\r\n' >> "$lab/launch.ini"
for call in load set_logging_callback; do
  printf 'delay.%s = hang\n' "$call" > "$work/hang.txt"
  start=$(date +%s%N)
  VOLMIBASE_SIM=$work/hang.txt launch "hang-$call"
  status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  [ $status -eq 1 ]; check "library hangs in $call: status 1 ($took ms)" $? "status $status"
  grep -q "Cannot load the device library: The device library does not answer: .*$call.* has not returned after 2 s" \
    "$work/hang-$call.err"
  check "library hangs in $call: the error names the call and the time" $? "$(cat "$work/hang-$call.err")"
  cmp -s "$lab/launch_command.bat" "$work/fitting.bat"; check "library hangs in $call: script unchanged" $?
done
cp "$work/launch.ini" "$lab/launch.ini"

# 2. A script that does not fit and no window module: a clear error, status 1.
window=0
[ -f "$app/trelk-window.dll" ] && window=1 && mv "$app/trelk-window.dll" "$work/trelk-window.dll"
printf '@echo off\r\nset X=1\r\nother x\r\n' > "$lab/launch_command.bat"
cp "$lab/launch_command.bat" "$work/other.bat"
launch other
status=$?
[ $status -eq 1 ]; check "no window module: status 1" $? "status $status"
grep -q "trelk-window.dll" "$work/other.err"; check "no window module: says which file" $? "$(tail -n 2 "$work/other.err")"
grep -q "INFO - Ask user for device URLs" "$work/other.err"; check "no window module: after asking" $?
cmp -s "$lab/launch_command.bat" "$work/other.bat"; check "no window module: file unchanged" $?
[ $window -eq 1 ] && mv "$work/trelk-window.dll" "$app/trelk-window.dll"

# 3. A real serial port: a pseudo-terminal that wine maps to COM7, listed,
# opened and verified by its URI; the window on Xvfb picks it with real keys
# and writes the script; the next run takes the fast path on it.
printf '@echo off\r\nset X=1\r\nprog main --pump com:\\\\.\\COM7 none\r\n' > "$work/chosen.bat"
if ! command -v c++ >/dev/null; then
  echo "skip the COM port: no C++ compiler here for the pseudo-terminal's holder"
else
  # A wine prefix of our own: its serial ports change, and its wineserver restarts.
  if [ -f "${WINEPREFIX:-/nonexistent}/system.reg" ]; then
    cp -a "$WINEPREFIX" "$work/wine"
  else
    mkdir -p "$work/wine"
  fi
  export WINEPREFIX=$work/wine
  # The display first: wine's desktop, started by the first program of the
  # prefix, draws on the display it was started with.
  if [ $window -eq 1 ] && command -v Xvfb >/dev/null; then
    Xvfb -displayfd 8 -screen 0 640x480x24 -nolisten tcp 8> "$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=:$(cat "$work/display")
  fi
  bounded 120 "wineboot" "${run[@]}" wineboot -i </dev/null >/dev/null 2>&1

  c++ -O1 -o "$work/pty_holder" "$here/../bench/pty_holder.cpp"
  # Its standard input is a FIFO that this script holds open (read-write, so
  # that opening it never waits): the pseudo-terminal lives until the end.
  mkfifo "$work/hold"
  exec 9<> "$work/hold"
  holder_fd=9
  # The second is plugged in while a window waits (4.).
  "$work/pty_holder" 2 < "$work/hold" > "$work/pty" 9>&- &
  holder=$!
  for _ in $(seq 50); do [ "$(wc -l < "$work/pty")" -ge 2 ] && break; sleep 0.1; done
  pty=$(head -n 1 "$work/pty")
  pty2=$(sed -n 2p "$work/pty")
  [ -c "$pty" ]; check "COM port: a pseudo-terminal to map ($pty)" $?
  "${run[@]}" reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$pty" /f </dev/null >/dev/null 2>&1
  # Its mount manager reads the ports when the wineserver starts.
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  "${run[@]}" cmd /c exit </dev/null >/dev/null 2>&1
  # wine also makes ports of the machine's own ttys (COM1 for /dev/ttyS0):
  # another device answers there.
  for port in $(ls "$WINEPREFIX/dosdevices" | sed -n 's/^com\([0-9]*\)$/COM\1/p'); do
    [ "$port" = COM7 ] || printf '[device com:\\\\.\\%s]\ncontroller_name = Other\n' "$port" >> "$lab/sim.txt"
  done

  # No USB ids: wine reports none for its serial ports.
  printf '[Global]\r\nName = VolmiCtl\r\n[01.02.03]\r\nfw = 1.2.3\r\n' > "$lab/a_config.ini"
  (cd "$lab" && bounded 120 "trelk-ports.exe" "${run[@]}" "$app/trelk-ports.exe" > "$work/ports.out" \
    2> "$work/ports.err" < /dev/null)
  tr -d '\r' < "$work/ports.out" > "$work/ports.txt"
  grep -q '^  COM7: .*; opens$' "$work/ports.txt"; check "COM port: trelk-ports lists COM7, which opens" $? \
    "$(cat "$work/ports.txt" "$work/ports.err")"
  grep -qF 'found: com:\\.\COM7' "$work/ports.txt"
  check "COM port: trelk-ports finds the device on it" $? "$(cat "$work/ports.txt")"
  # What closing a real port leaves behind, with the build's own test.
  if [ -f "$from/tests/serial_ports_test.exe" ]; then
    (cd "$from/tests" && export TRELK_TEST_SERIAL_PORT=COM7 && bounded 120 "serial_ports_test.exe" "${run[@]}" \
      ./serial_ports_test.exe --gtest_filter='*FreedMemory' > "$work/port_test.out" 2>&1 < /dev/null)
    check "COM port: closing it writes nothing into freed memory" $? "$(tail -n 8 "$work/port_test.out")"
  fi

  if [ $window -eq 0 ] && [ -n "${TRELK_E2E_NEED_WINDOW:-}" ]; then
    check "window: trelk-window.dll is there" 1
    cp "$work/chosen.bat" "$lab/launch_command.bat"
  elif [ $window -eq 0 ]; then
    echo "skip the window: this build has no window module"
    cp "$work/chosen.bat" "$lab/launch_command.bat"
  elif ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    echo "skip the window: no Xvfb or xdotool here"
    cp "$work/chosen.bat" "$lab/launch_command.bat"
  else
    rm -f "$lab/launch_command.bat"
    # Started from here, not from a subshell: a stuck launcher is killed itself.
    cd "$lab"
    "${run[@]}" "$app/trelk-launcher.exe" 2> "$work/window.err" < /dev/null &
    pid=$!
    cd - >/dev/null
    wid=$(find_window 120 "^Trelk Launcher 0\.1\.5$")
    [ -n "$wid" ]; check "window: shown with the title \"Trelk Launcher 0.1.5\"" $? "$(tail -n 3 "$work/window.err")"
    if [ -n "$wid" ]; then
      sleep 2
      xdotool getwindowgeometry "$wid" > "$work/geometry" 2>&1
      grep -q "Geometry: 300x200" "$work/geometry"; check "window: 300 x 200" $? "$(cat "$work/geometry")"
      [ -n "${TRELK_SCREENSHOT:-}" ] && import -window "$wid" "$TRELK_SCREENSHOT" 2>/dev/null
    fi
    if [ -n "$wid" ]; then
      # Without a window manager nobody hands wine's window the X keyboard:
      # the user's click on it. Then, from the keyboard alone: the first
      # list (it has the focus) keeps COM7, the second goes from "virtual"
      # to "none", and "Далее" is pressed.
      xdotool windowfocus --sync "$wid" 2>/dev/null || true
      sleep 0.5
      for key in Tab Down Tab space; do xdotool key "$key"; sleep 0.5; done
    fi
    bounded 30 "the launcher to end after the window" tail --pid=$pid -f /dev/null
    kill $pid 2>/dev/null
    wait $pid
    status=$?
    check "window: the launcher exits 0" $status "status $status: $(tail -n 3 "$work/window.err")"
    cmp -s "$lab/launch_command.bat" "$work/chosen.bat"
    check "window: launch_command.bat written with CRLF, COM7 and none" $? \
      "$(od -c "$lab/launch_command.bat" 2>/dev/null | head -n 5)"
    last=$(last_line "$work/window.err")
    [ "$last" = "INFO - Make new command file" ]; check "window: last line" $? "$last"
    # A script the keys did not write is put in place for what follows.
    cmp -s "$lab/launch_command.bat" "$work/chosen.bat" || cp "$work/chosen.bat" "$lab/launch_command.bat"
  fi

  launch again
  status=$?
  check "COM port: the next run exits 0" $status "$(tail -n 3 "$work/again.err")"
  last=$(last_line "$work/again.err")
  [ "$last" = "INFO - Everything is OK. Existing command can be launched." ]
  check "COM port: the next run takes the fast path on COM7" $? "$last"
  cmp -s "$lab/launch_command.bat" "$work/chosen.bat"; check "COM port: the script is kept" $?

  # A device library that loads a DLL of its own by bare name when it opens
  # a device, as a vendor's library loads its USB driver's: found beside the
  # library, never in the working folder, the lab's.
  if [ -f "$helper_dll" ]; then
    helper=$(basename "$helper_dll")
    cp "$lab/sim.txt" "$work/sim.txt"
    sed -i "s/^firmware = 1.2.3\$/&\nhelper = $helper/" "$lab/sim.txt"
    cp "$helper_dll" "$app/$sim_dir/$helper"
    # Without the window module: a device that does not open ends the run at once.
    [ $window -eq 1 ] && mv "$app/trelk-window.dll" "$work/trelk-window.dll"
    VOLMIBASE_SIM_TRACE=$work/helper-beside.trace launch helper-beside
    status=$?
    last=$(last_line "$work/helper-beside.err")
    [ $status -eq 0 ] && [ "$last" = "INFO - Everything is OK. Existing command can be launched." ]
    check "a DLL beside the device library: loaded when COM7 opens, the fast path taken" $? \
      "status $status: $(tail -n 3 "$work/helper-beside.err"; cat "$work/helper-beside.trace" 2>/dev/null)"
    mv "$app/$sim_dir/$helper" "$lab/$helper"
    VOLMIBASE_SIM_TRACE=$work/helper-lab.trace launch helper-lab
    status=$?
    [ $window -eq 1 ] && mv "$work/trelk-window.dll" "$app/trelk-window.dll"
    [ $status -eq 1 ] && grep -qF "helper-failed $helper" "$work/helper-lab.trace" &&
      grep -qF 'The device library cannot open com:\\.\COM7' "$work/helper-lab.err"
    check "a DLL in the working folder only: not loaded, COM7 does not open, on to ask" $? \
      "status $status: $(grep -E 'ERROR|INFO - Ask' "$work/helper-lab.err"; cat "$work/helper-lab.trace" 2>/dev/null)"
    cmp -s "$lab/launch_command.bat" "$work/chosen.bat"; check "a DLL in the working folder only: the script is kept" $?
    rm -f "$lab/$helper"
    cp "$work/sim.txt" "$lab/sim.txt"
  else
    echo "skip the device library's own DLL: no helper DLL given"
  fi

  # The device on COM7 blocks in open: the check fails at the deadline, the
  # launcher goes on to ask (here without its window module: status 1 at
  # once, nothing waits for the stuck call), and the script is kept.
  cp "$lab/launch.ini" "$work/launch.ini"
  printf 'device_timeout = 2\r\n' >> "$lab/launch.ini"
  cp "$lab/sim.txt" "$work/sim.txt"
  sed -i 's/^firmware = 1.2.3$/&\ndelay.open = hang/' "$lab/sim.txt"
  [ $window -eq 1 ] && mv "$app/trelk-window.dll" "$work/trelk-window.dll"
  start=$(date +%s%N)
  launch blocked
  status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  [ $window -eq 1 ] && mv "$work/trelk-window.dll" "$app/trelk-window.dll"
  [ $status -eq 1 ] && grep -q "trelk-window.dll" "$work/blocked.err"
  check "COM7 blocks in open: on to the window, status 1 without it ($took ms)" $? "status $status: $(tail -n 2 "$work/blocked.err")"
  grep -q 'ERROR - The device library does not answer: volmibase_open_device for com:\\\\.\\COM7 has not returned after 2 s' "$work/blocked.err"
  check "COM7 blocks in open: the error line names the port, the call and the time" $? "$(grep ERROR "$work/blocked.err")"
  grep -q 'INFO - Could not find ports for a: The device library does not answer' "$work/blocked.err"
  check "COM7 blocks in open: the check fails saying so" $?
  cmp -s "$lab/launch_command.bat" "$work/chosen.bat"; check "COM7 blocks in open: the script is kept" $?
  cp "$work/launch.ini" "$lab/launch.ini"
  cp "$work/sim.txt" "$lab/sim.txt"

  # A swapped pair on two COM ports: a second pseudo-terminal as COM8, and
  # two pumps known by their serial numbers (wine lists no USB serial).
  # Learnt on the fast path; swapped, it is asked about (here without the
  # window module: status 1), the script kept; with follow_moved_devices it
  # is put right without the window.
  "$work/pty_holder" 1 < "$work/hold" > "$work/pty8" 9>&- &
  for _ in $(seq 50); do [ -s "$work/pty8" ] && break; sleep 0.1; done
  pty8=$(head -n 1 "$work/pty8")
  "${run[@]}" reg add 'HKLM\Software\Wine\Ports' /v COM8 /t REG_SZ /d "$pty8" /f </dev/null >/dev/null 2>&1
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  "${run[@]}" cmd /c exit </dev/null >/dev/null 2>&1
  cp "$lab/launch.ini" "$work/launch.ini"
  cp "$lab/sim.txt" "$work/sim.txt"
  pumps() {  # pumps SERIAL_ON_COM7 SERIAL_ON_COM8
    {
      printf 'version = 01.02.03\n'
      printf '[device com:\\\\.\\COM7]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\nserial_number = %s\n' "$1"
      printf '[device com:\\\\.\\COM8]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\nserial_number = %s\n' "$2"
      for port in $(ls "$WINEPREFIX/dosdevices" | sed -n 's/^com\([0-9]*\)$/COM\1/p'); do
        [ "$port" = COM7 ] || [ "$port" = COM8 ] || printf '[device com:\\\\.\\%s]\ncontroller_name = Other\n' "$port"
      done
    } > "$lab/sim.txt"
  }
  pair() { printf '@echo off\r\nset X=1\r\nprog main --pump com:\\\\.\\%s com:\\\\.\\%s\r\n' "$1" "$2"; }
  pumps 1001 1002
  pair COM7 COM8 > "$lab/launch_command.bat"
  launch pair
  status=$?
  last=$(last_line "$work/pair.err")
  [ $status -eq 0 ] && [ "$last" = "INFO - Everything is OK. Existing command can be launched." ]
  check "two COM ports: the pair takes the fast path" $? "status $status: $(tail -n 3 "$work/pair.err")"
  grep -q '^serial_number = 1001' "$lab/launch_devices.ini" && grep -q '^serial_number = 1002' "$lab/launch_devices.ini"
  check "two COM ports: both pumps remembered by their serial numbers" $? "$(cat "$lab/launch_devices.ini" 2>/dev/null)"
  pumps 1002 1001
  [ $window -eq 1 ] && mv "$app/trelk-window.dll" "$work/trelk-window.dll"
  launch swapped
  status=$?
  [ $window -eq 1 ] && mv "$work/trelk-window.dll" "$app/trelk-window.dll"
  [ $status -eq 1 ] && grep -qF 'INFO - Device 1 (--pump) on com:\\.\COM7 is serial number 1002, not the one it was given, serial number 1001' "$work/swapped.err"
  check "two COM ports: a swapped pair is asked about" $? "status $status: $(grep INFO "$work/swapped.err" | tail -n 3)"
  cmp -s "$lab/launch_command.bat" <(pair COM7 COM8); check "two COM ports: the script kept while asking" $?
  printf 'follow_moved_devices = yes\r\n' >> "$lab/launch.ini"
  launch followed
  status=$?
  [ $status -eq 0 ] && grep -qF 'INFO - Device 1 (--pump) moved from com:\\.\COM7 to com:\\.\COM8' "$work/followed.err"
  check "two COM ports: followed when launch.ini asks" $? "status $status: $(grep INFO "$work/followed.err" | tail -n 3)"
  cmp -s "$lab/launch_command.bat" <(pair COM8 COM7); check "two COM ports: the script put right, with CRLF" $? \
    "$(od -c "$lab/launch_command.bat" | head -n 5)"
  cp "$work/launch.ini" "$lab/launch.ini"
  cp "$work/sim.txt" "$lab/sim.txt"
  cp "$work/chosen.bat" "$lab/launch_command.bat"
  rm -f "$lab/launch_devices.ini"

  # 4. A COM port mapped to a pseudo-terminal while the window waits, as a
  # driver maps a port that is plugged in: its dosdevices link and its entry
  # in the registry's list of serial ports. The second list, untouched,
  # proposes it; Tab, Tab, Space press "Далее".
  if [ $window -eq 1 ] && command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
    rm -f "$lab/launch_command.bat"
    printf '[device com:\\\\.\\COM9]\ncontroller_name = VolmiCtl\nfirmware = 1.2.3\n' >> "$lab/sim.txt"
    cd "$lab"
    "${run[@]}" "$app/trelk-launcher.exe" 2> "$work/hotplug.err" < /dev/null &
    pid=$!
    cd - >/dev/null
    wid=$(find_window 120 "^Trelk Launcher 0\.1\.5$")
    [ -n "$wid" ]; check "hot-plug: the window is shown" $? "$(tail -n 3 "$work/hotplug.err")"
    if [ -n "$wid" ]; then
      sleep 3
      ln -s "$pty2" "$WINEPREFIX/dosdevices/com9"
      "${run[@]}" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\Serial9' /t REG_SZ /d COM9 /f \
        </dev/null >/dev/null 2>&1
      # One verification of COM7 at the start, for both devices of its type,
      # then COM7 and COM9 once more.
      verified() {
        grep -qF 'Port com:\\.\COM9 appeared' "$work/hotplug.err" &&
          [ "$(grep -c 'Device: VolmiCtl' "$work/hotplug.err")" -ge 3 ]
      }
      for _ in $(seq 100); do verified && break; sleep 0.1; done
      verified; check "hot-plug: COM9 is seen and verified" $? "$(tail -n 4 "$work/hotplug.err")"
      sleep 0.5
      xdotool windowfocus --sync "$wid" 2>/dev/null || true
      sleep 0.5
      for key in Tab Tab space; do xdotool key "$key"; sleep 0.5; done
    fi
    bounded 30 "the launcher to end after the window" tail --pid=$pid -f /dev/null
    kill $pid 2>/dev/null
    wait $pid
    check "hot-plug: the launcher exits 0" $? "$(tail -n 3 "$work/hotplug.err")"
    cmp -s "$lab/launch_command.bat" <(printf '@echo off\r\nset X=1\r\nprog main --pump com:\\\\.\\COM7 com:\\\\.\\COM9\r\n')
    check "hot-plug: COM9 is written for the untouched list" $? \
      "$(od -c "$lab/launch_command.bat" 2>/dev/null | head -n 5)"
  fi
fi

# 5. No device library: status 1 before anything is logged.
rm -rf "${app:?}/$sim_dir"
launch nolib
status=$?
[ $status -eq 1 ]; check "no device library: status 1" $? "status $status"
grep -q "Cannot load the device library" "$work/nolib.err"; check "no device library: says so" $?

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
