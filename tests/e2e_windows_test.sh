#!/usr/bin/env bash
# The Windows build of the program as a user gets it, run under wine (or
# whatever RUNNER is; empty on Windows itself) in a temporary lab folder:
#   e2e_windows_test.sh RUNNER trelk-launcher.exe volmibase.dll win64|win32
set -u
read -r -a run <<<"$1"
exe=$2
sim_dll=$3
sim_dir=$4
work=$(mktemp -d /tmp/trelk-e2e-win-XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
last_line() { tail -n 1 "$1" | tr -d '\r' | sed -E 's/^.{19} - //'; }

# The program's folder: the launcher, its data, the device library; no
# window module (Debian has no Qt for Windows).
app=$work/Trelk
mkdir -p "$app/$sim_dir"
cp "$exe" "$app/trelk-launcher.exe"
cp -r "$(dirname "$exe")/gui" "$app/gui"
cp "$sim_dll" "$app/$sim_dir/volmibase.dll"

lab=$work/lab
mkdir -p "$lab"
printf '%s\r\n' '[Commands]' 'launch_command = prog' 'launch_file = main' 'num_devices = 2' \
  'device_arg_1 = --pump' 'device_type_1 = a' 'device_type_2 = a' \
  'pre_launch_command = @echo off' '    set X=1' > "$lab/launch.ini"
printf '[Global]\r\nName = VolmiCtl\r\nvid = 0x2fe3\r\npid = 0x0100\r\n[01.02.03]\r\nfw = 1.2.3\r\n' \
  > "$lab/a_config.ini"
printf 'version = 01.02.03\n' > "$lab/sim.txt"
export VOLMIBASE_SIM=$lab/sim.txt
launch() { (cd "$lab" && "${run[@]}" "$app/trelk-launcher.exe" 2> "$work/$1.err" < /dev/null); }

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

# 2. A script that does not fit and no window module: a clear error, status 1.
printf '@echo off\r\nset X=1\r\nother x\r\n' > "$lab/launch_command.bat"
cp "$lab/launch_command.bat" "$work/other.bat"
launch other
status=$?
[ $status -eq 1 ]; check "no window module: status 1" $? "status $status"
grep -q "trelk-window.dll" "$work/other.err"; check "no window module: says which file" $? "$(tail -n 2 "$work/other.err")"
grep -q "INFO - Ask user for device URLs" "$work/other.err"; check "no window module: after asking" $?
cmp -s "$lab/launch_command.bat" "$work/other.bat"; check "no window module: file unchanged" $?

# 3. No device library: status 1 before anything is logged.
rm -rf "${app:?}/$sim_dir"
launch nolib
status=$?
[ $status -eq 1 ]; check "no device library: status 1" $? "status $status"
grep -q "Cannot load the device library" "$work/nolib.err"; check "no device library: says so" $?

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
